// adresar-vcard: contacts of the address book file to and from vCard.
#include "export.h"
#include "import.h"
#include "messagetext.h"
#include "options.h"
#include "programname.h"
#include "standardoutput.h"
#include "resolve.h"
#include "sync.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#ifndef ADRESAR_VERSION
#error "ADRESAR_VERSION must be defined by the build"
#endif

// parseCommandLine decides what is asked, and std::visit runs the branch for the type it returned.
// The commands' own results pass through as the exit status; a usage error is 2, so scripts can
// tell it from a failed run.
int main(int argc, char* argv[])
{
    // A file size limit (ulimit -f) makes a write fail with EFBIG, which is
    // reported, instead of killing the program halfway.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        return std::visit(
            [](const auto& request) -> int {
                using Kind = std::decay_t<decltype(request)>;
                // The type is tested at compile time, so each branch is compiled only for its own
                // request. A new kind of request needs a branch above the last else, which passes
                // whatever remains to runImport.
                if constexpr (std::is_same_v<Kind, ShowHelp>) {
                    return writeStandardOutput(helpText(), std::cerr) ? 0 : 1;
                } else if constexpr (std::is_same_v<Kind, ShowVersion>) {
                    return writeStandardOutput("adresar-vcard (Adresář) " ADRESAR_VERSION "\n", std::cerr) ? 0 : 1;
                } else if constexpr (std::is_same_v<Kind, UsageError>) {
                    std::cerr << messagePrefix << request.message << "\n"
                              << say("Try 'adresar-vcard --help' for more information.",
                                     "Více informací ukáže „adresar-vcard --help“.")
                              << '\n';
                    return 2;
                } else if constexpr (std::is_same_v<Kind, ExportRequest>) {
                    return runExport(request, std::cerr);
                } else if constexpr (std::is_same_v<Kind, SyncRequest>) {
                    return runSync(request, std::cerr);
                } else if constexpr (std::is_same_v<Kind, ResolveRequest>) {
                    return runResolve(request, std::cerr);
                } else {
                    return runImport(request, std::cerr);
                }
            },
            parseCommandLine(arguments));
    } catch (const std::exception& e) {
        // Takes the standard exceptions that a command did not handle itself, so they end in a
        // message and status 1 instead of std::terminate.
        std::cerr << messagePrefix << shownText(e.what()) << '\n';
        return 1;
    }
}
