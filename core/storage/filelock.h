#pragma once

// The lock that instances of the program hold on the data file, and the
// wait for it.

#include "fileaccess.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace datafile {

// The moment a wait for the lock gives up, shared by every wait of one load
// or save.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds within) : at_(std::chrono::steady_clock::now() + within) {}

    // Rounded up, so that a wait for what is left never ends before the
    // deadline: a wait of five seconds is never one of 4.9995.
    [[nodiscard]] std::chrono::milliseconds left() const
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

private:
    std::chrono::steady_clock::time_point at_;
};

// Takes the lock on the whole file that instances of the program hold while
// they read (F_RDLCK) or change (F_WRLCK) it, blocking until it is free or
// the deadline has passed; then "I/O error 33". Any other refusal (a file
// system without such locks) leaves the file unlocked and shared, as it
// always was.
void lock(const SystemCalls& sys, int fd, short type, const Deadline& deadline);

// Opens and locks for writing the file that `path` names at the moment the
// lock is held: another instance's save may have renamed a new file into its
// place meanwhile. nullopt for a missing file where that is allowed. Each
// time the name has moved on, the open starts over within the same
// deadline: under instances that keep saving, a count of tries would run out
// long before a fair share of the time has.
std::optional<OpenedFile> openLocked(const SystemCalls& sys, const char* path, const Deadline& deadline,
                                     bool missingAllowed);

} // namespace datafile
