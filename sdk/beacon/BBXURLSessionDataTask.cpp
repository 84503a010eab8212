/*
 * Runs one request: resume() creates a URLConnection on the task's serial queue with the task as
 * the connection delegate. The connection then feeds response and data events, which are collected
 * here and passed on to the session. finish() marks the task completed once, and complete() runs
 * the handler first and the session's completion after it. stateMutex_ guards the resumed,
 * cancelled and completed flags, the handler, the connection and the pending challenge. A
 * server-trust question blocks the connection's hook until the session answers, cancel() answers,
 * or the request's time-out passes.
 */
#include "sdk/beacon/BBXURLSessionDataTask.h"

#include <chrono>
#include <condition_variable>

#include "platform/net/URLError.h"

// A server-trust question waiting for the session's answer. The answer may come
// from the delegate queue, from cancel(), or never (the wait is bounded).
struct BBXURLSessionDataTask::PendingChallenge {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<net::AuthChallengeDisposition> disposition;

    // The first answer wins. A later one, such as the delegate answering after cancel() already
    // did, is ignored.
    void answer(net::AuthChallengeDisposition d) {
        std::lock_guard lock(mutex);
        if (disposition) return;
        disposition = d;
        answered.notify_all();
    }

    std::optional<net::AuthChallengeDisposition> wait(double seconds) {
        std::unique_lock lock(mutex);
        // The predicate covers an answer that arrived before the wait began, as well as spurious
        // wake-ups. If the time runs out, the result is empty.
        answered.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return disposition.has_value(); });
        return disposition;
    }
};

std::shared_ptr<BBXURLSessionDataTask> BBXURLSessionDataTask::task() {
    return std::shared_ptr<BBXURLSessionDataTask>(new BBXURLSessionDataTask());
}

BBXURLSessionDataTask::BBXURLSessionDataTask() = default;
BBXURLSessionDataTask::~BBXURLSessionDataTask() = default;

BBXURLSessionDataTask::CompletionHandler BBXURLSessionDataTask::completionHandler() const {
    std::lock_guard lock(stateMutex_);
    return handler_;
}

void BBXURLSessionDataTask::setCompletionHandler(CompletionHandler handler) {
    std::lock_guard lock(stateMutex_);
    handler_ = std::move(handler);
}

std::shared_ptr<net::URLConnection> BBXURLSessionDataTask::connection() const {
    std::lock_guard lock(stateMutex_);
    return connection_;
}

std::string BBXURLSessionDataTask::taskDescription() const {
    std::lock_guard lock(stateMutex_);
    return description_;
}

void BBXURLSessionDataTask::setTaskDescription(std::string description) {
    std::lock_guard lock(stateMutex_);
    description_ = std::move(description);
}

void BBXURLSessionDataTask::resume() {
    {
        std::lock_guard lock(stateMutex_);
        // Only the first resume of a task that is neither cancelled nor completed goes on, so
        // calling resume twice starts one connection.
        if (resumed_ || cancelled_ || completed_) return;
        resumed_ = true;
    }
    auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
    queue()->async([self] {
        std::shared_ptr<net::URLConnection> connection;
        {
            std::lock_guard lock(self->stateMutex_);
            // The flags are checked again because cancel() may have run between the resume and
            // this queued block.
            if (self->cancelled_ || self->connection_) return;
            connection = net::URLConnection::create(
                self->originalRequest(), std::shared_ptr<net::URLConnectionDelegate>(self, self.get()), self->queue());
            self->connection_ = connection;
        }
        // The hook holds the task weakly: the connection must not keep it.
        std::weak_ptr<BBXURLSessionTask> weak = self;
        connection->setServerTrustHook([weak](const net::ServerTrustChallenge& challenge) {
            auto task = std::static_pointer_cast<BBXURLSessionDataTask>(weak.lock());
            return task ? task->answerChallenge(challenge)
                        : net::AuthChallengeDisposition::CancelAuthenticationChallenge;
        });
        // The connection is configured before start, so the settings are in place before any event
        // arrives.
        self->configureConnection(*connection);
        connection->start();
    });
}

void BBXURLSessionDataTask::cancel() {
    std::shared_ptr<net::URLConnection> connection;
    std::shared_ptr<PendingChallenge> challenge;
    {
        std::lock_guard lock(stateMutex_);
        // Cancelling a task that is already cancelled or completed does nothing.
        if (cancelled_ || completed_) return;
        cancelled_ = true;
        connection = connection_;
        challenge = pendingChallenge_;
    }
    // This releases a thread blocked in answerChallenge's wait, so the handshake ends at once
    // instead of at the time-out.
    if (challenge) challenge->answer(net::AuthChallengeDisposition::CancelAuthenticationChallenge);
    if (connection) connection->cancel();
    // The connection reports nothing more; the task itself completes, after any
    // event the queue is running now (which may have completed it already).
    auto self = std::static_pointer_cast<BBXURLSessionDataTask>(shared_from_this());
    queue()->async([self] { self->finish(net::makeURLError(net::URLErrorCancelled, self->originalRequest().url())); });
}

net::AuthChallengeDisposition BBXURLSessionDataTask::answerChallenge(const net::ServerTrustChallenge& challenge) {
    auto session = delegate();
    if (!session) return net::AuthChallengeDisposition::PerformDefaultHandling;
    auto pending = std::make_shared<PendingChallenge>();
    {
        std::lock_guard lock(stateMutex_);
        // The cancelled check and the publishing of pending happen under one lock. Because of
        // this, cancel() either sees pending and answers it, or this call returns cancel itself.
        if (cancelled_) return net::AuthChallengeDisposition::CancelAuthenticationChallenge;
        pendingChallenge_ = pending;
    }
    session->taskDidReceiveChallenge(*this, challenge,
                                     [pending](net::AuthChallengeDisposition d) { pending->answer(d); });
    // This blocks the connection's thread for up to timeoutInterval seconds, for example 60 s for
    // a 60-second request.
    auto disposition = pending->wait(originalRequest().timeoutInterval());
    {
        std::lock_guard lock(stateMutex_);
        // The slot is cleared only if it still holds this question, so a newer question is not
        // dropped.
        if (pendingChallenge_ == pending) pendingChallenge_.reset();
    }
    // No answer within the time-out refuses the handshake.
    return disposition.value_or(net::AuthChallengeDisposition::CancelAuthenticationChallenge);
}

void BBXURLSessionDataTask::connectionDidReceiveResponse(net::URLConnection&, const net::HTTPURLResponse& response) {
    // The session hears of the response before setResponse stores it on the task.
    if (auto session = delegate()) session->taskDidReceiveResponse(*this, response);
    setResponse(response);
}

void BBXURLSessionDataTask::connectionDidReceiveData(net::URLConnection&, const foundation::Data& data) {
    // received_ stays unset until the first data arrives, so a response with no body hands the
    // handler an empty optional.
    if (!received_) received_.emplace();
    received_->append(data.bytes(), data.length());
    if (auto session = delegate()) session->taskDidReceiveData(*this, data);
}

void BBXURLSessionDataTask::connectionDidFinishLoading(net::URLConnection&) { finish(std::nullopt); }

void BBXURLSessionDataTask::connectionDidFailWithError(net::URLConnection&, const foundation::Error& error) {
    finish(errorForConnectionFailure(error));
}

void BBXURLSessionDataTask::finish(std::optional<foundation::Error> error) {
    {
        std::lock_guard lock(stateMutex_);
        // Whichever of loading finished, failure or cancel() arrives first completes the task, and
        // the later calls stop here.
        if (completed_) return;
        completed_ = true;
    }
    // The error is stored before complete() reads it back through error().
    if (error) setError(std::move(*error));
    complete();
}

void BBXURLSessionDataTask::complete() {
    CompletionHandler handler;
    {
        // Let go of the handler with the call: what it holds must not outlive the task's end.
        std::lock_guard lock(stateMutex_);
        handler.swap(handler_);
    }
    auto error = this->error();
    // The handler runs before the session is told, and the session then removes the task from its
    // set.
    if (handler) handler(received_, response(), error);
    if (auto session = delegate()) session->taskDidCompleteWithError(*this, error);
}
