/*
 * Exercises BCNNetworkClient against a loopback HTTPS server that trusts root A, running on a
 * virtual clock wherever a test must control the retry waits. The fixture creates one client
 * lazily, with its jitter fixed at 1.0 so the waits come out as exact numbers, and TearDown
 * invalidates it so no chain keeps running past the test. runChain drives a chain by finding each
 * scheduled deadline, recording it and advancing the clock to it, and returns the waits for
 * comparison. The tests cover retry counts and backoff, Retry-After, status classes, content
 * types, transport errors, cancellation, downloads and jitter bounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "platform/net/URLError.h"
#include "sdk/beacon/BCNNetworkClient.h"
#include "sdk/beacon/BCNNetworkResponseHandler.h"
#include "tests/sdk/beacon/KitRequestFixture.h"
#include "tests/support/TempHome.h"

using namespace kittest;
using H = BCNNetworkResponseHandler;

namespace {

class BCNNetworkClientTest : public ::testing::Test {
protected:
    // Root A is the only anchor, so the secure server's chain is trusted. The ASSERT stops the
    // test at once if the server did not come up.
    void SetUp() override {
        anchors_ = std::make_unique<DefaultAnchors>(std::vector<net::Certificate>{cert(pki().rootA())});
        server_ = secureServer();
        ASSERT_TRUE(server_);
    }
    void TearDown() override {
        // Cancels any chain still in flight or waiting to repeat, so none carries on after the
        // test.
        if (client_) client_->invalidateAndCancel();
    }

    std::shared_ptr<BCNNetworkClient> client() {
        if (!client_) {
            client_ = BCNNetworkClient::create();
            // A jitter of 1.0 multiplies each wait by one, so a chain's waits are the bare
            // schedule, e.g. 2, 2, 4, 8 for four retries.
            client_->setJitterSourceForTesting([] { return 1.0; });
        }
        return client_;
    }

    // Runs one chain on the virtual clock, advancing it to each wait as it is
    // scheduled; answers the waits in seconds.
    template <class C>
    std::vector<double> runChain(C& completion) {
        std::vector<double> waits;
        for (;;) {
            // Polls until the chain either finishes or schedules a repeat. If neither happens in
            // time, the loop stops and completion.wait() below reports the failure.
            bool progressed = eventually([&] { return completion.count() > 0 || dispatch::Clock::nextDeadline(); });
            if (!progressed || completion.count() > 0) break;
            // Measured from the virtual now, so advancing by exactly this amount fires the pending
            // repeat and nothing later.
            double wait = *dispatch::Clock::nextDeadline() - dispatch::Clock::now();
            waits.push_back(wait);
            dispatch::Clock::advance(wait);
        }
        // A chain that ends without scheduling anything yields an empty list, as with a retry
        // limit of zero.
        EXPECT_TRUE(completion.wait());
        return waits;
    }

    testsupport::TempHome home_;
    std::unique_ptr<DefaultAnchors> anchors_;
    std::unique_ptr<LoopbackServer> server_;
    std::shared_ptr<BCNNetworkClient> client_;
};

// Takes the reply by value and appends to the copy, so one base reply can be given different
// header values.
Reply withHeader(Reply r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
}

}  // namespace

// With a limit of 4 the client sends the first request plus four repeats, five in all. The waits
// start at 2, repeat 2, then double: 2, 2, 4, 8. The final error comes with no response and no
// payload.
TEST_F(BCNNetworkClientTest, ServerTroubleIsRetriedWithGrowingWaitsThenGivesUp) {
    VirtualClock clock;
    server_->route("/", Reply::text("busy", 503));
    DataCompletion done;
    client()->startDataTaskWithRequest(net::URLRequest(server_->url("/")), 4, done.handler());
    EXPECT_EQ(runChain(done), (std::vector<double>{2, 2, 4, 8}));
    EXPECT_EQ(done.count(), 1u);
    auto call = done.first();
    ASSERT_TRUE(call.error);
    EXPECT_EQ(call.error->domain, "BCNNetworkError");
    EXPECT_EQ(call.error->code, H::RetryLimitReached);
    EXPECT_FALSE(call.payload);
    EXPECT_FALSE(call.response);
    EXPECT_EQ(server_->requestCount(), 5u);
}

// Retry-After takes the place of the base 2: "60" gives 60, 60, then 3600, and "3600" stays at
// 3600 instead of growing. Infinite, not-a-number, overflowing, negative or non-numeric values
// fall back to the plain 2, 2, 4. Even "abc", which the handler reads as 0, takes that fallback.
TEST_F(BCNNetworkClientTest, RateLimitWaitsGrowFromRetryAfterAndStayBounded) {
    VirtualClock clock;
    struct Row {
        const char* retryAfter;
        std::vector<double> waits;
    };
    const Row rows[] = {
        {"60", {60, 60, 3600}}, {"3600", {3600, 3600, 3600}},  // a power of it would wait for months
        {"inf", {2, 2, 4}},     {"nan", {2, 2, 4}},           {"1e400", {2, 2, 4}},
        {"-5", {2, 2, 4}},      {"abc", {2, 2, 4}},
    };
    // Every row uses the same client and a new reply on the route, and each chain runs to its end
    // before the next row starts.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.retryAfter);
        server_->route("/", withHeader(Reply::text("slow down", 429), "Retry-After", r.retryAfter));
        DataCompletion done;
        client()->startDataTaskWithRequest(net::URLRequest(server_->url("/")), 3, done.handler());
        EXPECT_EQ(runChain(done), r.waits);
        EXPECT_EQ(done.outcome(), H::RetryLimitReached);
    }
}

// With zero retries the first failed reply ends the chain at once with RetryLimitReached, and no
// deadline is left on the clock.
TEST_F(BCNNetworkClientTest, LimitZeroGivesUpAtOnce) {
    VirtualClock clock;
    server_->route("/", Reply::text("busy", 503));
    DataCompletion done;
    client()->startDataTaskWithRequest(net::URLRequest(server_->url("/")), 0, done.handler());
    EXPECT_EQ(runChain(done), std::vector<double>{});
    EXPECT_EQ(done.outcome(), H::RetryLimitReached);
    EXPECT_EQ(server_->requestCount(), 1u);
    EXPECT_FALSE(dispatch::Clock::nextDeadline());
}

// No virtual clock here, because a limit of 0 schedules no waits. 203 fails even though HTTP
// counts it as success, 304 passes, and 429 and 503 both end in RetryLimitReached because they are
// retryable but have no retries left.
TEST_F(BCNNetworkClientTest, StatusesEndAsTheirClassSays) {
    struct Row {
        int status;
        int64_t outcome;
    };
    const Row rows[] = {{200, 200},
                        {203, H::FailedResponse},
                        {304, 304},
                        {404, H::ClientErrorResponse},
                        {429, H::RetryLimitReached},
                        {503, H::RetryLimitReached}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.status);
        // A 304 carries no body, so it is given an empty one.
        server_->route("/", Reply::text(r.status == 304 ? "" : "body", r.status));
        DataCompletion done;
        client()->startDataTaskWithRequest(net::URLRequest(server_->url("/")), 0, done.handler());
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(done.outcome(), r.outcome);
        if (r.status == 200) {
            EXPECT_EQ(done.first().payload->toString(), "body");
        }
    }
}

// The request accepts only application/json in utf-8, so a 200 of text/html fails as
// FailedResponse. The error records type "1" and copies the status, request id and content type
// into userInfo.
TEST_F(BCNNetworkClientTest, ASuccessOfTheWrongContentTypeFailsWithItsDetails) {
    server_->route("/", withHeader(Reply::text("<html>", 200, "text/html"), "x-request-id", "req-42"));
    server_->route("/json", Reply::text("{}", 200, "application/JSON; charset=UTF-8"));
    net::URLRequest request(server_->url("/"));
    request.setValue("Accept", "application/json");
    request.setValue("Accept-Charset", "utf-8");
    DataCompletion done;
    client()->startDataTaskWithRequest(request, done.handler());
    ASSERT_TRUE(done.wait());
    auto call = done.first();
    ASSERT_TRUE(call.error);
    EXPECT_EQ(call.error->code, H::FailedResponse);
    EXPECT_EQ(call.error->userInfo.at("type"), "1");
    EXPECT_EQ(call.error->userInfo.at("status_code"), "200");
    EXPECT_EQ(call.error->userInfo.at("request_id"), "req-42");
    EXPECT_EQ(call.error->userInfo.at("content_type"), "text/html");

    // Type and charset are compared without regard to case, so "application/JSON; charset=UTF-8"
    // passes.
    request.setURL(server_->url("/json"));
    DataCompletion json;
    client()->startDataTaskWithRequest(request, json.handler());
    ASSERT_TRUE(json.wait());
    EXPECT_EQ(json.outcome(), 200);
    EXPECT_EQ(json.first().payload->toString(), "{}");
}

// Over plain HTTP: a TLS handshake alone can take longer than 0.3 s on a
// loaded machine with a sanitizer build, and this is about silence.
TEST_F(BCNNetworkClientTest, ASilentServerIsRetriedAsATimeOut) {
    VirtualClock clock;
    LoopbackServer plain;
    ASSERT_TRUE(plain.start());
    Reply silent;
    silent.neverAnswer = true;
    plain.route("/", silent);
    // A 0.3 s timeout with one retry: the first attempt times out, the client waits 2 s, and the
    // second attempt times out too, so the server sees two requests.
    net::URLRequest request(plain.url("/"), 0.3);
    DataCompletion done;
    client()->startDataTaskWithRequest(request, 1, done.handler());
    EXPECT_EQ(runChain(done), std::vector<double>{2});
    EXPECT_EQ(done.outcome(), H::RetryLimitReached);
    EXPECT_EQ(plain.requestCount(), 2u);
}

// Only time-outs and retryable statuses repeat. A refused connection and a cancelled session both
// end once, with their URL error handed on unchanged.
TEST_F(BCNNetworkClientTest, RefusedConnectionsAndCancellationsAreNotRetried) {
    VirtualClock clock;
    LoopbackServer gone;
    ASSERT_TRUE(gone.start());
    std::string url = gone.url("/");
    // Stopping the server after reading its URL leaves a port with nothing listening.
    gone.stop();
    DataCompletion refused;
    client()->startDataTaskWithRequest(net::URLRequest(url), refused.handler());
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.outcome(), net::URLErrorCannotConnectToHost);

    Reply silent;
    silent.neverAnswer = true;
    server_->route("/", silent);
    DataCompletion cancelled;
    client()->startDataTaskWithRequest(net::URLRequest(server_->url("/")), cancelled.handler());
    // Waits until the request has reached the server, so the cancel hits a task in flight rather
    // than one not yet sent.
    ASSERT_TRUE(server_->waitForRequests(1, 20));
    client()->invalidateAndCancel();
    ASSERT_TRUE(cancelled.wait());
    EXPECT_EQ(cancelled.outcome(), net::URLErrorCancelled);
    EXPECT_EQ(cancelled.first().error->domain, net::kURLErrorDomain);

    // Gives any stray repeat time to be scheduled before checking that none was.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(dispatch::Clock::nextDeadline());  // no repeat waits
    EXPECT_EQ(refused.count(), 1u);
    EXPECT_EQ(cancelled.count(), 1u);
    EXPECT_EQ(server_->requestCount(), 1u);
}

// Ending the session while a chain waits to repeat ends the chain once, with
// "no task", and the client is let go.
TEST_F(BCNNetworkClientTest, InvalidatingDuringAPendingRetryEndsTheChainAndFreesTheClient) {
    VirtualClock clock;
    server_->route("/", Reply::text("busy", 503));
    DataCompletion done;
    std::weak_ptr<BCNNetworkClient> weak;
    {
        // The local shared_ptr is the test's only strong reference. Once it leaves scope, only the
        // pending repeat can keep the client alive.
        auto c = BCNNetworkClient::create();
        weak = c;
        c->startDataTaskWithRequest(net::URLRequest(server_->url("/")), 4, done.handler());
        ASSERT_TRUE(eventually([] { return dispatch::Clock::nextDeadline().has_value(); }));
        c->invalidateAndCancel();
    }
    EXPECT_FALSE(weak.expired());  // the waiting repeat still holds it
    // Firing the pending repeat on an invalidated session ends the chain with NoTask instead of
    // sending a second request.
    dispatch::Clock::advance(*dispatch::Clock::nextDeadline() - dispatch::Clock::now());
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.outcome(), H::NoTask);
    EXPECT_TRUE(done.first().error->userInfo.empty());
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // A short pause to catch any second call of the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.count(), 1u);
    EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(BCNNetworkClientTest, ADownloadIsRetriedAndItsFileLastsForTheHandler) {
    VirtualClock clock;
    std::atomic<int> seen{0};
    // The first request gets a 503 and every later one a 300000-byte pattern, so the download
    // succeeds on its single repeat after a 2 s wait.
    server_->route("/file", [&](const testsupport::RecordedRequest&) {
        return ++seen == 1 ? Reply::text("busy", 503) : Reply::pattern(300000);
    });
    FileCompletion done;
    client()->startDownloadTaskWithRequest(net::URLRequest(server_->url("/file")), done.handler());
    EXPECT_EQ(runChain(done), std::vector<double>{2});
    auto call = done.first();
    EXPECT_FALSE(call.error);
    ASSERT_TRUE(call.payload);
    // payloadExisted is recorded inside the handler, so the file was on disk while the handler
    // ran.
    EXPECT_TRUE(call.payloadExisted);
    // Removed once the handler has returned, just after it signalled the test.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*call.payload); }));
    EXPECT_EQ(call.response->statusCode(), 200);
}

TEST_F(BCNNetworkClientTest, JitterDrawsLieWithinTheirBounds) {
    // These are 0.9f and 1.1f widened to double, hence the exact comparison with these digits.
    EXPECT_EQ(BCNNetworkClient::kJitterMin, 0.8999999761581421);
    EXPECT_EQ(BCNNetworkClient::kJitterMax, 1.100000023841858);
    auto c = BCNNetworkClient::create();
    double low = 2, high = 0;
    // All 10000 draws must fall in the half-open range from kJitterMin up to but not including
    // kJitterMax.
    for (int i = 0; i < 10000; ++i) {
        double j = c->generateRandomJitter();
        ASSERT_GE(j, BCNNetworkClient::kJitterMin);
        ASSERT_LT(j, BCNNetworkClient::kJitterMax);
        low = std::min(low, j);
        high = std::max(high, j);
    }
    // Spread over the range, not stuck at one value.
    EXPECT_LT(low, 0.91);
    EXPECT_GT(high, 1.09);
    // With real jitter the first wait stays near 2 seconds.
    double wait = c->computeDelayForResponse(std::nullopt, 0);
    EXPECT_GE(wait, 2 * BCNNetworkClient::kJitterMin);
    EXPECT_LT(wait, 2 * BCNNetworkClient::kJitterMax);
    c->invalidateAndCancel();
}
