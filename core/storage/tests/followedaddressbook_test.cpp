#include "followedaddressbook.h"
#include "inouterror.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using FirstNames = std::vector<std::string>;

FirstNames firstNamesOf(const TAdresar& list)
{
    FirstNames names;
    for (int i = 1; i <= list.pocet(); ++i)
        names.emplace_back(list.slot(i).jmeno.text());
    return names;
}

FirstNames firstNamesOf(const std::vector<TKontakt>& contacts)
{
    FirstNames names(contacts.size());
    std::transform(contacts.begin(), contacts.end(), names.begin(),
                   [](const TKontakt& contact) { return std::string(contact.jmeno.text()); });
    return names;
}

// Every whole record of the file, beyond the tenth too.
FirstNames firstNamesInFile(const fs::path& path)
{
    const std::string bytes = readBytes(path);
    FirstNames names;
    // An incomplete record at the end is skipped. Twelve records are 696 bytes: the last starts at
    // 638 and just fits. The copy avoids reading a record at an address not aligned for it.
    for (std::size_t at = 0; at + recordSize <= bytes.size(); at += recordSize) {
        TKontakt record;
        std::memcpy(&record, bytes.data() + at, recordSize);
        names.emplace_back(record.jmeno.text());
    }
    return names;
}

// Records of these first names, any number of them, as the data file stores them.
std::string recordsNamed(const FirstNames& names)
{
    std::string bytes;
    for (const std::string& name : names) {
        // A new list for each name, because a single one would refuse the eleventh.
        TAdresar one;
        (void)one.Pridat(name, "X", "1");
        bytes += recordsOf(one);
    }
    return bytes;
}

TAdresar listNamed(const FirstNames& names)
{
    TAdresar list;
    // The predicate does the adding, and any_of stops at the first refusal, so a test with too
    // many names fails loudly instead of running on a shortened list.
    if (std::any_of(names.begin(), names.end(), [&](const std::string& name) { return !list.Pridat(name, "X", "1"); }))
        throw std::logic_error("more than ten contacts");
    return list;
}

// Which file the name holds, and when it was last written.
using FileStamp = std::pair<ino_t, std::int64_t>;
FileStamp stampOf(const fs::path& path)
{
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        throw std::runtime_error("cannot stat " + path.string());
    // A save by rename gives the name another inode, and a write in place moves the time, here in
    // nanoseconds, so either kind changes the stamp.
    return {status.st_ino, std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec};
}

FirstNames joined(FirstNames first, const FirstNames& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

const FirstNames twelve{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L"};

class FollowedAddressBookTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path dataPath = dir / "adresy.dat";
    FollowedAddressBook book{dataPath};

    // The file holds these contacts, and the book has loaded them.
    void load(const FirstNames& names)
    {
        writeBytes(dataPath, recordsNamed(names));
        TAdresar list;
        (void)book.Nacist(list);
    }
    // Another instance of the program saves, under the file's lock.
    void anotherProgramSaves(const FirstNames& names) const
    {
        const TAdresar theirs = listNamed(names);
        (void)AddressBookFile(dataPath).modify(IfMissing::Create, [&theirs](TAdresar& list) {
            // Whatever the file held is replaced whole, so the names passed are the complete new
            // contents. As a missing file is created, this also works after a test has removed it.
            list = theirs;
            return true;
        });
    }
};

struct MergeCase {
    const char* name;
    // The base, then the list edited here, then the file as the other program left it, then what
    // both a refresh and a save must make of the three.
    FirstNames loaded;
    FirstNames ours;
    FirstNames theirs;
    FirstNames merged;
};

// The result is their list in their order, less what was removed here, with what was added here at
// the end. Third case: the base is Jan, Eva and ours is Eva, so Jan was removed; from their Jan,
// Eva, Petr that leaves Eva, Petr.
const MergeCase mergeCases[] = {
    {"no unsaved change: the file as it is", {"Jan", "Eva"}, {"Jan", "Eva"}, {"Petr"}, {"Petr"}},
    {"unsaved addition, theirs too", {"Jan"}, {"Jan", "Ota"}, {"Jan", "Petr"}, {"Jan", "Petr", "Ota"}},
    {"unsaved removal, their addition", {"Jan", "Eva"}, {"Eva"}, {"Jan", "Eva", "Petr"}, {"Eva", "Petr"}},
    {"unsaved addition, their removal", {"Jan", "Eva"}, {"Jan", "Eva", "Ota"}, {"Eva"}, {"Eva", "Ota"}},
    {"the same addition on both sides, held once", {"Jan"}, {"Jan", "Petr"}, {"Jan", "Petr"}, {"Jan", "Petr"}},
};

} // namespace

TEST_F(FollowedAddressBookTest, ALookPutsTheUnsavedChangesOnTopOfAnotherProgramsChange)
{
    for (const MergeCase& c : mergeCases) {
        SCOPED_TRACE(c.name);
        load(c.loaded);
        anotherProgramSaves(c.theirs);
        const std::optional<TAdresar> shown = book.refresh(listNamed(c.ours));
        ASSERT_TRUE(shown);
        EXPECT_EQ(firstNamesOf(*shown), c.merged);
        // Unsaved: the file keeps what the other program wrote.
        EXPECT_EQ(firstNamesInFile(dataPath), c.theirs);

        // The look has moved the base to their list, so this save adds only the changes made here.
        const FollowedSave saved = book.save(*shown);
        EXPECT_TRUE(saved.noRoom.empty());
        EXPECT_EQ(firstNamesOf(saved.saved), c.merged);
        EXPECT_EQ(firstNamesInFile(dataPath), c.merged);
    }
}

TEST_F(FollowedAddressBookTest, ASaveKeepsAChangeNoLookHasShownYet)
{
    for (const MergeCase& c : mergeCases) {
        SCOPED_TRACE(c.name);
        load(c.loaded);
        anotherProgramSaves(c.theirs);
        const FollowedSave saved = book.save(listNamed(c.ours));
        EXPECT_TRUE(saved.noRoom.empty());
        EXPECT_EQ(firstNamesOf(saved.saved), c.merged);
        EXPECT_EQ(firstNamesInFile(dataPath), c.merged);
        // Its own save is no change to show.
        EXPECT_FALSE(book.refresh(saved.saved));
    }
}

TEST_F(FollowedAddressBookTest, ChangesSinceTheLastSaveAreTheUnsavedOnes)
{
    // Two saves before any look: the second removes what the first added.
    load({"A", "B"});
    EXPECT_EQ(firstNamesOf(book.save(listNamed({"A", "B", "C"})).saved), (FirstNames{"A", "B", "C"}));
    // The base must now be A, B, C, so that C counts as removed. Against the loaded A, B this list
    // would be no change at all, and C would stay in the file.
    EXPECT_EQ(firstNamesOf(book.save(listNamed({"A", "B"})).saved), (FirstNames{"A", "B"}));
    EXPECT_EQ(firstNamesInFile(dataPath), (FirstNames{"A", "B"}));

    // And another program's change after the save shows on top of the saved list.
    anotherProgramSaves({"A", "B", "P"});
    const std::optional<TAdresar> shown = book.refresh(listNamed({"B"}));
    ASSERT_TRUE(shown);
    EXPECT_EQ(firstNamesOf(*shown), (FirstNames{"B", "P"}));
}

TEST_F(FollowedAddressBookTest, ChangesSinceTheLastLookAreTheUnsavedOnes)
{
    load({"A"});
    anotherProgramSaves({"A", "P"});
    // The look moves the base from A to A, P. Only then does the list without P in the next save
    // mean a removal; against the old base it would mean no change, and P would be kept.
    ASSERT_TRUE(book.refresh(listNamed({"A"})));
    // Removed after the look showed it: the save removes it from the file.
    EXPECT_EQ(firstNamesOf(book.save(listNamed({"A"})).saved), FirstNames{"A"});
    EXPECT_EQ(firstNamesInFile(dataPath), FirstNames{"A"});
}

TEST_F(FollowedAddressBookTest, TheFileIsFollowedFromTheFirstLoadNewBookOrSaveThatWorks)
{
    struct Start {
        const char* name;
        bool needsTheFile;
        std::function<void(TAdresar&)> step;
    };
    const Start starts[] = {
        {"load", true, [this](TAdresar& list) { (void)book.Nacist(list); }},
        {"new address book", false, [this](TAdresar& list) { EXPECT_FALSE(book.NovyAdresar(list)); }},
        // Told to go on where it would replace what the file holds.
        {"save", true,
         [this](TAdresar& list) {
             if (const FollowedSave asked = book.save(list); asked.confirmFirst)
                 (void)book.save(list, asked.confirmFirst->seen);
         }},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        book = FollowedAddressBook(dataPath);
        fs::remove(dataPath);
        TAdresar list = listNamed({"Ota"});
        if (start.needsTheFile) {
            // A step that fails follows nothing.
            EXPECT_EQ(errorCode([&] { start.step(list); }), 2);
            EXPECT_FALSE(book.following());
            anotherProgramSaves({"Jan"});
            EXPECT_FALSE(book.refresh(list));
        }
        start.step(list);
        ASSERT_TRUE(book.following());
        EXPECT_FALSE(book.refresh(list)) << "the file is as the step left it";
        anotherProgramSaves({"Petr"});
        const std::optional<TAdresar> shown = book.refresh(list);
        ASSERT_TRUE(shown);
        EXPECT_EQ(firstNamesOf(*shown), FirstNames{"Petr"});
    }
}

TEST_F(FollowedAddressBookTest, WithoutABaseTheSavedListReplacesTheFile)
{
    writeBytes(dataPath, recordsNamed({"Jan", "Eva"}));
    const FollowedSave asked = book.save(listNamed({"Ota"}));
    ASSERT_TRUE(asked.confirmFirst);
    const FollowedSave saved = book.save(listNamed({"Ota"}), asked.confirmFirst->seen);
    EXPECT_FALSE(saved.confirmFirst);
    EXPECT_EQ(firstNamesOf(saved.saved), FirstNames{"Ota"});
    EXPECT_EQ(firstNamesInFile(dataPath), FirstNames{"Ota"});
}

struct LossCase {
    const char* name;
    // What the file holds; nullopt: there is none.
    std::optional<std::string> file;
    FirstNames list;
    // What the command would remove, and so asks about; nullopt: it goes on unasked.
    std::optional<FirstNames> removed;
};

TEST_F(FollowedAddressBookTest, ANewAddressBookThatWouldEmptyContactsAsksFirst)
{
    const LossCase cases[] = {
        {"no file: created", std::nullopt, {"Ota"}, std::nullopt},
        {"an empty file", "", {"Ota"}, std::nullopt},
        {"less than one record", std::string(recordSize - 1, 'x'), {}, std::nullopt},
        {"one contact", recordsNamed({"Jan"}), {}, FirstNames{"Jan"}},
        {"the list's own contacts", recordsNamed({"Ota"}), {"Ota"}, FirstNames{"Ota"}},
        {"beyond the tenth too", recordsNamed(twelve), {}, twelve},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        book = FollowedAddressBook(dataPath);
        fs::remove(dataPath);
        if (c.file)
            writeBytes(dataPath, *c.file);
        TAdresar list = listNamed(c.list);

        const std::optional<ConfirmFirst> asked = book.NovyAdresar(list);
        if (!c.removed) {
            EXPECT_FALSE(asked);
            EXPECT_EQ(readBytes(dataPath), "");
            EXPECT_EQ(list.pocet(), 0);
            EXPECT_TRUE(book.following());
            continue;
        }
        ASSERT_TRUE(asked);
        EXPECT_EQ(firstNamesOf(asked->removed), *c.removed);
        // Asked, nothing changed: the file, the list, what is followed.
        EXPECT_EQ(readBytes(dataPath), *c.file);
        EXPECT_EQ(firstNamesOf(list), c.list);
        EXPECT_FALSE(book.following());

        EXPECT_FALSE(book.NovyAdresar(list, asked->seen));
        EXPECT_EQ(readBytes(dataPath), "");
        EXPECT_EQ(list.pocet(), 0);
        EXPECT_TRUE(book.following());
    }
}

TEST_F(FollowedAddressBookTest, ASaveWithoutABaseThatWouldDropContactsAsksFirst)
{
    const LossCase cases[] = {
        {"an empty file", "", {"Ota"}, std::nullopt},
        {"less than one record", std::string(recordSize - 1, 'x'), {"Ota"}, std::nullopt},
        {"the list's contacts in another order", recordsNamed({"Eva", "Jan"}), {"Jan", "Eva", "Ota"}, std::nullopt},
        {"one the list lacks", recordsNamed({"Jan", "Eva"}), {"Eva", "Ota"}, FirstNames{"Jan"}},
        {"a twin the list holds once", recordsNamed({"Jan", "Jan"}), {"Jan"}, FirstNames{"Jan"}},
        {"beyond the tenth", recordsNamed(twelve), FirstNames(twelve.begin(), twelve.begin() + 10),
         FirstNames{"K", "L"}},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        book = FollowedAddressBook(dataPath);
        writeBytes(dataPath, *c.file);
        const TAdresar list = listNamed(c.list);

        const FollowedSave asked = book.save(list);
        if (c.removed) {
            ASSERT_TRUE(asked.confirmFirst);
            EXPECT_EQ(firstNamesOf(asked.confirmFirst->removed), *c.removed);
            EXPECT_EQ(readBytes(dataPath), *c.file);
            EXPECT_FALSE(book.following());
            EXPECT_FALSE(book.save(list, asked.confirmFirst->seen).confirmFirst);
        } else {
            EXPECT_FALSE(asked.confirmFirst);
        }
        EXPECT_EQ(readBytes(dataPath), recordsOf(list));
        EXPECT_TRUE(book.following());
    }
    // With no file there is nothing to lose, and nothing to save into.
    fs::remove(dataPath);
    book = FollowedAddressBook(dataPath);
    EXPECT_EQ(errorCode([&] { (void)book.save(listNamed({"Ota"})); }), 2);
}

TEST_F(FollowedAddressBookTest, AFollowedFileThatIsGoneIsWrittenAgainOnlyWhereAgreed)
{
    load({"Jan", "Eva"});
    // Eva removed here, Ota added; then another program removes the file.
    const TAdresar ours = listNamed({"Jan", "Ota"});
    fs::remove(dataPath);

    const FollowedSave asked = book.save(ours);
    ASSERT_TRUE(asked.confirmFirst);
    EXPECT_TRUE(asked.confirmFirst->seen.missing);
    EXPECT_TRUE(asked.confirmFirst->removed.empty());
    EXPECT_FALSE(fs::exists(dataPath));

    // Written as the list is, not merged with a file that is no more.
    const FollowedSave saved = book.save(ours, asked.confirmFirst->seen);
    EXPECT_FALSE(saved.confirmFirst);
    EXPECT_EQ(firstNamesOf(saved.saved), (FirstNames{"Jan", "Ota"}));
    EXPECT_EQ(firstNamesInFile(dataPath), (FirstNames{"Jan", "Ota"}));
    // And followed on from there.
    anotherProgramSaves({"Jan", "Ota", "Petr"});
    const std::optional<TAdresar> shown = book.refresh(ours);
    ASSERT_TRUE(shown);
    EXPECT_EQ(firstNamesOf(*shown), (FirstNames{"Jan", "Ota", "Petr"}));
}

TEST_F(FollowedAddressBookTest, WhatWasAgreedToHoldsOnlyForTheFileAsItWasSeen)
{
    struct Command {
        const char* name;
        // The command, told to go on with what was seen; what it asks about.
        std::function<std::optional<ConfirmFirst>(const std::optional<FileSeen>&)> run;
        // What the file holds once it went on.
        FirstNames done;
    };
    const TAdresar ours = listNamed({"Ota"});
    const Command commands[] = {
        {"new address book",
         [this](const std::optional<FileSeen>& agreed) {
             TAdresar list = listNamed({"Ota"});
             return book.NovyAdresar(list, agreed);
         },
         {}},
        {"save without a base", [&](const std::optional<FileSeen>& agreed) { return book.save(ours, agreed).confirmFirst; },
         {"Ota"}},
    };
    for (const Command& command : commands) {
        SCOPED_TRACE(command.name);
        book = FollowedAddressBook(dataPath);
        writeBytes(dataPath, recordsNamed({"Jan"}));
        const std::optional<ConfirmFirst> first = command.run(std::nullopt);
        ASSERT_TRUE(first);

        // Changed before the answer: asked again about what is there now.
        anotherProgramSaves({"Jan", "Petr"});
        const std::optional<ConfirmFirst> again = command.run(first->seen);
        ASSERT_TRUE(again);
        EXPECT_EQ(firstNamesOf(again->removed), (FirstNames{"Jan", "Petr"}));
        EXPECT_EQ(firstNamesInFile(dataPath), (FirstNames{"Jan", "Petr"}));

        // Changed to a file that loses nothing: no more asking.
        writeBytes(dataPath, "");
        EXPECT_FALSE(command.run(again->seen));
        EXPECT_EQ(firstNamesInFile(dataPath), command.done);
    }

    // A followed file gone, then back before the answer: merged, not replaced.
    book = FollowedAddressBook(dataPath);
    load({"Jan"});
    fs::remove(dataPath);
    const FollowedSave asked = book.save(listNamed({"Jan", "Ota"}));
    ASSERT_TRUE(asked.confirmFirst);
    anotherProgramSaves({"Jan", "Petr"});
    const FollowedSave saved = book.save(listNamed({"Jan", "Ota"}), asked.confirmFirst->seen);
    EXPECT_FALSE(saved.confirmFirst);
    EXPECT_EQ(firstNamesInFile(dataPath), (FirstNames{"Jan", "Petr", "Ota"}));
}

TEST_F(FollowedAddressBookTest, NoRoomForAnUnsavedContactSavesNothingAndNamesIt)
{
    const FirstNames nine{"N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8", "N9"};
    load(nine);
    // Here N1 removed, O1 and O2 added; there P added.
    FirstNames ours(nine.begin() + 1, nine.end());
    ours.insert(ours.end(), {"O1", "O2"});
    // Both sides hold ten, but merged they are N2 to N9, P, O1 and O2: 8 + 1 + 2 = 11. Their
    // contacts and the earlier addition take the ten places, so O2 is the one left out.
    const FirstNames theirs = joined(nine, {"P"});
    anotherProgramSaves(theirs);
    const FileStamp before = stampOf(dataPath);

    // Eleven do not fit: the look shows nothing, and the save says who is
    // left out and writes nothing, not even what fits.
    EXPECT_FALSE(book.refresh(listNamed(ours)));
    const FollowedSave refused = book.save(listNamed(ours));
    EXPECT_EQ(firstNamesOf(refused.noRoom), FirstNames{"O2"});
    EXPECT_EQ(firstNamesInFile(dataPath), theirs);
    // Equal contents are not enough: the stamp shows that the file was not even rewritten.
    EXPECT_EQ(stampOf(dataPath), before);

    // Room made here, the save takes both sides' changes.
    ours.erase(ours.begin());
    // Without N2 the merged list is 7 + 1 + 2 = 10 and fits. The refused save must have left the
    // base alone, or N1 would no longer count as removed here.
    const FollowedSave saved = book.save(listNamed(ours));
    EXPECT_TRUE(saved.noRoom.empty());
    const FirstNames both{"N3", "N4", "N5", "N6", "N7", "N8", "N9", "P", "O1", "O2"};
    EXPECT_EQ(firstNamesOf(saved.saved), both);
    EXPECT_EQ(firstNamesInFile(dataPath), both);
}

TEST_F(FollowedAddressBookTest, AFailedLookOrSaveKeepsTheBase)
{
    load({"Jan"});
    // Jan removed here since the load, Ota added.
    const TAdresar ours = listNamed({"Ota"});

    // Another instance in the middle of its change: its lock is held.
    anotherProgramSaves({"Jan", "Petr"});
    const int holder = holdWriteLock(dataPath);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(errorCode([&] { (void)book.refresh(ours); }), EInOutError::lockViolation);
    ::close(holder);

    // Gone, then back with another program's change. The save that found it
    // gone wrote nothing, as it was not told to.
    fs::remove(dataPath);
    EXPECT_EQ(errorCode([&] { (void)book.refresh(ours); }), 2);
    EXPECT_TRUE(book.save(ours).confirmFirst);
    EXPECT_FALSE(fs::exists(dataPath));
    anotherProgramSaves({"Jan", "Eva"});

    const std::optional<TAdresar> shown = book.refresh(ours);
    ASSERT_TRUE(shown);
    EXPECT_EQ(firstNamesOf(*shown), (FirstNames{"Eva", "Ota"}));
}

TEST_F(FollowedAddressBookTest, RecordsBeyondTheTenthStayAfterTheList)
{
    const FirstNames firstTen(twelve.begin(), twelve.begin() + 10);
    const FirstNames withoutA(twelve.begin() + 1, twelve.end());
    struct Case {
        const char* name;
        // What another program writes between the load and the save.
        std::optional<FirstNames> meanwhile;
        FirstNames ours;
        FirstNames file;
        FirstNames saved;
    };
    // The list shows A to J, while K and L exist only in the file, and a save must not take them
    // for removed. With A removed, the file keeps B to L, eleven records, and the list becomes B
    // to K. The last case ends the same way although A was removed by the other program.
    const Case cases[] = {
        {"saved unchanged", std::nullopt, firstTen, twelve, firstTen},
        {"one removed: the eleventh moves up", std::nullopt,
         FirstNames(firstTen.begin() + 1, firstTen.end()), withoutA,
         FirstNames(withoutA.begin(), withoutA.begin() + 10)},
        {"beyond the tenth changed meanwhile", joined(twelve, {"M"}), firstTen, joined(twelve, {"M"}),
         firstTen},
        {"one of the ten removed meanwhile", withoutA, firstTen, withoutA,
         FirstNames(withoutA.begin(), withoutA.begin() + 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        book = FollowedAddressBook(dataPath);
        writeBytes(dataPath, recordsNamed(twelve));
        TAdresar list;
        EXPECT_EQ(book.Nacist(list), LoadResult::OnlyFirstTen);
        EXPECT_EQ(firstNamesOf(list), firstTen);
        // Written directly, because anotherProgramSaves goes through a list and cannot hold more
        // than ten.
        if (c.meanwhile)
            writeBytes(dataPath, recordsNamed(*c.meanwhile));

        const FollowedSave saved = book.save(listNamed(c.ours));
        EXPECT_EQ(firstNamesInFile(dataPath), c.file);
        // What a load now gives, which is the base.
        EXPECT_EQ(firstNamesOf(saved.saved), c.saved);
        // Had the save kept the ten it was given as its base, K moving up would look like a change
        // made elsewhere.
        EXPECT_FALSE(book.refresh(saved.saved));
    }
}
