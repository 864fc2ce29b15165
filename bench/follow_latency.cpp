// How soon the window shows another program's change of the data file: from
// the rename that puts a new file in place, as a save does, to the listing
// that shows it. The window runs offscreen in a directory of its own, loads
// the file, and then follows a series of renames; the figures are in
// milliseconds.
#include "Unit1.h"
#include "addressbookfile.h"
#include "tempdir.h"

#include <QApplication>
#include <QEventLoop>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int measure(int rounds)
{

    const std::filesystem::path directory = makeTemporaryDirectory("adresar-follow");
    std::filesystem::current_path(directory);
    const auto listOf = [](int round) {
        TAdresar list;
        const std::string number = std::to_string(round);
        (void)list.Pridat(std::string("N").append(number), "X", number);
        return list;
    };
    const auto write = [](const char* path, const TAdresar& records) {
        (void)AddressBookFile(path).modify(IfMissing::Create, [&records](TAdresar& list) {
            list = records;
            return true;
        });
    };
    write(dataFileName, listOf(0));

    TForm1 window;
    window.show();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("nacist")), Qt::LeftButton);
    auto* listing = window.findChild<QListWidget*>(QStringLiteral("ListBox1"));

    std::vector<double> took;
    for (int round = 1; round <= rounds; ++round) {
        // The new file, whole, beside the old one.
        write("adresy.novy", listOf(round));
        const QString expected = QStringLiteral("1. N%1 X: %1").arg(round);
        QEventLoop shown;
        const auto connection = QObject::connect(listing->model(), &QAbstractItemModel::rowsInserted, [&] {
            if (listing->count() > 0 && listing->item(0)->text() == expected)
                shown.quit();
        });
        QTimer::singleShot(5000, &shown, [&] { shown.exit(1); });
        const auto start = std::chrono::steady_clock::now();
        std::filesystem::rename("adresy.novy", dataFileName);
        if (shown.exec() != 0) {
            std::fprintf(stderr, "round %d: the listing did not change within 5 s\n", round);
            return 1;
        }
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        QObject::disconnect(connection);
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(directory);

    std::sort(took.begin(), took.end());
    const auto at = [&](double share) { return took[static_cast<std::size_t>(share * double(took.size() - 1))]; };
    std::printf("follow_latency: rename to listing over %d renames: min %.1f ms, median %.1f ms, "
                "90%% %.1f ms, max %.1f ms (goal: under 200 ms)\n",
                rounds, took.front(), at(0.5), at(0.9), took.back());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    try {
        return measure(argc > 1 ? std::stoi(argv[1]) : 100);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "follow_latency: %s\n", error.what());
        return 1;
    }
}
