/*
 * Connects the public logging calls to one shared analytics controller. Kit registration ties
 * startup to the registry: a registered "Blackbox" kit runs its own initializer, otherwise Tally
 * starts itself with no beta token. startWithBetaToken runs once, builds the controller under the
 * caches directory and publishes it under mutex_. Each log method builds its event, then passes it
 * to the controller only if one exists, so calls made before start, or after a failed or
 * unsupported start, are dropped.
 */
#include "sdk/tally/Tally.h"

#include "platform/foundation/Paths.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/beacon/BCNKitRegistry.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/tally/BBXAnalyticsController.h"
#include "sdk/tally/BBXTallyAddToCartEvent.h"
#include "sdk/tally/BBXTallyContentViewEvent.h"
#include "sdk/tally/BBXTallyCustomEvent.h"
#include "sdk/tally/BBXTallyInviteEvent.h"
#include "sdk/tally/BBXTallyLevelEndEvent.h"
#include "sdk/tally/BBXTallyLevelStartEvent.h"
#include "sdk/tally/BBXTallyLoginEvent.h"
#include "sdk/tally/BBXTallyPurchaseEvent.h"
#include "sdk/tally/BBXTallyRateEvent.h"
#include "sdk/tally/BBXTallySearchEvent.h"
#include "sdk/tally/BBXTallyShareEvent.h"
#include "sdk/tally/BBXTallySignUpEvent.h"
#include "sdk/tally/BBXTallyStartCheckoutEvent.h"

std::shared_ptr<Tally> Tally::sharedInstance() {
    // Never destroyed: its controller writes until the process ends, and at exit
    // the notification centre and queues it uses may already be gone.
    static const auto* shared = new std::shared_ptr<Tally>(std::make_shared<Tally>());
    // Hands back a copy of the pointer, so callers share ownership of the one instance.
    return *shared;
}

// The closure holds the registry by reference, so the registry must still exist whenever the kit's
// initializer runs.
const BCNKitClass* Tally::registerKitClass(BCNKitRegistry& registry) {
    return registry.registerKitClass(BCNKitClass::conforming(kClassName, kBundleIdentifier, kKitDisplayVersion,
                                                             kKitBuildVersion,
                                                             [&registry] { initializeIfNeeded(registry); }));
}

void Tally::initializeIfNeeded(BCNKitRegistry& registry) {
    // When a "Blackbox" kit is present, its initializer runs instead and Tally does not start
    // itself here.
    const BCNKitClass* blackbox = registry.classNamed("Blackbox");
    if (blackbox && blackbox->isBCNKit()) {
        if (blackbox->initializeIfNeeded) blackbox->initializeIfNeeded();
        return;
    }
    // This start passes no beta token, and call_once makes any later start call, token or not, do
    // nothing.
    sharedInstance()->startWithBetaToken(std::nullopt);
}

std::filesystem::path Tally::analyticsRootDirectory() {
    // A missing identifier becomes an empty path element, leaving "analytics" directly under
    // "com.blackbox.data".
    auto identifier = BCNApplicationGetEscapedBundleIdentifier().value_or("");
    return foundation::Paths::caches() / "com.blackbox.data" / identifier / "analytics";
}

void Tally::startWithBetaToken(const std::optional<std::string>& betaToken) {
    // The flag is used even when the platform is unsupported, so no controller can appear later in
    // that process.
    std::call_once(started_, [&] {
        if (!BBXAnalyticsController::supported()) return;
        auto controller = BBXAnalyticsController::initWithSessionIdentifier(Beacon::sharedSDK()->executionIdentifier(),
                                                                            analyticsRootDirectory(), betaToken,
                                                                            BBXAnalyticsController::Environment{});
        {
            // A null controller is stored too; readers then see none and drop their events.
            std::lock_guard lock(mutex_);
            analyticsController_ = controller;
        }
        if (!controller) return;
        // These run outside the lock, after the controller is visible, so events logged meanwhile
        // may reach it first.
        controller->logAppInstalled();
        controller->logAppLaunched();
    });
}

// Returns a copy so callers use the controller after the lock is released.
std::shared_ptr<BBXAnalyticsController> Tally::analyticsController() const {
    std::lock_guard lock(mutex_);
    return analyticsController_;
}

void Tally::logPreviousSessionCrashedOnDate(const std::optional<foundation::Date>& date) {
    // The report is dropped if Tally has not started.
    if (auto controller = sharedInstance()->analyticsController()) controller->logPreviousSessionCrashedOnDate(date);
}

void Tally::logCustomEventWithName(const std::optional<std::string>& name,
                                   const std::optional<Dictionary>& customAttributes) {
    // The event is built even when no controller exists; a missing name passes null to
    // logCustomEvent.
    auto event = BBXTallyCustomEvent::initWithName(name, customAttributes);
    if (auto controller = sharedInstance()->analyticsController()) controller->logCustomEvent(event);
}

// Every predefined log method below funnels through here.
void Tally::logPredefinedEvent(const std::shared_ptr<BBXTallyPredefinedEvent>& event) {
    if (auto controller = sharedInstance()->analyticsController()) controller->logPredefinedEvent(event);
}

// The success flag is sent as text, not as a Boolean.
void Tally::logSignUpWithMethod(const Text& method, std::optional<bool> success, const Attributes& attributes) {
    logPredefinedEvent(std::make_shared<BBXTallySignUpEvent>(method, success, attributes));
}

void Tally::logLoginWithMethod(const Text& method, std::optional<bool> success, const Attributes& attributes) {
    logPredefinedEvent(std::make_shared<BBXTallyLoginEvent>(method, success, attributes));
}

void Tally::logShareWithMethod(const Text& method, const Text& contentName, const Text& contentType,
                               const Text& contentId, const Attributes& attributes) {
    // Arguments go through in the constructor's own order.
    logPredefinedEvent(std::make_shared<BBXTallyShareEvent>(method, contentName, contentType, contentId, attributes));
}

void Tally::logInviteWithMethod(const Text& method, const Attributes& attributes) {
    logPredefinedEvent(std::make_shared<BBXTallyInviteEvent>(method, attributes));
}

void Tally::logPurchaseWithPrice(const Price& price, const Text& currency, std::optional<bool> success,
                                 const Text& itemName, const Text& itemType, const Text& itemId,
                                 const Attributes& attributes) {
    // The event takes the item's identifier before its type.
    logPredefinedEvent(
        std::make_shared<BBXTallyPurchaseEvent>(price, currency, success, itemName, itemId, itemType, attributes));
}

void Tally::logLevelStart(const Text& levelName, const Attributes& attributes) {
    logPredefinedEvent(std::make_shared<BBXTallyLevelStartEvent>(levelName, attributes));
}

// A score that is not a number is left out, while the rest of the event is still logged.
void Tally::logLevelEnd(const Text& levelName, const Number& score, std::optional<bool> success,
                        const Attributes& attributes) {
    logPredefinedEvent(std::make_shared<BBXTallyLevelEndEvent>(levelName, score, success, attributes));
}

void Tally::logAddToCartWithPrice(const Price& price, const Text& currency, const Text& itemName, const Text& itemType,
                                  const Text& itemId, const Attributes& attributes) {
    // Unlike purchase, add-to-cart takes the type before the identifier, and the arguments go
    // straight through.
    logPredefinedEvent(
        std::make_shared<BBXTallyAddToCartEvent>(price, currency, itemName, itemType, itemId, attributes));
}

void Tally::logStartCheckoutWithPrice(const Price& price, const Text& currency, const Number& itemCount,
                                      const Attributes& attributes) {
    // The price becomes "total_price" in millionths, and the count is cut to a whole number.
    logPredefinedEvent(std::make_shared<BBXTallyStartCheckoutEvent>(price, currency, itemCount, attributes));
}

void Tally::logRating(const Number& rating, const Text& contentName, const Text& contentType, const Text& contentId,
                      const Attributes& attributes) {
    // The rating is cut to a whole number before it is stored.
    logPredefinedEvent(std::make_shared<BBXTallyRateEvent>(rating, contentName, contentType, contentId, attributes));
}

void Tally::logContentViewWithName(const Text& contentName, const Text& contentType, const Text& contentId,
                                   const Attributes& attributes) {
    // Missing fields are left out, so an event with none of them carries only custom attributes.
    logPredefinedEvent(std::make_shared<BBXTallyContentViewEvent>(contentName, contentType, contentId, attributes));
}

void Tally::logSearchWithQuery(const Text& query, const Attributes& attributes) {
    // The query is cut to kMaxLength units, like any other text attribute.
    logPredefinedEvent(std::make_shared<BBXTallySearchEvent>(query, attributes));
}
