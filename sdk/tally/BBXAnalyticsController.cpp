/*
 * Writes analytics events as lines into per-priority log files inside session fragment folders
 * under a root that an exclusive flock keeps to one process, and periodically rolls, gzips,
 * uploads and prunes those files. Each of three serial priority queues owns its priority's file
 * state; the maintenance queue serializes settings changes with maintenance runs; mutex_ guards
 * the settings snapshot and the current-fragment fields. An event goes through logEvent, which
 * checks sampling and settings: priorities 0 and 1 are written synchronously on their queue, while
 * priority 2 is batched and written later. A size or priority trigger then queues
 * runSessionMaintenance, which opens a new fragment, packages closed ones, transmits them, prunes
 * and sweeps. Controllers come only from initWithSessionIdentifier, because they must be owned by
 * a shared_ptr before shared_from_this is called.
 */
#include "sdk/tally/BBXAnalyticsController.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/dispatch/Group.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/URL.h"
#include "sdk/beacon/BBXUserDefaults.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/tally/BBXAnalyticsApplicationLifecycleEvent.h"
#include "sdk/tally/BBXAnalyticsEventFilter.h"
#include "sdk/tally/BBXAnalyticsGzipFile.h"
#include "sdk/tally/BBXAnalyticsIdentifierGenerator.h"
#include "sdk/tally/BBXAnalyticsMetadataController.h"
#include "sdk/tally/BBXAnalyticsMetadataEvent.h"
#include "sdk/tally/BBXAnalyticsNetworkingClient.h"
#include "sdk/tally/BBXAnalyticsTimestampGenerator.h"
#include "sdk/tally/BBXEventLogEventFile.h"
#include "sdk/tally/BBXTallyCustomEvent.h"
#include "sdk/tally/BBXTallyPredefinedEvent.h"
#include "sdk/tally/TallyLog.h"

namespace fs = std::filesystem;
using foundation::PlistValue;
using Controller = BBXAnalyticsController;
using Lifecycle = BBXAnalyticsApplicationLifecycleEvent;

namespace {

// The three notifications observed for lifecycle events; the lifecycle event class makes an event
// for exactly these names.
const char* const kLifecycleNames[] = {Lifecycle::kWillTerminateNotification, Lifecycle::kWillResignActiveNotification,
                                       Lifecycle::kDidBecomeActiveNotification};

const PlistValue::Dictionary* dictionaryAt(const PlistValue::Dictionary* settings, const char* key) {
    if (!settings) return nullptr;
    auto it = settings->find(key);
    // A key that is present but holds something other than a dictionary reads the same as a
    // missing key.
    return it == settings->end() ? nullptr : it->second.asDictionary();
}

const PlistValue* valueAt(const PlistValue::Dictionary* dictionary, const char* key) {
    if (!dictionary) return nullptr;
    auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &it->second;
}

bool readBool(const PlistValue::Dictionary* dictionary, const char* key) {
    const PlistValue* value = valueAt(dictionary, key);
    // Only a number counts: a missing key, a string or a 0 all read as false.
    return value && value->isNumber() && value->boolValue();
}

// Saturating: negative, not finite or not a number reads as 0; too large as max.
uint64_t readUnsigned(const PlistValue::Dictionary* dictionary, const char* key, uint64_t max) {
    const PlistValue* value = valueAt(dictionary, key);
    if (!value) return 0;
    // Examples with max UINT32_MAX: the integer -3 gives 0, 5000000000 gives 4294967295, the real
    // 2.7 gives 2, 1.5e20 gives the max, and NaN fails real > 0 and gives 0.
    if (auto integer = value->asInteger())
        return *integer <= 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(*integer), max);
    if (value->type() != PlistValue::Type::Real) return 0;
    double real = *value->asReal();
    if (!(real > 0)) return 0;
    if (real >= static_cast<double>(max)) return max;
    return static_cast<uint64_t>(real);
}

int64_t readSigned(const PlistValue::Dictionary* dictionary, const char* key) {
    const PlistValue* value = valueAt(dictionary, key);
    if (!value) return 0;
    if (auto integer = value->asInteger()) return *integer;
    if (value->type() != PlistValue::Type::Real) return 0;
    double real = *value->asReal();
    if (std::isnan(real)) return 0;
    // Reals outside the int64 range are clamped instead of being cast, since such a cast is
    // undefined; for example, 9.3e18 gives INT64_MAX.
    if (real >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (real <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(real);
}

foundation::Error controllerError(int code, const std::string& what) {
    return foundation::Error(BBXEventLogFile::kPOSIXErrorDomain, code, what);
}

foundation::Error maintenanceError(int code) { return foundation::Error(Controller::kErrorDomain, code); }

foundation::Error errnoError(const fs::path& path) {
    return foundation::Error(BBXEventLogFile::kPOSIXErrorDomain, errno,
                             std::string(std::strerror(errno)) + ": " + path.string());
}

// How many bytes of an event log hold whole lines: up to and with its last
// line feed. A process killed while appending leaves a torn last line behind
// (its write never returned, so nobody was told it was written); a payload
// never holds a raw line feed, so the last one ends the last whole line.
// -1 on a read error.
off_t wholeLinesLength(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return -1;
    char block[4096];
    // Reads backwards in 4 KiB blocks, so only the tail after the last line feed is scanned.
    // Example: "a\nb\nc" (5 bytes) finds the line feed at index 3 and answers 4, which leaves out
    // the torn "c".
    for (off_t end = status.st_size; end > 0;) {
        off_t begin = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
        ssize_t got = ::pread(fd, block, static_cast<size_t>(end - begin), begin);
        // An interrupted read retries the same block; a short read of 0 before the start of the
        // file is treated as an error.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        for (ssize_t i = got; i > 0; --i)
            if (block[i - 1] == '\n') return begin + i;
        end = begin;
    }
    // Also 0 for an empty file or one with no line feed at all, so nothing of it is packaged.
    return 0;
}

// Runs the step's debug line for an error, if any.
void logFailure(const char* format, const std::optional<foundation::Error>& error) {
    if (error) tally::debugLog(foundation::format(format, error->description()));
}

}  // namespace

Controller::Settings Controller::Settings::fromDictionary(const Dictionary* settings) {
    Settings s;
    // haveSettings tells "no settings yet" apart from settings that switch things off; the feature
    // switches further on let events through only in the first case.
    s.haveSettings = settings != nullptr;
    if (!settings) return s;
    const Dictionary* features = dictionaryAt(settings, "features");
    const Dictionary* analytics = dictionaryAt(settings, "analytics");
    s.shouldCollectAnalytics = readBool(features, "collect_analytics");
    // The URL is kept only when it is a string that parses, so a malformed value leaves
    // analyticsURL empty and transmission reports kNoAnalyticsURL.
    if (const PlistValue* url = valueAt(analytics, "url");
        url && url->asString() && foundation::URL::parse(*url->asString()))
        s.analyticsURL = *url->asString();
    s.shouldFlushOnBackground = readBool(analytics, "flush_on_background");
    s.maxByteSizePerFile = readUnsigned(analytics, "max_byte_size_per_file", UINT64_MAX);
    // The narrowing cast cannot wrap, because readUnsigned has already clamped the value to
    // UINT32_MAX.
    s.flushIntervalSecs = static_cast<uint32_t>(readUnsigned(analytics, "flush_interval_secs", UINT32_MAX));
    s.maxPendingSendFileCount =
        static_cast<uint32_t>(readUnsigned(analytics, "max_pending_send_file_count", UINT32_MAX));
    s.trackCustomEvents = readBool(analytics, "track_custom_events");
    s.trackPredefinedEvents = readBool(analytics, "track_predefined_events");
    s.samplingRate = readSigned(analytics, "sampling_rate");
    return s;
}

bool Controller::supported() {
    // No NSExtension entry means an ordinary application, which is supported. A dictionary that
    // has a string point identifier marks an extension, which is not. A malformed entry is logged
    // and still counts as supported.
    PlistValue extension = foundation::Bundle::main()->objectForInfoDictionaryKey("NSExtension");
    if (extension.isNull()) return true;
    if (const Dictionary* dictionary = extension.asDictionary()) {
        const PlistValue* point = valueAt(dictionary, "NSExtensionPointIdentifier");
        if (point && point->asString()) return false;
        tally::debugLog("[Blackbox:Tally] Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
        return true;
    }
    tally::debugLog("[Blackbox:Tally] Error: NSExtension Info.plist entry is mal-formed\n");
    return true;
}

std::shared_ptr<Controller> Controller::initWithSessionIdentifier(const std::string& sessionIdentifier,
                                                                  const Path& analyticsRootDirectoryURL,
                                                                  const std::optional<std::string>& betaToken,
                                                                  Environment environment) {
    // Filled in here because it stamps the session before the other overload fills in the
    // remaining defaults.
    if (!environment.timestampGenerator)
        environment.timestampGenerator = std::make_shared<BBXAnalyticsTimestampGenerator>();
    uint64_t timestamp = environment.timestampGenerator->generateAnalyticsTimestamp();
    return initWithSessionIdentifier(sessionIdentifier, timestamp, analyticsRootDirectoryURL, betaToken,
                                     std::move(environment));
}

std::shared_ptr<Controller> Controller::initWithSessionIdentifier(const std::string& sessionIdentifier,
                                                                  uint64_t sessionTimestamp,
                                                                  const Path& analyticsRootDirectoryURL,
                                                                  const std::optional<std::string>& betaToken,
                                                                  Environment environment) {
    if (!environment.beacon) environment.beacon = Beacon::sharedSDK();
    if (!environment.store) environment.store = BBXUserDefaults::standardUserDefaults();
    if (!environment.center) environment.center = &foundation::NotificationCenter::defaultCenter();
    if (!environment.identifierGenerator)
        environment.identifierGenerator = std::make_shared<BBXAnalyticsIdentifierGenerator>();
    if (!environment.timestampGenerator)
        environment.timestampGenerator = std::make_shared<BBXAnalyticsTimestampGenerator>();
    if (!environment.metadataController)
        environment.metadataController =
            BBXAnalyticsMetadataController::initWithTimeStamp(sessionTimestamp, betaToken, environment.beacon);
    // Without a metadata controller no log file could begin with its metadata line, so no
    // controller is made.
    if (!environment.metadataController) return nullptr;
    if (!environment.networkingClient) environment.networkingClient = std::make_shared<BBXAnalyticsNetworkingClient>();

    std::shared_ptr<Controller> controller(new Controller(
        sessionIdentifier, sessionTimestamp, analyticsRootDirectoryURL, betaToken, std::move(environment)));
    // Locking comes before anything touches the tree; it fails only when another process holds the
    // lock.
    if (!controller->lockTree()) {
        tally::debugLog(foundation::format("[Blackbox:Tally] Analytics directory %@ is in use by another process",
                                           analyticsRootDirectoryURL.string()));
        return nullptr;
    }
    auto prepared = controller->prepareNewSessionFragment(
        controller->identifierGenerator_->generateSessionFragmentIdentifier(), sessionTimestamp);
    if (!prepared.ok())
        tally::debugLog(foundation::format("[Blackbox:Tally] Unable to prepare new session fragment {error: %@}",
                                           prepared.error()));
    // The previous run's session is read before the current one overwrites the same three keys;
    // that saved information is what logPreviousSessionCrashedOnDate uses.
    controller->readLastSessionInformation();
    controller->saveCurrentSessionInformation();
    controller->observeNotifications();
    controller->setSettings(controller->beacon_->settings());
    // A failed preparation still leaves the store updated, the observers registered and a settings
    // application queued; only then is null answered.
    if (!prepared.ok()) return nullptr;
    return controller;
}

// The priority queues are indexed by event priority: 0 high, 1 medium, 2 low. Every settings read
// starts with a default Settings until applySettings replaces it.
Controller::BBXAnalyticsController(const std::string& sessionIdentifier, uint64_t sessionTimestamp, const Path& root,
                                   const std::optional<std::string>& betaToken, Environment environment)
    : beacon_(std::move(environment.beacon)), store_(std::move(environment.store)), center_(environment.center),
      identifierGenerator_(std::move(environment.identifierGenerator)),
      timestampGenerator_(std::move(environment.timestampGenerator)),
      metadataController_(std::move(environment.metadataController)),
      networkingClient_(std::move(environment.networkingClient)), swapTimeout_(environment.swapTimeout),
      terminateWait_(environment.terminateWait), root_(root), sessionIdentifier_(sessionIdentifier),
      sessionTimestamp_(sessionTimestamp), betaToken_(betaToken), repository_(root),
      maintenanceQueue_(dispatch::Queue::createSerial("com.blackbox.analytics.maintenance")),
      priorityQueues_{dispatch::Queue::createSerial("com.blackbox.analytics.high-priority"),
                      dispatch::Queue::createSerial("com.blackbox.analytics.medium-priority"),
                      dispatch::Queue::createSerial("com.blackbox.analytics.low-priority")},
      settings_(std::make_shared<Settings>()) {}

Controller::~BBXAnalyticsController() {
    center_->removeObservers(this);
    if (maintenanceTimer_) maintenanceTimer_->cancel();
    // Closing the descriptor also releases the flock, so another process can take the tree.
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool Controller::lockTree() {
    if (auto made = repository_.createDirectoryWithURL(root_); !made.ok())
        return true;  // the first fragment reports it
    // O_NOFOLLOW keeps a symbolic link at the lock's path from being opened in its place.
    lockFd_ = ::open((root_ / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return true;  // no lock to be had is no reason to stop
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return true;
    ::close(lockFd_);
    lockFd_ = -1;
    // Only EWOULDBLOCK (the lock held elsewhere) stops start-up; any other flock failure lets the
    // controller run without the lock.
    return errno != EWOULDBLOCK;
}

void Controller::readLastSessionInformation() {
    lastSessionIdentifier_.reset();
    lastSessionTimestamp_ = 0;
    lastSessionMetadata_.reset();
    PlistValue identifier = store_->objectForKey(kLastSessionIdentifierKey);
    PlistValue timestamp = store_->objectForKey(kLastSessionTimestampKey);
    PlistValue metadata = store_->objectForKey(kLastSessionMetadataKey);
    // All three keys must have the right types, or none is used; the fields were cleared above, so
    // a partial record reads as no last session.
    if (!identifier.asString() || !timestamp.isNumber() || !metadata.asData()) return;
    lastSessionIdentifier_ = *identifier.asString();
    // A negative stored timestamp clamps to 0, and a 0 timestamp later makes the crash event be
    // skipped.
    lastSessionTimestamp_ = static_cast<uint64_t>(std::max<int64_t>(0, timestamp.integerValue()));
    lastSessionMetadata_ = *metadata.asData();
}

void Controller::saveCurrentSessionInformation() {
    store_->setObject(PlistValue(sessionIdentifier_), kLastSessionIdentifierKey);
    store_->setObject(PlistValue(static_cast<int64_t>(sessionTimestamp_)), kLastSessionTimestampKey);
    store_->setObject(PlistValue(metadataController_->metadataJSONData()), kLastSessionMetadataKey);
    store_->synchronize();
}

void Controller::observeNotifications() {
    // The observers hold only a weak pointer, so they never keep the controller alive; `this` is
    // the token the destructor removes them by.
    std::weak_ptr<Controller> weak = weak_from_this();
    center_->addObserver(
        kSettingsAvailableNotification, nullptr,
        [weak](const foundation::Notification&) {
            if (auto self = weak.lock()) self->beaconSettingsDownloaded();
        },
        this);
    for (const char* name : kLifecycleNames)
        center_->addObserver(
            name, nullptr,
            [weak](const foundation::Notification& notification) {
                if (auto self = weak.lock()) self->applicationLifecycleEvent(notification.name);
            },
            this);
}

void Controller::beaconSettingsDownloaded() { setSettings(beacon_->settings()); }

std::shared_ptr<const Controller::Settings> Controller::settings() const {
    std::lock_guard lock(mutex_);
    // Answers an immutable snapshot: callers read its fields without the lock, and applySettings
    // swaps in a new pointer instead of changing the old one.
    return settings_;
}

bool Controller::analyticsFeatureSwitchEnabled() const { return settings()->analyticsEnabled(); }

bool Controller::customEventsFeatureSwitchEnabled() const {
    auto s = settings();
    // Before any settings arrive, custom events are let through; after that, collection and
    // custom-event tracking must both be on.
    return !s->haveSettings || (s->shouldCollectAnalytics && s->trackCustomEvents);
}

bool Controller::predefinedEventsFeatureSwitchEnabled() const {
    auto s = settings();
    return !s->haveSettings || (s->shouldCollectAnalytics && s->trackPredefinedEvents);
}

void Controller::setSettings(std::shared_ptr<const Dictionary> settings) {
    auto self = shared_from_this();
    // Applied on the maintenance queue, so a settings change never overlaps a maintenance run.
    maintenanceQueue_->async([self, settings = std::move(settings)] { self->applySettings(settings); });
}

void Controller::applySettings(std::shared_ptr<const Dictionary> dictionary) {
    auto applied = std::make_shared<const Settings>(Settings::fromDictionary(dictionary.get()));
    // Read before the swap, so it tells whether collection was already on before these settings.
    bool wasCollecting = analyticsFeatureSwitchEnabled();
    {
        std::lock_guard lock(mutex_);
        settings_ = applied;
    }
    if (applied->shouldCollectAnalytics && tally::debugEnabled()) {
        const PlistValue* analytics = valueAt(dictionary.get(), "analytics");
        tally::log(foundation::format("[Blackbox:Tally] Tally enabled with settings: %@",
                                      analytics ? analytics->description() : std::string("(null)")));
    }
    // Rescheduled on every change, so a new flush interval takes effect, and the timer is dropped
    // when analytics are now off.
    scheduleSessionMaintenance();
    if (!analyticsFeatureSwitchEnabled()) handleDisabledFeatureSwitch();
    if (!applied->shouldCollectAnalytics) return;
    // Switched off and on again in this run: the purge took the fragment's
    // folder, so events need a new one.
    if (!wasCollecting || !BBXEventLogSessionRepository::isDirectoryURL(currentSessionFragmentDirectoryURL())) {
        if (auto opened = runOpenNewSessionFragment(); !opened.ok())
            tally::debugLog(foundation::format("[Blackbox:Tally] Unable to prepare new session fragment {error: %@}",
                                               opened.error()));
    }
    // The session folder is announced once per controller, and only once its path can be built.
    if (!loggedAnalyticsEnabled_) {
        auto session = repository_.sessionDirectoryURLForStateName(BBXEventLogSessionRepository::kActiveState,
                                                                   sessionIdentifier_, sessionTimestamp_);
        if (session.ok()) {
            tally::debugLog(foundation::format("[Blackbox:Tally] Logging events to session directory %@",
                                               session.value().string()));
            loggedAnalyticsEnabled_ = true;
        }
    }
    // A priority-0 event that came before any settings asked for a flush; it runs now, directly,
    // since this is already the maintenance queue.
    if (performAfterSettings_.load()) runSessionMaintenance(nullptr);
}

void Controller::handleDisabledFeatureSwitch() {
    tally::debugLog("[Blackbox:Tally] Tally is disabled. Cleaning up session directory");
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(root_, ignored))) return;
    for (uint64_t priority = 0; priority < 3; ++priority)
        priorityQueues_[priority]->sync([this, priority] {
            priorityState_[priority].fileURL.reset();
            priorityState_[priority].file.reset();
        });
    // Everything but the lock: the tree stays this process's while it runs.
    std::error_code error;
    for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == kLockFileName) continue;
        std::error_code removeError;
        fs::remove_all(it->path(), removeError);
        // The first removal failure ends the sweep and is logged below.
        if (removeError) error = removeError;
    }
    if (error)
        tally::debugLog(
            foundation::format("[Blackbox:Tally] Unable to purge analytics directory {error = %@}", error.message()));
    // The purge leaves no fragment to flush, so a deferred flush is dropped.
    performAfterSettings_.store(false);
}

bool Controller::sampledOut(std::string_view key, int64_t samplingRate) const {
    // The filter decides from the key, whether a beta token is present, the install identifier and
    // the sampling rate.
    return BBXAnalyticsEventFilter::shouldDiscardEventWithKey(key, betaToken_.has_value(), beacon_->installID(),
                                                              samplingRate);
}

void Controller::logEvent(const std::shared_ptr<BBXEventLogEvent>& event) {
    if (!event) return;
    auto s = settings();
    // Sampling is checked before the enabled switch, so a sampled-out event is skipped with this
    // log line even when analytics are off.
    if (sampledOut(event->key(), s->samplingRate)) {
        if (tally::debugEnabled())
            tally::log(foundation::format("[Blackbox:Tally] Application is enabled for sampling, skipping %@",
                                          event->eventData().toString()));
        return;
    }
    if (!s->analyticsEnabled()) return;
    uint64_t priority = event->priority();
    // Priorities above 2 have no queue and are dropped without a trace.
    if (priority > 2) return;
    if (priority == 2) {
        addToLowPriorityBatch(PendingEvent{event, nullptr, 0, {}});
        return;
    }
    auto self = shared_from_this();
    // Synchronous: the caller returns only after the line has been written, or its failure logged,
    // on that priority's queue.
    priorityQueues_[priority]->sync([self, priority, event] { self->writeEvent(priority, *event); });
}

void Controller::addToLowPriorityBatch(PendingEvent pending) {
    std::lock_guard lock(batchMutex_);
    batch_.push_back(std::move(pending));
    // Only the first event after a write queues a new one; later events join the batch that write
    // will take.
    if (batchWriteQueued_) return;
    batchWriteQueued_ = true;
    // Queued under the batch's lock: whatever is queued on the low-priority
    // queue once this call has returned runs after the batch is written.
    priorityQueues_[2]->async([self = shared_from_this()] { self->writeLowPriorityBatch(); });
}

void Controller::writeLowPriorityBatch() {
    {
        std::lock_guard lock(batchMutex_);
        // The swap leaves an empty batch for new events while this one is written, and clearing
        // the flag under the same lock makes the next add queue a new write. writingBatch_ is only
        // touched on the low-priority queue.
        writingBatch_.swap(batch_);
        batchWriteQueued_ = false;
    }
    // Lines go out in pieces of about this size: few writes for a large batch,
    // and the size trigger still sees the file grow between pieces.
    constexpr size_t kPieceBytes = 64 * 1024;
    std::string lines, payload;
    std::vector<size_t> ends;  // where each line ends in lines
    for (PendingEvent& pending : writingBatch_) {
        if (pending.event) pending.event->appendEventData(lines);
        else if (!BBXAnalyticsEvent::appendTallyEventLine(lines, payload, *pending.tallyEvent, pending.timestamp,
                                                          pending.eventIdentifier))
            continue;  // no JSON form (logged in debug)
        ends.push_back(lines.size());
        if (lines.size() >= kPieceBytes) writeLowPriorityLines(lines, ends);
    }
    writeLowPriorityLines(lines, ends);
    writingBatch_.clear();
    if (writingBatch_.capacity() > 4096) writingBatch_ = {};  // a burst's storage is not kept
}

void Controller::writeLowPriorityLines(std::string& lines, std::vector<size_t>& ends) {
    if (ends.empty()) return;
    if (auto ensured = ensureLogFileExistsForPriority(2); !ensured.ok()) {
        // With no file, each pending line gets its own failure line, just as a single event would.
        for (size_t n = 0; n < ends.size(); ++n)
            tally::debugLog(foundation::format(
                "[Blackbox:Tally] Unable to create a new log file for priority %zd {error: %@}", 2L, ensured.error()));
    } else {
        auto& file = *priorityState_[2].file;
        // A failed append leaves the file as it was: then each line is tried on
        // its own, so those that fit are written and the rest fail one by one.
        if (!file.appendData(lines).ok()) {
            size_t start = 0;
            for (size_t end : ends) {
                // Each line is the slice between the previous end and its own end in lines.
                if (auto appended = file.appendData(std::string_view(lines).substr(start, end - start)); !appended.ok())
                    tally::debugLog(
                        foundation::format("[Blackbox:Tally] Unable to log event {error: %@}", appended.error()));
                start = end;
            }
        }
        // The size check follows every piece, so a large batch can start maintenance before it has
        // been fully written.
        handleSizeTriggeredMaintainSessionFragmentForLogFile(file);
    }
    // Cleared for reuse by the rest of the batch, including after a failure.
    lines.clear();
    ends.clear();
}

void Controller::writeEvent(uint64_t priority, const BBXEventLogEvent& event) {
    if (auto ensured = ensureLogFileExistsForPriority(priority); !ensured.ok()) {
        tally::debugLog(
            foundation::format("[Blackbox:Tally] Unable to create a new log file for priority %zd {error: %@}",
                               static_cast<long>(priority), ensured.error()));
        return;
    }
    auto& file = *priorityState_[priority].file;
    if (auto appended = file.appendEvent(event); !appended.ok()) {
        tally::debugLog(foundation::format("[Blackbox:Tally] Unable to log event {error: %@}", appended.error()));
        return;
    }
    // When the size limit already queued maintenance, the priority trigger is skipped so that one
    // event queues at most one run.
    if (!handleSizeTriggeredMaintainSessionFragmentForLogFile(file))
        handlePriorityTriggeredMaintainSessionFragmentForEvent(event);
}

foundation::Result<void> Controller::ensureLogFileExistsForPriority(uint64_t priority) {
    // That priority has no file to create, so it counts as ready.
    if (priority == BBXEventLogSessionRepository::kNoPriority) return {};
    PriorityState& state = priorityState_[priority];
    if (state.file) return {};
    if (!state.fileURL) return controllerError(ENOENT, "No current session fragment");
    auto file = BBXEventLogEventFile::initWithURL(*state.fileURL);
    if (!file) return controllerError(EIO, "Unable to open " + state.fileURL->string());
    // A new file always starts with a metadata line stamped with the fragment's timestamp. If that
    // append fails, state.file stays empty and the next event tries again.
    BBXAnalyticsMetadataEvent metadata(priority, state.fragmentTimestamp, metadataController_->metadataJSONData());
    if (auto appended = file->appendEvent(metadata); !appended.ok()) return appended.error();
    state.file = std::move(file);
    return {};
}

bool Controller::handleSizeTriggeredMaintainSessionFragmentForLogFile(const BBXEventLogEventFile& file) {
    uint64_t limit = settings()->maxByteSizePerFile;
    // A limit of 0 turns the trigger off. Example: with a limit of 1000, a file of 1001 bytes
    // starts maintenance and one of 1000 does not.
    if (limit == 0 || file.fileSize() <= limit) return false;
    maintainSessionFragmentsIgnoringError();
    return true;
}

void Controller::handlePriorityTriggeredMaintainSessionFragmentForEvent(const BBXEventLogEvent& event) {
    if (event.priority() != 0) return;
    // Only high-priority events flush. Before settings exist, the flush waits for applySettings
    // instead.
    if (settings()->haveSettings) maintainSessionFragmentsIgnoringError();
    else performAfterSettings_.store(true);
}

void Controller::logTallyEvent(std::shared_ptr<const BBXTallyEvent> event) {
    auto s = settings();
    if (!s->analyticsEnabled()) {
        // This goes through tally::log, not the debug log, so it is not limited to debug mode.
        tally::log("[Blackbox:Tally] Tally is disabled for this application. Please enable Tally on your dashboard.");
        return;
    }
    if (tally::debugEnabled())
        tally::log(foundation::format("[Blackbox:Tally] Logging event: %@", event->description()));
    // The timestamp and identifier are taken on the caller's thread, so they reflect the time of
    // the call even though the line is written later.
    uint64_t timestamp = timestampGenerator_->generateAnalyticsTimestamp();
    std::string identifier = identifierGenerator_->generateEventIdentifier();
    if (sampledOut(event->key(), s->samplingRate)) {
        // A sampled-out event is built in full only so logEvent can discard it with its skip
        // message.
        logEvent(BBXAnalyticsEvent::initWithTallyEvent(*event, timestamp, std::move(identifier)));
        return;
    }
    // Tally events are low priority: the writer makes their lines.
    addToLowPriorityBatch(PendingEvent{nullptr, std::move(event), timestamp, std::move(identifier)});
}

void Controller::logPredefinedEvent(const std::shared_ptr<BBXTallyPredefinedEvent>& event) {
    if (!event) return;
    // The predefined-event switch is checked here, and logTallyEvent then checks the overall
    // analytics switch.
    if (!predefinedEventsFeatureSwitchEnabled()) {
        tally::log(
            foundation::format("[Blackbox:Tally] Tally Event tracking is disabled for this application. Ignoring %@",
                               event->description()));
        return;
    }
    logTallyEvent(event);
}

void Controller::logCustomEvent(const std::shared_ptr<BBXTallyCustomEvent>& event) {
    if (!event) return;
    if (!customEventsFeatureSwitchEnabled()) {
        tally::log(
            foundation::format("[Blackbox:Tally] Tally Event tracking is disabled for this application. Ignoring %@",
                               event->description()));
        return;
    }
    logTallyEvent(event);
}

void Controller::applicationLifecycleEvent(const std::string& notificationName) {
    logEvent(Lifecycle::initWithApplicationNotificationName(
        notificationName, timestampGenerator_->generateAnalyticsTimestamp(),
        identifierGenerator_->generateEventIdentifier(), settings()->shouldFlushOnBackground));
    // At termination, batched low-priority lines are given a chance to reach the disk.
    if (notificationName == Lifecycle::kWillTerminateNotification) waitForLowPriorityEvents();
}

void Controller::waitForLowPriorityEvents() {
    auto group = std::make_shared<dispatch::Group>();
    group->enter();
    // A marker block on the serial low-priority queue: when it runs, every block queued earlier
    // has run, including a batch write. The wait is capped at terminateWait_.
    priorityQueues_[2]->async([group] { group->leave(); });
    group->wait(terminateWait_);
}

void Controller::logAppInstalled() {
    // The install event is logged only on the first install that Beacon reports.
    if (!beacon_->isFirstInstall()) return;
    logEvent(Lifecycle::initApplicationInstalledEvent(timestampGenerator_->generateAnalyticsTimestamp(),
                                                      identifierGenerator_->generateEventIdentifier()));
}

void Controller::logAppLaunched() {
    logEvent(Lifecycle::initApplicationLaunchedEvent(timestampGenerator_->generateAnalyticsTimestamp(),
                                                     identifierGenerator_->generateEventIdentifier()));
}

void Controller::logPreviousSessionCrashedOnDate(const std::optional<foundation::Date>& date) {
    if (tally::debugEnabled())
        tally::log(foundation::format("[Blackbox:Tally] Logging previous session crashed event {date: %@}",
                                      date ? date->description() : std::string("(null)")));
    auto self = shared_from_this();
    maintenanceQueue_->async([self, date] {
        // The event needs the date and every part of the last session's record; a missing part, or
        // a timestamp of 0, makes no event.
        if (!date || !self->lastSessionIdentifier_ || !self->lastSessionMetadata_ || self->lastSessionTimestamp_ == 0)
            return;
        // The crash date is cut to whole seconds before it becomes an analytics timestamp.
        double seconds = std::floor(date->timeIntervalSince1970());
        uint64_t crashTime = BBXAnalyticsTimestampGenerator::timestampFromSeconds(seconds);
        auto crashed =
            Lifecycle::initApplicationCrashedEvent(crashTime, self->identifierGenerator_->generateEventIdentifier());
        BBXAnalyticsMetadataEvent metadata(1, crashTime, *self->lastSessionMetadata_);
        // The event goes into a fresh priority-1 fragment under the previous session's active
        // folder, described by that session's saved metadata and not by the current one.
        auto url = self->repository_.eventLogFileURLForStateName(
            BBXEventLogSessionRepository::kActiveState, *self->lastSessionIdentifier_, self->lastSessionTimestamp_,
            self->identifierGenerator_->generateSessionFragmentIdentifier(), crashTime, 1);
        if (!url.ok()) {
            tally::debugLog(foundation::format(
                "[Blackbox:Tally] Unable to create a new session fragment to contain crash event {error: %@}",
                url.error()));
            return;
        }
        auto file = BBXEventLogEventFile::initWithURL(url.value());
        if (!file) return;
        std::optional<std::string> failure;
        if (auto appended = file->appendEvent(metadata); !appended.ok())
            failure = foundation::format("[Blackbox:Tally] Unable to log metadata event {error: %@}", appended.error());
        else if (auto appendedCrash = crashed ? file->appendEvent(*crashed)
                                              : foundation::Result<void>(controllerError(EINVAL, "no event"));
                 !appendedCrash.ok())
            failure =
                foundation::format("[Blackbox:Tally] Unable to log crash event {error: %@}", appendedCrash.error());
        // A file holding metadata but no crash event is removed; it is closed first by dropping
        // the writer.
        if (failure) {
            tally::debugLog(*failure);
            file.reset();
            (void)self->repository_.removeLogFile(url.value());
        }
    });
}

void Controller::openNewSessionFragment(std::function<void(std::optional<foundation::Error>)> completion) {
    auto self = shared_from_this();
    maintenanceQueue_->async([self, completion = std::move(completion)] {
        auto opened = self->runOpenNewSessionFragment();
        // The completion runs on the maintenance queue and gets null on success.
        if (completion) completion(opened.ok() ? std::nullopt : std::optional<foundation::Error>(opened.error()));
    });
}

foundation::Result<void> Controller::runOpenNewSessionFragment() {
    auto prepared = prepareNewSessionFragment(identifierGenerator_->generateSessionFragmentIdentifier(),
                                              timestampGenerator_->generateAnalyticsTimestamp());
    if (!prepared.ok()) return prepared.error();
    // A false wait means the swap blocks had not all run within swapTimeout_; the current-fragment
    // fields had already moved to the new fragment.
    if (!prepared.value()) return controllerError(ETIMEDOUT, "The fragment swap did not finish in time");
    return {};
}

foundation::Result<bool> Controller::prepareNewSessionFragment(const std::string& identifier, uint64_t timestamp) {
    Path urls[3];
    // All three URLs are built before any state changes, so a failure here leaves the current
    // fragment as it was.
    for (uint64_t priority = 0; priority < 3; ++priority) {
        auto url =
            repository_.eventLogFileURLForStateName(BBXEventLogSessionRepository::kActiveState, sessionIdentifier_,
                                                    sessionTimestamp_, identifier, timestamp, priority);
        if (!url.ok()) return url.error();
        urls[priority] = url.value();
    }
    Path previous;
    {
        // The fields change together, and only once the folder is there.
        std::lock_guard lock(mutex_);
        previous = currentFragmentDirectory_;
        currentFragmentIdentifier_ = identifier;
        currentFragmentTimestamp_ = timestamp;
        // The folder of the priority-0 file stands for the whole fragment in every later
        // comparison.
        currentFragmentDirectory_ = urls[0].parent_path();
        // Each priority queue still has to switch away from the previous fragment, so three swaps
        // are owed to it.
        if (!previous.empty()) pendingSwaps_[previous] += 3;
    }
    auto group = std::make_shared<dispatch::Group>();
    std::weak_ptr<Controller> weak = weak_from_this();
    for (uint64_t priority = 0; priority < 3; ++priority) {
        group->enter();
        priorityQueues_[priority]->async([this, weak, group, priority, url = urls[priority], timestamp, previous] {
            // Queued events before this block went to the previous fragment.
            if (auto self = weak.lock()) {
                // Each queue switches only its own file state; dropping the old file writer makes
                // the next event open the new file.
                priorityState_[priority] = PriorityState{url, timestamp, nullptr};
                std::lock_guard lock(mutex_);
                // Example: swapping from A to B sets pendingSwaps_[A] to 3; after the high and
                // medium blocks it is 1, and after the low block A is erased and counts as closed.
                if (!previous.empty() && --pendingSwaps_[previous] <= 0) pendingSwaps_.erase(previous);
            }
            group->leave();
        });
    }
    // Waits for all three swaps, but no longer than swapTimeout_; true when all of them ran.
    return group->wait(swapTimeout_);
}

Controller::Path Controller::currentSessionFragmentDirectoryURL() const {
    std::lock_guard lock(mutex_);
    return currentFragmentDirectory_;
}

bool Controller::isSessionFragmentOpen(const Path& fragment) const {
    std::lock_guard lock(mutex_);
    // A fragment stays open while it is current or while any queue may still write to it.
    return fragment == currentFragmentDirectory_ || pendingSwaps_.count(fragment) > 0;
}

foundation::Date Controller::lastMaintenanceDate() {
    PlistValue value = store_->objectForKey(kLastMaintenanceDateKey);
    if (const foundation::Date* date = value.asDate()) return *date;
    foundation::Date now = foundation::Date::now();
    // With no date stored, now is saved, so the first timed flush waits a whole interval.
    saveLastMaintenanceDate(now);
    return now;
}

void Controller::saveLastMaintenanceDate(const foundation::Date& date) {
    store_->setObject(PlistValue(date), kLastMaintenanceDateKey);
    store_->synchronize();
}

double Controller::initialMaintenanceTimeWithFlushInterval(uint32_t interval) {
    double since = foundation::Date::now().timeIntervalSince(lastMaintenanceDate());
    if (!(since > 0)) since = 0;  // a date in the future (the clock was set back) counts as now
    // Example: with an interval of 600 s, a last maintenance 200 s ago gives 400 s, and one 900 s
    // ago gives 0, which fires at once.
    return std::max(0.0, static_cast<double>(interval) - since);
}

void Controller::cancelSessionMaintenance() {
    if (maintenanceTimer_) maintenanceTimer_->cancel();
    maintenanceTimer_.reset();
}

void Controller::scheduleSessionMaintenance() {
    // Cancelled first, so there is never more than one timer.
    cancelSessionMaintenance();
    auto s = settings();
    // With analytics off or an interval of 0, no timer runs, and maintenance happens only through
    // the triggers.
    if (!analyticsFeatureSwitchEnabled() || s->flushIntervalSecs == 0) return;
    maintenanceTimer_ = dispatch::TimerSource::create(maintenanceQueue_);
    std::weak_ptr<Controller> weak = weak_from_this();
    maintenanceTimer_->setHandler([weak] {
        if (auto self = weak.lock()) self->runSessionMaintenance(nullptr);
    });
    maintenanceTimer_->setTimer(initialMaintenanceTimeWithFlushInterval(s->flushIntervalSecs), s->flushIntervalSecs);
    maintenanceTimer_->resume();
}

void Controller::maintainSessionFragmentsIgnoringError() { maintainSessionFragments(nullptr); }

void Controller::maintainSessionFragments(Completion completion) {
    auto self = shared_from_this();
    maintenanceQueue_->async(
        [self, completion = std::move(completion)]() mutable { self->runSessionMaintenance(std::move(completion)); });
}

void Controller::runSessionMaintenance(Completion completion) {
    ++maintenanceRuns_;
    // The first step: later lines go to a new fragment, so the previous one
    // is closed once its swaps have run.
    if (auto opened = runOpenNewSessionFragment(); !opened.ok())
        logFailure("[Blackbox:Tally] Unable to open new session fragment {%@}", opened.error());
    if (auto packaged = runPackageClosedSessionFragments(); !packaged.ok())
        logFailure("[Blackbox:Tally] Unable to package closed session fragments {%@}", packaged.error());
    auto self = shared_from_this();
    transmitPackagedSessionFragments(
        [self, completion = std::move(completion)](std::optional<foundation::Error> error) {
            // On the maintenance queue.
            if (error) logFailure("[Blackbox:Tally] Unable to transmit packaged session fragments {%@}", error);
            else tally::debugLog("[Blackbox:Tally] Successfully transmitted packaged session fragments");
            // Pruning follows the upload, so fragments that were sent and removed do not count
            // against the limit.
            if (auto pruned = self->runPruneSessionFragmentLogFiles(); !pruned.ok())
                logFailure("[Blackbox:Tally] Unable to prune session fragment log files {%@}", pruned.error());
            if (auto swept = self->repository_.cleanUpEventLogRepositoryIgnorningSessionFragmentDirectoryURL(
                    self->currentSessionFragmentDirectoryURL());
                !swept.ok())
                logFailure("[Blackbox:Tally] Unable to clean up session repository {%@}", swept.error());
            // The date is saved whatever the steps answered, and the completion is never given an
            // error: failures only reach the debug log.
            self->saveLastMaintenanceDate(foundation::Date::now());
            if (completion) completion(std::nullopt);
        });
}

void Controller::packageClosedSessionFragments(Completion completion) {
    auto self = shared_from_this();
    maintenanceQueue_->async([self, completion = std::move(completion)] {
        auto packaged = self->runPackageClosedSessionFragments();
        if (completion) completion(packaged.ok() ? std::nullopt : std::optional<foundation::Error>(packaged.error()));
    });
}

foundation::Result<void> Controller::runPackageClosedSessionFragments() {
    // Prep folders left by an interrupted run are cleared before new ones are made.
    purgePackagedPrepSessionFragmentDirectories();
    auto fragments = sessionFragmentDirectoryURLsForStateName(BBXEventLogSessionRepository::kActiveState);
    if (!fragments.ok()) return fragments.error();
    for (const auto& fragment : fragments.value()) {
        // The current fragment, and one whose swaps have not all run, may
        // still take lines.
        if (isOpenSessionFragmentDirectoryURL(fragment)) continue;
        // Packaged whole already, and the process ended before this folder
        // went: packaging again could put a partly removed copy in its place.
        auto packagedTwin = repository_.stateDirectoryURLForStateName(BBXEventLogSessionRepository::kPackagedState);
        if (packagedTwin.ok() && BBXEventLogSessionRepository::isDirectoryURL(
                                     packagedTwin.value() / fragment.parent_path().filename() / fragment.filename())) {
            if (auto removed = repository_.removeSessionFragmentDirectory(fragment); !removed.ok())
                return removed.error();
            continue;
        }
        auto prep = repository_.prepSessionFragmentDirectoryURLForStateName(
            BBXEventLogSessionRepository::kPackagedState, fragment);
        if (!prep.ok()) return prep.error();
        if (auto packaged = packageLogsFromActiveSessionFragmentDirectoryURL(fragment, prep.value()); !packaged.ok())
            return packaged.error();
        // A fragment loses its prep status only after all its files are packaged, which is when
        // transmission starts to see it.
        if (auto plain = repository_.removePrepStatusFromSessionFragmentDirectoryURL(prep.value()); !plain.ok())
            return plain.error();
        // The active copy goes last; the first failure in the loop stops packaging of the
        // remaining fragments.
        if (auto removed = repository_.removeSessionFragmentDirectory(fragment); !removed.ok()) return removed.error();
    }
    return {};
}

foundation::Result<void> Controller::packageLogsFromActiveSessionFragmentDirectoryURL(const Path& active,
                                                                                      const Path& packaged) {
    auto items = BBXEventLogSessionRepository::contentsOfDirectoryURL(active);
    if (!items.ok()) return items.error();
    for (const auto& item : items.value()) {
        // Only regular .log files are packaged, each as the same name plus ".zip".
        if (!BBXEventLogSessionRepository::itemURLHasPathExtensionMatching(item, {"log"})) continue;
        std::error_code ignored;
        if (!fs::is_regular_file(fs::symlink_status(item, ignored))) continue;  // a link is never followed
        Path destination = packaged / (item.filename().string() + ".zip");
        int source = ::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (source < 0) return errnoError(item);
        // O_TRUNC makes a retry overwrite an earlier partial output.
        int target = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (target < 0) {
            auto error = errnoError(destination);
            ::close(source);
            return error;
        }
        // A torn last line is left out: a fragment goes out in whole lines only.
        off_t whole = wholeLinesLength(source);
        int result = whole < 0 ? -1 : BBXAnalyticsGzipFile(source, target, static_cast<uint64_t>(whole));
        ::close(source);
        // A failed close of the output counts as a failed packaging, since buffered data may not
        // have reached the file.
        if (::close(target) != 0) result = -1;
        if (result != 0) return controllerError(EIO, "Unable to package " + item.string());
    }
    return {};
}

bool Controller::purgePackagedPrepSessionFragmentDirectories() {
    if (auto purged =
            repository_.purgePrepSessionFragmentDirectoriesForStateName(BBXEventLogSessionRepository::kPackagedState);
        !purged.ok())
        tally::debugLog(foundation::format(
            "[Blackbox:Tally] Unable to purge packaged prep session fragments {error = %@}", purged.error()));
    // Always answers true; a failed purge is only logged.
    return true;
}

foundation::Result<std::vector<Controller::Path>>
Controller::sessionFragmentDirectoryURLsForStateName(const std::string& state) {
    auto sessions = repository_.sessionDirectoryURLsForStateName(state);
    if (!sessions.ok()) return sessions.error();
    std::vector<Path> fragments;
    for (const auto& session : sessions.value()) {
        auto inSession = repository_.sessionFragmentDirectoryURLsForSessionDirectory(session);
        // A failure listing any one session fails the whole list.
        if (!inSession.ok()) return inSession.error();
        fragments.insert(fragments.end(), inSession.value().begin(), inSession.value().end());
    }
    return fragments;
}

bool Controller::isOpenSessionFragmentDirectoryURL(const Path& fragment) const {
    // Compared after lexical normalization, so spellings such as "a/./b" match the stored folder.
    return isSessionFragmentOpen(fragment.lexically_normal());
}

void Controller::transmitPackagedSessionFragments(Completion completion) {
    auto s = settings();
    if (!s->analyticsURL) {
        completion(maintenanceError(kNoAnalyticsURL));
        return;
    }
    // A transmission that is still running is shown by this queue being present, so a second run
    // gives up with kUploadInProgress.
    if (sessionFragmentsToTransmit_) {
        completion(maintenanceError(kUploadInProgress));
        return;
    }
    auto fragments = sessionFragmentDirectoryURLsForStateName(BBXEventLogSessionRepository::kPackagedState);
    if (!fragments.ok()) {
        completion(fragments.error());
        return;
    }
    sessionFragmentsToTransmit_.emplace();
    // A prep folder is a packaging that has not finished (or died): its files
    // may be half written, and it would be sent again once packaged.
    for (const auto& fragment : fragments.value())
        if (!BBXEventLogSessionRepository::isPrepDirectoryURL(fragment))
            sessionFragmentsToTransmit_->push_back(fragment);
    transmitNextPackagedSessionFragment(std::move(completion));
}

void Controller::transmitNextPackagedSessionFragment(Completion completion) {
    if (!sessionFragmentsToTransmit_ || sessionFragmentsToTransmit_->empty()) {
        // Resetting the queue clears the in-progress mark before the caller is told.
        sessionFragmentsToTransmit_.reset();
        completion(std::nullopt);
        return;
    }
    Path fragment = sessionFragmentsToTransmit_->front();
    tally::debugLog(
        foundation::format("[Blackbox:Tally] Transmitting packaged session fragments in %@", fragment.string()));
    auto self = shared_from_this();
    auto next = [self, fragment, completion](std::optional<foundation::Error> error) mutable {
        // The network callback's thread does not matter: this block runs on the maintenance queue.
        // A fragment is removed only after a successful upload, and is popped either way, so a
        // failed one waits for the next maintenance.
        self->maintenanceQueue_->async([self, fragment, error, completion = std::move(completion)]() mutable {
            if (!error) {
                if (auto removed = self->repository_.removeSessionFragmentDirectory(fragment); !removed.ok())
                    tally::debugLog(
                        foundation::format("[Blackbox:Tally] Unable to delete session fragment directory \"%@\" {%@}",
                                           fragment.string(), removed.error().description()));
            }
            if (self->sessionFragmentsToTransmit_ && !self->sessionFragmentsToTransmit_->empty())
                self->sessionFragmentsToTransmit_->pop_front();
            self->transmitNextPackagedSessionFragment(std::move(completion));
        });
    };
    auto files = repository_.logFileURLsForSessionFragmentDirectory(fragment);
    // The URL is read again because settings may change while uploads run; if it is missing, next
    // moves on to the following fragment.
    auto url = settings()->analyticsURL;
    if (!files.ok() || !url) {
        next(files.ok() ? maintenanceError(kNoAnalyticsURL) : files.error());
        return;
    }
    networkingClient_->transmitLogFilesAtURLs(files.value(), *url, beacon_->APIKey(), std::move(next));
}

void Controller::pruneSessionFragmentLogFiles(Completion completion) {
    auto self = shared_from_this();
    maintenanceQueue_->async([self, completion = std::move(completion)] {
        auto pruned = self->runPruneSessionFragmentLogFiles();
        if (completion) completion(pruned.ok() ? std::nullopt : std::optional<foundation::Error>(pruned.error()));
    });
}

foundation::Result<void> Controller::runPruneSessionFragmentLogFiles() {
    auto s = settings();
    // Without settings there is no limit, so nothing is pruned.
    if (!s->haveSettings) return {};
    auto files = nonCurrentLogFileURLsForAllStates();
    if (!files.ok()) return files.error();
    size_t count = files.value().size();
    // Only files outside open fragments count and can be removed. Example: with a limit of 2,
    // files p0:[a] and p2:[x, y] give 3, so x goes and pruning stops at 2.
    if (count <= s->maxPendingSendFileCount) return {};
    auto groups = mutableSortedFileURLsGroupedByPrioritiesFromLogFileURLs(files.value());
    for (;;) {
        // Reports kPruningStuck when no grouped file is left while the count is still over the
        // limit.
        if (groups.empty() || groups.back().empty()) return maintenanceError(kPruningStuck);
        // The oldest file of the lowest priority.
        Path oldest = groups.back().front();
        if (auto removed = repository_.removeLogFile(oldest); !removed.ok()) return removed.error();
        groups.back().pop_front();
        while (!groups.empty() && groups.back().empty()) groups.pop_back();
        if (--count <= s->maxPendingSendFileCount) return {};
    }
}

std::vector<std::deque<Controller::Path>>
Controller::mutableSortedFileURLsGroupedByPrioritiesFromLogFileURLs(const std::vector<Path>& files) {
    std::vector<std::deque<Path>> groups;
    for (const auto& file : files) {
        uint64_t priority = BBXEventLogSessionRepository::priorityForEventLogFileWithName(file.filename().string());
        // Files whose name gives no priority from 0 to 2 are left out of every group.
        if (priority > 2) continue;
        if (groups.size() <= priority) groups.resize(priority + 1);
        groups[priority].push_back(file);
    }
    for (auto& group : groups)
        std::sort(group.begin(), group.end(), [](const Path& a, const Path& b) { return a.string() < b.string(); });
    return groups;
}

foundation::Result<std::vector<Controller::Path>> Controller::nonCurrentLogFileURLsForAllStates() {
    auto files = repository_.logFileURLsForAllStates();
    if (!files.ok()) return files.error();
    std::vector<Path> nonCurrent;
    for (const auto& file : files.value())
        if (!isOpenSessionFragmentDirectoryURL(file.parent_path())) nonCurrent.push_back(file);
    return nonCurrent;
}

void Controller::cleanUpRepository(Completion completion) {
    auto self = shared_from_this();
    maintenanceQueue_->async([self, completion = std::move(completion)] {
        // The sweep spares the current fragment folder.
        auto swept = self->repository_.cleanUpEventLogRepositoryIgnorningSessionFragmentDirectoryURL(
            self->currentSessionFragmentDirectoryURL());
        if (completion) completion(swept.ok() ? std::nullopt : std::optional<foundation::Error>(swept.error()));
    });
}
