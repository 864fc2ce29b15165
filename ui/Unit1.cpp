#include "Unit1.h"
#include "ui_Unit1.h"

#include "appearance.h"
#include "messagebox.h"
#include "windows1250.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>

#include <utility>

namespace {

std::string toRecordText(const QLineEdit* edit)
{
    // Composed form, so that a pasted "a" + combining acute becomes one "á".
    return utf8ToWindows1250(edit->text().normalized(QString::NormalizationForm_C).toStdString());
}

constexpr int listItemHeight = 13;

// Screen readers announce the window as a window, not as a blank area.
QAccessibleInterface* windowAccessibility(const QString& className, QObject* object)
{
    if (className == QLatin1String(TForm1::staticMetaObject.className()) && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

bool isEnterKey(const QKeyEvent* key)
{
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && modifiers == Qt::NoModifier;
}

} // namespace

TForm1::TForm1(QWidget* parent, SystemCalls calls)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()), datovySoubor(dataFileName, std::move(calls))
{
    static const bool accessibilityInstalled = [] {
        QAccessible::installFactory(windowAccessibility);
        return true;
    }();
    (void)accessibilityInstalled;

    ui->setupUi(this);
    move(0, 0);
    setPalette(classicPalette());
    // One line of text must fit the memo's 25 pixels.
    ui->Memo1->document()->setDocumentMargin(2);
    thickenText(*ui->Memo1);

    const auto connectHandler = [this](QPushButton* button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { guarded([&] { (this->*handler)(); }); });
        button->installEventFilter(this);
    };
    connectHandler(ui->Button1, &TForm1::Button1Click);
    connectHandler(ui->Button2, &TForm1::Button2Click);
    connectHandler(ui->novy, &TForm1::novyClick);
    connectHandler(ui->ulozit, &TForm1::ulozitClick);
    connectHandler(ui->nacist, &TForm1::nacistClick);
}

TForm1::~TForm1() = default;

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    // Enter clicks the focused button, as Space does, without any button
    // becoming the default one.
    auto* button = qobject_cast<QPushButton*>(watched);
    if (button && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (isEnterKey(key)) {
            if (!key->isAutoRepeat())
                button->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

template <typename Handler>
void TForm1::guarded(Handler handler)
{
    // Nothing may propagate into Qt's event loop.
    try {
        handler();
    } catch (const std::exception& error) {
        MessageBox::error(this, MessageBox::withFullStop(QString::fromUtf8(error.what())));
    }
}

void TForm1::relist()
{
    ui->ListBox1->clear();
    for (const std::string& line : adresar.Vypis()) {
        const QString text = QString::fromStdString(windows1250ToUtf8(line));
        auto* item = new QListWidgetItem(text, ui->ListBox1);
        item->setSizeHint(QSize(0, listItemHeight));
        // A line wider than the list is cut off; the tooltip shows all of it.
        item->setToolTip(text);
    }
}

void TForm1::Button1Click()
{
    if (!adresar.Pridat(toRecordText(ui->Edit1), toRecordText(ui->Edit2), toRecordText(ui->Edit3))) {
        MessageBox::notice(this, QStringLiteral("Adresář je plný"));
        return;
    }
    relist();
}

void TForm1::Button2Click()
{
    switch (adresar.Odebrat(ui->SpinEdit1->value())) {
    case RemovalResult::SeznamPrazdny:
        MessageBox::notice(this, QStringLiteral("Seznam je prázdný"));
        break;
    case RemovalResult::MimoVysec:
        MessageBox::notice(this, QStringLiteral("Mimo výseč"));
        break;
    case RemovalResult::Odebrano:
        relist();
        break;
    }
}

template <typename Operation>
void TForm1::withBookOpen(Operation operation)
{
    // Taken before the file is touched, so that no sync runs between this
    // operation and the window's next one; given back if the operation fails.
    const bool wasOpen = bookInUse.held();
    if (!wasOpen)
        bookInUse = BookInUseLock::forWindow(dataFileName);
    try {
        operation();
    } catch (...) {
        if (!wasOpen)
            bookInUse = BookInUseLock();
        throw;
    }
}

void TForm1::novyClick()
{
    ui->ListBox1->clear();
    withBookOpen([this] { datovySoubor.NovyAdresar(adresar); });
}

void TForm1::ulozitClick()
{
    withBookOpen([this] { datovySoubor.Ulozit(adresar); });
}

void TForm1::nacistClick()
{
    LoadResult result{};
    withBookOpen([this, &result] { result = datovySoubor.Nacist(adresar); });
    relist();
    if (result == LoadResult::OnlyFirstTen)
        MessageBox::notice(this, QStringLiteral("Načteno jen prvních 10 kontaktů"));
}
