#pragma once
// openbox, a real window manager, on the test's X server.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace testsupport {

// Starts openbox and answers it once it has announced itself on the root
// window, with the active window among what it supports; null when it did not
// within `limit`. With other test programs' clients connecting to the same
// server, openbox now and then fails to open the display and exits at once:
// it is then started again. `pump` runs between looks (a Qt test's events).
inline std::unique_ptr<ChildProcess> startOpenbox(const std::function<void()>& pump = {},
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<ChildProcess> openbox;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!openbox || !openbox->running()) openbox = ChildProcess::start({"openbox", "--sm-disable"});
        if (openbox && runCommand({"sh", "-c",
                                   "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window && "
                                   "xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW"},
                                  std::chrono::seconds(5))
                               .status == 0)
            return openbox;
        if (pump) pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

}  // namespace testsupport
