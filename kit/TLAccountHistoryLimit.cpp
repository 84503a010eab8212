#include "TLAccountHistoryLimit.h"

#include <memory>
#include <optional>
#include <string>

#include "kit/TLMirroredSettings.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/cloud/StoredKeyValueStore.h"
#include "platform/cloud/UbiquitousKeyValueStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

using foundation::PlistValue;

constexpr double kRetryInterval = 30;

// An exchange under way (main queue only).
bool exchanging = false;
// A launch with sync on whose settling has not run yet (main queue only).
bool launchHold = false;

// A limit in force: a positive whole number.
std::optional<int64_t> limitIn(const PlistValue& value) {
    if (value.isNull()) return std::nullopt;
    auto accepted = TLMirroredSettings::acceptedValue(TLUserDefaultsClipboardSize, value);
    if (!accepted || !accepted->asInteger() || *accepted->asInteger() <= 0) return std::nullopt;
    return *accepted->asInteger();
}

std::string described(std::optional<int64_t> limit) { return limit ? std::to_string(*limit) : std::string("none"); }

// Merges this device's limit with the account's, the store holding what was
// read of the account; on the main queue. settling: the call of a switch-on or
// a launch, whose waits end here. Answers whether the account's was taken.
bool merge(cloud::UbiquitousKeyValueStore& store, bool reached, bool settling) {
    auto suite = TLSettings();
    if (!suite->boolForKey(TLUserDefaultsSyncEnabled)) {
        if (settling) launchHold = false;
        return false;
    }
    if (!reached) {
        // The launch's hold stays like the switch-on's: a limit read from
        // this device's settings file alone (a restored backup, a copied
        // file) must not delete what the account's limit keeps.
        TLLogInfo(TLLogContextSync, "The account's history limit could not be read: no trim until it is");
        return false;
    }
    if (settling) launchHold = false;
    const bool switchingOn = settling && suite->boolForKey(TLAccountHistoryLimit::kAwaitingAccountKey);
    const auto account = limitIn(store.objectForKey(TLUserDefaultsClipboardSize));
    const auto mark = limitIn(store.objectForKey(TLAccountHistoryLimit::kChosenStoreKey));
    const auto own = limitIn(suite->objectForKey(TLUserDefaultsClipboardSize));
    // A person lowered (or raised) the account's limit in the General pane.
    const bool personChose = account && mark == account;
    std::optional<int64_t> taken;
    std::string given;  // why this device's limit goes to the account
    if (!account) {
        if (own) given = "it held none";
    } else if (!own) {
        taken = account;
    } else if (*account < *own) {
        if (switchingOn) given = "it held " + described(account) + "; switching on keeps the larger";
        else if (!personChose) given = "it held " + described(account) + ", which no person chose";
        else taken = account;
    } else if (*account > *own) {
        taken = account;
    }

    if (!given.empty()) {
        TLLogInfo(TLLogContextSync, "History limit %@ goes to the account (%@)", *own, given);
        store.setObject(PlistValue(*own), TLUserDefaultsClipboardSize);
        store.removeObjectForKey(TLAccountHistoryLimit::kChosenStoreKey);
        store.synchronize();
    }
    if (taken) {
        TLLogInfo(TLLogContextSync, "History limit %@ taken from the account%@", *taken,
                  personChose ? " (a person chose it)" : "");
        suite->setInteger(*taken, TLUserDefaultsClipboardSize);
    }
    if (settling) suite->removeObjectForKey(TLAccountHistoryLimit::kAwaitingAccountKey);
    if (taken || settling) suite->synchronize();
    if (!taken && !settling) return false;
    // The trim held since switching on or the launch, or a new limit: the
    // history follows the agreed one.
    foundation::Notification notification{TLUserDefaultsClipboardSize, nullptr, {}, {}};
    if (auto limit = taken ? taken : own) notification.value = PlistValue(*limit);
    foundation::NotificationCenter::defaultCenter().post(notification);
    return taken.has_value();
}

}  // namespace

void TLAccountHistoryLimit::awaitAccount() {
    auto suite = TLSettings();
    suite->setBool(true, kAwaitingAccountKey);
    suite->synchronize();
}

bool TLAccountHistoryLimit::holdsTrim() {
    auto suite = TLSettings();
    return suite->boolForKey(TLUserDefaultsSyncEnabled) && (launchHold || suite->boolForKey(kAwaitingAccountKey));
}

void TLAccountHistoryLimit::launching() { launchHold = true; }

bool TLAccountHistoryLimit::settling() { return holdsTrim(); }

void TLAccountHistoryLimit::chosen() {
    launchHold = false;
    auto suite = TLSettings();
    if (!suite->boolForKey(TLUserDefaultsSyncEnabled) || !suite->boolForKey(kAwaitingAccountKey)) return;
    suite->removeObjectForKey(kAwaitingAccountKey);
    suite->synchronize();
}

void TLAccountHistoryLimit::settle(cloud::UbiquitousKeyValueStore& store) {
    auto* stored = dynamic_cast<cloud::StoredKeyValueStore*>(&store);
    if (!stored) {
        // A store of this process: nothing to wait for.
        merge(store, store.synchronize(), true);
        return;
    }
    if (exchanging) return;
    exchanging = true;
    std::shared_ptr<cloud::StoredKeyValueStore> held = stored->shared_from_this();
    dispatch::Queue::global()->async([held] {
        const bool reached = held->synchronizeNow();
        dispatch::Queue::main()->async([held, reached] {
            exchanging = false;
            merge(*held, reached, true);
            if (reached || !holdsTrim()) return;
            dispatch::after(kRetryInterval, dispatch::Queue::main(), [held] {
                if (holdsTrim()) settle(*held);
            });
        });
    });
}

int64_t TLAccountHistoryLimit::inForce(int64_t own) {
    if (own <= 0 || !TLSettings()->boolForKey(TLUserDefaultsSyncEnabled)) return own;
    auto store = cloud::UbiquitousKeyValueStore::defaultStore();
    const auto account = store ? limitIn(store->objectForKey(TLUserDefaultsClipboardSize)) : std::nullopt;
    if (!account || *account <= own) return own;
    TLLogInfo(TLLogContextPasteboard, "History limit %@ is below the account's %@, which the trim keeps to", own,
              *account);
    return *account;
}

bool TLAccountHistoryLimit::accountChanged(cloud::UbiquitousKeyValueStore& store) { return merge(store, true, false); }
