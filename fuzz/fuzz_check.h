// The failed-property report of the fuzz targets: print what failed and
// abort, so libFuzzer stops and keeps the input as a crash file.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KOVA_FUZZ_CHECK(condition)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
