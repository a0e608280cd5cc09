// How a harness reports a broken promise of the code under test: it aborts,
// so that libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tamrio::fuzz {

[[noreturn]] inline void fault(const char *what)
{
    std::fprintf(stderr, "fault: %s\n", what);
    std::abort();
}

}  // namespace tamrio::fuzz
