/*
 * Builds a client that owns a session whose delegate is the client itself, starts data and
 * download tasks on that session, and repeats any attempt judged retryable after a growing,
 * jittered wait. startTask wraps the caller's handler in a completion that asks
 * BCNNetworkResponseHandler for a verdict. Each repeat is a fresh startTask with tries one higher,
 * scheduled through runAfterRetryValueFromResponse, and each step holds the client through
 * shared_from_this. The session must exist before any task starts, which create guarantees.
 * Server-trust challenges go to the pinner unless there is none or Beacon's debug flag is set.
 */
#include "sdk/beacon/BCNNetworkClient.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "sdk/beacon/BCNNetworkResponseHandler.h"
#include "sdk/beacon/Beacon.h"

std::shared_ptr<BCNNetworkClient> BCNNetworkClient::create() { return create(nullptr); }

std::shared_ptr<BCNNetworkClient> BCNNetworkClient::create(std::shared_ptr<dispatch::OperationQueue> queue) {
    return create(std::move(queue), std::nullopt);
}

std::shared_ptr<BCNNetworkClient>
BCNNetworkClient::create(std::shared_ptr<dispatch::OperationQueue> queue,
                         std::optional<std::vector<net::Certificate>> pinnedCertificates) {
    return create(BBXURLSessionConfiguration::defaultSessionConfiguration(), std::move(queue),
                  std::move(pinnedCertificates));
}

std::shared_ptr<BCNNetworkClient>
BCNNetworkClient::create(std::shared_ptr<const BBXURLSessionConfiguration> configuration,
                         std::shared_ptr<dispatch::OperationQueue> queue,
                         std::optional<std::vector<net::Certificate>> pinnedCertificates) {
    // The constructor is private, so make_shared cannot reach it. Shared ownership must exist
    // before the session is made, because the session is handed the client and startTask later
    // needs shared_from_this.
    auto client = std::shared_ptr<BCNNetworkClient>(new BCNNetworkClient(std::move(pinnedCertificates)));
    client->session_ = BBXURLSession::sessionWithConfiguration(configuration, client, std::move(queue));
    // A failed session drops the only reference, and the destructor then finds session_ null and
    // skips invalidation.
    if (!client->session_) return nullptr;
    return client;
}

// A present but empty vector still builds a pinner; only nullopt leaves certPinner_ null, which
// turns pinning off.
BCNNetworkClient::BCNNetworkClient(std::optional<std::vector<net::Certificate>> pinnedCertificates)
    : certPinner_(pinnedCertificates ? std::make_shared<const BCNCertificatePinner>(std::move(*pinnedCertificates))
                                     : nullptr) {}

BCNNetworkClient::~BCNNetworkClient() {
    if (session_) session_->finishTasksAndInvalidate();
}

void BCNNetworkClient::startDataTaskWithRequest(const net::URLRequest& request, unsigned retryLimit,
                                                DataCompletionHandler handler) {
    // tries counts the repeats already made, so the first attempt starts at 0.
    startTask<foundation::Data>(request, retryLimit, 0, std::move(handler));
}

void BCNNetworkClient::startDataTaskWithRequest(const net::URLRequest& request, DataCompletionHandler handler) {
    startDataTaskWithRequest(request, kDefaultRetryLimit, std::move(handler));
}

void BCNNetworkClient::startDownloadTaskWithRequest(const net::URLRequest& request, unsigned retryLimit,
                                                    DownloadCompletionHandler handler) {
    startTask<std::filesystem::path>(request, retryLimit, 0, std::move(handler));
}

void BCNNetworkClient::startDownloadTaskWithRequest(const net::URLRequest& request, DownloadCompletionHandler handler) {
    startDownloadTaskWithRequest(request, kDefaultRetryLimit, std::move(handler));
}

void BCNNetworkClient::invalidateAndCancel() { session_->invalidateAndCancel(); }

// startTask picks this overload or the next one by its Handler<Payload> type, so Data payloads
// become data tasks and paths become download tasks.
std::shared_ptr<BBXURLSessionTask> BCNNetworkClient::makeTask(const net::URLRequest& request,
                                                              Handler<foundation::Data> handler) {
    return session_->dataTaskWithRequest(request, std::move(handler));
}

std::shared_ptr<BBXURLSessionTask> BCNNetworkClient::makeTask(const net::URLRequest& request,
                                                              Handler<std::filesystem::path> handler) {
    return session_->downloadTaskWithRequest(request, std::move(handler));
}

template <class Payload>
void BCNNetworkClient::startTask(const net::URLRequest& request, unsigned retryLimit, unsigned tries,
                                 Handler<Payload> handler) {
    auto self = shared_from_this();
    // The request and handler are copied in, because the caller's request may be gone by
    // completion and every repeat needs both again.
    auto onCompletion = [self, request, retryLimit, tries, handler](const std::optional<Payload>& payload,
                                                                    const std::optional<net::HTTPURLResponse>& response,
                                                                    const std::optional<foundation::Error>& error) {
        BCNNetworkResponseHandler::handleCompletedResponse(
            response, request, error, [&](bool retry, const std::optional<foundation::Error>& verdict) {
                if (!retry) {
                    handler(payload, response, verdict);
                } else if (tries >= retryLimit) {
                    handler(std::nullopt, std::nullopt,
                            BCNNetworkResponseHandler::errorForCode(BCNNetworkResponseHandler::RetryLimitReached));
                } else {
                    // The wait uses this attempt's response and tries, so tries 0 and 1 both wait
                    // about max(2, Retry-After) seconds.
                    self->runAfterRetryValueFromResponse(response, tries, [self, request, retryLimit, tries, handler] {
                        self->startTask<Payload>(request, retryLimit, tries + 1, handler);
                    });
                }
            });
    };
    auto task = makeTask(request, Handler<Payload>(std::move(onCompletion)));
    // With no task the handler runs at once on the current thread, or on the repeat's queue when
    // this is a repeat.
    if (!task) {
        handler(std::nullopt, std::nullopt, BCNNetworkResponseHandler::errorForCode(BCNNetworkResponseHandler::NoTask));
        return;
    }
    task->resume();
}

void BCNNetworkClient::URLSessionDidReceiveChallenge(BBXURLSession& session, const net::ServerTrustChallenge& challenge,
                                                     ChallengeCompletionHandler completionHandler) {
    if (!certPinner_ || Beacon::sharedSDK()->debug()) {
        completionHandler(net::AuthChallengeDisposition::PerformDefaultHandling);
        return;
    }
    certPinner_->handleChallenge(challenge, &session, completionHandler);
}

double BCNNetworkClient::computeDelayForResponse(const std::optional<net::HTTPURLResponse>& response,
                                                 unsigned retryCount) const {
    // A missing header already gives 2, and the max also lifts a Retry-After of 0 or 1 to 2. For
    // example, Retry-After 5 with retryCount 2 gives 25 s times the jitter; Retry-After 100 with
    // retryCount 3 gives 1e6, capped at 3600.
    double base = std::max(2.0, BCNNetworkResponseHandler::retryValueForResponse(response));
    double exponent = retryCount == 0 ? 1 : retryCount;
    double delay = std::pow(base, exponent) * generateRandomJitter();
    return std::min(delay, kMaxRetryDelay);
}

double BCNNetworkClient::generateRandomJitter() const {
    {
        // The lock is held only while the test source is read and called; the random path below
        // touches no shared state.
        std::lock_guard lock(jitterMutex_);
        if (jitterSource_) return jitterSource_();
    }
    return randomDoubleWithMin(kJitterMin, kJitterMax);
}

double BCNNetworkClient::randomDoubleWithMin(double min, double max) {
    // Each thread gets its own generator, seeded once, so no lock is needed.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> distribution(min, max);
    // The distribution may round up to max itself; the range excludes it.
    for (;;) {
        double value = distribution(generator);
        // When min equals max the distribution can only yield max, so this exit keeps the loop
        // from running forever.
        if (value < max || min >= max) return value;
    }
}

void BCNNetworkClient::runAfterRetryValueFromResponse(const std::optional<net::HTTPURLResponse>& response,
                                                      unsigned attempts, dispatch::Block block) const {
    runAfterRetryValueFromResponse(response, attempts, dispatch::Queue::global(), std::move(block));
}

void BCNNetworkClient::runAfterRetryValueFromResponse(const std::optional<net::HTTPURLResponse>& response,
                                                      unsigned attempts, std::shared_ptr<dispatch::Queue> queue,
                                                      dispatch::Block block) const {
    dispatch::after(computeDelayForResponse(response, attempts), std::move(queue), std::move(block));
}

// An empty function turns the override off, since generateRandomJitter only uses a source that is
// set.
void BCNNetworkClient::setJitterSourceForTesting(std::function<double()> source) {
    std::lock_guard lock(jitterMutex_);
    jitterSource_ = std::move(source);
}
