/*
 * Checks a beta endpoint for a newer build of the application and keeps the last update it reads.
 * start registers for the settings-available notification, and each notification runs
 * checkForUpdate. That queues a check on the serial queue_, which builds a GET request from
 * delegate settings, the beta token and application facts and sends it through networkClient_. A
 * successful body is parsed on queue_, checks are suspended for a period taken from settings, and
 * the update is stored on the main queue under mutex_. Every callback holds a weak_ptr, so a
 * controller released while a check is in flight drops the result.
 */
#include "sdk/blackbox/BBXBetaController.h"

#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/beacon/BCNNetworkClient.h"
#include "sdk/beacon/BCNPinnedCertificates.h"
#include "sdk/beacon/BCNSettingsOnboardingManager.h"
#include "sdk/beacon/BCNURLBuilder.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/blackbox/BBXApplication.h"
#include "sdk/blackbox/BBXBetaControllerDelegate.h"
#include "sdk/blackbox/BBXBetaUpdate.h"
#include "sdk/blackbox/BBXRequestHeaders.h"
#include "sdk/blackbox/BBXSettings.h"

namespace {

void debugLog(const std::string& line) {
    if (Beacon::sharedSDK()->debug()) foundation::systemLog(line);
}

}  // namespace

// Both conditions are rechecked before every check through shouldGetUpdates.
bool BBXBetaController::isBetaSupported() {
    return !BBXApplicationIsAnExtension() &&
           BCNApplicationGetInstallationSource() == BCNInstallationSourceSignedForDistribution;
}

// The controller is built into a shared_ptr here because the later callbacks take weak_from_this,
// which needs shared ownership.
std::shared_ptr<BBXBetaController> BBXBetaController::initWithDelegate(BBXBetaControllerDelegate* delegate,
                                                                       TokenSource tokenSource) {
    // The token is taken once and kept.
    std::optional<std::string> token = tokenSource ? tokenSource() : std::nullopt;
    return std::shared_ptr<BBXBetaController>(new BBXBetaController(delegate, std::move(token)));
}

BBXBetaController::BBXBetaController(BBXBetaControllerDelegate* delegate, std::optional<std::string> betaToken)
    : delegate_(delegate), betaToken_(std::move(betaToken)), queue_(dispatch::Queue::createSerial(kQueueLabel)),
      networkClient_(BCNNetworkClient::create(nullptr, BCNPinnedCertificates())) {
    // The spelling of this line's prefix is the kit's own.
    if (!networkClient_) debugLog("[Crahlytics:Beta] Failed to configure networking");
}

// Ends the notification registration before cancelling the network client's tasks.
BBXBetaController::~BBXBetaController() {
    settingsObserver_.reset();
    if (networkClient_) networkClient_->invalidateAndCancel();
}

bool BBXBetaController::start() {
    // Without a token nothing is registered and start returns false. The token is never read
    // again.
    if (!betaToken_) return false;
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    auto& center = foundation::NotificationCenter::defaultCenter();
    settingsObserver_ = foundation::ObserverRegistration(
        center, center.addObserver(BCNSettingsAvailableNotification, nullptr, [weak](const foundation::Notification&) {
            if (auto self = weak.lock()) self->beaconSettingsDownloaded();
        }));
    return true;
}

void BBXBetaController::beaconSettingsDownloaded() { checkForUpdate(); }

void BBXBetaController::checkForUpdate() {
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    maybeGetUpdate([weak](const std::shared_ptr<BBXBetaUpdate>& update, const std::optional<foundation::Error>&) {
        if (auto self = weak.lock()) self->didGetUpdate(update);
    });
}

// checksSuspended_ is atomic because it is set on queue_ and cleared on the main queue.
bool BBXBetaController::shouldGetUpdates() const { return isBetaSupported() && !checksSuspended_.load(); }

void BBXBetaController::maybeGetUpdate(UpdateCompletion completion) {
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    queue_->async([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        // Skips when the controller is gone, when checks are not allowed, or while retrying_ is
        // set.
        if (!self || !self->shouldGetUpdates() || self->retrying_.load()) return;
        debugLog("[Blackbox:Beta] Loading beta update");
        self->loadUpdate(completion);
    });
}

std::optional<std::string> BBXBetaController::betaUpdateURL() {
    // Without delegate settings there is no endpoint, and no request is made.
    auto settings = delegate_ ? delegate_->settingsForBetaController(*this) : nullptr;
    if (!settings) return std::nullopt;
    BCNURLBuilder builder = BCNURLBuilder::URLWithBase(settings->betaEndpoint());
    builder.appendComponent("/spi/v2/platforms/");
    builder.appendComponent("mac");
    builder.appendComponent("/apps/");
    // An unknown bundle identifier leaves an empty path component.
    builder.appendComponent(BCNApplicationGetEscapedBundleIdentifier().value_or(""));
    builder.appendComponent("/beta_update_check");
    builder.appendValue(BCNApplicationGetBuildVersion(), "build_version");
    builder.appendValue(BCNApplicationGetDisplayVersion(), "display_version");
    builder.appendValue(Beacon::sharedSDK()->instanceIdentifier(), "instance");
    builder.appendValue(static_cast<int64_t>(BCNApplicationGetInstallationSource()), "source");
    return builder.URL();
}

std::optional<net::URLRequest> BBXBetaController::betaUpdateRequest() {
    std::optional<std::string> url = betaUpdateURL();
    if (!url) return std::nullopt;
    debugLog(foundation::format("[Blackbox:Beta] Beta Update-Check url string: '%@'", *url));
    net::URLRequest request(*url, kTimeout);
    request.setHTTPMethod("GET");
    request.setCachePolicy(1);  // reload, ignoring local cache data
    BBXSetRequestHeaders(request, delegate_ ? delegate_->APIKeyForBetaController(*this).value_or("") : "");
    request.setValue("X-Blackbox-Beta-Token", betaToken_.value_or(""));
    return request;
}

void BBXBetaController::loadUpdate(UpdateCompletion completion) {
    // On the beta queue.
    std::optional<net::URLRequest> request = betaUpdateRequest();
    // Short-circuit order matters: a missing request or client returns before the flag is touched,
    // and exchange(true) both tests and claims the flag, so only one request runs at a time.
    if (!request || !networkClient_ || retrying_.exchange(true)) return;
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    networkClient_->startDataTaskWithRequest(*request, kRetryLimit,
                                             [weak, completion](const std::optional<foundation::Data>& data,
                                                                const std::optional<net::HTTPURLResponse>&,
                                                                const std::optional<foundation::Error>& error) {
                                                 auto self = weak.lock();
                                                 if (!self) return;
                                                 std::optional<std::string> bytes;
                                                 if (data) bytes = data->toString();
                                                 self->handleCompletedBetaRequest(bytes, error, completion);
                                             });
}

void BBXBetaController::handleCompletedBetaRequest(const std::optional<std::string>& data,
                                                   const std::optional<foundation::Error>& error,
                                                   UpdateCompletion completion) {
    // An empty body counts as a failure, just like a transport error.
    if (error || !data || data->empty()) {
        // Still "retrying": no further check runs in this process.
        debugLog(foundation::format("[Blackbox:Beta] Failed to load update '%@'",
                                    error ? error->description() : std::string("no data")));
        return;
    }
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    // The body is copied into the task so it stays valid after this callback returns. The flag
    // reset, suspension and parse then run in order with the other work on queue_.
    queue_->async([weak, data = *data, completion] {
        auto self = weak.lock();
        if (!self) return;
        debugLog("[Blackbox:Beta] Beta update loaded");
        // "retrying" ends before the suspension begins: whoever sees checks
        // suspended then finds this check over. No check runs in between, as
        // checks start on this same queue.
        self->retrying_.store(false);
        self->temporarilySuspendChecks();
        foundation::Error parseError;
        auto update = updateWithData(data, &parseError);
        // The completion gets nullopt as its error when parsing succeeded, and parseError
        // otherwise.
        completion(update, update ? std::nullopt : std::optional<foundation::Error>(parseError));
    });
}

// Returns null with *error set when the JSON is invalid. When the dictionary is rejected, *error
// is whatever betaUpdateWithDictionary leaves there.
std::shared_ptr<BBXBetaUpdate> BBXBetaController::updateWithData(const std::string& data, foundation::Error* error) {
    auto value = foundation::JSON::read(data);
    if (!value.ok()) {
        debugLog(foundation::format("[Blackbox:Beta] Unable to deserialize beta update data: %@",
                                    value.error().description()));
        if (error) *error = value.error();
        return nullptr;
    }
    auto update = BBXBetaUpdate::betaUpdateWithDictionary(value.value(), error);
    if (!update) debugLog(foundation::format("[Blackbox:Beta] Unable to read beta update data: %@", data));
    return update;
}

void BBXBetaController::temporarilySuspendChecks() {
    auto settings = delegate_ ? delegate_->settingsForBetaController(*this) : nullptr;
    // Falls back to 3600 when there are no settings; the value is passed to dispatch::after as its
    // delay.
    double duration = settings ? settings->betaSuspendDuration() : 3600;
    // Set at once on the calling queue, so checks stop before the timer is armed on main.
    checksSuspended_.store(true);
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    dispatch::Queue::main()->async([weak, duration] {
        auto self = weak.lock();
        if (!self) return;
        // Each suspension bumps the generation, and a timer lifts the suspension only if nothing
        // has bumped it since. With suspensions at generations 1 and 2, the first timer sees 2 and
        // does nothing.
        uint64_t generation = ++self->suspensionGeneration_;
        dispatch::after(duration, dispatch::Queue::main(), [weak, generation] {
            auto self = weak.lock();
            if (self && self->suspensionGeneration_ == generation) self->allowChecks();
        });
    });
}

void BBXBetaController::allowChecks() {
    // Bumping the generation voids any timer still pending from an earlier suspension.
    ++suspensionGeneration_;
    checksSuspended_.store(false);
}

void BBXBetaController::didGetUpdate(const std::shared_ptr<BBXBetaUpdate>& update) {
    // A null update, such as one that failed to parse, is only logged.
    if (!update) {
        debugLog("[Blackbox:Beta] Beta update url is invalid");
        return;
    }
    // Kept for the application; no offer is shown.
    std::weak_ptr<BBXBetaController> weak = weak_from_this();
    dispatch::Queue::main()->async([weak, update] {
        if (auto self = weak.lock()) {
            // activeUpdate_ is written here on main and read from any thread through activeUpdate,
            // so both sides take mutex_.
            std::lock_guard lock(self->mutex_);
            self->activeUpdate_ = update;
        }
    });
}

std::shared_ptr<BBXBetaUpdate> BBXBetaController::activeUpdate() const {
    // Returns a shared reference, so the caller keeps the update alive even if a later check
    // replaces it.
    std::lock_guard lock(mutex_);
    return activeUpdate_;
}
