/*
 * Hands out data tasks that share one configuration, delegate queue and trust hook, and tracks the
 * running tasks so that they can be cancelled together. A task reports through taskStarted when it
 * resumes and taskEnded when it completes. Once the session is invalidated, taskStarted refuses
 * further starts. All mutable state sits under one mutex.
 */
#include "platform/net/URLSession.h"

#include <vector>

namespace net {

std::shared_ptr<URLSession> URLSession::shared() {
    // Created once, thread-safely, on first use, with the default configuration and its own serial
    // queue; it then lives for the rest of the process.
    static std::shared_ptr<URLSession> session = create({}, dispatch::Queue::createSerial("net.URLSession.shared"));
    return session;
}

std::shared_ptr<URLSession> URLSession::create(Configuration configuration,
                                               std::shared_ptr<dispatch::Queue> delegateQueue) {
    // A null queue is replaced with a fresh serial queue, so a session's delegate queue is never
    // null.
    if (!delegateQueue) delegateQueue = dispatch::Queue::createSerial("net.URLSession");
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegateQueue)));
}

URLSession::URLSession(Configuration configuration, std::shared_ptr<dispatch::Queue> queue)
    : configuration_(std::move(configuration)), queue_(std::move(queue)) {}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(URLRequest request, DataTaskHandler handler) {
    // A header the request already carries wins over a session header of the same name.
    for (const auto& [name, value] : configuration_.additionalHeaders.fields())
        if (!request.allHTTPHeaderFields().contains(name)) request.setValue(name, value);
    uint64_t identifier;
    {
        std::lock_guard lock(mutex_);
        // Identifiers are taken and advanced under the mutex, so two tasks of one session get
        // distinct identifiers.
        identifier = nextIdentifier_++;
    }
    return std::shared_ptr<URLSessionDataTask>(
        new URLSessionDataTask(weak_from_this(), identifier, std::move(request), std::move(handler)));
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const std::string& url, DataTaskHandler handler) {
    return dataTask(URLRequest(url), std::move(handler));
}

void URLSession::setServerTrustHook(ServerTrustHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

ServerTrustHook URLSession::serverTrustHook() const {
    std::lock_guard lock(mutex_);
    return hook_;
}

bool URLSession::taskStarted(const std::shared_ptr<URLSessionDataTask>& task) {
    std::lock_guard lock(mutex_);
    if (invalidated_) return false;
    // The map holds tasks weakly, so the session does not keep a running task alive; entries leave
    // through taskEnded.
    running_[task->taskIdentifier()] = task;
    return true;
}

void URLSession::taskEnded(uint64_t identifier) {
    std::lock_guard lock(mutex_);
    running_.erase(identifier);
}

void URLSession::invalidateAndCancel() {
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Tasks are gathered under the lock and cancelled after it is released. Each cancel calls
        // back into taskEnded through complete, and taskEnded takes this same mutex.
        invalidated_ = true;
        for (auto& [identifier, weak] : running_)
            if (auto task = weak.lock()) tasks.push_back(task);
    }
    for (auto& task : tasks) task->cancel();
}

void URLSession::finishTasksAndInvalidate() {
    // Only blocks new starts; tasks already running go on to complete normally.
    std::lock_guard lock(mutex_);
    invalidated_ = true;
}

bool URLSession::isInvalidated() const {
    std::lock_guard lock(mutex_);
    return invalidated_;
}

}  // namespace net
