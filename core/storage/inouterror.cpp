/*
 * Turns a failed call's errno into a Windows-style code, and a code into the text an exception
 * carries. windowsErrorCode picks the code, messageFor words it, and the constructors hand that
 * text to std::runtime_error. ESaveIncomplete adds what the file holds after the failure. Both
 * mappings have a default, so an unknown value still gives a code and a message.
 */
#include "inouterror.h"

#include "kontakt.h"

#include <cerrno>

namespace {

// Windows system error codes.
enum : int {
    errorFileNotFound = 2,
    errorPathNotFound = 3,
    errorTooManyOpenFiles = 4,
    errorAccessDenied = EInOutError::accessDenied,
    errorInvalidHandle = 6,
    errorNotEnoughMemory = 8,
    errorNotSameDevice = 17,
    errorGenFailure = 31,
    errorNotSupported = 50,
    errorFileExists = 80,
    errorInvalidParameter = 87,
    errorDiskFull = 112,
    errorSemTimeout = 121,
    errorDirNotEmpty = 145,
    errorBusy = 170,
    errorFileTooLarge = 223,
    errorIoDevice = 1117,
};

} // namespace

EInOutError::EInOutError(int code)
    : std::runtime_error(messageFor(code)), code_(code)
{
}

EInOutError::EInOutError(int code, const std::string& message)
    : std::runtime_error(message), code_(code)
{
}

namespace {

// Three whole records written give "the 3 new contacts followed by the old file's from contact 4
// on". The division rounds down, so that wording suits only a newBytes that ends on a record
// boundary; other lengths are told in bytes.
std::string describe(ESaveIncomplete::Holds holds, std::size_t newBytes, std::size_t oldBytes)
{
    constexpr std::size_t recordSize = sizeof(TKontakt);
    const std::size_t contacts = newBytes / recordSize;
    switch (holds) {
    case ESaveIncomplete::Holds::NewList:
        return "the file holds the new list, but it may not be on the disk yet";
    case ESaveIncomplete::Holds::NewListThenOldTail:
        return "the file holds the " + std::to_string(contacts) +
               " new contacts followed by the old file's from contact " + std::to_string(contacts + 1) + " on";
    // With 100 new bytes over an old file of 250, the last 150 old bytes follow. The comparison
    // also keeps the unsigned subtraction from wrapping when the old file was no longer than the
    // new bytes.
    case ESaveIncomplete::Holds::NewBytesThenOld:
        return "the file holds the first " + std::to_string(newBytes) + " bytes of the new list" +
               (oldBytes > newBytes
                    ? " followed by the old file's last " + std::to_string(oldBytes - newBytes) + " bytes"
                    : std::string(" and nothing more"));
    }
    return {};
}

} // namespace

// The code stays that of the cause, so a handler for EInOutError sees the same number as for a
// save that changed nothing.
ESaveIncomplete::ESaveIncomplete(int code, Holds holds, std::size_t newBytes, std::size_t oldBytes)
    : EInOutError(code, messageFor(code) + "; the save may be incomplete: " + describe(holds, newBytes, oldBytes)),
      holds_(holds), newBytes_(newBytes), oldBytes_(oldBytes)
{
}

// Static because the constructors call it before the object exists. A code without its own text
// shows its number: 33 gives "I/O error 33".
std::string EInOutError::messageFor(int code)
{
    switch (code) {
    case errorFileNotFound: return "File not found";
    case errorPathNotFound: return "Invalid filename";
    case errorTooManyOpenFiles: return "Too many open files";
    case errorAccessDenied: return "File access denied";
    case readBeyondEnd: return "Read beyond end of file";
    case diskFull: return "Disk full";
    default: return "I/O error " + std::to_string(code);
    }
}

int windowsErrorCode(int errnoValue, FileStep step)
{
    switch (errnoValue) {
    case ENOENT: return errorFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return errorPathNotFound;
    case EMFILE:
    case ENFILE: return errorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    // A socket, or a device that is not there: nothing to keep records in.
    case ENXIO: return errorAccessDenied;
    // No space while writing gives 101, "Disk full"; in any other step it gives 112, which reads
    // "I/O error 112".
    case ENOSPC:
    case EDQUOT: return step == FileStep::Write ? EInOutError::diskFull : errorDiskFull;
    case EFBIG: return step == FileStep::Write ? EInOutError::diskFull : errorFileTooLarge;
    // EIO is 5 on Linux, which would read "File access denied".
    case EIO: return errorIoDevice;
    case EBADF: return errorInvalidHandle;
    case ENOMEM: return errorNotEnoughMemory;
    case EXDEV: return errorNotSameDevice;
    case EBUSY: return errorBusy;
    // ENOTSUP has the same value on Linux, so it lands here too, and a case of its own would not
    // compile.
    case EOPNOTSUPP:
    case ENOSYS: return errorNotSupported;
    case EEXIST: return errorFileExists;
    case EINVAL: return errorInvalidParameter;
    // A lock wait that runs out does not come this way: lock() throws lockViolation itself.
    case ETIMEDOUT: return errorSemTimeout;
    case ENOTEMPTY: return errorDirNotEmpty;
    // No Windows code of the same meaning: the generic failure.
    default: return errorGenFailure;
    }
}
