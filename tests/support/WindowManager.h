#pragma once
// openbox, a real window manager, on the test's X server.

#include <chrono>
#include <functional>
#include <memory>

#include "tests/support/ChildProcess.h"

namespace testsupport {

// openbox once it has announced itself on the root window, with the active
// window among what it supports; null when it did not within `limit`. `pump`
// runs between looks (a Qt test's events). The root window keeps the hints of
// a window manager that was killed: the window they name must be there and
// name itself.
inline std::unique_ptr<ChildProcess> startOpenbox(const std::function<void()>& pump = {},
                                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return startWhenReady(
        {"openbox", "--sm-disable"},
        "w=$(xprop -root _NET_SUPPORTING_WM_CHECK | sed -n 's/.*window id # //p') && "
        "[ -n \"$w\" ] && xprop -id \"$w\" _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q \"# $w$\" && "
        "xprop -root _NET_SUPPORTED | grep -q _NET_ACTIVE_WINDOW",
        limit, pump);
}

}  // namespace testsupport
