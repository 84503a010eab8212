/*
 * Drives URLConnection end to end against a loopback HTTP server, with one fresh recording
 * delegate per request and a named serial delegate queue. Each test routes replies on the server,
 * builds a URLRequest, starts a connection through `run` and then checks two things: the sequence
 * of delegate event kinds with the queue labels they ran on, and what the server recorded. The
 * cases cover methods, bodies sent from memory or from a file, downloads to a file, how failures
 * map to URL error codes, redirect rules, cancellation, back-pressure from a slow delegate and the
 * idle time-out. They also cover the synchronous and asynchronous send helpers and a send
 * abandoned when the shared Engine shuts down. The Engine is one process-wide network thread, and
 * `engineIdle` polls its active transfer count to tell when every transfer is finished.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/net/Engine.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/TempHome.h"

using namespace net;
using nettest::RecordingDelegate;
using testsupport::LoopbackServer;
using testsupport::Reply;

namespace {

// Monotonic clock in seconds, used to time requests against their time-outs.
double now() { return Engine::monotonicNow(); }

class URLConnectionTest : public ::testing::Test {
protected:
    // The server must be listening before any test routes paths or asks it for a URL.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Runs the request to its end with a fresh delegate on the test queue.
    std::shared_ptr<RecordingDelegate> run(const URLRequest& request,
                                           const std::function<void(URLConnection&)>& setup = {}) {
        // `setup` runs before `start`, so options such as a download file are in place before the
        // transfer begins.
        auto delegate = std::make_shared<RecordingDelegate>();
        auto connection = URLConnection::create(request, delegate, queue);
        if (setup) setup(*connection);
        connection->start();
        // Uses EXPECT rather than ASSERT, so the delegate is returned even when the wait runs out
        // and the caller's checks report what was missing.
        EXPECT_TRUE(delegate->waitUntilDone(20));
        return delegate;
    }

    // Waits for the network thread to let go of every transfer.
    static bool engineIdle() {
        // Polls every 5 ms for at most 5 seconds and gives false if transfers are still active at
        // the end.
        for (double end = now() + 5; now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(5)))
            if (Engine::shared().activeCount() == 0) return true;
        return false;
    }

    testsupport::TempHome home;
    LoopbackServer server;
    // The tests compare each event's queue label with this name to prove delegate calls land on
    // this queue.
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("test.net.delegate");
};

// The event sequence of a request that loads a body into memory.
const std::vector<std::string> kLoaded{"response", "data", "finish"};

}  // namespace

TEST_F(URLConnectionTest, GetReportsResponseDataAndFinishInOrderOnTheNamedQueue) {
    Reply reply = Reply::text("hello world");
    reply.headers.emplace_back("X-Request-Id", "abc");
    server.route("/hello", reply);
    URLRequest request(server.url("/hello?q=1"));
    request.setValue("X-Custom", "yes");
    auto d = run(request);
    EXPECT_EQ(d->kinds(), kLoaded);
    // Every recorded event, not only the first, must have run on the delegate queue.
    for (const std::string& label : d->labels()) EXPECT_EQ(label, "test.net.delegate");
    ASSERT_TRUE(d->response);
    EXPECT_EQ(d->response->statusCode(), 200);
    EXPECT_EQ(d->response->url(), server.url("/hello?q=1"));
    // The header was sent as "X-Request-Id" and is read back in lower case, so the lookup ignores
    // case.
    EXPECT_EQ(d->response->valueForHTTPHeaderField("x-request-id"), "abc");
    EXPECT_EQ(d->response->mimeType(), "text/plain");
    EXPECT_EQ(d->body, "hello world");
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/hello?q=1");
    EXPECT_EQ(seen.header("x-custom"), "yes");
    EXPECT_EQ(seen.header("User-Agent"), Engine::defaultUserAgent());
    // `rfind` starting at position 0 can only match at the start, so this checks that the string
    // is a prefix.
    EXPECT_EQ(Engine::defaultUserAgent().rfind("Tavlo", 0), 0u);  // named after the bundle
}

// A HEAD request gets no data event, yet the response still carries the 12345 announced in
// Content-Length.
TEST_F(URLConnectionTest, HeadReportsTheAnnouncedLengthWithoutABody) {
    server.route("/big", Reply::text(std::string(12345, 'x')));
    URLRequest request(server.url("/big"));
    request.setHTTPMethod("HEAD");
    auto d = run(request);
    EXPECT_EQ(d->kinds(), (std::vector<std::string>{"response", "finish"}));
    EXPECT_EQ(d->response->expectedContentLength(), 12345);
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(URLConnectionTest, PostSendsTheBodyWithItsOwnLengthAndTheHeaders) {
    server.route("/post", Reply::text("created", 201));
    URLRequest request(server.url("/post"));
    request.setHTTPMethod("POST");
    request.setValue("Content-Type", "application/json");
    // The caller's 999 is dropped and Content-Length is taken from the 7-byte JSON body, as the
    // server's record shows.
    request.setValue("Content-Length", "999");  // not sent: the body says how long it is
    request.setHTTPBody(std::string_view("{\"a\":1}"));
    auto d = run(request);
    EXPECT_EQ(d->response->statusCode(), 201);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "{\"a\":1}");
    EXPECT_EQ(seen.header("content-length"), "7");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // The server must not see an `Expect` header in the request.
    EXPECT_FALSE(seen.header("Expect"));
}

TEST_F(URLConnectionTest, PostFromAFileStreamsTheFile) {
    // 3 MiB plus 17 bytes; the server checks the body by its length and SHA-256 rather than
    // storing it.
    const uint64_t size = 3 * 1024 * 1024 + 17;
    auto file = home.root() / "upload.bin";
    ASSERT_TRUE(LoopbackServer::writePatternFile(file, size));
    server.route("/upload", Reply::text("ok"));
    URLRequest request(server.url("/upload"));
    request.setHTTPMethod("PUT");
    request.setHTTPBodyFile(file);
    auto d = run(request);
    EXPECT_EQ(d->kinds(), kLoaded);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.bodyLength, size);
    EXPECT_EQ(seen.bodySha256, LoopbackServer::patternSha256(size));
}

TEST_F(URLConnectionTest, GetToAFileWritesTheBodyThereInsteadOfData) {
    const uint64_t size = 5 * 1024 * 1024 + 3;
    server.route("/file", Reply::pattern(size));
    auto file = home.root() / "download.bin";
    auto d = run(URLRequest(server.url("/file")), [&](URLConnection& c) { c.setDownloadFile(file); });
    // A download to a file reports no data events; the body goes only to the file.
    EXPECT_EQ(d->kinds(), (std::vector<std::string>{"response", "finish"}));
    EXPECT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(LoopbackServer::fileSha256(file), LoopbackServer::patternSha256(size));
    // The downloaded file must be readable and writable by its owner only, with no group or other
    // bits set.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(URLConnectionTest, FailuresCarryTheURLErrorCodes) {
    // A port that nothing listens on any more.
    LoopbackServer closed;
    ASSERT_TRUE(closed.start());
    std::string closedURL = closed.url("/");
    closed.stop();

    server.route("/silent", [] {
        Reply r;
        r.neverAnswer = true;
        return r;
    }());
    server.route("/cut", [] {
        Reply r = Reply::text(std::string(100000, 'c'));
        // The server sends 1000 of the 100000 announced bytes and then closes the connection.
        r.closeAfterBodyBytes = 1000;
        return r;
    }());
    server.route("/loop", Reply::redirect("/loop"));
    server.route("/big", Reply::text(std::string(1000, 'b')));
    server.route("/unsized", [] {
        Reply r;
        // A raw reply with no Content-Length, so the body ends only when the connection closes and
        // the size cap must be applied while it streams.
        r.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(1000, 'u');
        return r;
    }());
    server.route("/garbage", [] {
        Reply r;
        r.raw = "garbage\r\n\r\n";
        return r;
    }());
    server.route("/to-ftp", Reply::redirect("ftp://127.0.0.1/file"));
    server.route("/hop1", [] {
        Reply r = Reply::redirect("/hop2");
        // Each hop waits 0.3 s before its headers, so each wait is within the 0.45 s resource
        // limit set in the table but the two together, about 0.6 s, exceed it.
        r.delayBeforeHeaders = 0.3;
        return r;
    }());
    server.route("/hop2", [] {
        Reply r = Reply::text("late");
        r.delayBeforeHeaders = 0.3;
        return r;
    }());
    server.route("/heavy-redirect", [] {
        Reply r = Reply::redirect("/small");
        // A 1000-byte body on the redirect itself, checked against a 500-byte cap, shows that
        // bytes of bodies dropped on redirects still count.
        r.body = std::string(1000, 'r');
        return r;
    }());
    server.route("/small", Reply::text("small"));
    server.route("/hang-up", [] {
        Reply r;
        r.hangUp = true;
        return r;
    }());

    struct Row {
        const char* name;
        std::string url;
        std::function<void(URLRequest&)> adjust;
        int64_t code;
    };
    // Factories that return request adjusters, so a row can carry a time-out or a byte cap.
    auto timeout = [](double s) { return [s](URLRequest& r) { r.setTimeoutInterval(s); }; };
    auto cap = [](uint64_t n) { return [n](URLRequest& r) { r.setMaxBodyBytes(n); }; };
    // Each row has a URL, an optional adjustment and the URL error code its request must fail
    // with; every row must end in a "fail" event.
    const Row rows[] = {
        {"closed port", closedURL, {}, URLErrorCannotConnectToHost},
        {"server never answers", server.url("/silent"), timeout(0.5), URLErrorTimedOut},
        {"closed mid-body", server.url("/cut"), {}, URLErrorNetworkConnectionLost},
        {"redirect loop", server.url("/loop"), {}, URLErrorHTTPTooManyRedirects},
        {"announced body over the cap", server.url("/big"), cap(100), URLErrorDataLengthExceedsMaximum},
        {"streamed body over the cap", server.url("/unsized"), cap(100), URLErrorDataLengthExceedsMaximum},
        {"redirect bodies count to the cap", server.url("/heavy-redirect"), cap(500), URLErrorDataLengthExceedsMaximum},
        {"time limit across redirects", server.url("/hop1"), [](URLRequest& r) { r.setResourceTimeout(0.45); },
         URLErrorTimedOut},
        {"not HTTP", server.url("/garbage"), {}, URLErrorBadServerResponse},
        {"no answer at all", server.url("/hang-up"), {}, URLErrorNetworkConnectionLost},
        {"no host", "http://", {}, URLErrorBadURL},
        {"not a URL", "::nonsense", {}, URLErrorBadURL},
        {"other scheme", "ftp://127.0.0.1/file", {}, URLErrorUnsupportedURL},
        {"scheme not allowed", server.url("/big"), [](URLRequest& r) { r.setAllowedSchemes({"https"}); },
         URLErrorUnsupportedURL},
        {"redirect to another scheme", server.url("/to-ftp"), {}, URLErrorUnsupportedURL},
        {"unknown host", "http://tavlo-test.invalid/", timeout(5), URLErrorCannotFindHost},
        {"missing body file", server.url("/big"),
         [&](URLRequest& r) {
             r.setHTTPMethod("POST");
             r.setHTTPBodyFile(home.root() / "none");
         },
         URLErrorFileDoesNotExist},
    };
    // Each row builds a fresh request and runs on a fresh delegate; the server's request log keeps
    // accumulating across rows.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        URLRequest request(r.url);
        if (r.adjust) r.adjust(request);
        double started = now();
        auto d = run(request);
        double took = now() - started;
        ASSERT_TRUE(d->error);
        EXPECT_EQ(d->error->domain, kURLErrorDomain);
        EXPECT_EQ(d->error->code, r.code) << d->error->description();
        EXPECT_EQ(d->kinds().back(), "fail");
        // A time-out must take at least the 0.45 s of the shortest limit in the table and well
        // under the 1.5 s upper bound, so it cannot be an early or a much later failure.
        if (r.code == URLErrorTimedOut) {
            EXPECT_GE(took, 0.45);
            EXPECT_LT(took, 1.5);
        }
    }
    // The loop was followed 16 times before giving up.
    size_t loops = 0;
    for (const auto& seen : server.requests()) loops += seen.path == "/loop";
    // 17 requests reached /loop: the first request plus 16 follows before the limit was hit.
    EXPECT_EQ(loops, 17u);
}

TEST_F(URLConnectionTest, RedirectsFollowTheMethodRulesAndTheLimit) {
    // A 302 turns the POST into a GET and drops the body, as the "GET:" echo from the target
    // shows.
    server.route("/found", Reply::redirect("/target", 302));
    server.route("/temporary", Reply::redirect("/target", 307));
    server.route("/r1", Reply::redirect("/r2"));
    server.route("/r2", Reply::redirect(server.url("/target")));
    server.route("/target", [](const testsupport::RecordedRequest& r) { return Reply::text(r.method + ":" + r.body); });

    URLRequest post(server.url("/found"));
    post.setHTTPMethod("POST");
    post.setHTTPBody(std::string_view("payload"));
    auto d = run(post);
    EXPECT_EQ(d->kinds(), kLoaded);  // the redirect itself is not reported
    EXPECT_EQ(d->body, "GET:");
    EXPECT_EQ(d->response->url(), server.url("/target"));

    // The same request pointed at a 307 redirect keeps both the method and the body.
    post.setURL(server.url("/temporary"));
    EXPECT_EQ(run(post)->body, "POST:payload");

    URLRequest two(server.url("/r1"));
    // /r1 reaches the target in two hops; a limit of 2 succeeds, 1 fails with too many redirects,
    // and 0 hands back the first 302 with its Location header instead of an error.
    two.setMaxRedirects(2);
    EXPECT_EQ(run(two)->body, "GET:");
    two.setMaxRedirects(1);
    EXPECT_EQ(run(two)->error->code, URLErrorHTTPTooManyRedirects);
    two.setMaxRedirects(0);
    auto unfollowed = run(two);
    EXPECT_EQ(unfollowed->response->statusCode(), 302);
    EXPECT_EQ(unfollowed->response->valueForHTTPHeaderField("location"), "/r2");
}

TEST_F(URLConnectionTest, ARestrictedRequestIsNotRedirectedToAnotherScheme) {
    // A TLS server with the good test identity, reached only if the redirect is followed.
    LoopbackServer tls({testsupport::TestCertificates::shared().identity(testsupport::TestCertificates::Leaf::Good)});
    ASSERT_TRUE(tls.start());
    server.route("/up", Reply::redirect(tls.url("/")));
    URLRequest request(server.url("/up"));
    request.setAllowedSchemes({"http"});
    auto d = run(request);
    ASSERT_TRUE(d->error);
    EXPECT_EQ(d->error->code, URLErrorUnsupportedURL);
    // The scheme is refused before any connection is made, so the TLS server records no
    // connection.
    EXPECT_EQ(tls.connectionCount(), 0);
}

TEST_F(URLConnectionTest, CancelStopsEveryFurtherEvent) {
    // Cancelled while the server has not answered yet.
    server.route("/slow", [] {
        Reply r = Reply::text("late");
        r.delayBeforeHeaders = 0.2;
        return r;
    }());
    auto waiting = std::make_shared<RecordingDelegate>();
    // A weak pointer observes whether the connection still holds the delegate once the test drops
    // its own reference.
    std::weak_ptr<RecordingDelegate> released = waiting;
    auto connection = URLConnection::create(URLRequest(server.url("/slow")), waiting, queue);
    connection->start();
    ASSERT_TRUE(server.waitForRequests(1, 5));
    // The cancel comes after the server has the request but before its reply, which is delayed by
    // 0.2 s.
    connection->cancel();
    waiting.reset();
    // `connection` is still alive here, so cancel itself must release the delegate.
    EXPECT_TRUE(released.expired());  // the connection let go of its delegate at once

    // Cancelled from the response event of a large body.
    class CancelOnResponse : public RecordingDelegate {
    public:
        void connectionDidReceiveResponse(URLConnection& c, const HTTPURLResponse& r) override {
            RecordingDelegate::connectionDidReceiveResponse(c, r);
            // Cancelling from inside the response callback must prevent any data or finish event
            // that would follow.
            c.cancel();
        }
    };
    server.route("/large", Reply::pattern(8 * 1024 * 1024));
    auto cancelling = std::make_shared<CancelOnResponse>();
    URLConnection::create(URLRequest(server.url("/large")), cancelling, queue)->start();

    ASSERT_TRUE(engineIdle());
    // An empty `sync` on the serial queue drains any events already queued before the recorded
    // kinds are read.
    queue->sync([] {});
    EXPECT_EQ(cancelling->kinds(), std::vector<std::string>{"response"});
}

TEST_F(URLConnectionTest, ASlowDelegatePausesTheTransferWithoutTimingItOut) {
    const uint64_t size = 16 * 1024 * 1024;
    server.route("/stream", Reply::pattern(size));
    // Idle time-out of 0.3 s for an 8-fold larger body than the download test.
    URLRequest request(server.url("/stream"), 0.3);
    // Hold the delegate queue for longer than the time-out while the body streams in.
    dispatch::Semaphore never(0);
    // Blocks the delegate queue for 1 s on a semaphore that nobody signals, longer than the
    // time-out, while the body is arriving.
    queue->async([&] { never.wait(1.0); });
    auto d = run(request);
    ASSERT_FALSE(d->error) << d->error->description();
    ASSERT_EQ(d->body.size(), size);
    // The whole body must arrive intact, checked by comparing its SHA-256 with the pattern's.
    EXPECT_EQ(LoopbackServer::sha256Hex(d->body.data(), d->body.size()), LoopbackServer::patternSha256(size));
}

TEST_F(URLConnectionTest, TheTimeOutCountsSilenceNotTheWholeRequest) {
    Reply drip = Reply::text("slowly");
    // Bytes arrive 0.2 s apart against a 0.5 s time-out, so the request lasts longer in total but
    // is never silent for long enough to fail.
    drip.dripInterval = 0.2;  // 1 s in all, never 0.5 s without a byte
    server.route("/drip", drip);
    auto d = run(URLRequest(server.url("/drip"), 0.5));
    ASSERT_FALSE(d->error) << d->error->description();
    EXPECT_EQ(d->body, "slowly");
}

TEST_F(URLConnectionTest, SynchronousSendReturnsAnswersAndTransportErrors) {
    server.route("/missing", Reply::text("nope", 404));
    server.route("/silent", [] {
        Reply r;
        r.neverAnswer = true;
        return r;
    }());

    // A 404 is still a successful result; only transport failures become errors.
    foundation::Result<DataResponse> missing =
        URLConnection::sendSynchronousRequest(URLRequest(server.url("/missing")));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing.value().response.statusCode(), 404);
    EXPECT_EQ(missing.value().text(), "nope");

    // From a worker thread, as the callers do; the wait is bounded by the time-out.
    std::optional<foundation::Error> error;
    double took = 0;
    // Runs on the global queue and waits for it with `sync`, so the blocking send happens off the
    // test thread.
    dispatch::Queue::global()->sync([&] {
        double started = now();
        auto result = URLConnection::sendSynchronousRequest(URLRequest(server.url("/silent"), 0.5));
        took = now() - started;
        if (!result.ok()) error = result.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, URLErrorTimedOut);
    // The blocking call returns close to its 0.5 s time-out rather than hanging.
    EXPECT_LT(took, 1.5);
}

TEST_F(URLConnectionTest, AsynchronousSendHandsTheAnswerToTheNamedQueue) {
    server.route("/hello", Reply::text("hello"));
    server.route("/silent", [] {
        Reply r;
        r.neverAnswer = true;
        return r;
    }());
    struct Answer {
        std::string queue;
        // Starts as an error so that a handler that never ran cannot be mistaken for a success.
        foundation::Result<DataResponse> result = foundation::Error("test", 0, "no answer");
    };
    auto send = [&](const URLRequest& request) {
        Answer answer;
        dispatch::Semaphore done(0);
        URLConnection::sendAsynchronousRequest(request, queue, [&](foundation::Result<DataResponse> result) {
            // Records the queue the handler ran on together with the result it received.
            answer = {dispatch::currentQueueLabel(), std::move(result)};
            done.signal();
        });
        EXPECT_TRUE(done.wait(20));
        return answer;
    };
    Answer hello = send(URLRequest(server.url("/hello")));
    EXPECT_EQ(hello.queue, "test.net.delegate");
    ASSERT_TRUE(hello.result.ok());
    EXPECT_EQ(hello.result.value().text(), "hello");
    Answer silent = send(URLRequest(server.url("/silent"), 0.5));
    ASSERT_FALSE(silent.result.ok());
    EXPECT_EQ(silent.result.error().code, URLErrorTimedOut);
}

TEST_F(URLConnectionTest, ASynchronousSendAbandonedAtExitReturnsAnError) {
    // The threadsafe style runs the child as a fresh process, which starts its own network thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a child with its own network thread
    server.route("/silent", [] {
        Reply r;
        r.neverAnswer = true;
        return r;
    }());
    std::string url = server.url("/silent");
    EXPECT_EXIT(
        {
            auto cancelled = [](const foundation::Result<DataResponse>& r) {
                return !r.ok() && r.error().code == URLErrorCancelled;
            };
            std::optional<foundation::Result<DataResponse>> waiting;
            std::thread worker([&] { waiting = URLConnection::sendSynchronousRequest(URLRequest(url, 60)); });
            while (Engine::shared().activeCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Engine::shared().shutdown();  // as at exit
            worker.join();
            bool later = cancelled(URLConnection::sendSynchronousRequest(URLRequest(url, 60)));
            std::_Exit(waiting && cancelled(*waiting) && later ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
