#pragma once
// trayer, a real XEmbed tray, along the top edge of the test's X server.

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/ChildProcess.h"

namespace testsupport {

// trayer, `height` pixels high at the right of the top edge, once its panel
// is on the screen; null when it never came up within `limit`.
inline std::unique_ptr<ChildProcess> startTrayer(int height,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return startWhenReady({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                           std::to_string(height), "--SetDockType", "true", "--expand", "false"},
                          "xwininfo -root -tree | grep -q '\"panel\": (\"panel\" \"trayer\")'", limit);
}

}  // namespace testsupport
