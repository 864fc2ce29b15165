#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The line format the sync's own files share (the state, the pending sync):
// fields separated by tabs, each with backslash, tab, line feed, carriage
// return and NUL escaped, so that no field can make a line or a field of its
// own.

[[nodiscard]] std::string escapeSyncField(std::string_view field);
// nullopt for a field that is not such an escape.
[[nodiscard]] std::optional<std::string> unescapeSyncField(std::string_view field);

// One line's fields, each unescaped; nullopt where one is not an escape.
// With `raw`, the fields are taken as written (the first state version).
[[nodiscard]] std::optional<std::vector<std::string>> splitSyncFields(std::string_view line, bool raw = false);

// Takes the text's first line off it, without its line feed; false (and
// nothing taken) where no line feed ends one.
[[nodiscard]] bool takeSyncLine(std::string_view& text, std::string_view& line);

// Whether a card's file can have `name`: one plain file name ending in
// ".vcf", with no "/", no NUL, and not "." or "..". The folder's cards are
// the entries so named, and a name read from one of our files that is not
// one was not written by a sync, and must not steer where one writes or
// deletes.
[[nodiscard]] bool isCardFileName(std::string_view name);
