#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// A failed step of a file operation: a Windows-style error code and its message.
class EInOutError : public std::runtime_error {
public:
    explicit EInOutError(int code);

    [[nodiscard]] int code() const noexcept { return code_; }

    // Codes of the record file layer itself, beside the system's.
    static constexpr int readBeyondEnd = 100;
    static constexpr int diskFull = 101;
    // System codes the file layer raises of its own accord: for a data file
    // that is no regular file, and for one another instance keeps locked.
    static constexpr int accessDenied = 5;
    static constexpr int lockViolation = 33;
    // For a file that another program keeps replacing while a save runs.
    static constexpr int sharingViolation = 32;

    // The message that belongs to a code: "I/O error <code>" for those without
    // their own text.
    [[nodiscard]] static std::string messageFor(int code);

protected:
    EInOutError(int code, const std::string& message);

private:
    int code_;
};

// A save that failed after it began to change the file: the message says
// what the file holds now, after the code's own message.
class ESaveIncomplete : public EInOutError {
public:
    enum class Holds {
        // The whole new list, but its way to the disk was not confirmed.
        NewList,
        // The new list's records, then the old file's from the next record on.
        NewListThenOldTail,
        // The first `newBytes` bytes of the new list's records, then the old
        // file's bytes past them, if it had any.
        NewBytesThenOld,
    };

    // `oldBytes`: the old file's size, which tells whether anything of it follows.
    ESaveIncomplete(int code, Holds holds, std::size_t newBytes, std::size_t oldBytes = 0);

    [[nodiscard]] Holds holds() const noexcept { return holds_; }
    [[nodiscard]] std::size_t newBytes() const noexcept { return newBytes_; }
    [[nodiscard]] std::size_t oldBytes() const noexcept { return oldBytes_; }

private:
    Holds holds_;
    std::size_t newBytes_;
    std::size_t oldBytes_;
};

// The step of a file operation that failed, as far as the mapping of errno
// depends on it: running out of space while saving is "Disk full".
enum class FileStep { Other, Write };

// Maps a Linux errno onto the code a Windows program reports for the same cause.
[[nodiscard]] int windowsErrorCode(int errnoValue, FileStep step = FileStep::Other);
