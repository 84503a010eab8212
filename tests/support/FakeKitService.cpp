/*
 * Answers requests on a LoopbackServer: start() installs answer() as the server's fallback, and
 * answer() sorts each request with routeOf() and serves the next scripted Reply for that route, or
 * a default. Each part of an analytics upload comes from multipartFields(), is gunzipped, and is
 * cut into events by eventLines(). The upload is then recorded as an Upload, marked accepted or
 * not by the reply chosen for it. One mutex guards the scripts, counters and uploads. The
 * condition variable holdChanged_ wakes tests waiting for reports or held uploads, and wakes
 * uploads waiting to be released.
 */
#include "tests/support/FakeKitService.h"

#include <zlib.h>

namespace testsupport {

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Serves the script's entries in order and repeats the last one once served passes the end; with
// an empty script the default is served and served is not advanced. For example, with three
// replies, calls 1 to 3 get entries 0, 1 and 2, and every later call gets entry 2 while served
// keeps counting.
Reply next(const std::vector<Reply>& script, size_t& served, Reply otherwise) {
    if (script.empty()) return otherwise;
    return script[std::min(served++, script.size() - 1)];
}

// The value of parameter in a header such as `form-data; name="a"; filename="b"`.
std::optional<std::string> parameter(const std::string& header, const std::string& name) {
    std::string key = name + "=\"";
    for (size_t at = header.find(key); at != std::string::npos; at = header.find(key, at + 1)) {
        // Skips a match that is only the tail of a longer parameter name, so looking up name in
        // `filename="b"` does not return b; a match at the very start of the header is taken.
        if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
        size_t start = at + key.size();
        size_t end = header.find('"', start);
        // An unclosed quote gives nothing rather than the rest of the header.
        if (end == std::string::npos) return std::nullopt;
        return header.substr(start, end - start);
    }
    return std::nullopt;
}

}  // namespace

// With a leaf, the server is given that leaf's shared test certificate identity; without one, the
// options carry no identity.
FakeKitService::FakeKitService(std::optional<TestCertificates::Leaf> leaf)
    : server_(LoopbackServer::Options{leaf ? std::optional<ServerIdentity>(TestCertificates::shared().identity(*leaf))
                                           : std::nullopt}) {}

bool FakeKitService::start() {
    // Set before the server starts, so the first request already finds answer().
    server_.setFallback([this](const RecordedRequest& request) { return answer(request); });
    return server_.start();
}

void FakeKitService::scriptSettings(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    settings_ = std::move(replies);
    // Resetting the counter makes a new script start from its first reply, even after an earlier
    // script was served.
    settingsServed_ = 0;
}

void FakeKitService::scriptCreate(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    create_ = std::move(replies);
    createServed_ = 0;
}

void FakeKitService::scriptReports(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    reports_ = std::move(replies);
    reportsServed_ = 0;
}

bool FakeKitService::waitForReports(size_t count, double seconds) {
    std::unique_lock lock(mutex_);
    // Woken by each report in answer(); the predicate rules out spurious wakeups and returns true
    // at once when enough reports have already come.
    return holdChanged_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return reportsReceived_ >= count; });
}

void FakeKitService::scriptAnalytics(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    analytics_ = std::move(replies);
    analyticsServed_ = 0;
}

std::vector<FakeKitService::Upload> FakeKitService::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::map<std::string, int> FakeKitService::acceptedEventIds() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> counts;
    // An event counts once for each accepted upload it appears in, so one resent after a failed
    // answer counts 1, and one accepted twice counts 2.
    for (const auto& upload : uploads_)
        if (upload.accepted)
            for (const auto& event : upload.events) ++counts[event.eventId];
    return counts;
}

std::optional<std::string> FakeKitService::gunzip(const std::string& bytes) {
    z_stream stream{};
    // Window bits 31 (15 plus 16) make zlib expect a gzip header and trailer rather than a bare
    // zlib stream.
    if (inflateInit2(&stream, 31) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // Keeps whatever inflate wrote this round, which may be less than a full buffer.
        out.append(buffer, sizeof buffer - stream.avail_out);
        // No input left and no progress means the stream was cut off before its end; any other
        // result besides Z_OK also ends the loop.
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    // Whole only when the gzip trailer was reached and no bytes follow it, so trailing data, a
    // truncated stream or a corrupt stream gives nothing.
    bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

// Each line reads `x\tkey\tlength\tpayload\n`, with length the payload's byte count in decimal;
// the field before the first tab is skipped.
std::vector<FakeKitService::Event> FakeKitService::eventLines(const std::string& log, bool& wellFormed) {
    std::vector<Event> events;
    size_t at = 0;
    while (at < log.size()) {
        size_t tab1 = log.find('\t', at);
        size_t tab2 = tab1 == std::string::npos ? tab1 : log.find('\t', tab1 + 1);
        size_t tab3 = tab2 == std::string::npos ? tab2 : log.find('\t', tab2 + 1);
        if (tab3 == std::string::npos) {
            wellFormed = false;
            break;
        }
        size_t length = 0;
        // An empty length field is rejected; length goes on accumulating over non-digits, but
        // digits is then false and the line is rejected.
        bool digits = tab3 > tab2 + 1;
        for (size_t i = tab2 + 1; i < tab3; ++i) {
            digits = digits && log[i] >= '0' && log[i] <= '9';
            length = length * 10 + static_cast<size_t>(log[i] - '0');
        }
        // The payload must fit and be followed by a newline. For example, "x\tk\t2\tab\n" has tab3
        // at 5, so the newline must be at 8, and the next line starts at 9.
        if (!digits || tab3 + 1 + length >= log.size() || log[tab3 + 1 + length] != '\n') {
            wellFormed = false;
            break;
        }
        Event event;
        event.key = log.substr(tab1 + 1, tab2 - tab1 - 1);
        event.payload = log.substr(tab3 + 1, length);
        // The id is found as text, without parsing the JSON; 11 is the length of the key with its
        // quotes, colon and opening quote. With no closing quote, the id runs to the payload's
        // end.
        if (size_t key = event.payload.find("\"eventId\":\""); key != std::string::npos) {
            size_t start = key + 11;
            event.eventId = event.payload.substr(start, event.payload.find('"', start) - start);
        }
        events.push_back(std::move(event));
        at = tab3 + 2 + length;
    }
    return events;
}

void FakeKitService::scriptUpdate(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    update_ = std::move(replies);
    updateServed_ = 0;
}

void FakeKitService::scriptBeta(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    beta_ = std::move(replies);
    betaServed_ = 0;
}

Reply FakeKitService::settingsDocument(const std::string& appJSON) {
    return Reply::text("{\"app\": " + appJSON + ", \"features\": {\"collect_reports\": true}}", 200,
                       "application/json");
}

FakeKitService::Route FakeKitService::routeOf(const RecordedRequest& request) {
    const std::string& path = request.path;
    // Settings and Beta match a v2 platform segment anywhere in the path and need GET; any other
    // method falls through to the later checks.
    if (path.find("/spi/v2/platforms/") != std::string::npos && endsWith(path, "/settings") && request.method == "GET")
        return Route::Settings;
    if (path.find("/spi/v2/platforms/") != std::string::npos && endsWith(path, "/beta_update_check") &&
        request.method == "GET")
        return Route::Beta;
    // Create is a POST ending in /apps, and Update is any PUT with /apps/ in its path.
    if (path.find("/spi/v1/platforms/") != std::string::npos) {
        if (request.method == "POST" && endsWith(path, "/apps")) return Route::Create;
        if (request.method == "PUT" && path.find("/apps/") != std::string::npos) return Route::Update;
    }
    if (path == kAnalyticsPath && request.method == "POST") return Route::Analytics;
    // Unlike the other kit routes, Reports needs its prefix at the very start of the path.
    if (path.rfind("/sdk-api/v1/platforms/", 0) == 0 && endsWith(path, "/reports") && request.method == "POST")
        return Route::Reports;
    return Route::Other;
}

std::vector<RecordedRequest> FakeKitService::requests(Route route) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : server_.requests())
        if (routeOf(request) == route) matching.push_back(std::move(request));
    return matching;
}

void FakeKitService::holdAnalytics(bool hold) {
    std::lock_guard lock(mutex_);
    holding_ = hold;
    // Either way the count and the held upload are cleared and all waiters are woken; turning hold
    // off lets every waiting upload go, because each one's wait ends when holding_ is false.
    held_ = 0;
    heldUpload_.reset();
    holdChanged_.notify_all();
}

std::optional<FakeKitService::Upload> FakeKitService::heldAnalytics() const {
    std::lock_guard lock(mutex_);
    return heldUpload_;
}

void FakeKitService::releaseHeldAnalytics() {
    std::lock_guard lock(mutex_);
    // Every ticket handed out so far counts as released, so all uploads waiting now get their
    // answer; an upload arriving later takes a higher ticket and waits again.
    releasedTickets_ = holdTickets_;
    held_ = 0;
    heldUpload_.reset();
    holdChanged_.notify_all();
}

bool FakeKitService::waitForHeldAnalytics(double seconds) {
    std::unique_lock lock(mutex_);
    return holdChanged_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return held_ > 0; });
}

Reply FakeKitService::answer(const RecordedRequest& request) {
    // The lock is held through routing, scripting and recording; only the hold wait gives it up
    // while it sleeps.
    std::unique_lock lock(mutex_);
    switch (routeOf(request)) {
    case Route::Settings: return next(settings_, settingsServed_, settingsDocument("null"));
    case Route::Create: return next(create_, createServed_, Reply::text("{}", 200, "application/json"));
    case Route::Update: return next(update_, updateServed_, Reply::text("{}", 200, "application/json"));
    case Route::Analytics: {
        Upload upload;
        upload.connection = request.connection;
        // Every part is read as gzip; a part that is not gzip leaves "" in inflated, marks the
        // upload malformed, and adds no events.
        for (const auto& field : multipartFields(request)) {
            upload.partNames.push_back(field.name);
            auto inflated = gunzip(field.value);
            if (!inflated) upload.wellFormed = false;
            upload.inflated.push_back(inflated.value_or(""));
            auto events = eventLines(inflated.value_or(""), upload.wellFormed);
            upload.events.insert(upload.events.end(), events.begin(), events.end());
        }
        if (holding_) {
            // Each held upload takes the next ticket and waits until a release covers it or
            // holding stops; held_ and heldUpload_ show the test the latest one while it waits.
            uint64_t ticket = ++holdTickets_;
            ++held_;
            heldUpload_ = upload;
            holdChanged_.notify_all();
            holdChanged_.wait(lock, [&] { return !holding_ || releasedTickets_ >= ticket; });
        }
        // The reply is chosen only after the hold, so a held upload takes its scripted turn when
        // it is let go, not when it arrived.
        Reply reply = next(analytics_, analyticsServed_, Reply::text("{}", 200, "application/json"));
        // Taken only when the answer goes out as a success.
        upload.accepted = reply.status / 100 == 2 && !reply.neverAnswer && !reply.hangUp &&
                          reply.closeAfterBodyBytes < 0 && reply.raw.empty();
        uploads_.push_back(std::move(upload));
        return reply;
    }
    case Route::Beta: return next(beta_, betaServed_, Reply::text(kBetaUpdate, 200, "application/json"));
    case Route::Reports: {
        // Counted before the reply is chosen, so waitForReports sees a report even when its
        // scripted answer is a failure or silence.
        ++reportsReceived_;
        holdChanged_.notify_all();
        return next(reports_, reportsServed_, Reply::text("{}", 200, "application/json"));
    }
    case Route::Other: break;
    }
    return Reply::text("no such route", 404);
}

std::vector<FakeKitService::Field> FakeKitService::multipartFields(const RecordedRequest& request) {
    std::vector<Field> fields;
    std::string type = request.header("Content-Type").value_or("");
    // The boundary is taken as the rest of the Content-Type after boundary=, as it stands; without
    // one, the body yields no fields.
    size_t at = type.find("boundary=");
    if (at == std::string::npos) return fields;
    std::string delimiter = "--" + type.substr(at + 9);
    const std::string& body = request.body;
    size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;  // the closing boundary
        pos += 2;                                    // CRLF
        size_t headersEnd = body.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos) break;
        std::string headers = body.substr(pos, headersEnd - pos);
        size_t valueStart = headersEnd + 4;
        // A value ends at the CRLF before the next delimiter, so that CRLF belongs to the framing,
        // not to the value; a part with no delimiter after it is dropped and reading stops.
        size_t next = body.find("\r\n" + delimiter, valueStart);
        if (next == std::string::npos) break;
        Field field;
        // Header lines are split at each CRLF. Content-Disposition gives name ("" when missing)
        // and filename, and Content-Type is taken only with a space after its colon.
        for (size_t line = 0; line < headers.size();) {
            size_t end = headers.find("\r\n", line);
            if (end == std::string::npos) end = headers.size();
            std::string text = headers.substr(line, end - line);
            if (text.rfind("Content-Disposition:", 0) == 0) {
                field.name = parameter(text, "name").value_or("");
                field.fileName = parameter(text, "filename");
            } else if (text.rfind("Content-Type: ", 0) == 0) {
                field.contentType = text.substr(14);
            }
            line = end + 2;
        }
        field.value = body.substr(valueStart, next - valueStart);
        fields.push_back(std::move(field));
        // Steps past that CRLF so the next round starts at the delimiter itself.
        pos = next + 2;
    }
    return fields;
}

}  // namespace testsupport
