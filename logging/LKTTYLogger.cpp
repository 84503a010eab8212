/*
 * Writes each log message to a file descriptor in one gather write, either as the formatter's line
 * or behind a header of local time, app name, process id and thread id, wrapped in the escape
 * codes of the matching colour profile. Colours live in a list of flag/context profiles and a map
 * of tag profiles; public setters change them only through closures run on the logger queue, where
 * logMessage also reads them. The shared instance is built lazily on standard error, and once it
 * exists create refuses to make more.
 */
#include "LKTTYLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/uio.h>
#include <unistd.h>

#include "LKLogMessage.h"

namespace {

// Set inside the shared instance's initializer and read by create().
std::atomic<bool> gSharedInstanceExists{false};

std::string applicationName() {
    // GNU's short program name; an empty or null one falls back to a fixed placeholder.
    const char* name = program_invocation_short_name;
    return name && *name ? name : "<UnnamedApp>";
}

// One write of all pieces; a short write (a full pipe, a signal) continues where
// it stopped, so a line is never cut.
void writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        ssize_t written = ::writev(fd, pieces, count);
        if (written < 0) {
            // An interrupted call is retried; any other error drops the rest of the line.
            if (errno == EINTR) continue;
            return;  // nowhere to report a console that cannot be written
        }
        size_t left = static_cast<size_t>(written);
        // Skips pieces written whole: with lengths 3, 5, 4 and 6 bytes written, the first piece
        // goes, 3 bytes remain, and the second is advanced by 3 to length 2. Empty pieces are
        // dropped here too. The caller's array is changed in place.
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

// The piece refers to the string's buffer, so the string must stay alive until writeAll returns.
iovec piece(const std::string& text) { return {const_cast<char*>(text.data()), text.size()}; }

bool endsWithNewline(const std::string& text) { return !text.empty() && text.back() == '\n'; }

}  // namespace

LKTTYLogger::LKTTYLogger(LKTTYColorMode mode, int fd)
    : mode_(mode), fd_(fd), appName_(applicationName()), processID_(std::to_string(::getpid())) {}

LKTTYColorMode LKTTYLogger::colorMode() {
    // Read once per process: later changes to XcodeColors or TERM have no effect on
    // sharedInstance, create or codeIndexForColor.
    static const LKTTYColorMode mode =
        LKTTYColorTable::modeForEnvironment(std::getenv("XcodeColors"), std::getenv("TERM"));
    return mode;
}

uint64_t LKTTYLogger::codeIndexForColor(const LKTTYColor& color) {
    return LKTTYColorTable::forMode(colorMode()).codeIndexForColor(color);
}

std::shared_ptr<LKTTYLogger> LKTTYLogger::sharedInstance() {
    // The lambda runs once, thread-safely, on first call; the flag flips only after the logger
    // exists.
    static const std::shared_ptr<LKTTYLogger> instance = [] {
        auto logger = std::make_shared<LKTTYLogger>(colorMode(), STDERR_FILENO);
        gSharedInstanceExists = true;
        return logger;
    }();
    return instance;
}

std::shared_ptr<LKTTYLogger> LKTTYLogger::create() {
    // Before the shared logger exists, any number can be made.
    if (gSharedInstanceExists) return nullptr;
    return std::make_shared<LKTTYLogger>(colorMode(), STDERR_FILENO);
}

bool LKTTYLogger::colorsEnabled() { return valueOnLoggerQueue(colorsEnabled_); }

void LKTTYLogger::setColorsEnabled(bool enabled) {
    setOnLoggerQueue([this, enabled] {
        colorsEnabled_ = enabled;
        // Only an empty flag list is filled, so profiles set earlier are kept; tag profiles do not
        // count, and disabling also loads defaults when the list is empty.
        if (profiles_.empty()) loadDefaultProfilesOnQueue();
    });
}

void LKTTYLogger::loadDefaultColorProfiles() {
    setOnLoggerQueue([this] { loadDefaultProfilesOnQueue(); });
}

void LKTTYLogger::loadDefaultProfilesOnQueue() {
    addProfile(std::make_shared<LKTTYLoggerColorProfile>(LKTTYColor::fromRGB255(214, 57, 30), std::nullopt,
                                                         LKLogFlagError, LKTTYLoggerEveryContext, mode_));
    addProfile(std::make_shared<LKTTYLoggerColorProfile>(LKTTYColor::fromRGB255(204, 121, 32), std::nullopt,
                                                         LKLogFlagWarning, LKTTYLoggerEveryContext, mode_));
}

void LKTTYLogger::setForegroundColor(std::optional<LKTTYColor> foreground, std::optional<LKTTYColor> background,
                                     uint64_t flag) {
    setForegroundColor(foreground, background, flag, LKTTYLoggerEveryContext);
}

void LKTTYLogger::setForegroundColor(std::optional<LKTTYColor> foreground, std::optional<LKTTYColor> background,
                                     uint64_t flag, int64_t context) {
    // The profile is built on the caller's thread in this logger's mode; only the list change goes
    // through the queue.
    auto profile = std::make_shared<const LKTTYLoggerColorProfile>(foreground, background, flag, context, mode_);
    setOnLoggerQueue([this, profile] { addProfile(profile); });
}

void LKTTYLogger::addProfile(std::shared_ptr<const LKTTYLoggerColorProfile> profile) {
    for (auto& listed : profiles_) {
        if (listed->mask() == profile->mask() && listed->context() == profile->context()) {
            // Replaced in place, keeping the list order that profileForMessage depends on.
            listed = std::move(profile);
            return;
        }
    }
    profiles_.push_back(std::move(profile));
}

void LKTTYLogger::setForegroundColorForTag(std::optional<LKTTYColor> foreground, std::optional<LKTTYColor> background,
                                           std::shared_ptr<void> tag) {
    if (!tag) return;
    // Flag and context are 0 because tag profiles are found by tag alone.
    auto profile = std::make_shared<const LKTTYLoggerColorProfile>(foreground, background, 0, 0, mode_);
    // Keyed by address; a second call for the same tag replaces its profile.
    setOnLoggerQueue([this, profile, tag] { tagProfiles_[tag.get()] = TagProfile{tag, profile}; });
}

void LKTTYLogger::clearColorsForFlag(uint64_t flag, int64_t context) {
    setOnLoggerQueue([this, flag, context] {
        // Needs an exact mask and context: clearing flag 1 leaves a profile whose mask is 3.
        std::erase_if(profiles_, [&](const auto& p) { return p->mask() == flag && p->context() == context; });
    });
}

void LKTTYLogger::clearColorsForFlag(uint64_t flag) { clearColorsForFlag(flag, 0); }

void LKTTYLogger::clearColorsForTag(const std::shared_ptr<void>& tag) {
    if (!tag) return;
    // Only the address is captured, so the closure does not extend the tag's life.
    setOnLoggerQueue([this, key = tag.get()] { tagProfiles_.erase(key); });
}

void LKTTYLogger::clearColorsForAllFlags() {
    setOnLoggerQueue([this] { profiles_.clear(); });
}

void LKTTYLogger::clearColorsForAllTags() {
    setOnLoggerQueue([this] { tagProfiles_.clear(); });
}

void LKTTYLogger::clearAllColors() {
    setOnLoggerQueue([this] {
        profiles_.clear();
        tagProfiles_.clear();
    });
}

const LKTTYLoggerColorProfile* LKTTYLogger::profileForMessage(const LKLogMessage& message) const {
    // A tag profile beats every flag profile.
    if (message.tag()) {
        auto it = tagProfiles_.find(message.tag().get());
        if (it != tagProfiles_.end()) return it->second.profile.get();
    }
    const LKTTYLoggerColorProfile* forEveryContext = nullptr;
    for (const auto& profile : profiles_) {
        // Any shared bit matches: a profile with mask 3 colours a message whose flag is 2.
        if (!(profile->mask() & message.flag())) continue;
        // The first profile for the message's exact context wins at once; among every-context
        // profiles the last matching one in the list is kept as the fallback.
        if (profile->context() == message.context()) return profile.get();
        if (profile->context() == LKTTYLoggerEveryContext) forEveryContext = profile.get();
    }
    return forEveryContext;
}

std::string LKTTYLogger::headerTimestamp(logging::Timestamp timestamp) const {
    const auto millisSinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch()).count();
    long long seconds = millisSinceEpoch / 1000;
    int millis = static_cast<int>(millisSinceEpoch % 1000);
    // Floor division for times before the epoch: −1 ms gives seconds −1 and millis 999, not 0 and
    // −1.
    if (millis < 0) millis += 1000, seconds -= 1;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[96];  // 23 characters for any real date; room for the compiler's worst case
    // Local time as year-month-day hour:minute:second, then a colon and three-digit milliseconds.
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d", long(tm.tm_year) + 1900,
                  long(tm.tm_mon) + 1, long(tm.tm_mday), long(tm.tm_hour), long(tm.tm_min), long(tm.tm_sec), millis);
    return text;
}

void LKTTYLogger::logMessage(const std::shared_ptr<const LKLogMessage>& message) {
    std::string text = message->message();
    // A formatter that hands back the text unchanged (a filter) counts as none:
    // the line then gets the logger's own header.
    bool formatted = false;
    if (formatter_) {
        auto line = formatter_->formatLogMessage(*message);
        // A formatter that returns nothing drops the message.
        if (!line) return;
        // Compared before the move, while both texts are intact.
        formatted = *line != message->message();
        text = std::move(*line);
    }

    static const std::string kNone;
    static const std::string kNewline = "\n";
    // With colours off or no matching profile, all three codes are empty pieces and the layout is
    // unchanged.
    const LKTTYLoggerColorProfile* profile = colorsEnabled_ ? profileForMessage(*message) : nullptr;
    const std::string& foreground = profile ? profile->foregroundCode() : kNone;
    const std::string& background = profile ? profile->backgroundCode() : kNone;
    const std::string& reset = profile ? profile->resetCode() : kNone;

    if (formatted) {
        // Only this path may leave the line end out; the header path always ends the line.
        const bool newline = appendNewline_ && !endsWithNewline(text);
        iovec pieces[] = {piece(foreground), piece(background), piece(text), piece(newline ? kNewline : kNone),
                          piece(reset)};
        writeAll(fd_, pieces, 5);
        return;
    }

    static const std::string kBlank = " ", kOpen = "[", kColon = ":", kClose = "] ";
    const std::string timestamp = headerTimestamp(message->timestamp());
    // At most the first 8 characters; a shorter id is kept whole.
    const std::string threadID = message->threadID().substr(0, 8);
    // Order: timestamp, space, app name, "[pid:thread] ", text, a newline if missing, reset, all
    // passed to writeAll together.
    iovec pieces[] = {piece(foreground), piece(background), piece(timestamp),
                      piece(kBlank),     piece(appName_),   piece(kOpen),
                      piece(processID_), piece(kColon),     piece(threadID),
                      piece(kClose),     piece(text),       piece(endsWithNewline(text) ? kNone : kNewline),
                      piece(reset)};
    writeAll(fd_, pieces, 13);
}
