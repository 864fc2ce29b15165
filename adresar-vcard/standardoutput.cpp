/*
 * Hands bytes to standard output with write(2), going on after short writes and interruptions
 * until all are out or an error has been reported.
 */
#include "standardoutput.h"

#include "messagetext.h"
#include "programname.h"

#include <cerrno>
#include <ostream>
#include <unistd.h>

bool writeStandardOutput(std::string_view bytes, std::ostream& errors)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            errors << messagePrefix
                   << say("cannot write to standard output: %1", "nelze zapisovat na standardní výstup: %1",
                          {systemErrorText(errno)})
                   << '\n';
            return false;
        }
        // A write may take fewer bytes than offered: 4096 taken of 10000 leaves 5904 for the next
        // pass.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
