#pragma once
// X11 tests skip without an X server, except where the run requires one:
// scripts/test sets TAVLO_REQUIRE_DISPLAY, and there a missing display fails
// the test, so a broken X set-up cannot pass as a run of skipped tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {

inline bool displayRequired() {
    const char* value = std::getenv("TAVLO_REQUIRE_DISPLAY");
    return value && *value && std::string_view(value) != "0";
}

}  // namespace testsupport

// In a test or its SetUp: skips with why when available is false; where the
// run requires its whole set-up (displayRequired()), fails with why and note.
#define TAVLO_SKIP_OR_FAIL(available, why, note)                                                                       \
    do {                                                                                                               \
        if (!(available)) {                                                                                            \
            if (::testsupport::displayRequired()) FAIL() << why << note;                                               \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (0)

// In a test or its SetUp: skips (or fails, where a display is required) with
// why when available is false.
#define TAVLO_SKIP_WITHOUT_DISPLAY(available, why) TAVLO_SKIP_OR_FAIL(available, why, " (the run requires one)")
