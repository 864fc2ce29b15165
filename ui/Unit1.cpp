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

// "1 kontakt", "3 kontakty", "10 kontaktů".
QString contactCount(std::size_t count)
{
    const char* noun = count == 1 ? "kontakt" : count >= 2 && count <= 4 ? "kontakty" : "kontaktů";
    return QStringLiteral("%1 %2").arg(count).arg(QString::fromUtf8(noun));
}

// Where the list is empty, loading the file loses nothing.
QString loadInstead(const TAdresar& list)
{
    return list.pocet() == 0 ? QStringLiteral(" Chcete-li s kontakty souboru pracovat, zvolte Ne a stiskněte Načíst.")
                             : QString();
}

QString newAddressBookQuestion(const ConfirmFirst& asked, const TAdresar& list)
{
    return QStringLiteral("Nový adresář vyprázdní soubor %1 a smaže z něj %2.%3 Vyprázdnit soubor?")
        .arg(QString::fromUtf8(dataFileName), contactCount(asked.removed.size()), loadInstead(list));
}

QString saveQuestion(const ConfirmFirst& asked, const TAdresar& list)
{
    const QString file = QString::fromUtf8(dataFileName);
    if (asked.seen.missing)
        return QStringLiteral("Soubor %1, který okno sledovalo, mezitím zmizel: smazal nebo přesunul ho jiný program. "
                              "Zapsat ho znovu se seznamem z okna?")
            .arg(file);
    return QStringLiteral("Okno soubor %1 ještě nenačetlo. Uložit ho nahradí seznamem a smaže z něj %2, %3 seznam "
                          "nemá.%4 Nahradit obsah souboru?")
        .arg(file, contactCount(asked.removed.size()),
             asked.removed.size() == 1 ? QStringLiteral("který") : QStringLiteral("které"), loadInstead(list));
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
    std::optional<FileSeen> agreed;
    while (const std::optional<ConfirmFirst> asked = datovySoubor.NovyAdresar(adresar, agreed)) {
        // The list stays in view while the question asks about the file.
        relist();
        if (!MessageBox::ask(this, newAddressBookQuestion(*asked, adresar)))
            return;
        ui->ListBox1->clear();
        agreed = asked->seen;
    }
    watchFile();
}

void TForm1::ulozitClick()
{
    FollowedSave save = datovySoubor.save(adresar);
    // Asked again where the file changed before the answer.
    while (save.confirmFirst) {
        if (!MessageBox::ask(this, saveQuestion(*save.confirmFirst, adresar)))
            return;
        save = datovySoubor.save(adresar, save.confirmFirst->seen);
    }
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
