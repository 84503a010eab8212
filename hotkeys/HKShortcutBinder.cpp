/*
 * Keeps, for each bound defaults key, an action and the shortcut last read for it, with the
 * monitor's registrations in step. Every read goes through transformer() and ends in
 * setValueForKey, which registers the new shortcut before it unregisters a different old one.
 * Reads happen at binding and on each change the key's observer reports. Breaking a binding, or
 * destroying the binder, unregisters the key's shortcut and removes its observer. With a null
 * monitor, values are still read and kept but never registered.
 */
#include "HKShortcutBinder.h"

#include <cassert>

#include "HKShortcutMonitor.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/ValueTransformer.h"

namespace {

// Kept to the end of the process (never destroyed at its exit).
HKShortcutBinder*& sharedBinderSlot() {
    // Created by the first sharedBinder call; only resetSharedBinderForTesting deletes it.
    static HKShortcutBinder* binder = nullptr;
    return binder;
}

}  // namespace

HKShortcutBinder& HKShortcutBinder::sharedBinder() {
    HKShortcutBinder*& binder = sharedBinderSlot();
    if (!binder)
        binder = new HKShortcutBinder(HKShortcutMonitor::sharedMonitor(), foundation::UserDefaults::standard());
    return *binder;
}

void HKShortcutBinder::resetSharedBinderForTesting() {
    delete sharedBinderSlot();
    sharedBinderSlot() = nullptr;
}

// No transformer object is set, so transformer() looks one up by the keyed-unarchive name on every
// call.
HKShortcutBinder::HKShortcutBinder(HKShortcutMonitor* monitor, std::shared_ptr<foundation::UserDefaults> defaults)
    : shortcutMonitor_(monitor), defaults_(std::move(defaults)),
      bindingOptions_{nullptr, foundation::ValueTransformer::kKeyedUnarchiveFromDataTransformerName} {}

HKShortcutBinder::~HKShortcutBinder() {
    for (auto& [key, bound] : bound_) {
        defaults_->removeObserver(bound.token);
        if (shortcutMonitor_ && bound.shortcut) shortcutMonitor_->unregisterShortcut(*bound.shortcut, key);
    }
}

std::shared_ptr<foundation::ValueTransformer> HKShortcutBinder::transformer() const {
    if (bindingOptions_.valueTransformer) return bindingOptions_.valueTransformer;
    return foundation::ValueTransformer::valueTransformerForName(bindingOptions_.valueTransformerName);
}

std::optional<HKShortcut> HKShortcutBinder::storedValue(const std::string& key) const {
    foundation::PlistValue stored = defaults_->objectForKey(key);
    std::shared_ptr<foundation::ValueTransformer> through = transformer();
    // Without a transformer, the raw property-list value stays in the any, the cast below fails
    // and the key reads as no shortcut; a cleared value reads the same way.
    std::any value = through ? through->transformedValue(stored) : std::any(stored);
    const HKShortcut* shortcut = std::any_cast<HKShortcut>(&value);
    return shortcut ? std::optional<HKShortcut>(*shortcut) : std::nullopt;
}

void HKShortcutBinder::bindShortcutWithDefaultsKey(const std::string& key, std::function<void()> action) {
    // operator[] makes the entry on first binding. On a rebind the stored shortcut stays, so
    // setValueForKey below sees it as previous; when it is unchanged, only the action is swapped,
    // through the monitor's same-owner replacement.
    Bound& bound = bound_[key];
    bound.action = std::move(action);
    // Binding again replaces the binding before.
    if (bound.token) defaults_->removeObserver(bound.token);
    bound.token = defaults_->addObserver(key, [this](const std::string& changed) {
        // The check drops notices for a key unbound since. The lambda holds this, so each observer
        // is removed before the binder goes, in breakBindingWithDefaultsKey and the destructor.
        if (bound_.count(changed)) setValueForKey(storedValue(changed), changed);
    });
    setValueForKey(storedValue(key), key);
}

void HKShortcutBinder::breakBindingWithDefaultsKey(const std::string& key) {
    auto it = bound_.find(key);
    if (it == bound_.end()) return;
    if (shortcutMonitor_ && it->second.shortcut) shortcutMonitor_->unregisterShortcut(*it->second.shortcut, key);
    defaults_->removeObserver(it->second.token);
    bound_.erase(it);
}

void HKShortcutBinder::registerDefaultShortcuts(const std::map<std::string, HKShortcut>& defaults) {
    std::shared_ptr<foundation::ValueTransformer> through = transformer();
    for (const auto& [key, shortcut] : defaults) {
        // With no transformer, or a result that is not a property-list value, the key gets no
        // default.
        std::any archived = through ? through->reverseTransformedValue(shortcut) : std::any();
        const foundation::PlistValue* value = std::any_cast<foundation::PlistValue>(&archived);
        if (value) defaults_->registerDefaults({{key, *value}});
    }
}

bool HKShortcutBinder::isRegisteredAction(const std::string& key) const { return bound_.count(key) != 0; }

bool HKShortcutBinder::checkBound(const std::string& key, const char* operation) const {
    if (bound_.count(key)) return true;
    foundation::systemLog(
        foundation::format("HKShortcutBinder: %s of the key \"%@\", which is not bound", operation, key));
    assert(!"a hotkey binder key that is not bound");
    return false;
}

std::optional<HKShortcut> HKShortcutBinder::valueForKey(const std::string& key) const {
    if (!checkBound(key, "read")) return std::nullopt;
    return bound_.at(key).shortcut;
}

void HKShortcutBinder::setValueForKey(const std::optional<HKShortcut>& value, const std::string& key) {
    if (!checkBound(key, "write")) return;
    Bound& bound = bound_.at(key);
    std::optional<HKShortcut> previous = bound.shortcut;
    bound.shortcut = value;
    // The value is kept even with no monitor, so valueForKey still reports it.
    if (!shortcutMonitor_) return;
    // The new registration first: an unchanged shortcut shares the grab it
    // holds and is never free for a moment; only a shortcut that went is let go.
    if (value) shortcutMonitor_->registerShortcut(*value, bound.action, key);
    // Example: Ctrl+K to Ctrl+K registers again (the monitor replaces its same-owner entry) and
    // unregisters nothing; Ctrl+K to none registers nothing and unregisters Ctrl+K.
    if (previous && previous != value) shortcutMonitor_->unregisterShortcut(*previous, key);
}
