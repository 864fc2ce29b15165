// A conflict vdirsyncer meets on a card that the sync just updated: the
// server's version is taken, and the sync's update is merged into it again
// at the next sync, so that neither side's edit is lost.

#include "cardconflict.h"
#include "syncrun.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string conflictCard(const std::string& uid, const std::string& first, const std::string& surname,
                         const std::string& phone, const std::string& more = "")
{
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + surname + ';' + first + ";;;\r\nFN:" + first + ' ' +
           surname + "\r\nTEL:" + phone + "\r\n" + more + "END:VCARD\r\n";
}

class CardConflictTest : public ::testing::Test {
public:
    CardConflictTest() { std::filesystem::create_directory(vdir()); }

    [[nodiscard]] std::filesystem::path vdir() const { return dir_ / "vdir"; }
    [[nodiscard]] AddressBookFile file() const { return AddressBookFile(dir_ / "adresy.dat"); }

    void sync() const
    {
        const SyncFolder folder(vdir().string());
        const SyncRunResult result = runSyncSteps(file(), folder, IfMissing::Create, false, [] {});
        ASSERT_FALSE(result.plan.refusal) << *result.plan.refusal;
    }

    // The window's edit: Jan's record replaced by `texts`.
    void windowChangesJan(const std::string& first, const std::string& phone) const
    {
        (void)file().modify(IfMissing::Fail, [&](TAdresar& list) {
            (void)list.Odebrat(1);
            return list.Pridat(first, "Novak", phone);
        });
    }

    [[nodiscard]] std::vector<std::string> listed() const
    {
        TAdresar list;
        (void)file().Nacist(list, Access::ReadOnly);
        return list.Vypis();
    }

    TempDir dir_;
};

} // namespace

TEST_F(CardConflictTest, TheServersCardIsTakenAndTheSyncsUpdateMergedAgain)
{
    struct Case {
        const char* what;
        std::string here;            // Jan's phone after the window's edit
        std::string serverFirst, serverPhone;
        bool khardChangedTheFolder;  // the folder's version is not the sync's update
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {"the phone added an e-mail", "999", "Jan", "123", false, {"1. Jan Novak: 999"}},
        {"the phone renamed him", "999", "Honza", "123", false, {"1. Honza Novak: 999"}},
        {"the phone changed the same phone into another", "999", "Jan", "555", false,
         {"1. Jan Novak: 999", "2. Jan Novak: 555"}},
        {"the folder's version is khard's, not the sync's", "123", "Honza", "123", true, {"1. Honza Novak: 123"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(vdir());
        std::filesystem::create_directory(vdir());
        writeBytes(vdir() / "jan.vcf", conflictCard("jan-uid", "Jan", "Novak", "123", "NOTE:from the phone\r\n"));
        writeBytes(dir_ / "adresy.dat", "");
        sync();
        if (c.here != "123")
            windowChangesJan("Jan", c.here);
        if (c.khardChangedTheFolder)
            writeBytes(vdir() / "jan.vcf", conflictCard("jan-uid", "Jan", "Novak", "123", "NOTE:khard's\r\n"));
        else
            sync();  // the update vdirsyncer has yet to upload
        const std::string folderVersion = readBytes(vdir() / "jan.vcf");
        const std::string serverVersion = conflictCard("jan-uid", c.serverFirst, "Novak", c.serverPhone,
                                                       "NOTE:from the phone\r\nEMAIL:jan@localhost\r\n");
        {
            const SyncFolder folder(vdir().string());
            EXPECT_EQ(resolveCardConflict(folder, folderVersion).updateTakenBack, !c.khardChangedTheFolder);
        }
        writeBytes(vdir() / "jan.vcf", serverVersion);  // what vdirsyncer makes of the resolution
        sync();
        EXPECT_EQ(listed(), c.listed);
        const std::string card = readBytes(vdir() / "jan.vcf");
        EXPECT_NE(card.find("EMAIL:jan@localhost"), std::string::npos) << card;
        EXPECT_NE(card.find("UID:jan-uid"), std::string::npos) << card;
    }
}

// Taken back once, an update is merged once: the conflict met again (the
// resolution's command killed before vdirsyncer took its answer) takes
// nothing back twice, and a state of no sync is left alone.
TEST_F(CardConflictTest, AConflictMetAgainOrWithoutAStateTakesNothingBack)
{
    writeBytes(vdir() / "jan.vcf", conflictCard("jan-uid", "Jan", "Novak", "123"));
    writeBytes(dir_ / "adresy.dat", "");
    {
        const SyncFolder folder(vdir().string());
        EXPECT_FALSE(resolveCardConflict(folder, readBytes(vdir() / "jan.vcf")).updateTakenBack);
    }
    EXPECT_FALSE(std::filesystem::exists(vdir() / syncStateFileName));
    sync();
    windowChangesJan("Jan", "999");
    sync();
    const std::string update = readBytes(vdir() / "jan.vcf");
    const SyncFolder folder(vdir().string());
    EXPECT_TRUE(resolveCardConflict(folder, update).updateTakenBack);
    const std::string takenBack = readBytes(vdir() / syncStateFileName);
    EXPECT_FALSE(resolveCardConflict(folder, update).updateTakenBack);
    EXPECT_EQ(readBytes(vdir() / syncStateFileName), takenBack);
}

// A conflict on one card takes back that card's update only: another card
// the same sync updated keeps its update and the texts it was made from.
TEST_F(CardConflictTest, AConflictTakesBackOnlyTheUpdateOfItsCard)
{
    writeBytes(vdir() / "jan.vcf", conflictCard("jan-uid", "Jan", "Novak", "123"));
    writeBytes(vdir() / "eva.vcf", conflictCard("eva-uid", "Eva", "Mala", "555"));
    writeBytes(dir_ / "adresy.dat", "");
    sync();
    (void)file().modify(IfMissing::Fail, [](TAdresar& list) {
        list.Vyprazdnit();
        return list.Pridat("Jan", "Novak", "999") && list.Pridat("Eva", "Mala", "777");
    });
    sync();
    const std::optional<SyncState> updated = parseSyncState(readBytes(vdir() / syncStateFileName));
    ASSERT_TRUE(updated);
    const SyncFolder folder(vdir().string());
    EXPECT_TRUE(resolveCardConflict(folder, readBytes(vdir() / "jan.vcf")).updateTakenBack);
    const std::optional<SyncState> takenBack = parseSyncState(readBytes(vdir() / syncStateFileName));
    ASSERT_TRUE(takenBack);
    ASSERT_EQ(takenBack->entries.size(), updated->entries.size());
    for (std::size_t i = 0; i < updated->entries.size(); ++i) {
        const SyncStateEntry& entry = updated->entries[i];
        SCOPED_TRACE(entry.file);
        EXPECT_TRUE(entry.before);
        EXPECT_EQ(takenBack->entries[i] == entry, entry.file == "eva.vcf");
    }
}

// An update the phone has changed since, and a sync has taken, is no longer
// the sync's: a conflict on the card then takes nothing back.
TEST_F(CardConflictTest, AConflictOnAnUpdateThePhoneChangedSinceTakesNothingBack)
{
    writeBytes(vdir() / "jan.vcf", conflictCard("jan-uid", "Jan", "Novak", "123"));
    writeBytes(dir_ / "adresy.dat", "");
    sync();
    windowChangesJan("Jan", "999");
    sync();
    writeBytes(vdir() / "jan.vcf", conflictCard("jan-uid", "Jan", "Novak", "999", "EMAIL:jan@localhost\r\n"));
    sync();
    const SyncFolder folder(vdir().string());
    EXPECT_FALSE(resolveCardConflict(folder, readBytes(vdir() / "jan.vcf")).updateTakenBack);
}
