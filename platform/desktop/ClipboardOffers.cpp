/*
 * Holds only the latest change's offered target names under a mutex, so one connection's answer
 * serves another asking about that exact change.
 */
#include "platform/desktop/ClipboardOffers.h"

namespace desktop {

void ClipboardOffers::publish(X11Selection::Change change, std::vector<std::string> targets) {
    // An all-zero change is never stored, so find() can never match it.
    if (change == X11Selection::Change{}) return;
    std::lock_guard lock(mutex_);
    latest_.emplace(change, std::move(targets));
}

std::optional<std::vector<std::string>> ClipboardOffers::find(X11Selection::Change change) const {
    if (change == X11Selection::Change{}) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!latest_ || latest_->first != change) return std::nullopt;
    return latest_->second;
}

}  // namespace desktop
