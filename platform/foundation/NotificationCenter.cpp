/*
 * Sends named notifications to registered handlers. Each observer is a shared Entry that holds a
 * name, an optional sender filter, an owner and a token. post copies the matching entries under
 * the mutex and runs their handlers after releasing it. Because a removed entry is also flagged,
 * not only dropped from the list, a handler removed during a post is skipped later in that same
 * post.
 */
#include "NotificationCenter.h"

#include <algorithm>

namespace foundation {

NotificationCenter& NotificationCenter::defaultCenter() {
    // The center is never deleted, so it isn't destroyed during static destruction and stays
    // usable while the process shuts down.
    static NotificationCenter* center = new NotificationCenter();  // lives for the whole process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* object, Handler handler,
                                                          const void* owner) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->object = object;
    entry->owner = owner;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    // Each token is handed out once, counting up from nextToken_.
    entry->token = nextToken_++;
    entries_.push_back(entry);
    return entry->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->token == token; });
    if (it == entries_.end()) return;
    (*it)->removed = true;
    entries_.erase(it);
}

void NotificationCenter::removeObservers(const void* owner, const std::string& name) {
    // A null owner matches nothing. An empty name removes every entry the owner has.
    if (!owner) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) {
        bool match = e->owner == owner && (name.empty() || e->name == name);
        if (match) e->removed = true;
        return match;
    });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            // An observer with an empty name matches every notification, and a null object matches
            // any sender.
            if (!e->name.empty() && e->name != notification.name) continue;
            if (e->object && e->object != notification.object) continue;
            matching.push_back(e);
        }
    }
    // Handlers run without the lock, so they may post, add and remove freely.
    for (const auto& e : matching) {
        // Entries removed after the copy was taken are skipped.
        if (!e->removed) e->handler(notification);
    }
}

}  // namespace foundation
