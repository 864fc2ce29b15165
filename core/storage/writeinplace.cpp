#include "writeinplace.h"

#include "fileidentity.h"

#include <cerrno>
#include <linux/fs.h>

namespace datafile {

Attempt writeInPlace(const SystemCalls& sys, const char* path, OpenedFile& file, const std::string& records)
{
    const int fd = file.fd.get();
    // Before the reservation, which clears them too.
    const Privileges privileges = privilegesOf(sys, file);
    if (!records.empty()) {
        const auto reserved = retryOnInterrupt([&] {
            return sys.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(records.size()));
        });
        if (reserved.error && reserved.error != EOPNOTSUPP && reserved.error != ENOSYS)
            fail(reserved.error, FileStep::Write);
    }
    // Written into a file the name no longer names, the save would land nowhere.
    if (!pathNames(sys, path, file))
        return Attempt::NameMoved;
    const auto oldSize = static_cast<std::size_t>(file.status.st_size);

    // From the first byte written, a failure says what the file holds.
    using Holds = ESaveIncomplete::Holds;
    std::size_t written = 0;
    if (const int error = writeAll(sys, fd, records, written)) {
        if (written == 0)
            fail(error, FileStep::Write);
        failIncomplete(error, Holds::NewBytesThenOld, written, oldSize);
    }
    if (const auto truncated = retryOnInterrupt([&] { return sys.ftruncate(fd, static_cast<off_t>(records.size())); });
        truncated.error) {
        if (oldSize > records.size())
            failIncomplete(truncated.error, Holds::NewListThenOldTail, records.size(), oldSize);
        failIncomplete(truncated.error, Holds::NewList, records.size());
    }
    restorePrivileges(sys, fd, privileges);
    if (const int error = syncError(sys, fd))
        failIncomplete(error, Holds::NewList, records.size());
    if (const int error = file.fd.close())
        failIncomplete(error, Holds::NewList, records.size());
    return Attempt::Done;
}

} // namespace datafile
