#pragma once

#include "adresar.h"
#include "systemcalls.h"

#include <filesystem>

// The name the window binds; relative, so each open resolves it against the
// working directory of that moment.
inline constexpr const char* dataFileName = "adresy.dat";

inline constexpr std::size_t recordSize = sizeof(TKontakt);

enum class LoadResult {
    Complete,
    // The file held more records than the list has slots; the first ones were loaded.
    OnlyFirstTen,
};

// The address book's data file: 58-byte records, one per contact, no header.
// Every failing step throws EInOutError; what was done before it stays done.
class AddressBookFile {
public:
    AddressBookFile() = default;
    explicit AddressBookFile(std::filesystem::path path,
                             SystemCalls calls = SystemCalls::real());

    void bind(std::filesystem::path path) { path_ = std::move(path); }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    // Creates the file empty (or empties it), then empties the list.
    void NovyAdresar(TAdresar& list) const;
    // Replaces the existing file's contents with exactly the list's records.
    // The old contents survive any failure or crash; only where the file cannot
    // be replaced (a symbolic link, a read-only directory) is it rewritten in place.
    void Ulozit(const TAdresar& list) const;
    // Replaces the list with the file's whole records, at most ten.
    [[nodiscard]] LoadResult Nacist(TAdresar& list) const;

private:
    SystemCalls sys_ = SystemCalls::real();
    std::filesystem::path path_;
};

// The program's one binding of the data file.
extern AddressBookFile datovySoubor;
