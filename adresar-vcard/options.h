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
};

// A command line that cannot be obeyed; the message says why.
struct UsageError {
    std::string message;
};

using Request = std::variant<ShowHelp, ShowVersion, ExportRequest, ImportRequest, SyncRequest, UsageError>;

[[nodiscard]] Request parseCommandLine(const std::vector<std::string>& arguments);

// The text of --help.
[[nodiscard]] std::string helpText();
