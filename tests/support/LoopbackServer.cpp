#include "tests/support/LoopbackServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Limit on how far a request head may grow without a blank line before serveOne drops the
// connection; it is checked before each read, so the buffer can pass it by up to one read.
constexpr size_t kMaxHeadBytes = 256 * 1024;
// Piece size for generating pattern bytes and hashing files, so bodies of any length pass through
// one fixed buffer.
constexpr size_t kChunk = 64 * 1024;

// Case-insensitive ASCII comparison, used for header names and for tokens such as close or
// 100-continue; strings of different lengths compare unequal without looking at their characters.
bool namesEqual(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips leading spaces and tabs, and trailing spaces, tabs and carriage returns; "  gzip\r"
// becomes "gzip".
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}

// Reason phrase for the status line; any code not listed gets the generic word, so a 418 reply
// reads "HTTP/1.1 418 Status".
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Lowercase hex, two digits per byte with the high nibble first: byte 0xA5 gives "a5".
std::string hex(const unsigned char* bytes, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// SHA-256 over bytes fed in pieces.
class Sha256 {
public:
    // Each object hashes one stream: add may be called any number of times, then hexDigest once,
    // because it finalizes the context.
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void add(const void* data, size_t length) { EVP_DigestUpdate(ctx_, data, length); }
    std::string hexDigest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        return hex(digest, length);
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

// One accepted connection, plain or TLS.
struct LoopbackServer::Stream {
    // The accepted socket; serve closes it, and Stream only reads and writes through it.
    int fd = -1;
    // Set only when the server has a TLS context; all traffic then goes through it instead of the
    // raw socket.
    SSL* ssl = nullptr;

    // Bytes read, 0 at the end or on error.
    size_t read(char* out, size_t length) {
        if (ssl) {
            // SSL_read takes an int, so large requests are clamped; any non-positive result, a TLS
            // close included, maps to 0.
            int n = SSL_read(ssl, out, int(std::min<size_t>(length, INT32_MAX)));
            return n > 0 ? size_t(n) : 0;
        }
        for (;;) {
            // Retries only on EINTR; other errors and an orderly shutdown both return 0, which
            // callers treat as the end of the connection.
            ssize_t n = ::recv(fd, out, length, 0);
            if (n < 0 && errno == EINTR) continue;
            return n > 0 ? size_t(n) : 0;
        }
    }
    // Loops until every byte is written, because SSL_write and send may each take only part of the
    // buffer; on the first failure it returns false and leaves the rest unsent.
    bool writeAll(const void* data, size_t length) {
        const char* p = static_cast<const char*>(data);
        while (length > 0) {
            if (ssl) {
                int n = SSL_write(ssl, p, int(std::min<size_t>(length, INT32_MAX)));
                if (n <= 0) return false;
                p += n;
                length -= size_t(n);
            } else {
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this write.
                ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                p += n;
                length -= size_t(n);
            }
        }
        return true;
    }
    bool writeAll(const std::string& text) { return writeAll(text.data(), text.size()); }
};

// Reply with a body and one Content-Type header; serveOne adds Content-Length later unless the
// handler supplies its own.
Reply Reply::text(std::string body, int status, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(contentType));
    return r;
}

// Reply with only a Location header and an empty body, so serveOne sends Content-Length: 0.
Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// The body is generated by patternBytes at send time instead of being stored, so large sizes cost
// no memory; the body string stays empty.
Reply Reply::pattern(uint64_t bytes) {
    Reply r;
    r.patternBodyBytes = bytes;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    return r;
}

// Value of the first header whose name matches case-insensitively; any later duplicates are not
// seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (namesEqual(n, name)) return v;
    return std::nullopt;
}

LoopbackServer::LoopbackServer(Options options) : options_(std::move(options)) {}

// Destruction stops the server, so a test need not call stop itself.
LoopbackServer::~LoopbackServer() { stop(); }

// Builds the TLS context first, if one is configured, then binds port 0 on loopback so the kernel
// picks a free port, which getsockname reads back; on any failure it undoes what was set up and
// returns false.
bool LoopbackServer::start() {
    // A client that leaves while we write must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The first certificate in chainPEM is taken as the leaf; every certificate after it is
        // appended to the chain sent with it.
        BIO* bio = BIO_new_mem_buf(options_.tls->chainPEM.data(), int(options_.tls->chainPEM.size()));
        X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
        X509_free(leaf);
        // ok stays false once any step fails, but the loop still reads the rest of the PEM text.
        while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            ok = ok && SSL_CTX_add0_chain_cert(ctx, extra) == 1;
        ERR_clear_error();  // the end of the PEM text
        BIO_free(bio);
        bio = BIO_new_mem_buf(options_.tls->privateKeyPEM.data(), int(options_.tls->privateKeyPEM.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        ok = ok && key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
        EVP_PKEY_free(key);
        BIO_free(bio);
        if (!ok) {
            SSL_CTX_free(ctx);
            return false;
        }
        // Offer resumption, so tests can show that a client does not take it.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        tlsContext_ = ctx;
    }
    // SOCK_CLOEXEC keeps this socket out of any program a test starts with exec.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A backlog of 512 lets many connections queue while the single accept thread hands them off;
    // a failure at any step calls stop, which closes whatever was opened.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 512) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    port_ = ntohs(address.sin_port);
    // Reset before the thread starts, because an earlier stop leaves it true and acceptLoop would
    // return at once.
    stopping_ = false;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

// Can run more than once (start's failure path, then the destructor): each descriptor is set to -1
// after it is closed, and the context pointer is cleared.
void LoopbackServer::stop() {
    stopping_ = true;
    // One byte on the pipe wakes the accept thread's poll; the write result is ignored because the
    // thread also checks stopping_.
    if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes readers; each thread closes its own
        // Threads are taken out under the lock but joined after it is released, because each
        // serving thread needs mutex_ to remove its fd as it ends.
        threads.swap(threads_);
    }
    // Wakes handlers sleeping in waitOrStop so delayed replies end early.
    changed_.notify_all();
    for (auto& t : threads) t.join();
    // Closed only after every thread has joined, so no thread polls a descriptor that has been
    // closed.
    for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (tlsContext_) SSL_CTX_free(tlsContext_);
    tlsContext_ = nullptr;
}

std::string LoopbackServer::baseURL() const {
    // The scheme follows whether TLS was configured; the host is the numeric loopback address the
    // socket is bound to.
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::url(std::string_view path) const { return baseURL() + std::string(path); }

void LoopbackServer::route(const std::string& path, Reply reply) {
    // A fixed reply is wrapped in a handler that returns a copy, so repeated requests get the same
    // answer.
    route(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // Replaces any handler for the same exact path; serveOne matches on the path without its query
    // string.
    routes_[path] = std::move(handler);
}

void LoopbackServer::setFallback(Handler handler) {
    std::lock_guard lock(mutex_);
    // Used for paths that have no route; if it is empty too, serveOne answers 404 "not found".
    fallback_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can read it while serving threads keep appending.
    return requests_;
}

size_t LoopbackServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Returns false if fewer than count requests were recorded within the timeout; serveOne notifies
// changed_ after recording each request.
bool LoopbackServer::waitForRequests(size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return requests_.size() >= count; });
}

// Polls the listening socket and the wake pipe together, so stop can end a poll that has no
// timeout. stopping_ is checked again under mutex_, so no thread is added after stop has swapped
// threads_ out.
void LoopbackServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        // After EINTR the revents fields are still zero, so the loop simply polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (stopping_ || (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Pre-incrementing gives each accepted socket its own number, which is stored in every
        // RecordedRequest read from it.
        int connection = ++connections_;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        // liveThreads_ is raised before the thread exists and lowered when serve returns.
        ++liveThreads_;
        threads_.emplace_back([this, fd, connection] {
            serve(fd, connection);
            --liveThreads_;
        });
    }
}

// Sleeps up to seconds but wakes early when stop is requested; it returns true only if the full
// time passed without a stop.
bool LoopbackServer::waitOrStop(double seconds) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_.load(); });
}

// For replies that never answer: keeps the connection open until the client closes it or errors,
// or the server stops, checking every 50 ms. Incoming data is only peeked; a peek that returns 0
// marks an orderly close.
void LoopbackServer::waitForPeerToLeave(int fd) {
    while (!stopping_) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 50) > 0) {
            char c;
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                return;
        }
    }
}

// Performs the TLS handshake if needed, then answers requests one after another over one buffer,
// so pipelined bytes read along with an earlier request are kept. The fd leaves openFds_ before it
// is closed, so stop never shuts down a descriptor number that has since been reused.
void LoopbackServer::serve(int fd, int connection) {
    Stream stream{fd, nullptr};
    bool ok = true;
    if (tlsContext_) {
        stream.ssl = SSL_new(tlsContext_);
        SSL_set_fd(stream.ssl, fd);
        // A failed handshake skips serving but still goes through the cleanup below.
        ok = SSL_accept(stream.ssl) == 1;
    }
    std::string buffer;
    while (ok && !stopping_) ok = serveOne(stream, buffer, connection);
    if (stream.ssl) SSL_free(stream.ssl);
    {
        std::lock_guard lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::close(fd);
}

// Reads one request, records it and answers it; false when the connection ends.
bool LoopbackServer::serveOne(Stream& stream, std::string& buffer, int connection) {
    // Reads in 16 KiB pieces; the body reads below reuse the same array.
    char chunk[16384];
    size_t headEnd;
    // The head ends at the first blank line; any bytes after it stay in buffer as the start of the
    // body.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes) return false;
        size_t n = stream.read(chunk, sizeof chunk);
        if (n == 0) return false;
        buffer.append(chunk, n);
    }
    RecordedRequest request;
    request.connection = connection;
    request.tls = stream.ssl != nullptr;
    // Resumption and the server name are read from the TLS session for each request, so tests can
    // check what the client sent.
    if (stream.ssl) {
        request.tlsResumed = SSL_session_reused(stream.ssl) == 1;
        if (const char* name = SSL_get_servername(stream.ssl, TLSEXT_NAMETYPE_host_name)) request.serverName = name;
    }
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // The method runs up to the first space and the version starts after the last, so the target
    // may contain spaces; "GET /a?b=1 HTTP/1.1" gives target /a?b=1 and path /a. A request line
    // with one space or none ends the connection.
    size_t s1 = requestLine.find(' '), s2 = requestLine.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return false;
    request.method = requestLine.substr(0, s1);
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    request.version = requestLine.substr(s2 + 1);
    request.path = request.target.substr(0, request.target.find('?'));
    // Header lines start after the request line; any line without a colon is skipped.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        pos = end + 2;
    }

    // The interim 100 Continue is sent before reading a body that the client holds back until it
    // sees that answer.
    if (auto expect = request.header("Expect"); expect && namesEqual(*expect, "100-continue"))
        if (!stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;

    // The body: counted, hashed, its start kept.
    Sha256 hash;
    // Every body byte is hashed and counted, but only the first kKeptBodyBytes are stored; with a
    // limit of 4 and two pieces of 3 bytes, it keeps 3 and then 1.
    auto take = [&](const char* data, size_t n) {
        hash.add(data, n);
        request.bodyLength += n;
        size_t keep = std::min(n, RecordedRequest::kKeptBodyBytes -
                                      std::min(request.body.size(), RecordedRequest::kKeptBodyBytes));
        request.body.append(data, keep);
    };
    // Reads until buffer holds at least atLeast bytes; returns false if the stream ends first.
    auto fill = [&](size_t atLeast) {
        while (buffer.size() < atLeast) {
            size_t n = stream.read(chunk, sizeof chunk);
            if (n == 0) return false;
            buffer.append(chunk, n);
        }
        return true;
    };
    auto transferEncoding = request.header("Transfer-Encoding");
    // Any Transfer-Encoding that contains chunked takes precedence over Content-Length.
    if (transferEncoding && transferEncoding->find("chunked") != std::string::npos) {
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n")) == std::string::npos)
                if (!fill(buffer.size() + 1)) return false;
            // The chunk size is parsed as hex, and strtoull stops at an extension, so "1a;x=y"
            // gives 26.
            uint64_t size = std::strtoull(buffer.substr(0, end).c_str(), nullptr, 16);
            buffer.erase(0, end + 2);
            if (size == 0) {
                while ((end = buffer.find("\r\n")) != 0) {  // trailers up to the empty line
                    if (end == std::string::npos) {
                        if (!fill(buffer.size() + 1)) return false;
                        continue;
                    }
                    buffer.erase(0, end + 2);
                }
                // Removes the blank line that ends the trailers.
                buffer.erase(0, 2);
                break;
            }
            // Waits for the chunk data plus its trailing CRLF before taking it.
            if (!fill(size_t(size) + 2)) return false;
            take(buffer.data(), size_t(size));
            buffer.erase(0, size_t(size) + 2);
        }
    } else if (auto lengthText = request.header("Content-Length")) {
        // Body bytes already in buffer are taken first, then the rest is read straight into chunk;
        // Content-Length 100 with 30 bytes buffered reads the other 70.
        uint64_t remaining = std::strtoull(lengthText->c_str(), nullptr, 10);
        size_t fromBuffer = size_t(std::min<uint64_t>(remaining, buffer.size()));
        take(buffer.data(), fromBuffer);
        buffer.erase(0, fromBuffer);
        remaining -= fromBuffer;
        while (remaining > 0) {
            size_t n = stream.read(chunk, size_t(std::min<uint64_t>(remaining, sizeof chunk)));
            if (n == 0) return false;
            take(chunk, n);
            remaining -= n;
        }
    }
    // With neither header the body is empty, and this is the digest of zero bytes.
    request.bodySha256 = hash.hexDigest();

    // The request is recorded before its handler runs, so waitForRequests succeeds even while a
    // handler is still delaying its reply; the lookup and the recording happen under one lock.
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(request.path);
        handler = it != routes_.end() ? it->second : fallback_;
        requests_.push_back(request);
    }
    changed_.notify_all();
    // The handler runs outside the lock, so it may call back into the server, for example
    // requests().
    Reply reply = handler ? handler(request) : Reply::text("not found", 404);

    // hangUp closes without writing anything.
    if (reply.hangUp) return false;
    if (reply.neverAnswer) {
        waitForPeerToLeave(stream.fd);
        return false;
    }
    // A delay cut short by stop ends the connection without sending headers.
    if (reply.delayBeforeHeaders > 0 && !waitOrStop(reply.delayBeforeHeaders)) return false;
    // Raw bytes are written as they are, with no framing, and the connection closes whether or not
    // the write succeeded.
    if (!reply.raw.empty()) {
        stream.writeAll(reply.raw);
        return false;
    }
    // Pattern replies report their generated size; other replies report the stored body's size.
    uint64_t bodyLength = reply.patternBodyBytes > 0 ? reply.patternBodyBytes : reply.body.size();
    auto connectionHeader = request.header("Connection");
    // The connection closes because of the reply's flags, a Connection: close from the client, or
    // an HTTP/1.0 request; a reply that truncates its body closes as well.
    bool close = reply.closeConnection || reply.closeAfterBodyBytes >= 0 ||
                 (connectionHeader && namesEqual(*connectionHeader, "close")) || request.version == "HTTP/1.0";
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        out += name + ": " + value + "\r\n";
        hasLength = hasLength || namesEqual(name, "Content-Length");
    }
    // Statuses that carry no body get no Content-Length and no body bytes.
    bool bodyless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    // Content-Length gives the full length even when closeAfterBodyBytes truncates the body, so
    // the client sees a short read.
    if (!hasLength && !bodyless) out += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!stream.writeAll(out)) return false;
    // HEAD gets the headers, including the length its body would have had, and nothing after them.
    if (request.method == "HEAD" || bodyless) return !close;

    // A 1000-byte body with closeAfterBodyBytes 10 sends 10 bytes and then closes; a negative
    // value sends everything.
    uint64_t limit = reply.closeAfterBodyBytes >= 0
                         ? std::min<uint64_t>(uint64_t(reply.closeAfterBodyBytes), bodyLength)
                         : bodyLength;
    // Drip mode writes one byte of reply.body per interval, waiting before every byte except the
    // first.
    if (reply.dripInterval > 0) {
        for (uint64_t sent = 0; sent < limit; ++sent)
            if ((sent > 0 && !waitOrStop(reply.dripInterval)) || !stream.writeAll(reply.body.data() + sent, 1))
                return false;
    } else if (reply.patternBodyBytes > 0) {
        // Pattern bytes are made per piece at their absolute offset, so the stream matches
        // writePatternFile and patternSha256 of the same length.
        std::vector<uint8_t> piece(kChunk);
        for (uint64_t sent = 0; sent < limit;) {
            size_t n = size_t(std::min<uint64_t>(kChunk, limit - sent));
            patternBytes(sent, piece.data(), n);
            if (!stream.writeAll(piece.data(), n)) return false;
            sent += n;
        }
    } else if (!stream.writeAll(reply.body.data(), size_t(limit))) {
        return false;
    }
    if (reply.closeAfterBodyBytes >= 0 && stream.ssl) {
        // End the TCP stream without a TLS close_notify: a lost connection.
        ::shutdown(stream.fd, SHUT_RDWR);
    }
    // true keeps the connection open for another request.
    return !close;
}

// The byte at offset x is (x*131) ^ (x>>9) ^ (x>>17) cut to 8 bits, so any range can be made
// without the bytes before it; offset 1 gives 131 ^ 0 ^ 0 = 131.
void LoopbackServer::patternBytes(uint64_t offset, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint64_t x = offset + i;
        out[i] = uint8_t((x * 131) ^ (x >> 9) ^ (x >> 17));
    }
}

// Writes the same bytes that a pattern reply of that length sends; it stops early and returns
// false once the stream fails.
bool LoopbackServer::writePatternFile(const std::filesystem::path& path, uint64_t length) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> piece(kChunk);
    for (uint64_t written = 0; written < length && file;) {
        size_t n = size_t(std::min<uint64_t>(kChunk, length - written));
        patternBytes(written, piece.data(), n);
        file.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(n));
        written += n;
    }
    return bool(file);
}

// Hash of the pattern of that length, computed in pieces without building it in memory; it matches
// bodySha256 for an upload of writePatternFile's output.
std::string LoopbackServer::patternSha256(uint64_t length) {
    Sha256 hash;
    std::vector<uint8_t> piece(kChunk);
    for (uint64_t done = 0; done < length;) {
        size_t n = size_t(std::min<uint64_t>(kChunk, length - done));
        patternBytes(done, piece.data(), n);
        hash.add(piece.data(), n);
        done += n;
    }
    return hash.hexDigest();
}

std::string LoopbackServer::sha256Hex(const void* data, size_t length) {
    Sha256 hash;
    hash.add(data, length);
    return hash.hexDigest();
}

// Reads to the end of the file in pieces, and the last short read is still hashed through gcount;
// a file that cannot be opened hashes as empty.
std::string LoopbackServer::fileSha256(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    Sha256 hash;
    std::vector<char> piece(kChunk);
    while (file) {
        file.read(piece.data(), std::streamsize(piece.size()));
        if (file.gcount() > 0) hash.add(piece.data(), size_t(file.gcount()));
    }
    return hash.hexDigest();
}

}  // namespace testsupport
