/*
 * Runs one HTTP request as a series of libcurl hops on a single easy handle. begin creates the
 * handle and opens any download file, and configureHop sets the options for the current URL. After
 * each hop, hopFinished either prepares the next hop for a redirect (returning true) or stops. The
 * static Callbacks get the Transfer as their user pointer and write its per-hop state (status,
 * headers, flags), which hopFinished then reads. outcome_ keeps only the first error, set through
 * fail, and finish or abandon report the end once.
 */
#include "platform/net/Transfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/NumberText.h"
#include "platform/net/Engine.h"
#include "platform/net/URLError.h"

namespace net {

namespace {

// Hosts never sent through a proxy from the environment: tests and local
// services talk to themselves.
constexpr const char* kLoopbackHosts = "localhost,127.0.0.1,::1";

// 300 and 304 are not treated as redirects here, so they arrive as ordinary responses.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The parts of a URL the transfer needs; nothing when libcurl cannot parse it.
struct URLParts {
    std::string scheme, host;
    int port = 0;
};

// CURLU_NON_SUPPORT_SCHEME lets a URL with a scheme libcurl cannot handle still parse, so
// configureHop reports it as unsupported rather than malformed. CURLU_DEFAULT_PORT fills in the
// scheme's port when the URL names none, such as 443 for https. A port text that does not read as
// an integer becomes 0.
std::optional<URLParts> parseURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<URLParts> parts;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        parts = URLParts{scheme ? scheme : "", host ? host : "",
                         port ? static_cast<int>(foundation::NumberText::integer(port).value_or(0)) : 0};
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return parts;
}

}  // namespace

// Static trampolines handed to libcurl and OpenSSL; each gets the Transfer through the pointer
// registered with the matching *DATA option or with the verify callback.
struct Transfer::Callbacks {
    static size_t header(char* data, size_t size, size_t count, void* self);
    static size_t write(char* data, size_t size, size_t count, void* self);
    static size_t read(char* data, size_t size, size_t count, void* self);
    static int seek(void* self, curl_off_t offset, int origin);
    static CURLcode sslContext(CURL* curl, void* sslContext, void* self);
    static int verify(X509_STORE_CTX* context, void* self);
};

Transfer::Transfer(URLRequest request, TransferEvents events)
    : request_(std::move(request)), events_(std::move(events)) {}

// Also runs correctly after finish or abandon, since closeFiles leaves both descriptors at -1.
Transfer::~Transfer() {
    closeFiles();
    curl_slist_free_all(static_cast<curl_slist*>(headerList_));
    if (easy_) curl_easy_cleanup(easy_);
}

// A zero or negative interval on the request means the default; resourceTimeout below follows the
// same rule.
double Transfer::idleTimeout() const {
    return request_.timeoutInterval() > 0 ? request_.timeoutInterval() : URLRequest::kDefaultTimeout;
}

double Transfer::resourceTimeout() const {
    return request_.resourceTimeout() > 0 ? request_.resourceTimeout() : URLRequest::kDefaultResourceTimeout;
}

// Callbacks may fail before hopFinished looks, and any later call leaves that first error in
// place.
void Transfer::fail(int64_t code, const std::string& detail) {
    if (!outcome_) outcome_ = makeURLError(code, request_.url(), detail);
}

void Transfer::closeFiles() {
    if (downloadFd_ >= 0) ::close(downloadFd_);
    if (bodyFd_ >= 0) ::close(bodyFd_);
    downloadFd_ = bodyFd_ = -1;
}

// Both clocks start at now, so the first idle deadline is now plus idleTimeout. The download file
// is truncated, readable only by its owner, and stays open across redirect hops; write fills it
// only once the final response is delivered.
std::optional<foundation::Error> Transfer::begin(double now) {
    startTime_ = lastActivity_ = now;
    easy_ = curl_easy_init();
    if (!easy_) return makeURLError(URLErrorUnknown, request_.url(), "no transfer handle");
    if (downloadPath_) {
        downloadFd_ = ::open(downloadPath_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (downloadFd_ < 0) return makeURLError(URLErrorCannotCreateFile, request_.url(), std::strerror(errno));
    }
    return configureHop();
}

// Resets every per-hop field before touching libcurl, so status, headers and trust flags from a
// redirect hop never carry into the next one. An error returned here ends the transfer before this
// hop's request is sent.
std::optional<foundation::Error> Transfer::configureHop() {
    std::optional<URLParts> parts = parseURL(request_.url());
    if (!parts || parts->host.empty()) return makeURLError(URLErrorBadURL, request_.url());
    // allowsScheme is the request's own policy; on top of it, http and https are the only schemes
    // this code sends.
    if (!request_.allowsScheme(parts->scheme) || (parts->scheme != "http" && parts->scheme != "https"))
        return makeURLError(URLErrorUnsupportedURL, request_.url());
    host_ = parts->host;
    port_ = parts->port;
    status_ = 0;
    headers_ = {};
    redirectPending_ = responseDelivered_ = trustCancelled_ = false;
    certificateError_ = 0;

    CURL* e = easy_;
    curl_easy_reset(e);  // keeps the connections and the DNS cache
    curl_easy_setopt(e, CURLOPT_URL, request_.url().c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Lets code holding only the easy handle find this Transfer again.
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    // Cleared after the buffer is registered, so hopFinished can tell whether libcurl wrote a
    // message during this hop.
    errorBuffer_[0] = 0;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, hop by hop
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The connect limit follows the idle limit: a 30 second interval gives 30000 ms.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(idleTimeout() * 1000));

    std::string noProxy = kLoopbackHosts;
    // Lowercase no_proxy wins over NO_PROXY, and either is appended after the loopback hosts.
    // libcurl copies string options, so the local string may go away after the call.
    if (const char* env = std::getenv("no_proxy")) noProxy += std::string(",") + env;
    else if (const char* envUpper = std::getenv("NO_PROXY")) noProxy += std::string(",") + envUpper;
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());

    // Method and body.
    const std::string& method = request_.httpMethod();
    if (request_.hasBody()) {
        uint64_t size = request_.httpBody().length();
        if (bodyFd_ >= 0) ::close(bodyFd_);
        bodyFd_ = -1;
        // Reset per hop, so a body resent after a 307 or 308 starts from its first byte.
        bodyOffset_ = 0;
        if (request_.httpBodyFile()) {
            // Opened per hop: the body is the file as it is when it is sent.
            bodyFd_ = ::open(request_.httpBodyFile()->c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st {};
            if (bodyFd_ < 0 || ::fstat(bodyFd_, &st) != 0 || !S_ISREG(st.st_mode))
                return makeURLError(errno == ENOENT ? URLErrorFileDoesNotExist : URLErrorCannotOpenFile, request_.url(),
                                    request_.httpBodyFile()->string());
            // For a body file, the announced length is the file's size when it is opened, not the
            // in-memory body's length.
            size = uint64_t(st.st_size);
        }
        // CURLOPT_POST plus a custom method string sends a body with methods such as PUT. The seek
        // callback lets libcurl rewind when it must send the body again.
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Callbacks::read);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Callbacks::seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        // An explicit empty body, so a bodiless POST still goes out with a zero length.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Headers. libcurl works out Content-Length from the body; "Expect:" keeps
    // it from waiting for a 100-continue that servers often never send.
    curl_slist_free_all(static_cast<curl_slist*>(headerList_));
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request_.allHTTPHeaderFields().fields()) {
        // Skipped because libcurl sets the length itself from POSTFIELDSIZE, and a caller's value
        // could contradict it.
        if (HeaderFields::namesEqual(name, "Content-Length")) continue;
        // "Name;" is how libcurl sends a field with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    // libcurl keeps the list pointer rather than copying the list, so it lives in headerList_
    // until the next hop or the destructor frees it.
    headerList_ = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (!request_.allHTTPHeaderFields().contains("User-Agent")) {
        std::string ua = Engine::defaultUserAgent();
        if (!ua.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());
    }
    // Transparent decoding of compressed bodies, unless the caller asks itself.
    if (!request_.allHTTPHeaderFields().contains("Accept-Encoding")) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Callbacks::header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Callbacks::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    // Trust: our verify callback decides every handshake (hook, else default
    // trust with the host check), so libcurl's own host check is off, and so
    // is its CA bundle: it would be read and parsed for every new connection
    // handle (each hooked transfer has one) and never consulted. Should the
    // callback be unavailable, libcurl checks the peer and host itself.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    // The host check and CA files are turned off only when libcurl accepts the context callback.
    if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Callbacks::sslContext) == CURLE_OK) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    } else {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (hook_) {
        // The hook must see every connection: no resumed TLS session, and no
        // connection shared with a request under another policy, neither one
        // taken from the pool, nor one left in it, nor HTTP/2 streams of others
        // riding on this one while it runs.
        curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    }
    return std::nullopt;
}

// Returns true only when a redirect has been set up and the handle should run again; false means
// the transfer is over, successfully if outcome_ is still empty. The checks run from the most
// specific cause to the least, because a refusal or certificate error recorded by verify would
// otherwise surface only as libcurl's generic TLS failure.
bool Transfer::hopFinished(int curlCode, double now) {
    lastActivity_ = now;
    if (outcome_) return false;  // a callback already decided
    if (trustCancelled_) {
        fail(URLErrorCancelled, "server trust refused");
        return false;
    }
    if (certificateError_ != 0) {
        fail(urlErrorCodeForCertificateError(certificateError_), X509_verify_cert_error_string(certificateError_));
        // outcome_ holds a value here: it was empty on entry and fail just set it, and the same
        // holds in the transport branch below.
        outcome_->userInfo[kURLErrorCertificateErrorKey] = std::to_string(certificateError_);
        return false;
    }
    if (curlCode != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
        // The scheme was checked before the hop began, so libcurl refusing the
        // protocol here means the server answered with something not HTTP.
        int64_t code = curlCode == CURLE_UNSUPPORTED_PROTOCOL ? URLErrorBadServerResponse
                                                              : urlErrorCodeForTransportCode(curlCode, int(osErrno));
        fail(code, errorBuffer_[0] ? errorBuffer_ : curl_easy_strerror(CURLcode(curlCode)));
        outcome_->userInfo[kURLErrorTransportCodeKey] = std::to_string(curlCode);
        return false;
    }
    if (redirectPending_) {
        if (auto error = followRedirect()) {
            outcome_ = error;
            return false;
        }
        return true;
    }
    // A hop that ends without a pending redirect and without a delivered final response, for
    // example after only interim 1xx answers, counts as a bad server response.
    if (!responseDelivered_) fail(URLErrorBadServerResponse, "no response");
    return false;
}

// With automatic following off, libcurl still works out the absolute redirect target, resolving a
// relative Location against the current URL. With maxRedirects 3, redirects are followed while
// redirects_ is 0, 1 or 2, and the fourth one fails.
std::optional<foundation::Error> Transfer::followRedirect() {
    char* target = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target);
    if (!target) return makeURLError(URLErrorBadServerResponse, request_.url(), "redirect without a usable location");
    if (redirects_ >= request_.maxRedirects()) return makeURLError(URLErrorHTTPTooManyRedirects, request_.url());
    std::optional<URLParts> parts = parseURL(target);
    if (!parts || !request_.allowsScheme(parts->scheme))
        return makeURLError(URLErrorUnsupportedURL, target, "redirect to a scheme this request does not allow");
    ++redirects_;
    std::string method = request_.httpMethod();
    // As browsers do: 303 turns everything but HEAD into GET, and 301/302 turn
    // POST into GET; 307/308 keep method and body.
    bool toGet = (status_ == 303 && method != "HEAD") || ((status_ == 301 || status_ == 302) && method == "POST");
    request_.setURL(target);
    if (toGet) {
        request_.setHTTPMethod("GET");
        request_.clearBody();
        request_.removeValue("Content-Type");
    }
    // configureHop then checks the new URL's host and limits its scheme to http and https.
    return configureHop();
}

// Called at the blank line ending each header block, including the blocks of interim answers and
// of redirect hops.
void Transfer::headerBlockEnded() {
    if (status_ >= 100 && status_ < 200) return;  // an interim answer; the real one follows
    // A 3xx without Location, or any redirect when maxRedirects is 0, is delivered as the final
    // response instead.
    if (isRedirectStatus(status_) && headers_.contains("Location") && request_.maxRedirects() > 0) {
        redirectPending_ = true;
        return;
    }
    HTTPURLResponse response(request_.url(), status_, headers_);
    int64_t announced = response.expectedContentLength();
    // Only a positive announced length is checked here; bodies without one are counted against the
    // limit in write.
    if (request_.maxBodyBytes() > 0 && announced > 0 && uint64_t(announced) > request_.maxBodyBytes()) {
        fail(URLErrorDataLengthExceedsMaximum, "announced body over the limit");
        return;
    }
    responseDelivered_ = true;
    if (events_.response) events_.response(response);
}

// Each status line clears the headers, so every block of a hop, interim or final, starts empty.
size_t Transfer::Callbacks::header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t length = size * count;
    t->lastActivity_ = Engine::monotonicNow();
    if (t->responseDelivered_) return length;  // trailers after the body
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        size_t space = line.find(' ');
        // Three digits or no status: a server's line is not trusted to be one.
        const std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
        const auto status = code.size() == 3 ? foundation::NumberText::integer(code) : std::nullopt;
        t->status_ = status && *status >= 0 ? static_cast<int>(*status) : 0;
        t->headers_ = {};
        return length;
    }
    // Trimming turns the bare CRLF that ends a block into an empty string.
    std::string text = HeaderFields::trimmed(line);
    if (text.empty()) {
        t->headerBlockEnded();
        return t->outcome_ ? 0 : length;  // 0 makes libcurl stop the transfer
    }
    // Tests the untrimmed line, since trimming removes the leading blank that marks a folded line.
    if ((line[0] == ' ' || line[0] == '\t') && !t->headers_.empty()) {
        // A folded continuation of the previous field.
        HeaderFields::Field last = t->headers_.fields().back();
        t->headers_.set(last.first, last.second + " " + text);
        return length;
    }
    size_t colon = text.find(':');
    // Lines without a colon are dropped; a repeated name is merged by add.
    if (colon != std::string::npos)
        t->headers_.add(HeaderFields::trimmed(text.substr(0, colon)), HeaderFields::trimmed(text.substr(colon + 1)));
    return length;
}

size_t Transfer::Callbacks::write(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t length = size * count;
    t->lastActivity_ = Engine::monotonicNow();
    uint64_t cap = t->request_.maxBodyBytes();
    // bodyBytes_ keeps growing across hops, so the limit also counts the bodies of redirects being
    // followed.
    if (cap > 0 && t->bodyBytes_ + length > cap) {
        t->fail(URLErrorDataLengthExceedsMaximum, "body over the limit");
        return 0;
    }
    if (!t->responseDelivered_) {  // the body of a redirect being followed
        t->bodyBytes_ += length;
        return length;
    }
    // Loops over partial writes and retries on EINTR; a write of zero bytes is treated as a
    // failure.
    if (t->downloadFd_ >= 0) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(t->downloadFd_, data + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                t->fail(URLErrorCannotWriteToFile, std::strerror(errno));
                return 0;
            }
            done += size_t(n);
        }
    } else if (t->events_.data && !t->events_.data(reinterpret_cast<const uint8_t*>(data), length)) {
        // libcurl delivers the same chunk again once the pause is lifted, so it is not counted
        // yet; paused_ also stops the idle clock in expired and nextDeadline.
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->bodyBytes_ += length;
    return length;
}

size_t Transfer::Callbacks::read(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t length = size * count;
    t->lastActivity_ = Engine::monotonicNow();
    if (t->bodyFd_ >= 0) {
        for (;;) {
            ssize_t n = ::read(t->bodyFd_, data, length);
            // A read of 0 at end of file tells libcurl the body is complete.
            if (n >= 0) return size_t(n);
            if (errno == EINTR) continue;
            t->fail(URLErrorCannotOpenFile, std::strerror(errno));
            return CURL_READFUNC_ABORT;
        }
    }
    const foundation::Data& body = t->request_.httpBody();
    // Clamping the offset makes an offset past the end yield 0 instead of wrapping: a 10-byte body
    // at offset 8 with a 16-byte buffer copies 2 bytes.
    size_t n = std::min<size_t>(length, body.length() - std::min<size_t>(body.length(), t->bodyOffset_));
    if (n > 0) std::memcpy(data, body.bytes() + t->bodyOffset_, n);
    t->bodyOffset_ += n;
    return n;
}

int Transfer::Callbacks::seek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    // Only absolute, non-negative positions are handled; CANTSEEK lets libcurl try another way to
    // rewind or give up.
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    if (t->bodyFd_ >= 0) return ::lseek(t->bodyFd_, offset, SEEK_SET) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
    t->bodyOffset_ = uint64_t(offset);
    return CURL_SEEKFUNC_OK;
}

CURLcode Transfer::Callbacks::sslContext(CURL*, void* sslContext, void* self) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    // The callback's transfer is only sure to be alive during the first
    // handshake; a renegotiation on a reused connection could call it later.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_cert_verify_callback(context, &Callbacks::verify, self);
    return CURLE_OK;
}

// Takes the place of OpenSSL's chain verification: returning 1 accepts the handshake and 0 rejects
// it, with the store context's error set to match.
int Transfer::Callbacks::verify(X509_STORE_CTX* context, void* self) {
    auto* t = static_cast<Transfer*>(self);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (!leaf) return 0;
    // The leaf comes first, then the other certificates the server presented, skipping any copy of
    // the leaf.
    std::vector<Certificate> chain{Certificate::retaining(leaf)};
    if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(context))
        for (int i = 0; i < sk_X509_num(presented); ++i) {
            X509* c = sk_X509_value(presented, i);
            if (X509_cmp(c, leaf) != 0) chain.push_back(Certificate::retaining(c));
        }
    Trust trust(std::move(chain), t->host_);

    AuthChallengeDisposition disposition = AuthChallengeDisposition::PerformDefaultHandling;
    if (t->hook_) {
        disposition = t->hook_(ServerTrustChallenge{trust.host(), t->port_, trust});
        t->lastActivity_ = Engine::monotonicNow();  // the hook's time is not the server's idleness
    }
    switch (disposition) {
    // UseCredential accepts the chain without the default evaluation.
    case AuthChallengeDisposition::UseCredential: X509_STORE_CTX_set_error(context, X509_V_OK); return 1;
    case AuthChallengeDisposition::CancelAuthenticationChallenge:
        // Recorded so hopFinished reports a cancellation rather than a certificate error.
        t->trustCancelled_ = true;
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    case AuthChallengeDisposition::PerformDefaultHandling:
    case AuthChallengeDisposition::RejectProtectionSpace: break;
    }
    TrustEvaluation evaluation = trust.evaluate();
    if (evaluation.trusted()) {
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    }
    // Falls back on X509_V_ERR_UNSPECIFIED so certificateError_ is never 0 after a rejection,
    // which is what hopFinished tests.
    t->certificateError_ = evaluation.certificateError ? evaluation.certificateError : X509_V_ERR_UNSPECIFIED;
    X509_STORE_CTX_set_error(context, t->certificateError_);
    return 0;
}

// The whole-request limit is checked first, and the idle limit is skipped while paused. With a
// start at 0, a whole-request limit of 60, an idle limit of 30 and last activity at 40, a now of
// 65 reports the whole-request timeout.
std::optional<foundation::Error> Transfer::expired(double now) const {
    if (now - startTime_ >= resourceTimeout())
        return makeURLError(URLErrorTimedOut, request_.url(), "request took longer than its limit");
    if (!paused_ && now - lastActivity_ >= idleTimeout())
        return makeURLError(URLErrorTimedOut, request_.url(), "no data within the time-out");
    return std::nullopt;
}

// Follows the rules of expired: with the numbers above, min(60, 70) gives a deadline of 60.
double Transfer::nextDeadline() const {
    double deadline = startTime_ + resourceTimeout();
    if (!paused_) deadline = std::min(deadline, lastActivity_ + idleTimeout());
    return deadline;
}

void Transfer::resumed(double now) {
    paused_ = false;
    lastActivity_ = now;  // time spent waiting for the owner is not the server's
}

// finished_ makes finish and abandon single-shot and lets only one of them report. The events are
// moved out and emptied before the callback runs, so closures holding their owner are released and
// a re-entrant call finds nothing to invoke.
void Transfer::finish(const std::optional<foundation::Error>& error) {
    if (finished_) return;
    finished_ = true;
    closeFiles();
    TransferEvents events = std::move(events_);
    events_ = {};
    if (events.complete) events.complete(error);
}

void Transfer::abandon() {
    if (finished_) return;
    finished_ = true;
    closeFiles();
    TransferEvents events = std::move(events_);
    events_ = {};
    if (events.abandoned) events.abandoned();
}

}  // namespace net
