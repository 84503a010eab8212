/*
 * Builds sessions around a private copy of a configuration and makes data, upload and download
 * tasks that start unresumed. Each task is added to tasks_ on the serial queue_ before it gets its
 * request, so a task is either registered or refused, and an invalidated session refuses every new
 * one. Task events come back through the BBXURLSessionTaskDelegate overrides, which pass them to
 * the session delegate as operations on delegateQueue_ and then drop the finished task from
 * tasks_. mutex_ guards the delegate and the description, while queue_ alone touches invalidated_
 * and tasks_.
 */
#include "sdk/beacon/BBXURLSession.h"

#include <cstdio>

#include "platform/foundation/URL.h"

namespace {
// Stands for the class object whose address names the default delegate queues.
const char kClassObject = 0;
}  // namespace

std::shared_ptr<BBXURLSession>
BBXURLSession::sessionWithConfiguration(const std::shared_ptr<const BBXURLSessionConfiguration>& configuration) {
    return sessionWithConfiguration(configuration, nullptr, nullptr);
}

std::shared_ptr<BBXURLSession>
BBXURLSession::sessionWithConfiguration(const std::shared_ptr<const BBXURLSessionConfiguration>& configuration,
                                        std::shared_ptr<BBXURLSessionDelegate> delegate,
                                        std::shared_ptr<dispatch::OperationQueue> delegateQueue) {
    if (!configuration) return nullptr;
    // Every forwarding method reaches delegateQueue_ only after it has found a delegate, so
    // supplying a queue whenever a delegate is given keeps those calls from using a null queue.
    if (delegate && !delegateQueue) delegateQueue = newDefaultDelegateQueue();
    // The constructor is private, so make_shared cannot reach it. The copy means later changes to
    // the caller's configuration never reach this session, and it carries only the additional
    // headers.
    return std::shared_ptr<BBXURLSession>(
        new BBXURLSession(configuration->copy(), std::move(delegate), std::move(delegateQueue)));
}

std::shared_ptr<dispatch::OperationQueue> BBXURLSession::newDefaultDelegateQueue() {
    char name[64];
    // The address of the same constant is used on every call, so every default queue gets the same
    // name, but each call still creates a separate queue.
    std::snprintf(name, sizeof name, "%s %p", kClassName, static_cast<const void*>(&kClassObject));
    return dispatch::OperationQueue::create(name, 1);
}

BBXURLSession::BBXURLSession(std::shared_ptr<const BBXURLSessionConfiguration> configuration,
                             std::shared_ptr<BBXURLSessionDelegate> delegate,
                             std::shared_ptr<dispatch::OperationQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)),
      queue_(dispatch::Queue::createSerial(kQueueLabel)), delegate_(std::move(delegate)) {}

BBXURLSession::~BBXURLSession() = default;

template <class Task>
std::shared_ptr<Task> BBXURLSession::makeTask(const net::URLRequest& request, bool withHandler,
                                              const std::function<void(net::URLRequest&)>& block) {
    // The delegate switch is set before configureTask, so the task never reports to the delegate
    // if a handler is attached. A refused task is dropped, and the caller gets null.
    auto task = Task::task();
    // A handler takes the delegate's place for this task.
    if (withHandler) task->setInvokesDelegate(false);
    if (!configureTask(task, request, block)) return nullptr;
    return task;
}

std::shared_ptr<BBXURLSessionDataTask>
BBXURLSession::dataTaskWithRequest(const net::URLRequest& request, BBXURLSessionDataTask::CompletionHandler handler) {
    // This is read before the handler is moved, because the move leaves the handler empty.
    bool withHandler = bool(handler);
    auto task = makeTask<BBXURLSessionDataTask>(request, withHandler);
    // The handler is attached only to a task that was registered, and always before resume, so it
    // is in place before any completion.
    if (task && withHandler) task->setCompletionHandler(std::move(handler));
    return task;
}

std::shared_ptr<BBXURLSessionDataTask> BBXURLSession::dataTaskWithRequest(const net::URLRequest& request) {
    return dataTaskWithRequest(request, nullptr);
}

std::shared_ptr<BBXURLSessionUploadTask>
BBXURLSession::uploadTaskWithRequest(const net::URLRequest& request, const std::filesystem::path& file,
                                     BBXURLSessionDataTask::CompletionHandler handler) {
    bool withHandler = bool(handler);
    // The body streams from the file as the connection reads it.
    auto task = makeTask<BBXURLSessionUploadTask>(request, withHandler,
                                                  [&file](net::URLRequest& r) { r.setHTTPBodyFile(file); });
    if (task && withHandler) task->setCompletionHandler(std::move(handler));
    return task;
}

std::shared_ptr<BBXURLSessionUploadTask> BBXURLSession::uploadTaskWithRequest(const net::URLRequest& request,
                                                                              const std::filesystem::path& file) {
    return uploadTaskWithRequest(request, file, nullptr);
}

std::shared_ptr<BBXURLSessionDownloadTask>
BBXURLSession::downloadTaskWithRequest(const net::URLRequest& request,
                                       BBXURLSessionDownloadTask::CompletionHandler handler) {
    bool withHandler = bool(handler);
    auto task = makeTask<BBXURLSessionDownloadTask>(request, withHandler);
    if (task && withHandler) task->setDownloadCompletionHandler(std::move(handler));
    return task;
}

std::shared_ptr<BBXURLSessionDownloadTask> BBXURLSession::downloadTaskWithRequest(const net::URLRequest& request) {
    return downloadTaskWithRequest(request, nullptr);
}

std::shared_ptr<BBXURLSessionDownloadTask> BBXURLSession::downloadTaskWithURL(const std::string& url) {
    return downloadTaskWithRequest(net::URLRequest(url));
}

bool BBXURLSession::configureTask(const std::shared_ptr<BBXURLSessionTask>& task, const net::URLRequest& request,
                                  const std::function<void(net::URLRequest&)>& block) {
    // The copy is what the task keeps, and the caller's request is left unchanged.
    net::URLRequest mutableRequest = request;
    bool added = false;
    // The invalidated check and the insert run as one step on queue_, so invalidateAndCancel
    // either finds this task in tasks_ and cancels it, or this call sees the flag and refuses.
    queue_->sync([&] {
        if (invalidated_) return;
        tasks_.insert(task);
        added = true;
        for (const auto& [name, value] : configuration_->HTTPAdditionalHeaders().fields())
            mutableRequest.addValue(name, value);
    });
    if (!added) return false;
    // The block runs after the configuration's headers are added, so an upload sets its body file
    // on a request that already has them.
    if (block) block(mutableRequest);
    // Kit requests carry the API key and developer token: one sent to an https
    // endpoint is never redirected into the clear.
    auto url = foundation::URL::parse(mutableRequest.url());
    if (url && url->scheme() == "https") mutableRequest.setAllowedSchemes({"https"});
    task->setOriginalRequest(std::move(mutableRequest));
    task->setDelegate(std::static_pointer_cast<BBXURLSessionTaskDelegate>(shared_from_this()));
    return true;
}

void BBXURLSession::removeTaskFromSet(const std::shared_ptr<BBXURLSessionTask>& task) {
    // The erase is queued on queue_ behind any sync block already waiting, such as
    // invalidateAndCancel's loop over tasks_, so the set never changes under that loop. The
    // capture of self keeps the session alive until the erase runs.
    queue_->async([self = shared_from_this(), task] { self->tasks_.erase(task); });
}

// The count includes tasks that were made but never resumed, and finished tasks whose queued erase
// has not run yet.
size_t BBXURLSession::taskCount() const {
    size_t count = 0;
    queue_->sync([&] { count = tasks_.size(); });
    return count;
}

std::shared_ptr<BBXURLSessionDelegate> BBXURLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

std::string BBXURLSession::sessionDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void BBXURLSession::setSessionDescription(std::string description) {
    std::lock_guard lock(mutex_);
    description_ = std::move(description);
}

std::shared_ptr<BBXURLSessionDelegate> BBXURLSession::shouldInvokeDelegateForTask(const BBXURLSessionTask& task) const {
    if (!task.invokesDelegate()) return nullptr;
    return delegate();
}

// Once the delegate is swapped out, shouldInvokeDelegateForTask and taskDidReceiveChallenge find
// none. Completions that arrive later then only remove their task, and challenges get default
// handling.
void BBXURLSession::invalidateAndCancel() {
    queue_->sync([this] {
        invalidated_ = true;
        // Each task completes on its own queue and is removed afterwards.
        for (const auto& task : tasks_) task->cancel();
    });
    std::shared_ptr<BBXURLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate.swap(delegate_);
    }
    // The delegate goes outside the lock: its destructor may call in again.
}

// Running tasks keep their place in tasks_ and leave it as each one completes. New tasks are
// refused from here on.
void BBXURLSession::finishTasksAndInvalidate() {
    queue_->sync([this] { invalidated_ = true; });
    std::shared_ptr<BBXURLSessionDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        delegate.swap(delegate_);
    }
}

void BBXURLSession::getTasksWithCompletionHandler(TasksHandler handler) {
    if (!handler) return;
    // The lists are always empty, whatever tasks_ holds.
    auto call = [handler = std::move(handler)] { handler({}, {}, {}); };
    // A session made without a delegate has no queue: the handler still runs.
    if (delegateQueue_) delegateQueue_->addOperation(std::move(call));
    else dispatch::Queue::global()->async(std::move(call));
}

// Tasks that are not data tasks, or that report to a handler, are skipped. The response is copied
// into the operation because the operation runs later on delegateQueue_.
void BBXURLSession::taskDidReceiveResponse(BBXURLSessionTask& task, const net::HTTPURLResponse& response) {
    auto delegate = shouldInvokeDelegateForTask(task);
    auto dataTask = std::dynamic_pointer_cast<BBXURLSessionDataTask>(task.shared_from_this());
    if (!delegate || !dataTask) return;
    delegateQueue_->addOperation([self = shared_from_this(), delegate, dataTask, response] {
        delegate->URLSessionDataTaskDidReceiveResponse(*self, *dataTask, response, [](int) {});
    });
}

void BBXURLSession::taskDidReceiveData(BBXURLSessionTask& task, const foundation::Data& data) {
    auto delegate = shouldInvokeDelegateForTask(task);
    auto dataTask = std::dynamic_pointer_cast<BBXURLSessionDataTask>(task.shared_from_this());
    if (!delegate || !dataTask) return;
    delegateQueue_->addOperation([self = shared_from_this(), delegate, dataTask, data] {
        delegate->URLSessionDataTaskDidReceiveData(*self, *dataTask, data);
    });
}

// With no delegate to hear of the file, cleanup runs at once. Otherwise cleanup runs only after
// the delegate call has returned, so the file at location is left for the delegate to use during
// the call.
void BBXURLSession::downloadTaskDidFinishDownloadingToURL(BBXURLSessionDownloadTask& task,
                                                          const std::filesystem::path& location) {
    auto delegate = shouldInvokeDelegateForTask(task);
    if (!delegate) {
        task.cleanup();
        return;
    }
    auto downloadTask = std::static_pointer_cast<BBXURLSessionDownloadTask>(task.shared_from_this());
    delegateQueue_->addOperation([self = shared_from_this(), delegate, downloadTask, location] {
        delegate->URLSessionDownloadTaskDidFinishDownloadingToURL(*self, *downloadTask, location);
        downloadTask->cleanup();
    });
}

// The task is removed after the delegate has heard, so taskCount still counts it while the
// delegate call runs.
void BBXURLSession::taskDidCompleteWithError(BBXURLSessionTask& task, const std::optional<foundation::Error>& error) {
    auto delegate = shouldInvokeDelegateForTask(task);
    auto shared = task.shared_from_this();
    if (!delegate) {
        removeTaskFromSet(shared);
        return;
    }
    delegateQueue_->addOperation([self = shared_from_this(), delegate, shared, error] {
        delegate->URLSessionTaskDidCompleteWithError(*self, *shared, error);
        self->removeTaskFromSet(shared);
    });
}

void BBXURLSession::taskDidReceiveChallenge(BBXURLSessionTask&, const net::ServerTrustChallenge& challenge,
                                            std::function<void(net::AuthChallengeDisposition)> completion) {
    // Asked of the delegate whether or not the task reports to it.
    auto delegate = this->delegate();
    // The completion is called on this thread, so answerChallenge's wait finds the answer already
    // set and returns at once.
    if (!delegate) {
        completion(net::AuthChallengeDisposition::PerformDefaultHandling);
        return;
    }
    // The completion is answered later, from the delegate queue. Until then, answerChallenge keeps
    // the connection's thread waiting, for at most the request's time-out.
    delegateQueue_->addOperation([self = shared_from_this(), delegate, challenge, completion] {
        delegate->URLSessionDidReceiveChallenge(*self, challenge, completion);
    });
}
