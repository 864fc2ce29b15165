#include "Unit1.h"
#include "ui_Unit1.h"

#include "appearance.h"
#include "inouterror.h"
#include "listmerge.h"
#include "messagebox.h"
#include "phone.h"
#include "windows1250.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFileInfo>
#include <QKeyEvent>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace {

std::string toRecordText(const QLineEdit* edit)
{
    // Composed form, so that a pasted "a" + combining acute becomes one "á".
    return utf8ToWindows1250(edit->text().normalized(QString::NormalizationForm_C).toStdString());
}

// A phone too long for its field keeps its digits: written only with phone
// characters, it loses its separators first, as an imported one does.
std::string toRecordPhone(const QLineEdit* edit)
{
    std::string phone = toRecordText(edit);
    return isWrittenAsPhone(phone) ? squeezedPhone(std::move(phone)) : phone;
}

constexpr int listItemHeight = 13;

// A save, a rename and a directory sync come as a burst of changes.
constexpr std::chrono::milliseconds followSettling{5};
// How soon to look again while another program holds the file's lock.
constexpr std::chrono::milliseconds followRetry{20};

// Contacts as a message names them, the way the listing shows them.
std::string describe(const std::vector<TKontakt>& contacts)
{
    std::string text;
    for (const TKontakt& kontakt : contacts) {
        if (!text.empty())
            text += "; ";
        text += windows1250ToUtf8(std::string(kontakt.jmeno.text()) + ' ' + std::string(kontakt.prijmeni.text()) +
                                  ": " + std::string(kontakt.telefon.text()));
    }
    return text;
}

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

    const auto connectHandler = [this](QPushButton* button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { guarded([&] { (this->*handler)(); }); });
        button->installEventFilter(this);
    };
    connectHandler(ui->Button1, &TForm1::Button1Click);
    connectHandler(ui->Button2, &TForm1::Button2Click);
    connectHandler(ui->novy, &TForm1::novyClick);
    connectHandler(ui->ulozit, &TForm1::ulozitClick);
    connectHandler(ui->nacist, &TForm1::nacistClick);

    followTimer.setSingleShot(true);
    connect(&followTimer, &QTimer::timeout, this, [this] {
        // Nobody asked: what fails here changes nothing and shows nothing.
        guarded([this] { followFile(); }, Failure::Silent);
        emit fileChecked();
    });
    const auto changed = [this] {
        if (!followTimer.isActive())
            followTimer.start(followSettling);
    };
    connect(&fileWatcher, &QFileSystemWatcher::fileChanged, this, changed);
    connect(&fileWatcher, &QFileSystemWatcher::directoryChanged, this, changed);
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
void TForm1::guarded(Handler handler, Failure failure)
{
    // Nothing may propagate into Qt's event loop.
    try {
        handler();
    } catch (const std::exception& error) {
        if (failure == Failure::Shown)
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
    if (!adresar.Pridat(toRecordText(ui->Edit1), toRecordText(ui->Edit2), toRecordPhone(ui->Edit3))) {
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

void TForm1::novyClick()
{
    ui->ListBox1->clear();
    datovySoubor.NovyAdresar(adresar);
    watchFile();
}

void TForm1::ulozitClick()
{
    const FollowedSave save = datovySoubor.save(adresar);
    if (!save.noRoom.empty()) {
        MessageBox::error(this, MessageBox::withFullStop(QString::fromStdString(
                                    "Nic nebylo uloženo: jiný program mezitím přidal do adresáře kontakty a nezbylo "
                                    "místo pro: " +
                                    describe(save.noRoom) + ". Odeberte některé kontakty a uložte znovu")));
        return;
    }
    const bool changed = !sameTexts(save.saved, adresar);
    adresar = save.saved;
    watchFile();
    if (changed)
        relist();
}

void TForm1::nacistClick()
{
    const LoadResult result = datovySoubor.Nacist(adresar);
    watchFile();
    relist();
    if (result == LoadResult::OnlyFirstTen)
        MessageBox::notice(this, QStringLiteral("Načteno jen prvních 10 kontaktů"));
}

void TForm1::watchFile()
{
    // A save that replaces the file by rename leaves the file's own watch on
    // the old file: its directory sees the new one (the directory a link
    // points into too), and the file's watch moves on to it here.
    const QFileInfo file(QString::fromUtf8(dataFileName));
    fileWatcher.removePath(file.absoluteFilePath());
    QStringList paths{file.absoluteFilePath(), file.absolutePath()};
    if (const QString target = file.canonicalFilePath(); !target.isEmpty())
        paths << QFileInfo(target).absolutePath();
    const QStringList watched = fileWatcher.directories();
    for (const QString& path : paths)
        if (!watched.contains(path) && QFileInfo::exists(path))
            fileWatcher.addPath(path);
}

void TForm1::followFile()
{
    watchFile();
    try {
        // The window's changes, if any, stay unsaved, now on top of the file's.
        if (const std::optional<TAdresar> shown = datovySoubor.refresh(adresar)) {
            adresar = *shown;
            relist();
        }
    } catch (const EInOutError& error) {
        if (error.code() == EInOutError::lockViolation)
            followTimer.start(followRetry);
        throw;
    }
}
