/*
 * Keeps one process-wide hot-key service shared by all callers: current() looks for it once under
 * a mutex, opening the X11 one only when DISPLAY is set, and setCurrent() overrides that lookup.
 */
#include "SystemHotKeys.h"

#include <cstdlib>
#include <mutex>

#include "X11SystemHotKeys.h"

namespace desktop {

namespace {

struct HotKeysSlot {
    std::mutex mutex;
    bool looked = false;
    std::shared_ptr<SystemHotKeys> hotKeys;
};

HotKeysSlot& hotKeysSlot() {
    static HotKeysSlot instance;
    return instance;
}

}  // namespace

SystemHotKeys::~SystemHotKeys() = default;

std::shared_ptr<SystemHotKeys> SystemHotKeys::current() {
    HotKeysSlot& s = hotKeysSlot();
    std::lock_guard lock(s.mutex);
    if (!s.looked) {
        // Set even when nothing opens, so a lookup that found nothing is never retried.
        s.looked = true;
        if (std::getenv("DISPLAY")) s.hotKeys = X11SystemHotKeys::open();
    }
    return s.hotKeys;
}

void SystemHotKeys::setCurrent(std::shared_ptr<SystemHotKeys> hotKeys) {
    HotKeysSlot& s = hotKeysSlot();
    std::lock_guard lock(s.mutex);
    s.looked = true;
    s.hotKeys = std::move(hotKeys);
}

}  // namespace desktop
