/*
 * Drives the main window in a temporary directory through its real controls: simulated clicks and
 * keys go in, and the listing, the bytes of adresy.dat and the boxes shown are compared with what
 * is expected. Before each test a new window is built and an interceptor is set that records the
 * boxes and answers questions from a queue. Other programs are played by a second AddressBookFile,
 * by plain writes to the file or by the adresar-vcard executable. What reaches the window through
 * its file watcher arrives later, so those tests wait for it. Small helpers turn contacts written
 * as one string into clicks, records and listing lines.
 */
#include "Unit1.h"
#include "adresar.h"
#include "addressbookfile.h"
#include "appearance.h"
#include "fonts.h"
#include "identity.h"
#include "keyboard.h"
#include "messagebox.h"
#include "spinedit.h"
#include "testsupport.h"
#include "typicalrun.h"
#include "windows1250.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWindow>

#include <cmath>
#include <csignal>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// cppcheck does not see members read through QList's operator[].
struct Shown {
    // The icon tells the three kinds of box apart: NoIcon for a notice, Critical for an error and
    // Question for one whose answer counts.
    QMessageBox::Icon icon;
    // cppcheck-suppress unusedStructMember
    QString title;
    // cppcheck-suppress unusedStructMember
    QString text;
};

// The typical run's record, as the core's tests know it too.
const QByteArray janNovakRecord = QByteArray::fromStdString(janNovak);

// WCAG's contrast ratio of two opaque colours, from 1 to 21.
double contrast(const QColor& a, const QColor& b)
{
    // Relative luminance: each channel is made linear from its sRGB value, then weighted by how
    // bright it looks to the eye. White gives 1 and black 0, so that the pair reaches (1 + 0.05) /
    // (0 + 0.05) = 21.
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double channel) {
            return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
    };
    const double first = luminance(a) + 0.05;
    const double second = luminance(b) + 0.05;
    // The lighter colour is always divided by the darker one, so the order of the arguments does
    // not matter and the result is never below 1.
    return std::max(first, second) / std::min(first, second);
}

// How much darker than the background a rendering is, summed over its pixels.
double ink(const QImage& image, const QColor& background)
{
    // Pixels lighter than the background count as zero instead of a negative amount, so that they
    // cannot cancel out dark ones.
    double total = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            total += std::max(0.0, double{background.lightnessF()} - double{image.pixelColor(x, y).lightnessF()});
    return total;
}

// How long a wait on the window or on another program may take: only a
// wait that would never end takes this long, however loaded the machine is.
constexpr int patience = 60000;  // milliseconds

} // namespace

// QtTest runs each private slot as a test, with init() before and cleanup() after it. Where a slot
// of the same name ending in _data fills a table, the test runs once for each row, again with its
// own init() and cleanup(), so rows do not see each other's window or file.
class Unit1Test : public QObject {
    Q_OBJECT

private:
    // One directory for the whole run. init() deletes and recreates it, so a test must put every
    // file it needs there itself.
    QTemporaryDir workDir;
    // The window under test. Some tests assign a window of their own, built with failing system
    // calls or under another palette; the new one is then complete before the earlier one is
    // destroyed.
    std::unique_ptr<TForm1> form;
    // The boxes the interceptor has caught since init(), oldest first. A box opened through
    // clickAnsweringTheRealBox() is missing here, because that helper takes the interceptor away.
    QList<Shown> shown;
    // The answers to the next questions, in turn; once none is left, "Ne",
    // the default.
    QList<bool> answers;
    // Runs once, while the next question is shown: another program at work
    // before the answer.
    std::function<void()> whileAsked;

    // Finds a control by its object name. A wrong name ends the whole run through qFatal: QVERIFY
    // cannot be used in a function that returns a value, and a null pointer would only crash the
    // caller with less to go on.
    template <typename T>
    T* child(const char* name) const
    {
        auto* widget = form->findChild<T*>(QString::fromLatin1(name));
        if (!widget)
            qFatal("no control %s", name);
        return widget;
    }
    // The button is looked up on each click, so this works after a test has replaced the window.
    // Where the click opens a real modal box, the call returns only once that box is closed.
    void click(const char* button) { QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton); }
    [[nodiscard]] QStringList listing() const
    {
        // Read from the widget, not from the window's list, because the two can differ: after a
        // failed Nový adresář the listing is blank while the list still has its contacts.
        QStringList lines;
        const auto* list = child<QListWidget>("ListBox1");
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text();
        return lines;
    }
    // Types a contact into the three fields and clicks Přidat. Each field is cleared first,
    // because Přidat leaves the previous contact's texts in place. A full list refuses the contact
    // and shows a notice, which lands in `shown`.
    void add(const QString& jmeno, const QString& prijmeni, const QString& telefon)
    {
        const std::pair<const char*, QString> fields[] = {{"Edit1", jmeno}, {"Edit2", prijmeni}, {"Edit3", telefon}};
        for (const auto& [name, text] : fields) {
            child<QLineEdit>(name)->clear();
            type(child<QLineEdit>(name), text);
        }
        click("Button1");
    }
    // Types the position as keys, so the field's filter applies and refused characters do not
    // arrive. An empty string leaves the field empty, which it counts as 1.
    void setPosition(const QString& text)
    {
        auto* spin = child<SpinEdit>("SpinEdit1");
        spin->clear();
        type(spin, text);
    }
    [[nodiscard]] QString dataFile() const { return workDir.filePath(QStringLiteral("adresy.dat")); }
    // A file that is missing or cannot be opened gives a null array. That compares equal to an
    // empty one, so tests for which the difference matters check QFile::exists() as well.
    [[nodiscard]] QByteArray dataFileBytes() const
    {
        QFile file(dataFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Contacts written as "first-name surname phone", the phone taking the rest.
    static TAdresar listOf(const QStringList& contacts)
    {
        // "Jan Novák 123 456" is split into "Jan", "Novák" and "123 456", so neither name can
        // contain a space here. The texts are converted to Windows-1250 before they enter the
        // list.
        TAdresar list;
        for (const QString& contact : contacts)
            if (!list.Pridat(utf8ToWindows1250(contact.section(u' ', 0, 0).toStdString()),
                             utf8ToWindows1250(contact.section(u' ', 1, 1).toStdString()),
                             utf8ToWindows1250(contact.section(u' ', 2).toStdString())))
                qFatal("more than ten contacts");
        return list;
    }
    // Any number of contacts, beyond ten too.
    static QByteArray fileBytesOf(const QStringList& contacts)
    {
        // Each contact goes through a list of its own, so the limit of ten per list does not
        // apply, and the records are joined in the given order.
        QByteArray bytes;
        for (const QString& contact : contacts)
            bytes += QByteArray::fromStdString(recordsOf(listOf({contact})));
        return bytes;
    }
    // contactsNamed(3) gives "N1 X 1", "N2 X 2" and "N3 X 3". All of them differ, so a lost,
    // doubled or moved contact shows up in a comparison.
    static QStringList contactsNamed(int count)
    {
        QStringList contacts;
        for (int i = 1; i <= count; ++i)
            contacts << QStringLiteral("N%1 X %1").arg(i);
        return contacts;
    }
    // Goes through the fields and the button once per contact, so these are unsaved additions of
    // the window, unlike contacts written into the file.
    void addAll(const QStringList& contacts)
    {
        for (const QString& contact : contacts)
            add(contact.section(u' ', 0, 0), contact.section(u' ', 1, 1), contact.section(u' ', 2));
    }
    // Clicks the button that a question's advice names ("zvolte Ne a
    // stiskněte ..."), as its reader would after answering "Ne".
    void followTheQuestionsAdvice(const QString& question)
    {
        // The captured word ends before the full stop: "zvolte Ne a stiskněte Načíst." gives
        // "Načíst", which is compared with the buttons' texts below.
        const QRegularExpressionMatch advice =
            QRegularExpression(QStringLiteral("zvolte Ne a stiskněte (\\S+)\\.")).match(question);
        // A failed check returns from this helper only. The test is marked as failed, but its
        // caller carries on, so callers compare the listing and the file themselves afterwards.
        QVERIFY2(advice.hasMatch(), qPrintable(question));
        for (QPushButton* button : form->findChildren<QPushButton*>())
            if (button->text() == advice.captured(1))
                QTest::mouseClick(button, Qt::LeftButton);
    }
    // Runs the commands that a manual page's entry gives, as printed, in the
    // window's directory, with the adresar-vcard just built.
    void runAsPrinted(const QString& page, const QString& entry) const
    {
        QFile source(page);
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(source.readAll()).split(u'\n');
        // The entry must match a whole line of the page's source, markup included, as in ".B File
        // not found.".
        qsizetype at = lines.indexOf(entry);
        QVERIFY2(at >= 0, qPrintable(entry));
        QString commands;
        bool inBlock = false;
        // The entry reaches to the next .TP or .SH. Within it only the lines between .nf and .fi
        // are commands, and the page's "\-" becomes a plain hyphen again, so that the shell sees
        // real options.
        for (++at; at < lines.size() && !lines[at].startsWith(QStringLiteral(".TP")) &&
                   !lines[at].startsWith(QStringLiteral(".SH"));
             ++at) {
            if (lines[at] == QLatin1String(".fi"))
                inBlock = false;
            else if (inBlock)
                commands += QString(lines[at]).replace(QStringLiteral("\\-"), QStringLiteral("-")) + u'\n';
            else if (lines[at] == QLatin1String(".nf"))
                inBlock = true;
        }
        // Without this check an entry that lost its command block would run an empty script, which
        // succeeds, and the test would no longer test the page.
        QVERIFY2(!commands.isEmpty(), "the entry gives no command");
        QProcess shell;
        shell.setWorkingDirectory(workDir.path());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The built tool's directory goes in front, so that its adresar-vcard is found before an
        // installed one; the rest of PATH stays for the shell and ordinary commands.
        environment.insert(QStringLiteral("PATH"), QFileInfo(QStringLiteral(ADRESAR_VCARD_EXECUTABLE)).absolutePath() +
                                                       u':' + environment.value(QStringLiteral("PATH")));
        shell.setProcessEnvironment(environment);
        // With -e the shell stops at the first command that fails. Without it the exit status
        // would be that of the last command alone.
        shell.start(QStringLiteral("sh"), {QStringLiteral("-e"), QStringLiteral("-c"), commands});
        QVERIFY(shell.waitForFinished(patience));
        QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
    }
    // The real box, answered once its modal loop runs; what it showed.
    struct BoxSeen {
        // Values copied while the box is open, since the box no longer exists when the click
        // returns. The defaults are what a caller sees when no box appeared.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString text;
        QString title;
        QStringList buttons;
        QString defaultButton;
        QString escapeButton;
        const QWindow* transientFor = nullptr;
        QPoint centre;
        qint64 iconKey = 0;
    };
    // A click that opens a modal box does not return until the box closes, so the work is done
    // from inside the box's own event loop: a timer started beforehand fires there, records the
    // box and passes it to `answer`. That function must close the box, or the click never ends.
    // The interceptor stays removed until the next init().
    BoxSeen clickAnsweringTheRealBox(const char* button, const std::function<void(QMessageBox*)>& answer)
    {
        MessageBox::setInterceptor({});
        BoxSeen seen;
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box that is not visible yet has not been centred, so its position would be
            // recorded too early; the next tick looks again.
            if (!box || !box->isVisible())
                return;
            // Stopped before the box is answered, so that a further tick cannot record and answer
            // it a second time.
            closer.stop();
            seen.icon = box->icon();
            seen.text = box->text();
            seen.title = box->windowTitle();
            for (const QAbstractButton* each : box->buttons())
                seen.buttons << each->text();
            // Sorted, so that the comparison does not depend on the order in which Qt returns the
            // buttons.
            seen.buttons.sort();
            seen.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            seen.escapeButton = box->escapeButton() ? box->escapeButton()->text() : QString();
            seen.transientFor = box->windowHandle()->transientParent();
            // The frame's centre, title bar included, because the box centres itself by its frame
            // too.
            seen.centre = box->frameGeometry().center();
            seen.iconKey = box->windowIcon().cacheKey();
            answer(box);
        });
        closer.start(10);
        click(button);
        closer.stop();
        return seen;
    }
    // Writes contacts the way the listing shows them, numbered from 1: "Eva Malá 555" in second
    // place becomes "2. Eva Malá: 555".
    static QStringList linesOf(const QStringList& contacts)
    {
        QStringList lines;
        for (const QString& contact : contacts)
            lines << QStringLiteral("%1. %2 %3: %4")
                         .arg(lines.size() + 1)
                         .arg(contact.section(u' ', 0, 0), contact.section(u' ', 1, 1), contact.section(u' ', 2));
        return lines;
    }
    // The file holds these contacts, and the window has loaded them.
    void load(const QStringList& contacts)
    {
        // A load that works makes the window follow the file from then on, so the tests about
        // another program's changes begin here. The file is written before the click and is not
        // followed at that point, which keeps this write from counting as a change.
        writeDataFile(fileBytesOf(contacts));
        click("nacist");
        QCOMPARE(listing(), linesOf(contacts));
    }
    // Another instance of the program saves: under the file's lock, replacing it by rename.
    void anotherProgramSaves(const QStringList& contacts) const
    {
        // The callback overwrites whatever list the file held, so this plays a program that
        // removes contacts as well as one that adds them. IfMissing::Create lets it bring back a
        // file that a test has deleted.
        const TAdresar theirs = listOf(contacts);
        (void)AddressBookFile(QFile::encodeName(dataFile()).toStdString())
            .modify(IfMissing::Create, [&theirs](TAdresar& list) {
                list = theirs;
                return true;
            });
    }
    // Truncates the file and writes it in place, with no lock and no rename, in contrast to
    // anotherProgramSaves(). The bytes need not be whole records. They are flushed when `file`
    // goes out of scope at the end.
    void writeDataFile(const QByteArray& bytes)
    {
        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

private slots:
    void initTestCase()
    {
        // A failure in this slot makes QtTest skip the tests, so that none of them writes
        // adresy.dat into whatever directory the run was started from.
        QVERIFY(workDir.isValid());
        // The window binds a relative name: work where nothing else lives.
        QVERIFY(QDir::setCurrent(workDir.path()));
        // Done before the first window is built, because the tests of the layout measure texts in
        // this font.
        ensureTahoma();
        setApplicationIdentity();
    }

    void init()
    {
        // This removes the directory the process is standing in. It has to be made and entered
        // again, or the relative name adresy.dat would lead nowhere.
        QDir(workDir.path()).removeRecursively();
        QDir().mkpath(workDir.path());
        QDir::setCurrent(workDir.path());
        shown.clear();
        answers.clear();
        whileAsked = nullptr;
        // Stands in for every box the window opens, so that no test waits for a user. Notices and
        // errors are recorded only; for them the returned value has no meaning.
        MessageBox::setInterceptor([this](QMessageBox::Icon icon, const QString& title, const QString& text) {
            shown.append({icon, title, text});
            if (icon != QMessageBox::Question)
                return false;
            // The function is taken out of the member before it is called, so it runs for one
            // question only, even if a second question follows at once.
            if (whileAsked)
                std::exchange(whileAsked, nullptr)();
            // The queue is checked first because takeFirst() must not be called on an empty list.
            // Taking an answer also uses it up, so two questions need two entries.
            return !answers.isEmpty() && answers.takeFirst();
        });
        // Built after the interceptor is set and the directory is entered, since the window binds
        // its file when it is created and could open a box from then on.
        form = std::make_unique<TForm1>();
        form->show();
        // The tests click at positions, read geometry and grab pixels, which need a window that
        // has really appeared.
        QVERIFY(QTest::qWaitForWindowExposed(form.get(), patience));
    }

    void cleanup()
    {
        // The window goes first: a box it might still open while it is destroyed is then recorded
        // instead of blocking the run.
        form.reset();
        MessageBox::setInterceptor({});
    }

    // The round trip a user makes: create the file, add a contact, save it, and load it in a
    // window opened later. The bytes are compared with the record that the core's tests use, so
    // the window and the core are held to one format.
    void typicalRunStoresTheRecordByteForByte()
    {
        // Uložit does not create a file that was never there, so Nový adresář has to come before
        // the first save.
        click("novy");
        QVERIFY(QFile::exists(dataFile()));
        add(QStringLiteral("Jan"), QStringLiteral("Novák"), QStringLiteral("123 456"));
        QCOMPARE(listing(), QStringList{QStringLiteral("1. Jan Novák: 123 456")});
        click("ulozit");

        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), janNovakRecord);

        // A new window starts empty and loads the file on request.
        form.reset();
        form = std::make_unique<TForm1>();
        QVERIFY(listing().isEmpty());
        click("nacist");
        // A second load must replace the list, not add to it; otherwise Jan would be listed twice.
        click("nacist");
        QCOMPARE(listing(), QStringList{QStringLiteral("1. Jan Novák: 123 456")});
        QVERIFY(shown.isEmpty());
    }

    void addingTwiceListsTwoNumberedContacts()
    {
        // The surname is left empty to show that its separators stay: the line reads "1. Eva : 1".
        // Equal contacts are kept side by side, so the second click gives a second line instead of
        // being refused.
        add(QStringLiteral("Eva"), QString(), QStringLiteral("1"));
        click("Button1");
        QCOMPARE(listing(), (QStringList{QStringLiteral("1. Eva : 1"), QStringLiteral("2. Eva : 1")}));
        QCOMPARE(child<QLineEdit>("Edit1")->text(), QStringLiteral("Eva"));
    }

    void removalTakesThePositionFromTheSpinBox_data()
    {
        QTest::addColumn<int>("contacts");
        // Kept as text and not as a number, so that rows can hold what does not read as one, such
        // as an empty field or a lone minus.
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QStringList>("after");
        const QStringList three{QStringLiteral("1. A X: 1"), QStringLiteral("2. B X: 1"), QStringLiteral("3. C X: 1")};
        // The position 1 would be a natural one, but the empty list has a notice of its own,
        // different from that for a position out of range.
        QTest::newRow("empty list") << 0 << "1" << "Seznam je prázdný" << QStringList{};
        QTest::newRow("position 0") << 3 << "0" << "Mimo výseč" << three;
        QTest::newRow("above the count") << 3 << "4" << "Mimo výseč" << three;
        QTest::newRow("negative") << 3 << "-2" << "Mimo výseč" << three;
        QTest::newRow("middle") << 3 << "2" << ""
                                << QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. C X: 1")};
        QTest::newRow("empty text means 1") << 3 << "" << ""
                                            << QStringList{QStringLiteral("1. B X: 1"), QStringLiteral("2. C X: 1")};
        // 4294967298 is 2^32 + 2. A conversion that wrapped around would read 2 and remove B; the
        // field counts what does not fit in 32 bits as 1, so A goes.
        QTest::newRow("beyond 32 bits means 1") << 3 << "4294967298" << ""
                                                << QStringList{QStringLiteral("1. B X: 1"), QStringLiteral("2. C X: 1")};
        // The minus sign is accepted as a key, because a negative number starts with it, but alone
        // it is no number and counts as 1.
        QTest::newRow("lone minus means 1") << 3 << "-" << ""
                                            << QStringList{QStringLiteral("1. B X: 1"), QStringLiteral("2. C X: 1")};
    }

    void removalTakesThePositionFromTheSpinBox()
    {
        QFETCH(int, contacts);
        QFETCH(QString, position);
        QFETCH(QString, notice);
        QFETCH(QStringList, after);
        // Counts up from the letter A, so three contacts are A, B and C and the remaining lines
        // tell which one was removed.
        for (int i = 0; i < contacts; ++i)
            add(QString(QChar(u'A' + i)), QStringLiteral("X"), QStringLiteral("1"));
        setPosition(position);
        click("Button2");

        QCOMPARE(listing(), after);
        // Neither a removal nor a refusal rewrites the field: "4294967298" still stands there
        // although 1 was what counted.
        QCOMPARE(child<SpinEdit>("SpinEdit1")->text(), position);
        if (notice.isEmpty()) {
            QVERIFY(shown.isEmpty());
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0].text, notice);
            // A position that cannot be removed is answered by a plain notice, not by an error
            // box.
            QCOMPARE(shown[0].icon, QMessageBox::NoIcon);
            QCOMPARE(shown[0].title, MessageBox::applicationTitle());
        }
    }

    void spinBoxStepsPastItsBoundsAndKeepsTypedText()
    {
        auto* spin = child<SpinEdit>("SpinEdit1");
        QCOMPARE(spin->text(), QStringLiteral("1"));
        spin->setFocus();
        // The steps go 1, 0, -1 and then up again to 2, so neither 0 nor 1 is a lower bound for
        // the arrows, even though the list has no such positions.
        QTest::keyClick(spin, Qt::Key_Down);
        QCOMPARE(spin->text(), QStringLiteral("0"));
        QTest::keyClick(spin, Qt::Key_Down);
        QCOMPARE(spin->value(), -1);
        QTest::keyClick(spin, Qt::Key_Up);
        QTest::keyClick(spin, Qt::Key_Up);
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(spin->value(), 2);

        spin->clear();
        // The letters and the space are refused one by one, and the rest stays in the order typed.
        // "7-3+" does not read as a number, so the value is 1.
        type(spin, QStringLiteral("a7 x-3+"));
        QCOMPARE(spin->text(), QStringLiteral("7-3+"));
        QCOMPARE(spin->value(), 1);

        setPosition(QStringLiteral("-25"));
        // Moving the focus away is the moment at which an ordinary spin box corrects its text.
        // This one must leave "-25" as it was typed.
        child<QLineEdit>("Edit1")->setFocus();
        QCOMPARE(spin->text(), QStringLiteral("-25"));
        QCOMPARE(spin->value(), -25);
    }

    void positionFieldTakesOnlyAsciiDigitsAndSigns_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("committed");
        // The locale's decimal separator is accepted as well, so the row takes it from the locale
        // instead of fixing a comma or a full stop.
        const QString point = QLocale().decimalPoint();
        QTest::newRow("digits and signs") << "+12-0" + point << "+12-0" + point << "+12-0" + point;
        // These are digits to Unicode, yet the value is read from ASCII digits alone. If they were
        // let in, the user would see a number while the field counted 1.
        QTest::newRow("Arabic-Indic digits") << QStringLiteral("١٢٣") << QString() << QString();
        QTest::newRow("full-width digits") << QStringLiteral("１２") << QString() << QString();
        QTest::newRow("superscript two") << QStringLiteral("²") << QString() << QString();
        QTest::newRow("emoji, outside the BMP") << QStringLiteral("😀") << QString() << QString();
        QTest::newRow("mathematical digit, outside the BMP") << QStringLiteral("𝟕") << QString() << QString();
        // Keys are refused one by one; a commit is one piece of input.
        QTest::newRow("digits around an emoji") << QStringLiteral("7😀3") << QStringLiteral("73") << QString();
    }

    void positionFieldTakesOnlyAsciiDigitsAndSigns()
    {
        QFETCH(QString, input);
        QFETCH(QString, typed);
        QFETCH(QString, committed);
        auto* spin = child<SpinEdit>("SpinEdit1");
        form->activateWindow();
        spin->setFocus();
        // Without an active window there is no focus widget or focus object, and both are needed
        // below to deliver the input as a real keyboard or input method would.
        QVERIFY(QTest::qWaitForWindowActive(form.get(), patience));

        spin->clear();
        type(QApplication::focusWidget(), input);
        QCOMPARE(spin->text(), typed);

        // An input method delivers its text to whatever holds the focus.
        spin->clear();
        QInputMethodEvent commit;
        commit.setCommitString(input);
        // The commit goes through SpinEdit::event(), which judges the text as a whole and passes
        // on an event without it when any character is refused. That is why "7😀3" leaves nothing
        // here but "73" when typed.
        QCoreApplication::sendEvent(QGuiApplication::focusObject(), &commit);
        QCOMPARE(spin->text(), committed);
    }

    void arrowsStopAtTheEndsOfTheRange_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("steps");
        QTest::addColumn<QString>("after");
        const QString max = QString::number(std::numeric_limits<int>::max());
        const QString min = QString::number(std::numeric_limits<int>::min());
        // The four rows at the ends pair a step that lands exactly on the end with one that would
        // go past it. Past it the text would no longer fit in 32 bits and would count as 1.
        QTest::newRow("up to the top") << "2147483646" << 1 << max;
        QTest::newRow("up at the top") << max << 1 << max;
        QTest::newRow("down to the bottom") << "-2147483647" << -1 << min;
        QTest::newRow("down at the bottom") << min << -1 << min;
        // The step starts from the value, not from the text: "x" counts as 1, so one step up
        // writes "2".
        QTest::newRow("text that counts as 1") << "x" << 1 << "2";
    }

    void arrowsStopAtTheEndsOfTheRange()
    {
        QFETCH(QString, start);
        QFETCH(int, steps);
        QFETCH(QString, after);
        auto* spin = child<SpinEdit>("SpinEdit1");
        const Qt::Key key = steps > 0 ? Qt::Key_Up : Qt::Key_Down;
        // The arrow key, the arrow button, and a screen reader's increase or
        // decrease action (which calls stepBy directly).
        QStyleOptionSpinBox option;
        // The style is asked where it draws the arrow at the box's present size, so that the mouse
        // click lands on it whatever style is in use.
        option.initFrom(spin);
        option.subControls = QStyle::SC_All;
        const QRect arrow = spin->style()->subControlRect(QStyle::CC_SpinBox, &option,
                                                          steps > 0 ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, spin);
        const std::function<void()> ways[] = {
            [&] { QTest::keyClick(spin, key); },
            [&] { QTest::mouseClick(spin, Qt::LeftButton, {}, arrow.center()); },
            [&] { spin->stepBy(steps); },
        };
        for (const auto& step : ways) {
            // Set in the inner line edit directly, past the filter for keys, which would refuse
            // "x". Each of the three ways starts from the same text again.
            spin->findChild<QLineEdit*>()->setText(start);
            spin->setFocus();
            step();
            QCOMPARE(spin->text(), after);
        }
    }

    void enterInThePositionFieldDoesNothing_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier);
        // A keypad's Enter is a different key and carries its own modifier, so it gets a row of
        // its own.
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    }

    void enterInThePositionFieldDoesNothing()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        auto* spin = child<SpinEdit>("SpinEdit1");
        form->activateWindow();
        // With the position at 12, an Enter that reached Odebrat would show a notice, and one that
        // reached Přidat would list a second contact. Both are ruled out at the end.
        setPosition(QStringLiteral("12"));
        spin->setFocus();
        QSignalSpy finished(spin, &QAbstractSpinBox::editingFinished);

        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

        // Qt's own Enter would select the text and finish the editing.
        QCOMPARE(spin->text(), QStringLiteral("12"));
        QVERIFY(!spin->findChild<QLineEdit*>()->hasSelectedText());
        QCOMPARE(spin->findChild<QLineEdit*>()->cursorPosition(), 2);
        QCOMPARE(finished.count(), 0);
        QVERIFY(shown.isEmpty());
        QCOMPARE(listing().size(), 1);
    }

    void downArrowToZeroThenRemoveIsOutOfRange()
    {
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        auto* spin = child<SpinEdit>("SpinEdit1");
        spin->setFocus();
        // One step down from 1 gives 0, a number the field may hold but not a position in the
        // list, which starts at 1.
        QTest::keyClick(spin, Qt::Key_Down);
        click("Button2");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Mimo výseč"));
        QCOMPARE(listing().size(), 1);
    }

    void missingFileShowsTheRealErrorBox_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::newRow("Uložit") << QByteArray("ulozit");
        QTest::newRow("Načíst") << QByteArray("nacist");
    }

    void missingFileShowsTheRealErrorBox()
    {
        QFETCH(QByteArray, button);
        // A contact in the list shows that a failed load or save leaves the list alone.
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        const BoxSeen seen = clickAnsweringTheRealBox(button.constData(),
                                                      [](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });

        QCOMPARE(seen.text, QStringLiteral("File not found."));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.title, MessageBox::applicationTitle());
        QCOMPARE(seen.buttons.size(), 1);
        // Transient for the window, so that no desktop lets the window cover it.
        QCOMPARE(seen.transientFor, form->windowHandle());
        // Centred on the screen, not over the window at its corner.
        const QPoint screenCentre = form->screen()->availableGeometry().center();
        // Two pixels are allowed for rounding, since the centre of a rectangle with an even width
        // or height falls between two pixels.
        QVERIFY2((seen.centre - screenCentre).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("box centred at %1,%2").arg(seen.centre.x()).arg(seen.centre.y())));
        QCOMPARE(seen.iconKey, form->windowIcon().cacheKey());
        // A save that finds no file must not leave one behind, not even an empty one.
        QVERIFY(!QFile::exists(dataFile()));
        QCOMPARE(listing(), QStringList{QStringLiteral("1. A X: 1")});
        // The list kept its contact.
        add(QStringLiteral("B"), QStringLiteral("X"), QStringLiteral("1"));
        QCOMPARE(listing(), (QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. B X: 1")}));
    }

    void fullDiskDuringSaveKeepsTheOldFile()
    {
        writeDataFile(janNovakRecord);
        for (const char* name : {"A", "B", "C"})
            add(QString::fromLatin1(name), QStringLiteral("X"), QStringLiteral("1"));

        // Files may grow to 100 bytes while the button runs: the second record fails.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        // A write past the limit raises SIGXFSZ, whose default action ends the process. While the
        // signal is ignored, the write fails with an error instead, which the program can report.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        // Told to replace the file's contact.
        answers << true;
        click("ulozit");
        // Signal and limit are put back before any comparison. A failing QCOMPARE returns at once
        // and would leave them in force for the tests that follow.
        std::signal(SIGXFSZ, previous);
        ::setrlimit(RLIMIT_FSIZE, &saved);

        // Two boxes: first the question, because the list lacks the file's contact, then the error
        // of the save itself.
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1].text, QStringLiteral("Disk full."));
        QCOMPARE(shown[1].icon, QMessageBox::Critical);
        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The old bytes are complete although part of the new list could be written, so the new
        // list must not be written over the old file.
        QCOMPARE(file.readAll(), janNovakRecord);
    }

    void deviceErrorDuringSaveShowsItsCode()
    {
        writeDataFile(janNovakRecord);
        SystemCalls failingWrites = SystemCalls::real();
        // Only writing is replaced. Opening, locking and reading stay real, so the save gets as
        // far as its first write before it fails.
        failingWrites.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
            errno = EIO;
            return -1;
        };
        // The interceptor belongs to the process and not to a window, so it also catches the boxes
        // of this replacement window.
        form = std::make_unique<TForm1>(nullptr, failingWrites);
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        answers << true;
        click("ulozit");

        QCOMPARE(shown.size(), 2);
        // The box gives a code of its own for EIO, not the value of errno.
        QCOMPARE(shown[1].text, QStringLiteral("I/O error 1117."));
        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), janNovakRecord);
        // The failed save must clear up after itself: adresy.dat is the only file listed, with no
        // partly written one beside it.
        QCOMPARE(QDir(workDir.path()).entryList(QDir::Files), QStringList{QStringLiteral("adresy.dat")});
    }

    void failureAfterTheFileChangedSaysTheSaveMayBeIncomplete()
    {
        writeDataFile(janNovakRecord);
        SystemCalls failingDirectorySync = SystemCalls::real();
        // The new file's sync works; the directory's, after the rename, fails.
        failingDirectorySync.fsync = [syncs = 0](int fd) mutable {
            if (++syncs == 2) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        form = std::make_unique<TForm1>(nullptr, failingDirectorySync);
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        answers << true;
        click("ulozit");

        QCOMPARE(shown.size(), 2);
        // At this point the new list is already in place, so the text must not claim that the save
        // failed altogether. It says what the file holds and what remains uncertain.
        QCOMPARE(shown[1].text, QStringLiteral("I/O error 1117; the save may be incomplete: the file holds the new "
                                               "list, but it may not be on the disk yet."));
        QCOMPARE(shown[1].icon, QMessageBox::Critical);
    }

    void failedNewAddressBookBlanksTheListingButKeepsTheList()
    {
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        // A directory under the file's name makes the creation fail for every user. Taking away
        // write permission would not stop root.
        QVERIFY(QDir().mkdir(dataFile()));
        click("novy");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("File access denied."));
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        QVERIFY(listing().isEmpty());

        // Adding a contact rebuilds the listing from the list. That A comes back as number 1 shows
        // that it was in the list all the time.
        add(QStringLiteral("B"), QStringLiteral("X"), QStringLiteral("1"));
        QCOMPARE(listing(), (QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. B X: 1")}));
    }

    void newAddressBookEmptiesListingAndList()
    {
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        click("novy");
        QVERIFY(listing().isEmpty());
        QCOMPARE(QFileInfo(dataFile()).size(), 0);
        // B is number 1, so the list was emptied too; had only the listing been blanked, A would
        // return here.
        add(QStringLiteral("B"), QStringLiteral("X"), QStringLiteral("1"));
        QCOMPARE(listing(), QStringList{QStringLiteral("1. B X: 1")});
    }

    // Each row gives the file's contacts, those typed into the window, the answer and the exact
    // wording of the question. The window has not loaded the file in any of them, which is what
    // makes a save replace its contents.
    void aClickThatWouldRemoveTheFilesContactsAsksFirst_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QStringList>("inTheFile");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("question");
        const QString jan = QStringLiteral("Jan Novák 123"), eva = QStringLiteral("Eva Malá 555"),
                      ota = QStringLiteral("Ota Dvořák 4");
        // The advice to load the file is part of the question only where the window's list is
        // empty, since loading would otherwise replace what the user has typed.
        const QString loadInstead = QStringLiteral(" Chcete-li s kontakty souboru pracovat, zvolte Ne a stiskněte Načíst.");
        const auto newBook = [&](const QString& removed, bool listEmpty) {
            return "Nový adresář vyprázdní soubor adresy.dat a smaže z něj " + removed + "." +
                   (listEmpty ? loadInstead : QString()) + " Vyprázdnit soubor?";
        };
        // The pronoun belongs to the text each row passes in, because it changes with the count:
        // "1 kontakt, který", but "10 kontaktů, které".
        const auto save = [&](const QString& removed, bool listEmpty) {
            return "Okno soubor adresy.dat ještě nenačetlo. Uložit ho nahradí seznamem a smaže z něj " + removed +
                   " seznam nemá." + (listEmpty ? loadInstead : QString()) + " Nahradit obsah souboru?";
        };
        // Between them the rows cover the three Czech forms after a number: 1 kontakt, 2 or 3
        // kontakty, 10 or 12 kontaktů.
        QTest::newRow("Nový adresář, ten contacts, Ne") << QByteArray("novy") << contactsNamed(10) << QStringList{}
                                                        << false << newBook(QStringLiteral("10 kontaktů"), true);
        // All twelve are counted, although a list holds ten: emptying the file removes the records
        // beyond the tenth as well.
        QTest::newRow("Nový adresář, twelve, Ano") << QByteArray("novy") << contactsNamed(12) << QStringList{} << true
                                                   << newBook(QStringLiteral("12 kontaktů"), true);
        QTest::newRow("Nový adresář, three, the list not empty, Ne")
            << QByteArray("novy") << contactsNamed(3) << QStringList{ota} << false
            << newBook(QStringLiteral("3 kontakty"), false);
        QTest::newRow("Nový adresář, one, the list not empty, Ano") << QByteArray("novy") << QStringList{jan}
                                                                   << QStringList{ota} << true
                                                                   << newBook(QStringLiteral("1 kontakt"), false);
        QTest::newRow("Uložit before Načíst, ten, Ne") << QByteArray("ulozit") << contactsNamed(10) << QStringList{ota}
                                                       << false << save(QStringLiteral("10 kontaktů, které"), false);
        // The file holds Jan and Eva, the list Eva and Ota. Eva would survive the save, so the
        // question counts Jan alone.
        QTest::newRow("Uložit, one the list lacks, Ano") << QByteArray("ulozit") << QStringList{jan, eva}
                                                         << QStringList{eva, ota} << true
                                                         << save(QStringLiteral("1 kontakt, který"), false);
        QTest::newRow("Uložit, an empty list, Ne") << QByteArray("ulozit") << QStringList{jan, eva} << QStringList{}
                                                   << false << save(QStringLiteral("2 kontakty, které"), true);
    }

    void aClickThatWouldRemoveTheFilesContactsAsksFirst()
    {
        QFETCH(QByteArray, button);
        QFETCH(QStringList, inTheFile);
        QFETCH(QStringList, typed);
        QFETCH(bool, answer);
        QFETCH(QString, question);
        // Written behind the window's back and not loaded, so the window has no earlier state of
        // the file to merge with.
        writeDataFile(fileBytesOf(inTheFile));
        addAll(typed);
        answers << answer;
        click(button.constData());

        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, question);
        QCOMPARE(shown[0].icon, QMessageBox::Question);
        QCOMPARE(shown[0].title, MessageBox::applicationTitle());
        const bool emptied = button == "novy";
        // After "Ne" the file is the same byte for byte. After "Ano" it is empty for Nový adresář
        // and holds exactly the typed list for Uložit.
        QCOMPARE(dataFileBytes(), !answer ? fileBytesOf(inTheFile) : emptied ? QByteArray() : fileBytesOf(typed));
        // The listing goes blank only when a new address book was agreed to. Refusing it leaves
        // the typed contacts listed.
        QCOMPARE(listing(), answer && emptied ? QStringList{} : linesOf(typed));
    }

    void whereNothingWouldBeLostNothingAsks_data()
    {
        QTest::addColumn<QByteArray>("button");
        // The file's bytes; null: there is none.
        QTest::addColumn<QByteArray>("inTheFile");
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("error");
        const QString jan = QStringLiteral("Jan Novák 123"), eva = QStringLiteral("Eva Malá 555");
        // A null array stands for no file and the empty one for a file of no bytes. They compare
        // equal, so only isNull() tells them apart further down.
        const QByteArray none = QByteArray();
        const QByteArray empty("");
        QTest::newRow("a new user's first run: Nový adresář creates the file")
            << QByteArray("novy") << none << QStringList{} << empty << QStringList{} << QString();
        // Jan, typed but not saved, goes without a question: the window asks about contacts of the
        // file, not about those in its list.
        QTest::newRow("Nový adresář, an empty file") << QByteArray("novy") << empty << QStringList{jan} << empty
                                                     << QStringList{} << QString();
        // One byte short of a record, the file holds no whole contact, so there is nothing to
        // count or to ask about.
        QTest::newRow("Nový adresář, less than one record")
            << QByteArray("novy") << QByteArray(int(recordSize) - 1, 'x') << QStringList{} << empty << QStringList{}
            << QString();
        QTest::newRow("Uložit into an empty file") << QByteArray("ulozit") << empty << QStringList{jan, eva}
                                                   << fileBytesOf({jan, eva}) << linesOf({jan, eva}) << QString();
        // The same two contacts in the other order: nothing would be lost, so nothing is asked,
        // and the file takes the order of the list.
        QTest::newRow("Uložit, the file holds the list's contacts")
            << QByteArray("ulozit") << fileBytesOf({eva, jan}) << QStringList{jan, eva} << fileBytesOf({jan, eva})
            << linesOf({jan, eva}) << QString();
        // The null array in the `after` column demands that the failed save has not created the
        // file.
        QTest::newRow("Uložit, no file") << QByteArray("ulozit") << none << QStringList{jan} << none
                                         << linesOf({jan}) << QStringLiteral("File not found.");
    }

    void whereNothingWouldBeLostNothingAsks()
    {
        QFETCH(QByteArray, button);
        QFETCH(QByteArray, inTheFile);
        QFETCH(QStringList, typed);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, listed);
        QFETCH(QString, error);
        if (!inTheFile.isNull())
            writeDataFile(inTheFile);
        addAll(typed);
        click(button.constData());

        QCOMPARE(QFile::exists(dataFile()), !after.isNull());
        QCOMPARE(dataFileBytes(), after);
        QCOMPARE(listing(), listed);
        QCOMPARE(shown.size(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty()) {
            QCOMPARE(shown[0].text, error);
            QCOMPARE(shown[0].icon, QMessageBox::Critical);
        }
    }

    // Three of the four ways must come to "Ne" and leave the file alone; only a click on "Ano"
    // empties it.
    void theQuestionIsTheWindowsOwnBoxAndNeIsItsDefault_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("emptied");
        QTest::newRow("Enter") << QStringLiteral("Enter") << false;
        QTest::newRow("Escape") << QStringLiteral("Escape") << false;
        QTest::newRow("Ne") << QStringLiteral("Ne") << false;
        QTest::newRow("Ano") << QStringLiteral("Ano") << true;
    }

    void theQuestionIsTheWindowsOwnBoxAndNeIsItsDefault()
    {
        QFETCH(QString, how);
        QFETCH(bool, emptied);
        const QStringList ten = contactsNamed(10);
        writeDataFile(fileBytesOf(ten));
        // The key goes to the box and not to one of its buttons, so Enter and Escape find their
        // answer through the default and the escape button.
        const BoxSeen seen = clickAnsweringTheRealBox("novy", [&](QMessageBox* box) {
            if (how == QLatin1String("Enter"))
                QTest::keyClick(box, Qt::Key_Return);
            else if (how == QLatin1String("Escape"))
                QTest::keyClick(box, Qt::Key_Escape);
            else
                for (QAbstractButton* each : box->buttons())
                    if (each->text() == how)
                        each->click();
        });

        QCOMPARE(seen.icon, QMessageBox::Question);
        QVERIFY2(seen.text.startsWith(QStringLiteral("Nový adresář vyprázdní")), qPrintable(seen.text));
        QCOMPARE(seen.title, MessageBox::applicationTitle());
        // Sorted by the helper, and "Ano" sorts before "Ne". The texts must be the Czech ones,
        // whatever translations Qt has installed.
        QCOMPARE(seen.buttons, (QStringList{QStringLiteral("Ano"), QStringLiteral("Ne")}));
        QCOMPARE(seen.defaultButton, QStringLiteral("Ne"));
        QCOMPARE(seen.escapeButton, QStringLiteral("Ne"));
        // As the error boxes: above the window, centred on the screen.
        QCOMPARE(seen.transientFor, form->windowHandle());
        const QPoint screenCentre = form->screen()->availableGeometry().center();
        QVERIFY((seen.centre - screenCentre).manhattanLength() <= 2);
        QCOMPARE(seen.iconKey, form->windowIcon().cacheKey());
        QCOMPARE(dataFileBytes(), emptied ? QByteArray() : fileBytesOf(ten));
    }

    // An "Ano" covers only what the question named. These rows let the file change while the
    // question is open and expect the window to ask again instead of acting on the outdated
    // answer.
    void aFileChangedBeforeTheAnswerIsAskedAboutAgain_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("againAbout");
        QTest::addColumn<QByteArray>("after");
        const QString ota = QStringLiteral("Ota Dvořák 4");
        // The second question must count two contacts, Jan and Petr, where the first one knew Jan
        // alone.
        QTest::newRow("Nový adresář") << QByteArray("novy") << QStringLiteral("2 kontakty.") << QByteArray("");
        QTest::newRow("Uložit") << QByteArray("ulozit") << QStringLiteral("2 kontakty, které") << fileBytesOf({ota});
    }

    void aFileChangedBeforeTheAnswerIsAskedAboutAgain()
    {
        QFETCH(QByteArray, button);
        QFETCH(QString, againAbout);
        QFETCH(QByteArray, after);
        const QString jan = QStringLiteral("Jan Novák 123"), petr = QStringLiteral("Petr Svoboda 777");
        writeDataFile(fileBytesOf({jan}));
        add(QStringLiteral("Ota"), QStringLiteral("Dvořák"), QStringLiteral("4"));
        // A sync brings Petr while the first question is open.
        whileAsked = [this, jan, petr] { anotherProgramSaves({jan, petr}); };
        // A single "Ano" is queued. The second question therefore gets "Ne", and the file must
        // still hold both contacts.
        answers << true;
        click(button.constData());

        // The answer was about Jan alone: nothing went, and the box asks again.
        QCOMPARE(shown.size(), 2);
        QVERIFY2(shown[1].text.contains(againAbout), qPrintable(shown[1].text));
        QCOMPARE(dataFileBytes(), fileBytesOf({jan, petr}));
        // This time nothing changes while the question is open, so one "Ano" is enough: the third
        // box is the last.
        answers << true;
        click(button.constData());
        QCOMPARE(shown.size(), 3);
        QCOMPARE(dataFileBytes(), after);
    }

    void aFollowedFileRemovedMeanwhileCanBeSavedAgain_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::newRow("Ano: written again") << true;
        QTest::newRow("Ne: nothing written") << false;
    }

    void aFollowedFileRemovedMeanwhileCanBeSavedAgain()
    {
        QFETCH(bool, answer);
        const QString jan = QStringLiteral("Jan Novák 123"), eva = QStringLiteral("Eva Malá 555"),
                      ota = QStringLiteral("Ota Dvořák 4"), petr = QStringLiteral("Petr Svoboda 777");
        load({jan, eva});
        add(QStringLiteral("Ota"), QStringLiteral("Dvořák"), QStringLiteral("4"));
        // Connected before the file is removed, so that the signal cannot come and go unnoticed.
        QSignalSpy checked(form.get(), &TForm1::fileChecked);
        QVERIFY(QFile::remove(dataFile()));
        // Once this signal has come, the window has looked and found the file gone. Nothing has
        // been shown so far; the question belongs to the save.
        QVERIFY(checked.wait(patience));

        answers << answer;
        click("ulozit");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Soubor adresy.dat, který okno sledovalo, mezitím zmizel: smazal nebo "
                                               "přesunul ho jiný program. Zapsat ho znovu se seznamem z okna?"));
        QCOMPARE(shown[0].icon, QMessageBox::Question);
        // The list survives the loss of the file with either answer, Ota's unsaved entry included.
        QCOMPARE(listing(), linesOf({jan, eva, ota}));
        if (!answer) {
            QVERIFY(!QFile::exists(dataFile()));
            return;
        }
        QCOMPARE(dataFileBytes(), fileBytesOf({jan, eva, ota}));
        // Followed on: what another program adds shows.
        anotherProgramSaves({jan, eva, ota, petr});
        QTRY_COMPARE_WITH_TIMEOUT(listing(), linesOf({jan, eva, ota, petr}), patience);
        QCOMPARE(shown.size(), 1);
    }

    void theRedNoticesAdviceLosesNothing_data()
    {
        QTest::addColumn<QStringList>("inTheFile");
        QTest::newRow("a new user: no file yet") << QStringList{};
        QTest::newRow("ten contacts of the Windows program") << contactsNamed(10);
    }

    // Does what the notice in the window tells a new user to do and follows each question's advice
    // from there, to show that obeying the texts costs no contact, with or without a file already
    // in place.
    void theRedNoticesAdviceLosesNothing()
    {
        QFETCH(QStringList, inTheFile);
        if (!inTheFile.isEmpty())
            writeDataFile(fileBytesOf(inTheFile));
        const QString notice = child<QPlainTextEdit>("Memo1")->toPlainText();
        QCOMPARE(notice, QStringLiteral("Před prvním uložením je nutné vytvořit nový adresář:"));
        // The button the notice names, as a user finds it.
        QPushButton* named = nullptr;
        // The notice uses the button's name inside a sentence, in lower case, while the button
        // starts with a capital; hence the comparison without case.
        for (QPushButton* button : form->findChildren<QPushButton*>())
            if (notice.contains(button->text(), Qt::CaseInsensitive))
                named = button;
        QVERIFY(named);
        QTest::mouseClick(named, Qt::LeftButton);

        if (inTheFile.isEmpty()) {
            // The first save then works.
            QVERIFY(shown.isEmpty());
            add(QStringLiteral("Jan"), QStringLiteral("Novák"), QStringLiteral("123 456"));
            click("ulozit");
            QVERIFY(shown.isEmpty());
            QCOMPARE(dataFileBytes(), janNovakRecord);
            return;
        }
        // Answered as the box answers by default, nothing is lost; its advice
        // then shows the contacts.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(dataFileBytes(), fileBytesOf(inTheFile));
        // After the default "Ne" the question's own advice leads to Načíst, which lists the ten
        // contacts and asks nothing further.
        followTheQuestionsAdvice(shown[0].text);
        QCOMPARE(listing(), linesOf(inTheFile));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(dataFileBytes(), fileBytesOf(inTheFile));
    }

    void aQuestionsAdviceLosesNothing_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::newRow("Nový adresář") << QByteArray("novy");
        QTest::newRow("Uložit before Načíst") << QByteArray("ulozit");
    }

    void aQuestionsAdviceLosesNothing()
    {
        QFETCH(QByteArray, button);
        const QStringList ten = contactsNamed(10);
        writeDataFile(fileBytesOf(ten));
        // Nothing was typed, so the list is empty for both buttons and both questions carry the
        // advice to load the file.
        click(button.constData());
        QCOMPARE(shown.size(), 1);
        followTheQuestionsAdvice(shown[0].text);
        QCOMPARE(listing(), linesOf(ten));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(dataFileBytes(), fileBytesOf(ten));
    }

    void theManualPagesAdviceForFileNotFoundLosesNothing_data()
    {
        QTest::addColumn<QString>("page");
        // Both language versions go through the same steps, so the commands in the translation
        // cannot drift away from those in the English page unnoticed.
        QTest::newRow("English") << QStringLiteral(UI_SOURCE_DIR "/adresar.1");
        QTest::newRow("Czech") << QStringLiteral(UI_SOURCE_DIR "/adresar.cs.1");
    }

    void theManualPagesAdviceForFileNotFoundLosesNothing()
    {
        QFETCH(QString, page);
        const QString jan = QStringLiteral("Jan Novák 123"), ota = QStringLiteral("Ota Dvořák 4");
        // Contacts typed in before there is a file.
        addAll({jan, ota});
        click("ulozit");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("File not found."));

        // The same entry is looked up in both pages, so the Czech one has to keep the message's
        // English text as its heading: that is what the box shows.
        runAsPrinted(page, QStringLiteral(".B File not found."));
        // Then Uložit, as the entry says: the list is kept and saved.
        QCOMPARE(listing(), linesOf({jan, ota}));
        click("ulozit");
        // Still one box, the first error. The commands must therefore leave a file that holds no
        // contact missing from the list, or the save would ask about it.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(dataFileBytes(), fileBytesOf({jan, ota}));
        QCOMPARE(listing(), linesOf({jan, ota}));
    }

    // The same two pages serve both tests, so the table is shared.
    void theManualPagesAdviceForLeftoversLosesNothing_data() { theManualPagesAdviceForFileNotFoundLosesNothing_data(); }

    void theManualPagesAdviceForLeftoversLosesNothing()
    {
        QFETCH(QString, page);
        const QString jan = QStringLiteral("Jan Novák 123"), eva = QStringLiteral("Eva Malá 555"),
                      ota = QStringLiteral("Ota Dvořák 4");
        // Two killed saves: one of a list with Eva, one of a list that no
        // longer fits beside the file's.
        writeDataFile(fileBytesOf({jan}));
        const auto leftover = [this](int n) { return workDir.filePath(QStringLiteral("adresy.dat.ukladani-%1").arg(n)); };
        // Ota and ten more make eleven contacts, one more than a list can hold, whatever the file
        // contains.
        const QByteArray tooMany = fileBytesOf(QStringList{ota} + contactsNamed(10));
        for (const auto& [n, bytes] : {std::pair{1, fileBytesOf({jan, eva})}, std::pair{2, tooMany}}) {
            QFile file(leftover(n));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }

        // Looked up by the line as it stands in the page's source, with its font macro and escaped
        // hyphen.
        runAsPrinted(page, QStringLiteral(".IR adresy.dat.ukladani\\- N"));
        // What fitted came in; what did not is still in its leftover.
        QCOMPARE(dataFileBytes(), fileBytesOf({jan, eva}));
        QVERIFY(!QFile::exists(leftover(1)));
        QFile kept(leftover(2));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), tooMany);
        // The first leftover is gone because its contacts are in the file now. The second must
        // stay, as it is the only place where its contacts still exist.
        QCOMPARE(QDir(workDir.path()).entryList(QDir::Files),
                 (QStringList{QStringLiteral("adresy.dat"), QStringLiteral("adresy.dat.ukladani-2")}));
    }

    void anImportOrASyncShowsInTheListingWithNoClick_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("import") << QStringLiteral("import");
        QTest::newRow("sync") << QStringLiteral("sync");
    }

    void anImportOrASyncShowsInTheListingWithNoClick()
    {
        QFETCH(QString, command);
        load({QStringLiteral("Jan Novák 123")});
        // Eva is added after the load and not saved, so there is a change of the window's own that
        // the tool's write could overwrite.
        add(QStringLiteral("Eva"), QStringLiteral("Malá"), QStringLiteral("555"));
        // A small vCard for one contact. Both commands must turn it into the same record, "Petr
        // Svoboda 777".
        const QByteArray card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:petr\r\nN:Svoboda;Petr;;;\r\nFN:Petr Svoboda\r\n"
                                "TEL:777\r\nEND:VCARD\r\n";
        const QString vdir = workDir.filePath(QStringLiteral("kontakty"));
        QVERIFY(QDir().mkpath(vdir));
        QFile cardFile(QDir(vdir).filePath(QStringLiteral("petr.vcf")));
        QVERIFY(cardFile.open(QIODevice::WriteOnly));
        cardFile.write(card);
        cardFile.close();
        // The import is given the card itself, the sync the directory that holds it. Both write
        // into the file the window has loaded.
        const QStringList arguments = command == QLatin1String("import")
                                          ? QStringList{command, QStringLiteral("--into"), dataFile(), cardFile.fileName()}
                                          : QStringList{command, QStringLiteral("--vdir"), vdir, dataFile()};
        QProcess tool;
        tool.start(QStringLiteral(ADRESAR_VCARD_EXECUTABLE), arguments);
        QVERIFY(tool.waitForFinished(patience));
        QVERIFY2(tool.exitCode() == 0, tool.readAllStandardError().constData());

        // The window's own addition stays, unsaved, after what the tool brought.
        const QStringList merged{QStringLiteral("Jan Novák 123"), QStringLiteral("Petr Svoboda 777"),
                                 QStringLiteral("Eva Malá 555")};
        // The window learns of the change from its file watcher, some time after the tool has
        // ended, so the listing is polled instead of compared once.
        QTRY_COMPARE_WITH_TIMEOUT(listing(), linesOf(merged), patience);
        // Only the first two are in the file so far: Eva is shown in the listing but remains
        // unsaved until the click below.
        QCOMPARE(dataFileBytes(), fileBytesOf(merged.mid(0, 2)));
        click("ulozit");
        QCOMPARE(dataFileBytes(), fileBytesOf(merged));
        QCOMPARE(listing(), linesOf(merged));
        QVERIFY(shown.isEmpty());
    }

    // Each row starts from one loaded state and changes it on both sides: contacts added or a
    // position removed in the window, and the full list another program writes. `merged` is what
    // the listing must show at once and what the file must hold after the save.
    void anotherProgramsChangeShowsAndTheSaveKeepsIt_data()
    {
        QTest::addColumn<QStringList>("loaded");
        QTest::addColumn<QStringList>("addedHere");
        QTest::addColumn<int>("removedHere");
        QTest::addColumn<QStringList>("theirs");
        QTest::addColumn<QStringList>("merged");
        const QString jan = QStringLiteral("Jan Novák 123"), eva = QStringLiteral("Eva Malá 555"),
                      petr = QStringLiteral("Petr Svoboda 777"), ota = QStringLiteral("Ota Dvořák 4");
        QTest::newRow("no unsaved change: the file as it is") << QStringList{jan, eva} << QStringList{} << 0
                                                               << QStringList{petr} << QStringList{petr};
        // What the file holds comes first and the window's own additions follow: Jan, Petr, then
        // Ota.
        QTest::newRow("unsaved addition, theirs too") << QStringList{jan} << QStringList{ota} << 0
                                                      << QStringList{jan, petr} << QStringList{jan, petr, ota};
        // Jan, at position 1, was removed here while the other program added Petr. The removal is
        // applied to its new list: Jan, Eva, Petr becomes Eva, Petr.
        QTest::newRow("unsaved removal, their addition") << QStringList{jan, eva} << QStringList{} << 1
                                                         << QStringList{jan, eva, petr} << QStringList{eva, petr};
        QTest::newRow("unsaved addition, their removal") << QStringList{jan, eva} << QStringList{ota} << 0
                                                         << QStringList{eva} << QStringList{eva, ota};
        // Both sides added Petr since the load, and he must be held once, although Přidat on its
        // own does allow equal contacts.
        QTest::newRow("the same addition on both sides, held once") << QStringList{jan} << QStringList{petr} << 0
                                                                    << QStringList{jan, petr} << QStringList{jan, petr};
    }

    void anotherProgramsChangeShowsAndTheSaveKeepsIt()
    {
        QFETCH(QStringList, loaded);
        QFETCH(QStringList, addedHere);
        QFETCH(int, removedHere);
        QFETCH(QStringList, theirs);
        QFETCH(QStringList, merged);
        load(loaded);
        for (const QString& contact : addedHere)
            add(contact.section(u' ', 0, 0), contact.section(u' ', 1, 1), contact.section(u' ', 2, 2));
        // Positions start at 1, so 0 in a row means that nothing is removed.
        if (removedHere) {
            setPosition(QString::number(removedHere));
            click("Button2");
        }

        anotherProgramSaves(theirs);
        QTRY_COMPARE_WITH_TIMEOUT(listing(), linesOf(merged), patience);
        // Unsaved: the file keeps what the other program wrote until the save.
        QCOMPARE(dataFileBytes(), fileBytesOf(theirs));
        click("ulozit");
        QCOMPARE(dataFileBytes(), fileBytesOf(merged));
        QCOMPARE(listing(), linesOf(merged));
        QVERIFY(shown.isEmpty());
    }

    void aFileWrittenInPlaceAfterAReplacementIsFollowed()
    {
        load({QStringLiteral("Jan Novák 123")});
        // Still open somewhere, the replaced file lives on.
        QFile replaced(dataFile());
        // An open handle keeps the old file in existence after another one has taken its name. A
        // watch left on the old file would see none of the writes to the new one, which is what
        // the last step tries out.
        QVERIFY(replaced.open(QIODevice::ReadOnly));
        anotherProgramSaves({QStringLiteral("Petr Svoboda 777")});
        QTRY_COMPARE_WITH_TIMEOUT(listing(), linesOf({QStringLiteral("Petr Svoboda 777")}), patience);
        // A program that writes the new file in place, as the Windows program does.
        writeDataFile(fileBytesOf({QStringLiteral("Eva Malá 555")}));
        QTRY_COMPARE_WITH_TIMEOUT(listing(), linesOf({QStringLiteral("Eva Malá 555")}), patience);
    }

    void aSaveKeepsAChangeTheWindowHasNotShownYet()
    {
        const QString jan = QStringLiteral("Jan Novák 123"), petr = QStringLiteral("Petr Svoboda 777"),
                      ota = QStringLiteral("Ota Dvořák 4");
        load({jan});
        add(QStringLiteral("Ota"), QStringLiteral("Dvořák"), QStringLiteral("4"));
        QSignalSpy checked(form.get(), &TForm1::fileChecked);
        // Saved before the window looks at the file again.
        anotherProgramSaves({jan, petr});
        click("ulozit");
        // The window had not looked at the file yet, so the save itself must have read Petr from
        // it and merged him in.
        QCOMPARE(checked.count(), 0);
        QCOMPARE(dataFileBytes(), fileBytesOf({jan, petr, ota}));
        QCOMPARE(listing(), linesOf({jan, petr, ota}));
        QVERIFY(shown.isEmpty());
        // Its own save leaves the window as it is.
        QVERIFY(checked.wait(patience));
        QCOMPARE(listing(), linesOf({jan, petr, ota}));
    }

    // Nine contacts are shared, the window adds one and the other program another: 9 + 1 + 1 = 11,
    // one more than a list holds. The save must then refuse as a whole instead of dropping one of
    // them quietly.
    void aSaveThatWouldLeaveContactsOutSavesNothingAndNamesThem()
    {
        QStringList nine;
        for (int i = 1; i <= 9; ++i)
            nine << QStringLiteral("N%1 X %1").arg(i);
        load(nine);
        add(QStringLiteral("Ota"), QStringLiteral("Dvořák"), QStringLiteral("4"));
        const QStringList theirs = nine + QStringList{QStringLiteral("Petr Svoboda 777")};
        QSignalSpy checked(form.get(), &TForm1::fileChecked);
        anotherProgramSaves(theirs);

        // Eleven do not fit: the window keeps what it has.
        QVERIFY(checked.wait(patience));
        const QStringList ours = nine + QStringList{QStringLiteral("Ota Dvořák 4")};
        QCOMPARE(listing(), linesOf(ours));
        click("ulozit");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        QVERIFY2(shown[0].text.startsWith(QStringLiteral("Nic nebylo uloženo")), qPrintable(shown[0].text));
        // The contact that does not fit is named as in the listing, but without its number, so
        // that the user knows what is at stake.
        QVERIFY2(shown[0].text.contains(QStringLiteral("Ota Dvořák: 4")), qPrintable(shown[0].text));
        QCOMPARE(dataFileBytes(), fileBytesOf(theirs));
        QCOMPARE(listing(), linesOf(ours));

        // Room made here, the save takes both.
        setPosition(QStringLiteral("1"));
        click("Button2");
        click("ulozit");
        QCOMPARE(shown.size(), 1);
        // Without N1 there are eight of the nine, and Petr and Ota make ten, so the same save now
        // fits.
        const QStringList saved = nine.mid(1) + QStringList{QStringLiteral("Petr Svoboda 777"), QStringLiteral("Ota Dvořák 4")};
        QCOMPARE(dataFileBytes(), fileBytesOf(saved));
        QCOMPARE(listing(), linesOf(saved));
    }

    // Four states in which the file exists no longer or cannot be read at the moment. None of them
    // may touch the listing or open a box, because the user has not clicked anything.
    void aFileThatNoLongerLoadsChangesNothing_data()
    {
        QTest::addColumn<QString>("inItsPlace");
        QTest::newRow("nothing") << QStringLiteral("missing");
        QTest::newRow("a folder") << QStringLiteral("folder");
        // Opening a pipe for reading normally waits until someone writes to it, so a window that
        // did this would hang here.
        QTest::newRow("a named pipe") << QStringLiteral("pipe");
        QTest::newRow("locked by another program") << QStringLiteral("locked");
    }

    void aFileThatNoLongerLoadsChangesNothing()
    {
        QFETCH(QString, inItsPlace);
        const QString jan = QStringLiteral("Jan Novák 123"), ota = QStringLiteral("Ota Dvořák 4"),
                      petr = QStringLiteral("Petr Svoboda 777");
        load({jan});
        add(QStringLiteral("Ota"), QStringLiteral("Dvořák"), QStringLiteral("4"));
        QSignalSpy checked(form.get(), &TForm1::fileChecked);
        const QByteArray path = QFile::encodeName(dataFile());
        int holder = -1;
        if (inItsPlace == QLatin1String("locked")) {
            // Another instance in the middle of its change: the file is
            // already new, its lock not yet given back.
            anotherProgramSaves({petr});
            // The returned descriptor keeps the lock until it is closed further down. -1, the
            // value `holder` starts with, means that no lock is held.
            holder = holdWriteLock(path.toStdString());
            QVERIFY(holder >= 0);
        } else {
            QVERIFY(QFile::remove(dataFile()));
            if (inItsPlace == QLatin1String("folder"))
                QVERIFY(QDir().mkdir(dataFile()));
            else if (inItsPlace == QLatin1String("pipe"))
                QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        }
        // The signal comes after a look that found nothing usable too, so the comparison that
        // follows is made after the window has tried.
        QVERIFY(checked.wait(patience));
        QCOMPARE(listing(), linesOf({jan, ota}));
        QVERIFY(shown.isEmpty());

        // Once it loads again, the window follows it.
        if (holder >= 0) {
            ::close(holder);
        } else {
            // One of the two calls fits the case: remove() takes a pipe away and rmdir() a folder.
            // The other fails without effect, and with nothing in place both do.
            QFile::remove(dataFile());
            QDir().rmdir(dataFile());
            anotherProgramSaves({petr});
        }
        // The file now holds Petr alone, so Jan goes, while Ota, added here and not saved, is
        // applied again after him.
        QTRY_COMPARE_WITH_TIMEOUT(listing(), linesOf({petr, ota}), patience);
        QVERIFY(shown.isEmpty());
    }

    void withoutALoadSaveOrNewBookNothingIsFollowed_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::newRow("nothing clicked") << QByteArray();
        QTest::newRow("a load that failed") << QByteArray("nacist");
        QTest::newRow("a save that failed") << QByteArray("ulozit");
    }

    // The window starts to follow the file only after a click that worked. Here there is none, or
    // one that failed, so later changes to the file must leave the listing alone.
    void withoutALoadSaveOrNewBookNothingIsFollowed()
    {
        QFETCH(QByteArray, button);
        add(QStringLiteral("Ota"), QStringLiteral("Dvořák"), QStringLiteral("4"));
        if (!button.isEmpty()) {
            click(button.constData());  // no adresy.dat yet
            QCOMPARE(shown.size(), 1);
        }
        const QStringList before = listing();
        // A second window that follows the file sees each change.
        writeDataFile(janNovakRecord);
        // An unchanged listing alone could mean that news of the change had not arrived yet. The
        // second window shows when it has.
        TForm1 witness;
        QTest::mouseClick(witness.findChild<QPushButton*>(QStringLiteral("nacist")), Qt::LeftButton);
        QSignalSpy witnessed(&witness, &TForm1::fileChecked);
        QSignalSpy checked(form.get(), &TForm1::fileChecked);
        for (const QString& contact : {QStringLiteral("Petr Svoboda 777"), QStringLiteral("Eva Malá 555")}) {
            anotherProgramSaves({contact});
            // Waiting for each change before making the next keeps the two from being gathered
            // into a single look.
            QTRY_COMPARE_WITH_TIMEOUT(witness.findChild<QListWidget*>(QStringLiteral("ListBox1"))->item(0)->text(),
                                      linesOf({contact}).constFirst(), patience);
        }
        QCOMPARE(listing(), before);
        // The signal did reach a window that follows the file, which gives the zero expected of
        // the other window its meaning.
        QVERIFY(witnessed.count() > 0);
        QCOMPARE(checked.count(), 0);
    }

    void phoneTypedIntoTheWindow_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        // A phone holds 15 characters. This one has 16 with its spaces, so the separators are
        // taken out and 13 remain.
        QTest::newRow("a mobile number with spaces") << "+420 602 111 222" << "+420602111222";
        // Exactly 15 characters with the spaces, so nothing is taken out.
        QTest::newRow("one that fits keeps its spaces") << "+420 602 111 22" << "+420 602 111 22";
        QTest::newRow("every separator") << "(+420) 602-111.222/33" << "+42060211122233";
        QTest::newRow("no-break spaces") << "+420\u00A0602\u00A0111\u00A0222" << "+420602111222";
        // Without its spaces this still has 16 characters, so the last digit is cut off: 15
        // remain.
        QTest::newRow("still too long without them: cut") << "+420 602 111 222 333" << "+42060211122233";
        QTest::newRow("18 digits: cut") << "123456789012345678" << "123456789012345";
        // Letters make it more than a phone number, so the spaces stay and the text is cut after
        // 15 characters: "602 111 222 kl.".
        QTest::newRow("words: cut as written") << "602 111 222 kl. 15" << "602 111 222 kl.";
        // Cut after 15 characters, not bytes: the accented letters would take two bytes each in
        // UTF-8.
        QTest::newRow("Czech text: cut as written") << "úpěl ďábelské ódy" << "úpěl ďábelské ó";
    }

    void phoneTypedIntoTheWindow()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        click("novy");
        add(QStringLiteral("Jan"), QStringLiteral("Novák"), typed);
        QCOMPARE(listing(), QStringList{"1. Jan Novák: " + stored});
        click("ulozit");
        QCOMPARE(dataFileBytes(), fileBytesOf({"Jan Novák " + stored}));
        // Only the phone: a name of phone characters is cut as written.
        add(QStringLiteral("+420 602 111 222 333 4"), QString(), QString());
        // The name has 22 characters and is cut to its 20 with the spaces kept. The empty surname
        // and phone leave only the separators behind it.
        QCOMPARE(listing().last(), QStringLiteral("2. +420 602 111 222 333 : "));
    }

    void fullListRefusesTheEleventhContact()
    {
        for (int i = 1; i <= 10; ++i)
            add(QString::number(i), QStringLiteral("X"), QStringLiteral("1"));
        QVERIFY(shown.isEmpty());
        // The refusal must leave the list as it was: still ten entries, of which the last is the
        // tenth.
        add(QStringLiteral("11"), QStringLiteral("X"), QStringLiteral("1"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Adresář je plný"));
        QCOMPARE(listing().size(), 10);
        QCOMPARE(listing().last(), QStringLiteral("10. 10 X: 1"));
    }

    void loadingMoreThanTenRecordsListsTheFirstTen()
    {
        QByteArray bytes;
        for (int i = 0; i < 12; ++i)
            bytes += janNovakRecord;
        // Twelve records are two more than the list holds. The load still succeeds with the first
        // ten, and the notice tells that the rest was left out.
        writeDataFile(bytes);
        click("nacist");
        QCOMPARE(listing().size(), 10);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Načteno jen prvních 10 kontaktů"));
    }

    void recordsBeyondTheTenthStayAfterTheSavedList()
    {
        QStringList twelve;
        QByteArray bytes;
        for (int i = 1; i <= 12; ++i) {
            twelve << QStringLiteral("N%1 X %1").arg(i);
            bytes += fileBytesOf({twelve.last()});
        }
        writeDataFile(bytes);
        click("nacist");
        QCOMPARE(listing(), linesOf(twelve.mid(0, 10)));
        click("ulozit");
        // Byte for byte the same file: the eleventh and twelfth record were never in the list, yet
        // the save must write them back behind it.
        QCOMPARE(dataFileBytes(), bytes);

        // Room made here: the eleventh moves up into the list.
        setPosition(QStringLiteral("1"));
        click("Button2");
        click("ulozit");
        // One record less: N2 to N12 remain. N11 has moved into the list, which is full again with
        // N2 to N11, and N12 stays behind it in the file.
        QCOMPARE(dataFileBytes(), bytes.mid(int(recordSize)));
        QCOMPARE(listing(), linesOf(twelve.mid(1, 10)));
        // Only the load's notice.
        QCOMPARE(shown.size(), 1);
    }

    void textsOutsideTheCodePageBecomeQuestionMarks()
    {
        // Windows-1250 has no emoji, so it becomes one "?", although it takes two UTF-16 units.
        // The "a" with a separate combining accent becomes the single letter "á", and "ë" and "€"
        // have places in the code page.
        add(QStringLiteral("Zoë 😀"), QStringLiteral("Ša\u0301lek"), QStringLiteral("+420 €"));
        QCOMPARE(listing(), QStringList{QStringLiteral("1. Zoë ? Šálek: +420 €")});
    }

    void everyTextFitsItsControl()
    {
        // The layout's pixels were measured with Tahoma.
        QVERIFY2(QFontInfo(form->font()).family() == QStringLiteral("Tahoma"),
                 "Tahoma not found: install the Debian package fonts-wine");
        // A label may be filled to its last pixel, since it has no frame that takes room from the
        // text.
        for (const auto* label : form->findChildren<QLabel*>())
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->objectName()));
        // A button has a frame around its text, so the text must stay more than 8 pixels narrower
        // than the button.
        for (const auto* button : form->findChildren<QPushButton*>())
            QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) < button->width() - 8,
                     qPrintable(button->objectName()));
        const auto* memo = child<QPlainTextEdit>("Memo1");
        QVERIFY(memo->fontMetrics().horizontalAdvance(memo->toPlainText()) < memo->viewport()->width() - 4);
    }

    void tabWalksTheControlsInOrder()
    {
        // Edit1 stands at both ends: eleven presses of Tab must pass all eleven controls and come
        // back to the start. It also means that the memo lets Tab move on instead of typing it.
        const QStringList order{"Edit1", "Edit2", "Edit3", "Button1", "ListBox1", "SpinEdit1",
                                "Button2", "ulozit", "nacist", "novy", "Memo1", "Edit1"};
        form->activateWindow();
        child<QWidget>("Edit1")->setFocus();
        QStringList visited{QApplication::focusWidget()->objectName()};
        for (qsizetype i = 1; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            // The spin box's inner line edit holds the focus on its behalf.
            while (focused && focused->objectName().isEmpty())
                focused = focused->parentWidget();
            visited << (focused ? focused->objectName() : QStringLiteral("(none)"));
        }
        QCOMPARE(visited, order);
    }

    void fieldsAreNamedForScreenReaders()
    {
        const std::pair<const char*, const char*> buddies[] = {
            {"Label3", "Edit1"}, {"Label4", "Edit2"}, {"Label5", "Edit3"}, {"Label7", "SpinEdit1"}};
        for (const auto& [labelName, fieldName] : buddies) {
            const auto* label = child<QLabel>(labelName);
            QCOMPARE(label->buddy(), child<QWidget>(fieldName));
            // The label's text must be the field's accessible name too, so that a screen reader
            // announces what is printed beside the field.
            QCOMPARE(label->buddy()->accessibleName(), label->text());
        }
    }

    void enterClicksTheFocusedButton_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("shownText");
        QTest::addColumn<QStringList>("after");
        const QStringList one{QStringLiteral("1. A X: 1")};
        const int enter = Qt::Key_Return;
        const int keypadEnter = Qt::Key_Enter;
        const int keypad = Qt::KeypadModifier;
        QTest::newRow("Přidat, Enter") << QByteArray("Button1") << enter << 0 << QString()
                                       << QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. A X: 1")};
        QTest::newRow("Přidat, keypad Enter") << QByteArray("Button1") << keypadEnter << keypad << QString()
                                              << QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. A X: 1")};
        // The position field still holds its initial 1, so Enter on Odebrat removes the only
        // contact and shows no box.
        QTest::newRow("Odebrat") << QByteArray("Button2") << enter << 0 << QString() << QStringList{};
        // No file exists in these rows, so Uložit and Načíst prove that they were clicked by their
        // error box.
        QTest::newRow("Uložit") << QByteArray("ulozit") << keypadEnter << keypad << "File not found." << one;
        QTest::newRow("Načíst") << QByteArray("nacist") << enter << 0 << "File not found." << one;
        QTest::newRow("Nový adresář") << QByteArray("novy") << enter << 0 << QString() << QStringList{};
        QTest::newRow("Enter in a field clicks nothing") << QByteArray("Edit1") << enter << 0 << QString() << one;
        QTest::newRow("Ctrl+Enter clicks nothing") << QByteArray("Button1") << enter << int(Qt::ControlModifier)
                                                   << QString() << one;
    }

    void enterClicksTheFocusedButton()
    {
        QFETCH(QByteArray, button);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, shownText);
        QFETCH(QStringList, after);
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get(), patience));
        // The focus alone decides which button Enter clicks; the key is then sent to whatever has
        // the focus, as the keyboard would.
        child<QWidget>(button.constData())->setFocus();

        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

        QCOMPARE(listing(), after);
        QCOMPARE(shown.isEmpty() ? QString() : shown.constFirst().text, shownText);
        // Nothing looks different: no button is, or becomes, the default one.
        for (const auto* each : form->findChildren<QPushButton*>())
            QVERIFY2(!each->isDefault() && !each->autoDefault(), qPrintable(each->objectName()));
    }

    void everyTextKeepsItsContrastUnderADarkTheme()
    {
        // A dark desktop theme, set before the window is built.
        const QPalette original = QApplication::palette();
        QPalette dark(QColor(0xE7, 0xE4, 0xE0), QColor(0x22, 0x20, 0x20));
        dark.setColor(QPalette::Base, QColor(0x3D, 0x3D, 0x3D));
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x8A));
        QApplication::setPalette(dark);
        // The window has to be built anew: the one from init() took its colours before the dark
        // palette was set.
        form = std::make_unique<TForm1>();
        form->show();

        struct Pair {
            QPalette::ColorRole text;
            QPalette::ColorRole background;
        };
        // Says for each kind of control which text colour lies on which background. Other widgets
        // give an empty list and are passed over.
        const auto pairsFor = [](const QWidget* widget) -> QList<Pair> {
            if (qobject_cast<const QLabel*>(widget))
                return {{QPalette::WindowText, QPalette::Window}};
            if (qobject_cast<const QPushButton*>(widget))
                return {{QPalette::ButtonText, QPalette::Button}};
            // The scroll areas are the list and the memo. In these controls text can also be
            // selected, so the selection's pair of colours is checked as well.
            if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QAbstractScrollArea*>(widget))
                return {{QPalette::Text, QPalette::Base}, {QPalette::HighlightedText, QPalette::Highlight}};
            return {};
        };
        // Counted so that the test cannot pass by finding no control. At least 2 * (7 + 5 + 6 + 2
        // + 2 + 2) = 48 pairs are required, the 2 standing for the active and the inactive window.
        int checked = 0;
        for (const auto* widget : form->findChildren<QWidget*>()) {
            // Labels draw no background of their own: theirs is the window's.
            const QPalette& behind = qobject_cast<const QLabel*>(widget) ? form->palette() : widget->palette();
            for (const Pair& pair : pairsFor(widget)) {
                for (const auto group : {QPalette::Active, QPalette::Inactive}) {
                    const double ratio = contrast(widget->palette().color(group, pair.text),
                                                  behind.color(group, pair.background));
                    // 4.5:1 is the least contrast that WCAG's level AA accepts for text of normal
                    // size.
                    QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(widget->objectName()).arg(ratio)));
                    ++checked;
                }
            }
        }
        QApplication::setPalette(original);
        // Labels, buttons, fields, the list, the spin box's line edit and the memo.
        QVERIFY(checked >= 2 * (7 + 5 + 3 * 2 + 2 + 2 + 2));
        // The window's own colours, whatever the theme.
        QCOMPARE(form->palette().color(QPalette::Window), QColor(0xF0, 0xF0, 0xF0));
        // Label1 and the memo have colours of their own, which the window's light palette must not
        // replace either.
        QCOMPARE(child<QLabel>("Label1")->palette().color(QPalette::WindowText), QColor(0x80, 0, 0));
        QCOMPARE(child<QPlainTextEdit>("Memo1")->palette().color(QPalette::Base), QColor(Qt::red));
    }

    void screenReadersGetNamesValuesAndRoles_data()
    {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("window") << QByteArray() << int(QAccessible::Window) << "Form1";
        QTest::newRow("list") << QByteArray("ListBox1") << int(QAccessible::List) << "Seznam kontaktů";
        QTest::newRow("memo") << QByteArray("Memo1") << int(QAccessible::EditableText) << "Upozornění";
        QTest::newRow("position") << QByteArray("SpinEdit1") << int(QAccessible::SpinBox) << "Vyber pořadí";
        QTest::newRow("first name") << QByteArray("Edit1") << int(QAccessible::EditableText) << "Jméno";
        QTest::newRow("button") << QByteArray("novy") << int(QAccessible::Button) << "Nový adresář";
    }

    void screenReadersGetNamesValuesAndRoles()
    {
        QFETCH(QByteArray, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        // An empty control name stands for the window itself.
        QObject* object = control.isEmpty() ? static_cast<QObject*>(form.get()) : child<QWidget>(control.constData());
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
        QVERIFY(accessible);
        QCOMPARE(int(accessible->role()), role);
        QCOMPARE(accessible->text(QAccessible::Name), name);
    }

    void positionFieldReportsItsShownValue()
    {
        auto* spin = child<SpinEdit>("SpinEdit1");
        // The interface Qt offers to screen readers. It reads the field's properties, so this
        // tests what a screen reader would be told rather than value() itself.
        QAccessibleValueInterface* value = QAccessible::queryAccessibleInterface(spin)->valueInterface();
        QVERIFY(value);
        QCOMPARE(value->currentValue().toInt(), 1);
        QCOMPARE(value->minimumValue().toInt(), std::numeric_limits<int>::min());
        QCOMPARE(value->maximumValue().toInt(), std::numeric_limits<int>::max());
        setPosition(QStringLiteral("-7"));
        QCOMPARE(value->currentValue().toInt(), -7);
        // What the field counts as 1 is reported as 1.
        setPosition(QStringLiteral("-"));
        QCOMPARE(value->currentValue().toInt(), 1);
        // A screen reader's change of the value is shown.
        value->setCurrentValue(4);
        QCOMPARE(spin->text(), QStringLiteral("4"));
    }

    void everyListedLineCanBeReadWhole_data()
    {
        QTest::addColumn<QString>("jmeno");
        QTest::addColumn<QString>("prijmeni");
        QTest::addColumn<QString>("telefon");
        QTest::addColumn<bool>("cutOff");
        QTest::newRow("short") << "Jan" << "Novák" << "123 456" << false;
        // Every field filled to its limit, the names with wide letters, so that the line cannot
        // fit into the list's width.
        QTest::newRow("all fields full") << QString(20, u'W') << QString(20, u'M') << QString(15, u'8') << true;
    }

    void everyListedLineCanBeReadWhole()
    {
        QFETCH(QString, jmeno);
        QFETCH(QString, prijmeni);
        QFETCH(QString, telefon);
        QFETCH(bool, cutOff);
        add(jmeno, prijmeni, telefon);
        auto* list = child<QListWidget>("ListBox1");
        const QString line = listing().constFirst();
        // Makes sure that each row tests what it says: the long line really is wider than the
        // list, and the short one is not.
        QCOMPARE(list->fontMetrics().horizontalAdvance(line) > list->viewport()->width(), cutOff);

        // Hovering the item shows the whole line.
        const QRect itemRect = list->visualItemRect(list->item(0));
        // Sent to the viewport directly, so the test does not depend on the mouse pointer or on
        // the delay before a tool tip opens.
        QHelpEvent hover(QEvent::ToolTip, itemRect.center(), list->viewport()->mapToGlobal(itemRect.center()));
        QCoreApplication::sendEvent(list->viewport(), &hover);
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), patience);
        QCOMPARE(QToolTip::text(), line);
        // Hidden again, so that the next row cannot take this tool tip for its own.
        QToolTip::hideText();
    }

    void boldTextsAreVisiblyHeavier_data()
    {
        QTest::addColumn<QByteArray>("control");
        QTest::addColumn<bool>("retyped");
        QTest::newRow("Nový kontakt:") << QByteArray("Label2") << false;
        QTest::newRow("Vymazat:") << QByteArray("Label6") << false;
        QTest::newRow("memo") << QByteArray("Memo1") << false;
        QTest::newRow("memo, text typed anew") << QByteArray("Memo1") << true;
    }

    // Draws the control and a plain Qt control with the same text, font, colours and size, and
    // compares how much dark each puts on the background. The second drawing of the bold text must
    // make a clear difference.
    void boldTextsAreVisiblyHeavier()
    {
        QFETCH(QByteArray, control);
        QFETCH(bool, retyped);
        auto* shownBold = child<QWidget>(control.constData());
        QVERIFY(shownBold->font().bold());
        if (retyped) {
            auto* memo = child<QPlainTextEdit>("Memo1");
            const QString text = memo->toPlainText();
            // The retyped row checks that text a user enters gets the same weight as the text that
            // was there from the start.
            memo->setFocus();
            // Emptied first, so that no old character lends its format.
            memo->selectAll();
            QTest::keyClick(memo, Qt::Key_Delete);
            QVERIFY(memo->toPlainText().isEmpty());
            type(memo, text);
            QCOMPARE(memo->toPlainText(), text);
            // Typing leaves the cursor at the end; back at the start, the memo shows the beginning
            // of the text as the plain one does.
            memo->moveCursor(QTextCursor::Start);
        }
        // The same text, font and colours in the toolkit's own control.
        std::unique_ptr<QWidget> plain;
        if (auto* label = qobject_cast<QLabel*>(shownBold)) {
            plain = std::make_unique<QLabel>(label->text(), form.get());
        } else {
            auto memo = std::make_unique<QPlainTextEdit>(child<QPlainTextEdit>("Memo1")->toPlainText(), form.get());
            // Margin and scroll bars are set so that the plain memo's text area stays comparable
            // with that of the form's memo.
            memo->document()->setDocumentMargin(2);
            memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            plain = std::move(memo);
        }
        plain->setFont(shownBold->font());
        plain->setPalette(shownBold->palette());
        plain->setGeometry(shownBold->geometry());
        plain->show();

        // The text only, without the memo's frame.
        const auto textArea = [](QWidget* widget) {
            auto* memo = qobject_cast<QPlainTextEdit*>(widget);
            return memo ? memo->viewport() : widget;
        };
        const QColor background = textArea(shownBold)->palette().color(textArea(shownBold)->backgroundRole());
        const QImage bold = textArea(shownBold)->grab().toImage();
        const QImage regular = textArea(plain.get())->grab().toImage();
        // Dividing the two cancels what both drawings share, such as the font's own weight and its
        // smoothing. 1.2 asks for a fifth more ink.
        const double ratio = ink(bold, background) / ink(regular, background);
        QVERIFY2(ratio >= 1.2, qPrintable(QStringLiteral("ink ratio %1").arg(ratio)));
    }

    void selectedBoldTextKeepsTheSelectionColours()
    {
        auto* memo = child<QPlainTextEdit>("Memo1");
        QVERIFY(!memo->toPlainText().isEmpty());
        memo->setFocus();
        memo->selectAll();
        // The whole text lies on the selection's blue; the text drawn again
        // must be in the selection's white too, never the memo's black.
        const QColor highlight = memo->palette().color(QPalette::Active, QPalette::Highlight);
        const QImage drawn = memo->viewport()->grab().toImage();
        // Counts the pixels that are darker than the selection's colour by more than 0.1 in
        // lightness. White text and its smoothed edges are lighter than it, while black text drawn
        // over the selection would be far darker.
        int darker = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                darker += drawn.pixelColor(x, y).lightnessF() < highlight.lightnessF() - 0.1;
        QCOMPARE(darker, 0);
    }

    void windowsCarryTheInstalledIdentity()
    {
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("cz.adresar.Adresar"));
        // Before installation: the built-in icon, in every size.
        QVERIFY(!form->windowIcon().isNull());
        QCOMPARE(form->windowIcon().availableSizes(),
                 (QList<QSize>{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
        // Each size its own picture, not another one scaled.
        for (const int size : {16, 48, 256}) {
            const QString file = QStringLiteral(":/icons/%1x%1/cz.adresar.Adresar.png").arg(size);
            // Both are brought to one pixel format, since equal pictures held in different formats
            // would not compare as equal.
            QCOMPARE(form->windowIcon().pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
                     QImage(file).convertToFormat(QImage::Format_ARGB32_Premultiplied));
        }

        // Installed: the icon theme's own.
        QTemporaryDir themes;
        // A theme of one icon in one size, built from the program's own picture, so the test does
        // not depend on what the machine has installed.
        const QString apps = themes.filePath(QStringLiteral("hicolor/48x48/apps"));
        QVERIFY(QDir().mkpath(apps));
        QVERIFY(QFile::copy(QStringLiteral(":/icons/48x48/cz.adresar.Adresar.png"),
                            apps + QStringLiteral("/cz.adresar.Adresar.png")));
        QFile index(themes.filePath(QStringLiteral("hicolor/index.theme")));
        QVERIFY(index.open(QIODevice::WriteOnly));
        // The index lists the theme's directory and the size of its icons, from which Qt knows
        // where to look.
        index.write("[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n");
        index.close();
        const QStringList searchPaths = QIcon::themeSearchPaths();
        const QString themeName = QIcon::themeName();
        QIcon::setThemeSearchPaths({themes.path()});
        QIcon::setThemeName(QStringLiteral("hicolor"));
        const QIcon installed = applicationIcon();
        // Name and sizes are read while the temporary theme is in force, and the settings are put
        // back before the comparisons, because a failing one returns at once.
        const QString installedName = installed.name();
        const QList<QSize> installedSizes = installed.availableSizes();
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setThemeName(themeName);
        QCOMPARE(installedName, QStringLiteral("cz.adresar.Adresar"));
        // One size, 48 by 48, shows that the theme's icon was taken; the built-in one would offer
        // six.
        QCOMPARE(installedSizes, QList<QSize>{QSize(48, 48)});
    }

    void theFirstWindowGetsItsNameAtOnceAndTheIconAfterItsFirstPaint()
    {
        // Name and icon belong to the whole application and were set in initTestCase(). Unless
        // they are cleared, the checks below would find them there from the start.
        QApplication::setWindowIcon(QIcon());
        QGuiApplication::setDesktopFileName(QString());
        {
            QWidget window;
            setApplicationIdentityAfterFirstPaint(window);
            QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("cz.adresar.Adresar"));
            // The window has not been shown, let alone painted, so the icon must still be missing
            // while the name is already there.
            QVERIFY(QApplication::windowIcon().isNull());
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window, patience));
            // Six is the number of sizes the built-in icon offers. The icon is set by an event
            // posted during the first paint, so it has to be waited for.
            QTRY_COMPARE_WITH_TIMEOUT(QApplication::windowIcon().availableSizes().size(), 6, patience);
            QCOMPARE(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
        }
        // Sets the identity again for the tests that follow, now that the small window is gone.
        setApplicationIdentity();
    }

    void errorTextEndsWithAFullStopAfterALetterOrDigit_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a letter") << QStringLiteral("Disk full") << QStringLiteral("Disk full.");
        QTest::newRow("a digit") << QStringLiteral("I/O error 33") << QStringLiteral("I/O error 33.");
        QTest::newRow("a Czech letter") << QStringLiteral("Chyba č") << QStringLiteral("Chyba č.");
        QTest::newRow("a full stop") << QStringLiteral("Hotovo.") << QStringLiteral("Hotovo.");
        QTest::newRow("an exclamation mark") << QStringLiteral("Pozor!") << QStringLiteral("Pozor!");
        QTest::newRow("a bracket") << QStringLiteral("(33)") << QStringLiteral("(33)");
        QTest::newRow("a hyphen") << QStringLiteral("a-") << QStringLiteral("a-");
        // "/" is the character right after "." in Unicode and so gains a full stop, while "-" is
        // the one right before it and does not. The two rows mark the border exactly.
        QTest::newRow("a slash") << QStringLiteral("a/") << QStringLiteral("a/.");
        QTest::newRow("empty") << QString() << QString();
    }

    void errorTextEndsWithAFullStopAfterALetterOrDigit()
    {
        QFETCH(QString, message);
        // Hides the member of the same name within this test, which opens no box and needs none of
        // the recorded ones.
        QFETCH(QString, shown);
        QCOMPARE(MessageBox::withFullStop(message), shown);
    }

    void applicationTitleFollowsTheExecutableName()
    {
        // The first letter keeps its case, so a name in lower case stays so; it is not
        // capitalised.
        QCOMPARE(MessageBox::applicationTitle(QStringLiteral("/usr/bin/adresar")), QStringLiteral("adresar"));
        // Cut at the first full stop and not at the last one: "ADRESAR.v2.bin" gives "ADRESAR",
        // and lowering all but the first letter gives "Adresar".
        QCOMPARE(MessageBox::applicationTitle(QStringLiteral("/opt/ADRESAR.v2.bin")), QStringLiteral("Adresar"));
    }
};

// Supplies main(), which creates the QApplication and runs the slots. The class with Q_OBJECT is
// defined in this source file, so the code moc generates for it has to be included here, after the
// class.
QTEST_MAIN(Unit1Test)
#include "Unit1_test.moc"
