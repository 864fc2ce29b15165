#include "addressbookfile.h"

#include "createfile.h"
#include "fileaccess.h"
#include "filelock.h"
#include "filereplace.h"
#include "inouterror.h"
#include "replacebyrename.h"
#include "writeinplace.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

std::string recordBytes(const TAdresar& list, int count)
{
    std::string bytes;
    bytes.reserve(recordSize * static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i)
        bytes.append(reinterpret_cast<const char*>(&list.slot(i)), recordSize);
    return bytes;
}

namespace {

// Named one by one: unity builds join this file with others, where a whole
// namespace made visible would reach them too.
using datafile::retryOnInterrupt;
using datafile::Attempt;
using datafile::checkSizeLimit;
using datafile::createWith;
using datafile::Deadline;
using datafile::fail;
using datafile::lock;
using datafile::openDataFile;
using datafile::OpenedFile;
using datafile::openLocked;
using datafile::replaceByRename;
using datafile::writeInPlace;

// The whole records of a file, read before any list changes.
struct Records {
    std::array<TKontakt, TAdresar::capacity> slots{};
    int count = 0;
    LoadResult result = LoadResult::Complete;
    // Beyond the slots; read only where a save writes them again.
    AddressBookFile::Rest rest;

    void into(TAdresar& list) const
    {
        for (int i = 1; i <= count; ++i)
            list.slot(i) = slots[static_cast<std::size_t>(i - 1)];
        list.setPocet(count);
    }
};

void readRecord(const SystemCalls& sys, int fd, TKontakt& into)
{
    const auto got = retryOnInterrupt([&] { return sys.read(fd, &into, recordSize); });
    if (got.error)
        fail(got.error);
    if (static_cast<std::size_t>(got.value) < recordSize)
        throw EInOutError(EInOutError::readBeyondEnd);
}

Records readRecords(const SystemCalls& sys, int fd, bool withRest = false)
{
    struct stat status{};
    if (sys.fstat(fd, &status) != 0)
        fail(errno);
    const auto whole = static_cast<std::size_t>(status.st_size) / recordSize;
    Records records;
    records.count = static_cast<int>(std::min<std::size_t>(whole, TAdresar::capacity));
    records.result = whole > static_cast<std::size_t>(records.count) ? LoadResult::OnlyFirstTen : LoadResult::Complete;
    for (int i = 0; i < records.count; ++i)
        readRecord(sys, fd, records.slots[static_cast<std::size_t>(i)]);
    if (withRest) {
        records.rest.resize(whole - static_cast<std::size_t>(records.count));
        for (TKontakt& record : records.rest)
            readRecord(sys, fd, record);
    }
    return records;
}

std::string restBytes(const AddressBookFile::Rest& rest)
{
    if (rest.empty())
        return {};
    return {reinterpret_cast<const char*>(rest.data()), rest.size() * recordSize};
}

// How a save goes. There are two strategies, tried in this order:
//
//   Replace   a new file takes the records and the old file's identity and
//             is renamed over it: a kill leaves the old file or the new one.
//   In place  the old file is rewritten: its identity is never at risk, but
//             a kill can leave a mix.
//
// Replacing is refused, with the reason in the report, wherever the new
// file would lose something of the old one or the directory will not have
// it; the save then writes in place. A device error (EIO) is no refusal:
// writing in place could then ruin the old file too, so it stops the save.
// A name that no longer names the opened file is no refusal either: the
// save starts over on the file it now names.
Attempt saveInto(const SystemCalls& sys, const char* path, OpenedFile& file, const std::string& records,
                 SaveReport& report)
{
    const Attempt replaced = replaceByRename(sys, path, file, records, report);
    if (replaced == Attempt::Done)
        report.way = SaveWay::Replaced;
    if (replaced != Attempt::Refused)
        return replaced;
    const Attempt written = writeInPlace(sys, path, file, records);
    if (written == Attempt::Done)
        report.way = SaveWay::InPlace;
    return written;
}

// Puts `bytes` in place of the opened file's contents, or creates the
// missing file with them. False where the name no longer names the opened
// file, or another instance created it meanwhile: nothing was written, and
// the caller starts over from the open. cppcheck takes `file` for const,
// though a save writes through it.
// cppcheck-suppress constParameter
bool putContents(const SystemCalls& sys, const char* path, std::optional<OpenedFile>& file, const std::string& bytes,
                 const Deadline& deadline, SaveReport& report)
{
    checkSizeLimit(sys, bytes.size());
    if (!file) {
        if (!createWith(sys, path, bytes, deadline))
            return false;
        report.way = SaveWay::Created;
        return true;
    }
    return saveInto(sys, path, *file, bytes, report) != Attempt::NameMoved;
}

} // namespace

AddressBookFile::AddressBookFile(std::filesystem::path path, SystemCalls calls)
    : sys_(std::move(calls)), path_(std::move(path))
{
}

ModifyResult AddressBookFile::transaction(IfMissing ifMissing, Load load,
                                          const std::function<bool(TAdresar&, Found&)>& edit) const
{
    const Deadline deadline(lockTimeout);
    for (int attempt = 0; attempt < restartAttempts; ++attempt) {
        std::optional<OpenedFile> file = openLocked(sys_, path_.c_str(), deadline, ifMissing == IfMissing::Create);
        ModifyResult result;
        TAdresar list;
        Found found;
        found.missing = !file;
        if (file && load != Load::Skip) {
            Records records = readRecords(sys_, file->fd.get(), load == Load::Whole);
            records.into(list);
            result.loaded = records.result;
            found.rest = std::move(records.rest);
        }
        if (!edit(list, found))
            return result;
        if (!putContents(sys_, path_.c_str(), file, recordsOf(list) + restBytes(found.rest), deadline, result.save))
            continue;
        result.saved = true;
        return result;
    }
    throw EInOutError(EInOutError::sharingViolation);
}

ModifyResult AddressBookFile::modify(IfMissing ifMissing, const std::function<bool(TAdresar&)>& edit) const
{
    return transaction(ifMissing, Load::FirstTen, [&edit](TAdresar& list, Found&) { return edit(list); });
}

ModifyResult AddressBookFile::modifyKeepingTheRest(IfMissing ifMissing,
                                                   const std::function<bool(TAdresar&, const Rest&)>& edit) const
{
    return transaction(ifMissing, Load::Whole, [&edit](TAdresar& list, Found& found) { return edit(list, found.rest); });
}

ModifyResult AddressBookFile::modifyWhole(IfMissing ifMissing, const std::function<bool(TAdresar&, Found&)>& edit) const
{
    return transaction(ifMissing, Load::Whole, edit);
}

void AddressBookFile::NovyAdresar(TAdresar& list) const
{
    (void)transaction(IfMissing::Create, Load::Skip, [](TAdresar& emptied, Found&) {
        emptied.Vyprazdnit();
        return true;
    });
    list.Vyprazdnit();
}

SaveReport AddressBookFile::save(const TAdresar& list) const
{
    return transaction(IfMissing::Fail, Load::Skip, [&list](TAdresar& saved, Found&) {
               saved = list;
               return true;
           }).save;
}

LoadResult AddressBookFile::Nacist(TAdresar& list, Access access, std::chrono::milliseconds wait) const
{
    std::optional<OpenedFile> file = openDataFile(sys_, path_.c_str(), access == Access::ReadWrite ? O_RDWR : O_RDONLY);
    lock(sys_, file->fd.get(), F_RDLCK, Deadline(wait));
    const Records records = readRecords(sys_, file->fd.get());
    if (const int error = file->fd.close())
        fail(error);
    // Only a load that read everything changes the list.
    records.into(list);
    return records.result;
}

void replaceFileContents(const std::filesystem::path& path, const std::string& bytes, const SystemCalls& sys)
{
    const Deadline deadline(AddressBookFile::lockTimeout);
    for (int attempt = 0; attempt < AddressBookFile::restartAttempts; ++attempt) {
        std::optional<OpenedFile> file = openLocked(sys, path.c_str(), deadline, true);
        SaveReport report;
        if (putContents(sys, path.c_str(), file, bytes, deadline, report))
            return;
    }
    throw EInOutError(EInOutError::sharingViolation);
}
