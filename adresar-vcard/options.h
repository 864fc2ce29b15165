#pragma once

#include "vcardcontacts.h"

#include <string>
#include <variant>
#include <vector>

// What the command line asks for.

struct ShowHelp {};
struct ShowVersion {};

// One request type per command, each with the options of its command.
struct ExportRequest {
    VCardVersion version = VCardVersion::V3_0;
    std::string output = "-";  // "-": standard output
    std::string dataFile = "adresy.dat";
    // A folder the book is synced with: each contact it links is exported
    // under its card's UID.
    std::string vdir;
};

struct ImportRequest {
    bool replace = false;
    bool quiet = false;  // no summary line
    std::string dataFile = "adresy.dat";
    std::vector<std::string> inputs;  // "-" is standard input
};

struct SyncRequest {
    std::string vdir;
    std::string dataFile = "adresy.dat";
    bool force = false;
    // Bring back the contacts the last sync linked before syncing.
    bool restore = false;
    // Take these contacts of the folder into the book before syncing.
    std::vector<std::string> take;
    // Say what the sync would do, and change no file.
    bool dryRun = false;
    // Only tidy the folder and say whether the sync would refuse (the timer's
    // first step, before vdirsyncer).
    bool check = false;
};

// vdirsyncer's conflict_resolution command: a card changed both in the
// folder and on the server, as two files, the folder's version first.
struct ResolveRequest {
    std::string vdir;
    std::string folderVersion, serverVersion;
};

// A command line that cannot be obeyed; the message says why.
struct UsageError {
    std::string message;
};

using Request =
    std::variant<ShowHelp, ShowVersion, ExportRequest, ImportRequest, SyncRequest, ResolveRequest, UsageError>;

[[nodiscard]] Request parseCommandLine(const std::vector<std::string>& arguments);

// The text of --help.
[[nodiscard]] std::string helpText();
