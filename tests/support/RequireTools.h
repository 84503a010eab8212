#pragma once
// The programs tests drive (openbox, trayer, xdotool, xterm, xclip, the
// PostgreSQL server) come from scripts/setup. Without one its tests skip,
// except where the run requires its whole set-up: scripts/test sets
// TAVLO_REQUIRE_DISPLAY, and there a missing program fails the test, so an
// incomplete set-up cannot pass as a run of skipped tests.

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/RequireDisplay.h"

namespace testsupport {

// Whether program is an executable file in a folder of PATH.
inline bool onPath(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + std::string(program)).c_str(), X_OK) == 0) return true;
    return false;
}

// The programs not on PATH, joined by ", "; empty when all are there.
inline std::string missingTools(std::initializer_list<std::string_view> programs) {
    std::string missing;
    for (std::string_view program : programs)
        if (!onPath(program)) missing += (missing.empty() ? "" : ", ") + std::string(program);
    return missing;
}

}  // namespace testsupport

// In a test or its SetUp: skips with why when available is false, or fails
// where the run requires its whole set-up.
#define TAVLO_SKIP_WITHOUT_SETUP(available, why) TAVLO_SKIP_OR_FAIL(available, why, " (the run requires it)")

// The same, naming the programs given that are not installed.
#define TAVLO_SKIP_WITHOUT_TOOLS(...)                                                                                  \
    do {                                                                                                               \
        const std::string missingTools_ = ::testsupport::missingTools({__VA_ARGS__});                                  \
        TAVLO_SKIP_WITHOUT_SETUP(missingTools_.empty(), "needs " << missingTools_ << ": run scripts/setup");           \
    } while (0)
