#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text taken from files and command lines, as a message shows it: on one
// line, with nothing a terminal would obey (control characters, bidirectional
// overrides and bytes that are not UTF-8 appear as \xHH or \uHHHH escapes, a
// backslash as \\), and cut after `maxCharacters` characters with "…".
[[nodiscard]] std::string shownText(std::string_view text, std::size_t maxCharacters = 60);

// A file's name as a message shows it: as shownText, cut only after 200
// characters, since a path must be recognisable.
[[nodiscard]] std::string shownName(std::string_view name);

// Names listed in one message: "a, b, c". Each name comes as it is to be
// shown (shownName, shownText).
[[nodiscard]] std::string joinedNames(const std::vector<std::string>& names);

// A word of a command a message tells the user to run, as a POSIX shell
// reads it back: as it is where no character in it means anything to a
// shell, else in single quotes.
[[nodiscard]] std::string shellWord(std::string_view word);

// The language of the programs' messages, chosen as gettext chooses it: the
// first of LC_ALL, LC_MESSAGES and LANG that is set and not empty; Czech
// where that begins with "cs", English otherwise. No locale needs to be
// installed for it.
enum class MessageLanguage { English, Czech };
[[nodiscard]] MessageLanguage messageLanguage();

// One message in both languages, written side by side where it is used; the
// one for messageLanguage() comes back. "%1", "%2"... in it are replaced by
// the arguments in order (no more than nine).
[[nodiscard]] std::string say(std::string_view english, std::string_view czech,
                              std::initializer_list<std::string_view> arguments = {});

// What a system error (an errno value) means, in the message language: the
// C library's English text, and Czech for the errors files meet.
[[nodiscard]] std::string systemErrorText(int error);
