#pragma once

#include <cstdio>
#include <cstdlib>

// A property the fuzz target holds for every input; a violation is a finding.
inline void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "violated: %s\n", what);
        std::abort();
    }
}
