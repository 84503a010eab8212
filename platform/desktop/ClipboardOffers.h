#pragma once
// The names of the targets the clipboard's owner offered, for its latest
// change, shared between the connections that ask: the clipboard reader asks
// first thing in every read, before the owner gets busy sending its content,
// and the main thread's pasteboard takes that answer instead of asking an
// owner that may then be busy for seconds. Any thread.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/X11Selection.h"

namespace desktop {

class ClipboardOffers {
public:
    // Keeps the answer for the change, in place of any earlier one.
    void publish(X11Selection::Change change, std::vector<std::string> targets);
    // The answer for exactly this change; nothing for an owner change not
    // yet seen on the connection that asked (all zero) or not yet answered.
    std::optional<std::vector<std::string>> find(X11Selection::Change change) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<X11Selection::Change, std::vector<std::string>>> latest_;
};

}  // namespace desktop
