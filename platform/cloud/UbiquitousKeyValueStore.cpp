/*
 * UbiquitousKeyValueStore keeps one process-wide default store behind a mutex and makes a
 * MemoryKeyValueStore the first time one is asked for while none is set. setDefaultStore replaces
 * it, and a null store makes the next defaultStore call build a fresh memory store.
 * postExternalChange posts the change notification, with its reason and changed keys, on the main
 * queue, whatever thread calls it.
 */
#include "UbiquitousKeyValueStore.h"

#include <mutex>

#include "MemoryKeyValueStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"

namespace cloud {

namespace {

std::mutex defaultMutex;
std::shared_ptr<UbiquitousKeyValueStore> defaultInstance;

}  // namespace

std::shared_ptr<UbiquitousKeyValueStore> UbiquitousKeyValueStore::defaultStore() {
    std::lock_guard lock(defaultMutex);
    if (!defaultInstance) defaultInstance = std::make_shared<MemoryKeyValueStore>();
    return defaultInstance;
}

void UbiquitousKeyValueStore::setDefaultStore(std::shared_ptr<UbiquitousKeyValueStore> store) {
    std::lock_guard lock(defaultMutex);
    defaultInstance = std::move(store);
}

void UbiquitousKeyValueStore::postExternalChange(int64_t reason, std::vector<std::string> changedKeys) {
    // The store itself is the notification's sender.
    foundation::Notification notification{kDidChangeExternallyNotification, this, {}, {}};
    notification.userInfo[kChangeReasonKey] = reason;
    notification.userInfo[kChangedKeysKey] = std::move(changedKeys);
    // The notification is moved into the task, so it outlives the caller's call.
    dispatch::Queue::main()->async([notification = std::move(notification)] {
        foundation::NotificationCenter::defaultCenter().post(notification);
    });
}

}  // namespace cloud
