#include "TLAccountHistoryLimit.h"

#include <memory>
#include <optional>

#include "kit/TLMirroredSettings.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/cloud/StoredKeyValueStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using foundation::PlistValue;

constexpr double kRetryInterval = 30;

// An exchange under way (main queue only).
bool exchanging = false;

// A limit in force: a positive whole number.
std::optional<int64_t> limitIn(const PlistValue& value) {
    if (value.isNull()) return std::nullopt;
    auto accepted = TLMirroredSettings::acceptedValue(TLUserDefaultsClipboardSize, value);
    if (!accepted || !accepted->asInteger() || *accepted->asInteger() <= 0) return std::nullopt;
    return *accepted->asInteger();
}

// The account was read when reached; on the main queue.
void takeAccountLimit(cloud::UbiquitousKeyValueStore& store, bool reached) {
    auto suite = TLSettings();
    if (!suite->boolForKey(TLUserDefaultsSyncEnabled)) return;
    if (!reached) {
        TLLogInfo(TLLogContextSync, "The account's history limit could not be read");
        return;
    }
    const bool switchingOn = suite->boolForKey(TLAccountHistoryLimit::kAwaitingAccountKey);
    const auto account = limitIn(store.objectForKey(TLUserDefaultsClipboardSize));
    const auto own = limitIn(suite->objectForKey(TLUserDefaultsClipboardSize));
    std::optional<int64_t> taken;
    bool given = false;
    if (!account) given = own.has_value();
    else if (!own) taken = account;
    else if (switchingOn && *account < *own) given = true;
    else if (*account != *own) taken = account;

    if (given) {
        TLLogInfo(TLLogContextSync, "History limit %@ goes to the account (it held %@)", *own,
                  account ? std::to_string(*account) : std::string("none"));
        store.setObject(PlistValue(*own), TLUserDefaultsClipboardSize);
        store.synchronize();
    }
    if (taken) {
        TLLogInfo(TLLogContextSync, "History limit %@ taken from the account", *taken);
        suite->setInteger(*taken, TLUserDefaultsClipboardSize);
    }
    suite->removeObjectForKey(TLAccountHistoryLimit::kAwaitingAccountKey);
    suite->synchronize();
    if (!taken && !switchingOn) return;
    // The trim held since switching on, or a new limit: the history follows the agreed one.
    foundation::Notification notification{TLUserDefaultsClipboardSize, nullptr, {}, {}};
    if (auto limit = taken ? taken : own) notification.value = PlistValue(*limit);
    foundation::NotificationCenter::defaultCenter().post(notification);
}

}  // namespace

void TLAccountHistoryLimit::awaitAccount() {
    auto suite = TLSettings();
    suite->setBool(true, kAwaitingAccountKey);
    suite->synchronize();
}

bool TLAccountHistoryLimit::holdsTrim() {
    auto suite = TLSettings();
    return suite->boolForKey(TLUserDefaultsSyncEnabled) && suite->boolForKey(kAwaitingAccountKey);
}

void TLAccountHistoryLimit::chosen() {
    auto suite = TLSettings();
    if (!suite->boolForKey(TLUserDefaultsSyncEnabled) || !suite->boolForKey(kAwaitingAccountKey)) return;
    suite->removeObjectForKey(kAwaitingAccountKey);
    suite->synchronize();
}

void TLAccountHistoryLimit::settle(cloud::UbiquitousKeyValueStore& store) {
    // Without a limit of its own and not switching on, this device has nothing
    // to give the account, and the store's own exchanges bring the account's.
    if (!holdsTrim() && !limitIn(TLSettings()->objectForKey(TLUserDefaultsClipboardSize))) return;
    auto* stored = dynamic_cast<cloud::StoredKeyValueStore*>(&store);
    if (!stored) {
        // A store of this process: nothing to wait for.
        takeAccountLimit(store, store.synchronize());
        return;
    }
    if (exchanging) return;
    exchanging = true;
    std::shared_ptr<cloud::StoredKeyValueStore> held = stored->shared_from_this();
    dispatch::Queue::global()->async([held] {
        const bool reached = held->synchronizeNow();
        dispatch::Queue::main()->async([held, reached] {
            exchanging = false;
            takeAccountLimit(*held, reached);
            if (reached || !holdsTrim()) return;
            dispatch::after(kRetryInterval, dispatch::Queue::main(), [held] {
                if (holdsTrim()) settle(*held);
            });
        });
    });
}
