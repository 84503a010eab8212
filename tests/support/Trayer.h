#pragma once
// trayer, a real XEmbed tray, along the top edge of the test's X server.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace testsupport {

// Starts trayer (`height` pixels high, at the right of the top edge) and
// answers it once its panel is on the screen; null when it never came up
// within `limit`. With other test programs' clients connecting to the same
// server, a client now and then fails to open the display and exits at once:
// trayer is then started again.
inline std::unique_ptr<ChildProcess> startTrayer(int height,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<ChildProcess> trayer;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!trayer || !trayer->running())
            trayer = ChildProcess::start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                          "--height", std::to_string(height), "--SetDockType", "true", "--expand",
                                          "false"});
        if (trayer && runCommand({"sh", "-c", "xwininfo -root -tree | grep -q '\"panel\": (\"panel\" \"trayer\")'"},
                                 std::chrono::seconds(5))
                              .status == 0)
            return trayer;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

}  // namespace testsupport
