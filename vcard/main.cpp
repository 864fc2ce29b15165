// adresar-vcard: contacts of the address book file to and from vCard.
#include "commands.h"
#include "options.h"
#include "sync.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#ifndef ADRESAR_VERSION
#error "ADRESAR_VERSION must be defined by the build"
#endif

// Turns the parsed request into a run and its result into the exit status. Exceptions that nothing
// below handled end here as one line and status 1.
int main(int argc, char* argv[])
{
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        // The branch is chosen at compile time for each kind of request. The last else takes
        // whatever is not named above it, so a new kind needs its own branch before it.
        return std::visit(
            [](const auto& request) -> int {
                using Kind = std::decay_t<decltype(request)>;
                if constexpr (std::is_same_v<Kind, ShowHelp>) {
                    std::cout << helpText() << std::flush;
                    // Checked after the flush, since output still in the buffer has not failed
                    // yet: without this, help sent to a full disk would end with 0.
                    return std::cout ? 0 : 1;
                } else if constexpr (std::is_same_v<Kind, ShowVersion>) {
                    std::cout << "adresar-vcard (Adresář) " ADRESAR_VERSION "\n" << std::flush;
                    return std::cout ? 0 : 1;
                } else if constexpr (std::is_same_v<Kind, UsageError>) {
                    std::cerr << "adresar-vcard: " << request.message << "\n"
                              << "Try 'adresar-vcard --help' for more information.\n";
                    return 2;
                } else if constexpr (std::is_same_v<Kind, ExportRequest>) {
                    return runExport(request, std::cerr);
                } else if constexpr (std::is_same_v<Kind, SyncRequest>) {
                    return runSync(request, std::cerr);
                } else {
                    return runImport(request, std::cerr);
                }
            },
            parseCommandLine(arguments));
    } catch (const std::exception& e) {
        std::cerr << "adresar-vcard: " << e.what() << '\n';
        return 1;
    }
}
