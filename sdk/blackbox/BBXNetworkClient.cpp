/*
 * Uploads report files through a lazily made URL session: a background one where allowed,
 * otherwise the default one. When an immediate upload cannot use the background session, it is
 * sent as a blocking request instead. Each session task is tagged with its file's path relative to
 * the file manager's root; the tag lets an upload be skipped while a task for the same file runs,
 * and turns a finished task back into a path. Server trust goes through the pinner unless
 * debugging, and finished tasks are retried after a delay or reported to the delegate.
 */
#include "sdk/blackbox/BBXNetworkClient.h"

#include <unistd.h>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "platform/net/URLConnection.h"
#include "sdk/beacon/BBXURLSessionDataTask.h"
#include "sdk/beacon/BCNNetworkResponseHandler.h"
#include "sdk/beacon/BCNPinnedCertificates.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXApplication.h"
#include "sdk/blackbox/BBXFileManager.h"
#include "sdk/blackbox/BBXNetworkClientDelegate.h"
#include "sdk/blackbox/BBXSDKLog.h"
#include "sdk/blackbox/BBXUtilities.h"

namespace {

// Reads the shared SDK's debug flag on each call; the flag turns on extra logging and switches off
// certificate pinning.
bool debugging() { return Beacon::sharedSDK()->debug(); }

void debugLog(const std::string& line) {
    if (debugging()) foundation::systemLog(line);
}

// An empty path counts as unreadable without calling access.
bool fileIsReadable(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

}  // namespace

// Hands the session's calls to the client while it lives; the session holds
// its delegate, and the client holds the session.
class BBXNetworkClient::SessionForwarder : public BBXURLSessionDelegate {
public:
    // Holding the client weakly keeps the session, which holds this forwarder, from keeping the
    // client alive.
    explicit SessionForwarder(std::weak_ptr<BBXNetworkClient> client) : client_(std::move(client)) {}

    void URLSessionDidReceiveChallenge(BBXURLSession& session, const net::ServerTrustChallenge& challenge,
                                       ChallengeCompletionHandler completionHandler) override {
        // With the client gone, a challenge is still answered by cancelling it, while the other
        // two callbacks are dropped.
        if (auto client = client_.lock())
            client->URLSessionDidReceiveChallenge(session, challenge, std::move(completionHandler));
        else completionHandler(net::AuthChallengeDisposition::CancelAuthenticationChallenge);
    }
    void URLSessionDidBecomeInvalidWithError(BBXURLSession& session,
                                             const std::optional<foundation::Error>& error) override {
        if (auto client = client_.lock()) client->URLSessionDidBecomeInvalidWithError(session, error);
    }
    void URLSessionTaskDidCompleteWithError(BBXURLSession& session, BBXURLSessionTask& task,
                                            const std::optional<foundation::Error>& error) override {
        if (auto client = client_.lock()) client->URLSessionTaskDidCompleteWithError(session, task, error);
    }

private:
    std::weak_ptr<BBXNetworkClient> client_;
};

// Builds a new pinner from the pinned certificate set on each call; the constructor calls it once
// per client.
std::shared_ptr<const BCNCertificatePinner> BBXNetworkClient::pinner() {
    return std::make_shared<const BCNCertificatePinner>(BCNPinnedCertificates());
}

// The client must live in a shared_ptr because its methods call shared_from_this and
// weak_from_this, which fail for an object not owned that way.
std::shared_ptr<BBXNetworkClient> BBXNetworkClient::create(std::shared_ptr<dispatch::OperationQueue> queue,
                                                           std::shared_ptr<BBXFileManager> fileManager,
                                                           std::weak_ptr<BBXNetworkClientDelegate> delegate) {
    auto client = std::shared_ptr<BBXNetworkClient>(
        new BBXNetworkClient(std::move(queue), std::move(fileManager), std::move(delegate)));
    // The delegate is asked only here; without a live delegate canUseBackgroundSession_ keeps its
    // initial value.
    if (auto owner = client->delegate())
        client->canUseBackgroundSession_ = owner->networkClientCanUseBackgroundSessions(*client);
    debugLog(client->supportsBackgroundRequests()
                 ? "[Blackbox:Crash:Client] Background session uploading supported"
                 : "[Blackbox:Crash:Client] Background session uploading not supported, asynchronous uploading will "
                   "be used");
    return client;
}

BBXNetworkClient::BBXNetworkClient(std::shared_ptr<dispatch::OperationQueue> queue,
                                   std::shared_ptr<BBXFileManager> fileManager,
                                   std::weak_ptr<BBXNetworkClientDelegate> delegate)
    : operationQueue_(std::move(queue)), fileManager_(std::move(fileManager)), delegate_(std::move(delegate)),
      certPinner_(pinner()) {}

BBXNetworkClient::~BBXNetworkClient() {
    // Running uploads finish unheard; the session lets go of its forwarder.
    if (session_) session_->finishTasksAndInvalidate();
}

bool BBXNetworkClient::NSURLSessionAvailable() { return BBXURLSession::NSURLSessionShouldBeUsed(); }

// Three conditions must all hold: not running as an app extension, the session API is usable, and
// the delegate agreed at creation.
bool BBXNetworkClient::supportsBackgroundRequests() const {
    return !BBXApplicationIsAnExtension() && NSURLSessionAvailable() && canUseBackgroundSession_;
}

// sessionMade_ is set before the attempt, so creation is tried only once: after a failure every
// later call returns null. In an app extension the background configuration is skipped, and a null
// background configuration also falls back to the default one.
std::shared_ptr<BBXURLSession> BBXNetworkClient::session() {
    std::lock_guard lock(mutex_);
    if (sessionMade_) return session_;
    sessionMade_ = true;
    std::shared_ptr<BBXURLSessionConfiguration> configuration;
    if (supportsBackgroundRequests())
        configuration = BBXURLSessionConfiguration::backgroundSessionConfiguration(kBackgroundSessionIdentifier);
    if (!configuration) configuration = BBXURLSessionConfiguration::defaultSessionConfiguration();
    if (configuration)
        session_ = BBXURLSession::sessionWithConfiguration(
            configuration, std::make_shared<SessionForwarder>(weak_from_this()), operationQueue_);
    if (!session_) foundation::systemLog("[Blackbox:Crash:Client] Failed to initialize");
    return session_;
}

// A null block is ignored. With background support the block runs later on the main queue;
// otherwise it runs at once on the calling thread.
void BBXNetworkClient::attemptToReconnectBackgroundSessionWithCompletionBlock(const std::function<void()>& block) {
    if (!block) return;
    if (supportsBackgroundRequests()) dispatch::Queue::main()->async(block);
    else block();
}

// Non-immediate uploads first look for a running task tagged with this file. If the path is
// outside the root the tag is empty, the lookup always reports no match, and the upload starts
// anyway.
void BBXNetworkClient::startUploadRequest(const net::URLRequest& request, const std::string& filePath,
                                          bool immediately) {
    if (immediately) {
        startImmediateUploadRequest(request, filePath);
        return;
    }
    auto description = relativeTaskPathForAbsolutePath(filePath);
    // self keeps the client alive until the lookup's completion has run.
    auto self = shared_from_this();
    checkForExistingTaskMatchingDescription(description.value_or(""), [self, request, filePath](bool found) {
        if (found) {
            debugLog("[Blackbox:Crash:Client] A task currently exists for this upload, skipping");
            return;
        }
        self->startNewUploadRequest(request, filePath);
    });
}

// With background support this is a normal session upload. Otherwise it blocks the caller on a
// synchronous request. Only a response the handler classes as Success tells the delegate, with no
// error; a transport error or any other response leaves the delegate uninformed.
void BBXNetworkClient::startImmediateUploadRequest(const net::URLRequest& request, const std::string& filePath) {
    if (supportsBackgroundRequests()) {
        startNewUploadRequest(request, filePath);
        return;
    }
    if (!fileIsReadable(filePath)) {
        BBXSDKLog("%s: Error: file unreadable\n", __func__);
        return;
    }
    net::URLRequest upload = request;
    upload.setHTTPBodyFile(filePath);
    std::weak_ptr<BBXNetworkClient> weak = weak_from_this();
    auto result =
        net::URLConnection::sendSynchronousRequest(upload, [weak](const net::ServerTrustChallenge& challenge) {
            auto self = weak.lock();
            return self ? self->dispositionForChallenge(challenge)
                        : net::AuthChallengeDisposition::CancelAuthenticationChallenge;
        });
    if (!result.ok()) return;
    bool succeeded = false;
    BCNNetworkResponseHandler::clientResponseType(
        result.value().response,
        [&](BCNNetworkResponseHandler::Type type, int) { succeeded = type == BCNNetworkResponseHandler::Success; });
    // Anything else leaves the package for a later attempt.
    if (succeeded) notifyDelegate(filePath, std::nullopt);
}

// Three failures share one report: no session, an unreadable file, or no task created. Each
// reaches the delegate as kUnreadableFileError with the path in userInfo, posted to the operation
// queue, not called from the caller's stack.
void BBXNetworkClient::startNewUploadRequest(const net::URLRequest& request, const std::string& filePath) {
    auto session = this->session();
    std::shared_ptr<BBXURLSessionUploadTask> task;
    if (session && fileIsReadable(filePath)) task = session->uploadTaskWithRequest(request, filePath);
    if (!task) {
        auto self = shared_from_this();
        operationQueue_->addOperation([self, filePath] {
            foundation::Error error{kErrorDomain, kUnreadableFileError};
            error.userInfo["path"] = filePath;
            self->notifyDelegate(filePath, error);
        });
        return;
    }
    // The tag is the relative path, read back by the duplicate check and by the completion handler
    // to rebuild the file path.
    task->setTaskDescription(relativeTaskPathForAbsolutePath(filePath).value_or(""));
    task->resume();
}

// The path must start with a non-empty root, then a slash, then at least one more character. Root
// /r with /r/a/b gives a/b; /rx/a fails on the character after the root, and /r/ fails on length.
std::optional<std::string> BBXNetworkClient::relativeTaskPathForAbsolutePath(const std::string& path) const {
    std::string root = fileManager_ ? fileManager_->rootPath() : std::string();
    if (root.empty() || path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
        BBXSDKLog("%s: Error: path '%s' is not at the root '%s'\n", __func__, path.c_str(), root.c_str());
        return std::nullopt;
    }
    return path.substr(root.size() + 1);
}

// Makes no checks: an empty relative path gives the root with a trailing slash, and an empty root
// gives a path starting with a slash.
std::string BBXNetworkClient::absolutePathForRelativeTaskPath(const std::string& relativePath) const {
    std::string root = fileManager_ ? fileManager_->rootPath() : std::string();
    return root + "/" + relativePath;
}

// The completion runs asynchronously either way: on the operation queue when there is no session,
// otherwise from the session's task listing.
void BBXNetworkClient::checkForExistingTaskMatchingDescription(const std::string& description,
                                                               const std::function<void(bool found)>& completionBlock) {
    auto session = this->session();
    if (!session) {
        operationQueue_->addOperation([completionBlock] { completionBlock(false); });
        return;
    }
    session->getTasksWithCompletionHandler(
        [description, completionBlock](std::vector<std::shared_ptr<BBXURLSessionDataTask>> dataTasks,
                                       std::vector<std::shared_ptr<BBXURLSessionUploadTask>> uploadTasks,
                                       std::vector<std::shared_ptr<BBXURLSessionDownloadTask>> downloadTasks) {
            bool found = false;
            for (const auto& task : dataTasks) found = found || task->taskDescription() == description;
            for (const auto& task : uploadTasks) found = found || task->taskDescription() == description;
            // Download tasks carry no description in the kit session.
            (void)downloadTasks;
            // An empty description never counts as found, so untagged tasks never block an upload.
            completionBlock(found && !description.empty());
        });
}

// While debugging, default handling is used and the pinner is skipped. Otherwise the answer starts
// as cancel and changes only if the pinner calls back before handleChallenge returns.
net::AuthChallengeDisposition
BBXNetworkClient::dispositionForChallenge(const net::ServerTrustChallenge& challenge) const {
    if (debugging()) return net::AuthChallengeDisposition::PerformDefaultHandling;
    auto disposition = net::AuthChallengeDisposition::CancelAuthenticationChallenge;
    certPinner_->handleChallenge(challenge, nullptr,
                                 [&](net::AuthChallengeDisposition answer) { disposition = answer; });
    return disposition;
}

void BBXNetworkClient::URLSessionDidReceiveChallenge(BBXURLSession&, const net::ServerTrustChallenge& challenge,
                                                     ChallengeCompletionHandler completionHandler) {
    completionHandler(dispositionForChallenge(challenge));
}

void BBXNetworkClient::URLSessionTaskDidCompleteWithError(BBXURLSession&, BBXURLSessionTask& task,
                                                          const std::optional<foundation::Error>& error) {
    // Only a data task's description is read; for any other task the description is taken as empty
    // and the path becomes the root plus a slash.
    auto* dataTask = dynamic_cast<BBXURLSessionDataTask*>(&task);
    std::string path = absolutePathForRelativeTaskPath(dataTask ? dataTask->taskDescription() : std::string());
    BCNNetworkResponseHandler::handleCompletedResponse(
        task.response(), task.originalRequest(), error,
        [&](bool retry, const std::optional<foundation::Error>& verdict) {
            // The response handler decides between a delayed retry and a final verdict passed to
            // the delegate.
            if (retry) restartTask(task);
            else notifyDelegate(path, verdict);
        });
}

// Retries with the original request after the delay the response asks for, going straight to a new
// session task without the duplicate check. The weak pointer lets a destroyed client drop the
// retry.
void BBXNetworkClient::restartTask(BBXURLSessionTask& task) {
    auto* dataTask = dynamic_cast<BBXURLSessionDataTask*>(&task);
    std::string path = absolutePathForRelativeTaskPath(dataTask ? dataTask->taskDescription() : std::string());
    net::URLRequest request = task.originalRequest();
    std::weak_ptr<BBXNetworkClient> weak = weak_from_this();
    BBXAddOperationAfterDelay(
        operationQueue_,
        [weak, request, path] {
            if (auto self = weak.lock()) self->startNewUploadRequest(request, path);
        },
        BCNNetworkResponseHandler::retryValueForResponse(task.response()));
}

void BBXNetworkClient::URLSessionDidBecomeInvalidWithError(BBXURLSession&,
                                                           const std::optional<foundation::Error>& error) {
    debugLog(foundation::format("[Blackbox:Crash:Client] session became invalid: %@",
                                error ? error->description() : std::string("(null)")));
}

// The handler is copied under the lock and run outside it on the main queue, so it never runs
// while mutex_ is held. It is cleared afterwards on the operation queue under the lock. A missing
// handler is logged and nothing runs.
void BBXNetworkClient::URLSessionDidFinishEventsForBackgroundURLSession(BBXURLSession&) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = backgroundCompletionHandler_;
    }
    if (!handler) {
        foundation::systemLog("[Blackbox:Crash:Client] background callback is nil?");
        return;
    }
    auto self = shared_from_this();
    dispatch::Queue::main()->async([self, handler] {
        handler();
        self->operationQueue_->addOperation([self] {
            std::lock_guard lock(self->mutex_);
            self->backgroundCompletionHandler_ = nullptr;
        });
    });
}

void BBXNetworkClient::setBackgroundCompletionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    backgroundCompletionHandler_ = std::move(handler);
}

// The delegate is held weakly; once it is gone, results are dropped.
void BBXNetworkClient::notifyDelegate(const std::string& path, const std::optional<foundation::Error>& error) {
    if (auto owner = delegate()) owner->networkClientDidFinishUploadWithPath(*this, path, error);
}
