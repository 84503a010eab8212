/*
 * Checks the filter's Java-compatible string hash and its sampling rule. For an install whose
 * signed hash is not a multiple of the rate, lifecycle events other than install are dropped; a
 * null event is discarded whatever the other arguments. installIDWith searches generated IDs for
 * one with the wanted hash properties, so both hash signs are exercised.
 */
#include "sdk/tally/BBXAnalyticsEventFilter.h"

#include <gtest/gtest.h>

#include "sdk/tally/BBXAnalyticsApplicationLifecycleEvent.h"
#include "sdk/tally/BBXAnalyticsEvent.h"
#include "sdk/tally/BBXTallyCustomEvent.h"

namespace {

// An install identifier whose hash, as a signed number, has the given
// remainder modulo 10 and the given sign.
std::string installIDWith(bool multipleOfTen, bool negative) {
    // Tries "install-0", "install-1" and so on until one matches; the loop has no bound, so it
    // relies on both remainders and both signs appearing among the hashes.
    for (int i = 0;; ++i) {
        std::string id = "install-" + std::to_string(i);
        // The hash is reinterpreted as int32_t so its sign is that of a Java int; for a hash of
        // -20, -20 % 10 is 0 and the ID counts as a multiple of ten.
        auto hash = static_cast<int32_t>(BBXAnalyticsEventFilter::javaHashCodeForString(id));
        if ((hash < 0) == negative && (hash % 10 == 0) == multipleOfTen) return id;
    }
}

}  // namespace

TEST(BBXAnalyticsEventFilterTest, JavaHash) {
    // "abc" hashes as 97*31*31 + 98*31 + 99 = 96354, as Java's String.hashCode does; the empty
    // string hashes to 0.
    EXPECT_EQ(BBXAnalyticsEventFilter::javaHashCodeForString("abc"), 96354u);
    EXPECT_EQ(BBXAnalyticsEventFilter::javaHashCodeForString(""), 0u);
    // Wraps in 32 bits like Java's int.
    EXPECT_EQ(static_cast<int32_t>(BBXAnalyticsEventFilter::javaHashCodeForString("polygenelubricants")),
              std::numeric_limits<int32_t>::min());
}

TEST(BBXAnalyticsEventFilterTest, SamplesLifecycleEventsByInstall) {
    auto launched = BBXAnalyticsApplicationLifecycleEvent::initApplicationLaunchedEvent(1, "E");
    auto installed = BBXAnalyticsApplicationLifecycleEvent::initApplicationInstalledEvent(1, "E");
    auto custom = BBXAnalyticsEvent::initWithTallyEvent(*BBXTallyCustomEvent::initWithName("c"), 1, "E");
    // Both signs are run so the remainder check is exercised on negative hashes, whose C++
    // remainder is zero or negative.
    for (bool negative : {false, true}) {
        SCOPED_TRACE(negative ? "negative hash" : "positive hash");
        std::string kept = installIDWith(true, negative);
        std::string sampledOut = installIDWith(false, negative);
        // With a rate of 10, app_launched is kept only for the install whose hash is a multiple of
        // ten.
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(launched.get(), std::nullopt, kept, 10));
        EXPECT_TRUE(BBXAnalyticsEventFilter::shouldDiscardEvent(launched.get(), std::nullopt, sampledOut, 10));
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(installed.get(), std::nullopt, sampledOut, 10));
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(custom.get(), std::nullopt, sampledOut, 10));
        // With the second argument set to "2:beta", the event is kept even for the sampled-out
        // install.
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(launched.get(), "2:beta", sampledOut, 10));
        // Rates of 1 and below, and a missing install ID, turn sampling off.
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(launched.get(), std::nullopt, sampledOut, 1));
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(launched.get(), std::nullopt, sampledOut, -5));
        EXPECT_FALSE(BBXAnalyticsEventFilter::shouldDiscardEvent(launched.get(), std::nullopt, std::nullopt, 10));
    }
    // A null event is discarded.
    EXPECT_TRUE(BBXAnalyticsEventFilter::shouldDiscardEvent(nullptr, "2:beta", "x", 1));
    // The eight lifecycle keys listed are sampled; the install, metadata, custom and predefined
    // keys are not.
    for (const char* key :
         {"app_launched", "app_terminated", "app_crashed", "app_memory_warning", "app_entered_background",
          "app_entered_foreground", "app_became_inactive", "app_became_active"})
        EXPECT_TRUE(BBXAnalyticsEventFilter::samplingEnabledForEventType(key)) << key;
    for (const char* key : {"app_installed", "metadata", "custom", "predefined"})
        EXPECT_FALSE(BBXAnalyticsEventFilter::samplingEnabledForEventType(key)) << key;
}
