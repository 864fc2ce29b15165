#pragma once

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

    // The message that belongs to a code: "I/O error <code>" for those without
    // their own text.
    [[nodiscard]] static std::string messageFor(int code);

private:
    int code_;
};

// The step of a file operation that failed, as far as the mapping of errno
// depends on it: running out of space while saving is "Disk full".
enum class FileStep { Other, Write };

// Maps a Linux errno onto the code a Windows program reports for the same cause.
[[nodiscard]] int windowsErrorCode(int errnoValue, FileStep step = FileStep::Other);
