#include "Unit1.h"
#include "adresar.h"
#include "adresarsoubor.h"
#include "fonts.h"
#include "messagebox.h"
#include "spinedit.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// cppcheck does not see members read through QList's operator[].
struct Shown {
    QMessageBox::Icon icon;
    // cppcheck-suppress unusedStructMember
    QString title;
    // cppcheck-suppress unusedStructMember
    QString text;
};

// The Overview's typical run as stored: Jan Novák, 123 456, "á" as 0xE1.
const QByteArray janNovak = QByteArray("\x03" "Jan", 4) + QByteArray(17, '\0') +
                            QByteArray("\x05" "Nov\xE1k", 6) + QByteArray(15, '\0') +
                            QByteArray("\x07" "123 456", 8) + QByteArray(8, '\0');

// Types as a keyboard would: key events that carry each character's text,
// including those no key of the test's layout has.
void type(QWidget* widget, const QString& text)
{
    for (const char32_t c : text.toUcs4()) {
        const QString character = QString::fromUcs4(&c, 1);
        if (c < 0x80)
            QTest::keyClick(widget, static_cast<char>(c));
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, character, Qt::NoModifier);
    }
}

} // namespace

class Unit1Test : public QObject {
    Q_OBJECT

private:
    QTemporaryDir workDir;
    std::unique_ptr<TForm1> form;
    QList<Shown> shown;

    template <typename T>
    T* child(const char* name) const
    {
        auto* widget = form->findChild<T*>(QString::fromLatin1(name));
        if (!widget)
            qFatal("no control %s", name);
        return widget;
    }
    void click(const char* button) { QTest::mouseClick(child<QPushButton>(button), Qt::LeftButton); }
    [[nodiscard]] QStringList listing() const
    {
        QStringList lines;
        const auto* list = child<QListWidget>("ListBox1");
        for (int i = 0; i < list->count(); ++i)
            lines << list->item(i)->text();
        return lines;
    }
    void add(const QString& jmeno, const QString& prijmeni, const QString& telefon)
    {
        const std::pair<const char*, QString> fields[] = {{"Edit1", jmeno}, {"Edit2", prijmeni}, {"Edit3", telefon}};
        for (const auto& [name, text] : fields) {
            child<QLineEdit>(name)->clear();
            type(child<QLineEdit>(name), text);
        }
        click("Button1");
    }
    void setPosition(const QString& text)
    {
        auto* spin = child<SpinEdit>("SpinEdit1");
        spin->clear();
        type(spin, text);
    }
    [[nodiscard]] QString dataFile() const { return workDir.filePath(QStringLiteral("adresy.dat")); }
    void writeDataFile(const QByteArray& bytes)
    {
        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        // The window binds a relative name: work where nothing else lives.
        QVERIFY(QDir::setCurrent(workDir.path()));
        ensureTahoma();
    }

    void init()
    {
        adresar.Vyprazdnit();
        QDir(workDir.path()).removeRecursively();
        QDir().mkpath(workDir.path());
        QDir::setCurrent(workDir.path());
        shown.clear();
        MessageBox::setInterceptor([this](QMessageBox::Icon icon, const QString& title, const QString& text) {
            shown.append({icon, title, text});
        });
        form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }

    void cleanup()
    {
        form.reset();
        datovySoubor = AddressBookFile();
        MessageBox::setInterceptor({});
    }

    void typicalRunStoresTheRecordByteForByte()
    {
        click("novy");
        QVERIFY(QFile::exists(dataFile()));
        add(QStringLiteral("Jan"), QStringLiteral("Novák"), QStringLiteral("123 456"));
        QCOMPARE(listing(), QStringList{QStringLiteral("1. Jan Novák: 123 456")});
        click("ulozit");

        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), janNovak);

        // A new run starts empty and loads the file on request.
        form.reset();
        adresar.Vyprazdnit();
        form = std::make_unique<TForm1>();
        QVERIFY(listing().isEmpty());
        click("nacist");
        click("nacist");
        QCOMPARE(listing(), QStringList{QStringLiteral("1. Jan Novák: 123 456")});
        QVERIFY(shown.isEmpty());
    }

    void addingTwiceListsTwoNumberedContacts()
    {
        add(QStringLiteral("Eva"), QString(), QStringLiteral("1"));
        click("Button1");
        QCOMPARE(listing(), (QStringList{QStringLiteral("1. Eva : 1"), QStringLiteral("2. Eva : 1")}));
        QCOMPARE(child<QLineEdit>("Edit1")->text(), QStringLiteral("Eva"));
    }

    void removalTakesThePositionFromTheSpinBox_data()
    {
        QTest::addColumn<int>("contacts");
        QTest::addColumn<QString>("position");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QStringList>("after");
        const QStringList three{QStringLiteral("1. A X: 1"), QStringLiteral("2. B X: 1"), QStringLiteral("3. C X: 1")};
        QTest::newRow("empty list") << 0 << "1" << "Seznam je prázdný" << QStringList{};
        QTest::newRow("position 0") << 3 << "0" << "Mimo výseč" << three;
        QTest::newRow("above the count") << 3 << "4" << "Mimo výseč" << three;
        QTest::newRow("negative") << 3 << "-2" << "Mimo výseč" << three;
        QTest::newRow("middle") << 3 << "2" << ""
                                << QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. C X: 1")};
        QTest::newRow("empty text means 1") << 3 << "" << ""
                                            << QStringList{QStringLiteral("1. B X: 1"), QStringLiteral("2. C X: 1")};
        QTest::newRow("beyond 32 bits means 1") << 3 << "4294967298" << ""
                                                << QStringList{QStringLiteral("1. B X: 1"), QStringLiteral("2. C X: 1")};
        QTest::newRow("lone minus means 1") << 3 << "-" << ""
                                            << QStringList{QStringLiteral("1. B X: 1"), QStringLiteral("2. C X: 1")};
    }

    void removalTakesThePositionFromTheSpinBox()
    {
        QFETCH(int, contacts);
        QFETCH(QString, position);
        QFETCH(QString, notice);
        QFETCH(QStringList, after);
        for (int i = 0; i < contacts; ++i)
            add(QString(QChar(u'A' + i)), QStringLiteral("X"), QStringLiteral("1"));
        setPosition(position);
        click("Button2");

        QCOMPARE(listing(), after);
        QCOMPARE(child<SpinEdit>("SpinEdit1")->text(), position);
        if (notice.isEmpty()) {
            QVERIFY(shown.isEmpty());
        } else {
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0].text, notice);
            QCOMPARE(shown[0].icon, QMessageBox::NoIcon);
            QCOMPARE(shown[0].title, MessageBox::applicationTitle());
        }
    }

    void spinBoxStepsPastItsBoundsAndKeepsTypedText()
    {
        auto* spin = child<SpinEdit>("SpinEdit1");
        QCOMPARE(spin->text(), QStringLiteral("1"));
        spin->setFocus();
        QTest::keyClick(spin, Qt::Key_Down);
        QCOMPARE(spin->text(), QStringLiteral("0"));
        QTest::keyClick(spin, Qt::Key_Down);
        QCOMPARE(spin->value(), -1);
        QTest::keyClick(spin, Qt::Key_Up);
        QTest::keyClick(spin, Qt::Key_Up);
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(spin->value(), 2);

        spin->clear();
        type(spin, QStringLiteral("a7 x-3+"));
        QTest::keyClick(spin, Qt::Key_Return);
        QCOMPARE(spin->text(), QStringLiteral("7-3+"));
        QCOMPARE(spin->value(), 1);

        setPosition(QStringLiteral("-25"));
        child<QLineEdit>("Edit1")->setFocus();
        QCOMPARE(spin->text(), QStringLiteral("-25"));
        QCOMPARE(spin->value(), -25);
    }

    void downArrowToZeroThenRemoveIsOutOfRange()
    {
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        auto* spin = child<SpinEdit>("SpinEdit1");
        spin->setFocus();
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
        MessageBox::setInterceptor({});
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));

        QString text, title;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        qsizetype buttons = 0;
        // Answers the box once its modal loop runs.
        QTimer closer;
        connect(&closer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            buttons = box->buttons().size();
            box->button(QMessageBox::Ok)->click();
        });
        closer.start(10);
        click(button.constData());
        closer.stop();

        QCOMPARE(text, QStringLiteral("File not found."));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(title, MessageBox::applicationTitle());
        QCOMPARE(buttons, 1);
        QCOMPARE(listing(), QStringList{QStringLiteral("1. A X: 1")});
        QCOMPARE(adresar.pocet(), 1);
        QVERIFY(!QFile::exists(dataFile()));
    }

    void fullDiskDuringSaveKeepsTheOldFile()
    {
        writeDataFile(janNovak);
        for (const char* name : {"A", "B", "C"})
            add(QString::fromLatin1(name), QStringLiteral("X"), QStringLiteral("1"));

        // Files may grow to 100 bytes while the button runs: the second record fails.
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = 100;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        click("ulozit");
        std::signal(SIGXFSZ, previous);
        ::setrlimit(RLIMIT_FSIZE, &saved);

        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Disk full."));
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), janNovak);
    }

    void deviceErrorDuringSaveShowsItsCode()
    {
        writeDataFile(janNovak);
        SystemCalls failingWrites = SystemCalls::real();
        failingWrites.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
            errno = EIO;
            return -1;
        };
        datovySoubor = AddressBookFile(dataFileName, failingWrites);
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        click("ulozit");

        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("I/O error 1117."));
        QFile file(dataFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), janNovak);
        QCOMPARE(QDir(workDir.path()).entryList(QDir::Files), QStringList{QStringLiteral("adresy.dat")});
    }

    void failedNewAddressBookBlanksTheListingButKeepsTheList()
    {
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        QVERIFY(QDir().mkdir(dataFile()));
        click("novy");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("File access denied."));
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        QVERIFY(listing().isEmpty());
        QCOMPARE(adresar.pocet(), 1);

        add(QStringLiteral("B"), QStringLiteral("X"), QStringLiteral("1"));
        QCOMPARE(listing(), (QStringList{QStringLiteral("1. A X: 1"), QStringLiteral("2. B X: 1")}));
    }

    void newAddressBookEmptiesListingAndList()
    {
        add(QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("1"));
        click("novy");
        QVERIFY(listing().isEmpty());
        QCOMPARE(adresar.pocet(), 0);
        QCOMPARE(QFileInfo(dataFile()).size(), 0);
    }

    void fullListRefusesTheEleventhContact()
    {
        for (int i = 1; i <= 10; ++i)
            add(QString::number(i), QStringLiteral("X"), QStringLiteral("1"));
        QVERIFY(shown.isEmpty());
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
            bytes += janNovak;
        writeDataFile(bytes);
        click("nacist");
        QCOMPARE(listing().size(), 10);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Načteno jen prvních 10 kontaktů"));
    }

    void textsOutsideTheCodePageBecomeQuestionMarks()
    {
        add(QStringLiteral("Zoë 😀"), QStringLiteral("Ša\u0301lek"), QStringLiteral("+420 €"));
        QCOMPARE(listing(), QStringList{QStringLiteral("1. Zoë ? Šálek: +420 €")});
    }

    void everyTextFitsItsControl()
    {
        // The layout's pixels were measured with Tahoma.
        QVERIFY2(QFontInfo(form->font()).family() == QStringLiteral("Tahoma"),
                 "Tahoma not found: install the Debian package fonts-wine");
        for (const auto* label : form->findChildren<QLabel*>())
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->objectName()));
        for (const auto* button : form->findChildren<QPushButton*>())
            QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) < button->width() - 8,
                     qPrintable(button->objectName()));
        const auto* memo = child<QPlainTextEdit>("Memo1");
        QVERIFY(memo->fontMetrics().horizontalAdvance(memo->toPlainText()) < memo->viewport()->width() - 4);
    }

    void tabWalksTheControlsInOrder()
    {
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
            QCOMPARE(label->buddy()->accessibleName(), label->text());
        }
    }

    void applicationTitleFollowsTheExecutableName()
    {
        QCOMPARE(MessageBox::applicationTitle(QStringLiteral("/usr/bin/adresar")), QStringLiteral("adresar"));
        QCOMPARE(MessageBox::applicationTitle(QStringLiteral("/opt/ADRESAR.v2.bin")), QStringLiteral("Adresar"));
    }
};

QTEST_MAIN(Unit1Test)
#include "Unit1_test.moc"
