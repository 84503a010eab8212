// The crash kit's settings: where each configuration value comes from, the
// downloaded values and their defaults, and the prompt texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/foundation/JSON.h"
#include "platform/foundation/PropertyList.h"
#include "sdk/blackbox/BBXSettings.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

namespace {

using foundation::PlistValue;
using Dictionary = PlistValue::Dictionary;

// Each test gets its own temporary home for bundles and a log scope that records system log
// messages; `TearDown` clears the environment variables that the override test sets.
class BBXSettingsTest : public ::testing::Test {
protected:
    // Settings objects made in later tests would otherwise read these values as overrides.
    void TearDown() override {
        ::unsetenv("BlackboxSubmitReports");
        ::unsetenv("BlackboxReportsEndpoint");
    }

    // Writes `App.app/Contents/Info.plist` under the temporary home, with a `Blackbox` dictionary
    // only when one is given. A later call rewrites the same file, and the returned bundle reads
    // it from that path.
    std::shared_ptr<foundation::Bundle> bundle(const Dictionary& blackbox = {}) {
        auto folder = home_.root() / "App.app";
        std::filesystem::create_directories(folder / "Contents");
        PlistValue info = Dictionary{{"CFBundleIdentifier", "org.example.app"}};
        if (!blackbox.empty()) info["Blackbox"] = blackbox;
        std::ofstream(folder / "Contents/Info.plist") << foundation::PropertyList::writeXML(info).value();
        return foundation::Bundle::withPath(folder);
    }

    // Returns null when the JSON does not parse or its top level is not an object, so a test can
    // pass the result as "no downloaded settings".
    static std::shared_ptr<const Dictionary> downloaded(const std::string& json) {
        auto read = foundation::JSON::read(json);
        if (!read.ok() || !read.value().asDictionary()) return nullptr;
        return std::make_shared<const Dictionary>(*read.value().asDictionary());
    }

    testsupport::TempHome home_;
    testsupport::RecordingSystemLog::Scope log_;
};

TEST_F(BBXSettingsTest, WithoutSettingsOrConfigurationEveryValueIsItsDefault) {
    // Both no settings at all and settings whose only group is an empty `features` must give every
    // default.
    for (auto dictionary : {std::shared_ptr<const Dictionary>(), downloaded(R"({"features": {}})")}) {
        BBXSettings settings(dictionary, bundle());
        EXPECT_EQ(settings.reportsEndpoint(), "https://reports.invalid");
        EXPECT_EQ(settings.betaEndpoint(), "https://beta.invalid");
        EXPECT_TRUE(settings.shouldPackageReports());
        EXPECT_TRUE(settings.shouldSubmitReports());
        EXPECT_TRUE(settings.canProcessUrgentReports());
        EXPECT_FALSE(settings.debugModeConfigured());
        EXPECT_TRUE(settings.crashReportingEnabled());
        EXPECT_TRUE(settings.errorReportingEnabled());
        EXPECT_TRUE(settings.customExceptionsEnabled());
        EXPECT_FALSE(settings.userPromptEnabled());
        // No "session" dictionary.
        EXPECT_EQ(settings.logBufferSize(), 65536u);
        EXPECT_EQ(settings.errorLogBufferSize(), 65536u);
        EXPECT_EQ(settings.maxCustomExceptions(), 16u);
        EXPECT_EQ(settings.maxCustomKeys(), 16u);
        EXPECT_EQ(settings.betaSuspendDuration(), 3600);
    }
    // Falling back to defaults writes nothing to the log.
    EXPECT_TRUE(log_->messages().empty());
}

TEST_F(BBXSettingsTest, DownloadedValuesAreReadFromTheirGroups) {
    // `collect_logged_exceptions` is given as the integer 0 and must still read as false.
    // `session` has no error-log size, so `errorLogBufferSize` is expected to follow
    // `log_buffer_size` (300).
    BBXSettings settings(downloaded(R"({
        "features": {"collect_reports": false, "collect_logged_exceptions": 0, "prompt_enabled": true},
        "session": {"log_buffer_size": 300, "max_custom_exception_events": 4, "max_custom_key_value_pairs": 64},
        "beta": {"update_suspend_duration": 60}})"),
                         bundle());
    EXPECT_FALSE(settings.crashReportingEnabled());
    EXPECT_FALSE(settings.errorReportingEnabled());
    EXPECT_FALSE(settings.customExceptionsEnabled());
    EXPECT_TRUE(settings.userPromptEnabled());
    EXPECT_EQ(settings.logBufferSize(), 300u);
    EXPECT_EQ(settings.errorLogBufferSize(), 300u);
    EXPECT_EQ(settings.maxCustomExceptions(), 4u);
    EXPECT_EQ(settings.maxCustomKeys(), 64u);
    EXPECT_EQ(settings.betaSuspendDuration(), 60);
}

TEST_F(BBXSettingsTest, TheEnvironmentOverridesInfoPlistWhichOverridesTheDefault) {
    auto app = bundle({{"SubmitReports", false}, {"ReportsEndpoint", "https://reports.example"}, {"DebugMode", true}});
    // With no downloaded settings, these three values come from the bundle's `Blackbox`
    // dictionary.
    BBXSettings settings(nullptr, app);

    // Found in Info.plist: taken without a word.
    EXPECT_FALSE(settings.shouldSubmitReports());
    EXPECT_TRUE(settings.debugModeConfigured());
    EXPECT_EQ(settings.reportsEndpoint(), "https://reports.example");
    // Values taken from Info.plist produce no log message.
    EXPECT_TRUE(log_->messages().empty());

    ::setenv("BlackboxSubmitReports", "0", 1);
    ::setenv("BlackboxReportsEndpoint", "https://127.0.0.1:9", 1);
    // This bundle has no `Blackbox` dictionary, so both values come from the environment. Each
    // override logs one line naming the key and its value.
    BBXSettings overridden(nullptr, bundle());
    EXPECT_FALSE(overridden.shouldSubmitReports());
    EXPECT_EQ(overridden.reportsEndpoint(), "https://127.0.0.1:9");
    EXPECT_EQ(log_->count("[Blackbox:Crash] override: 'SubmitReports' => '0'"), 1u);
    EXPECT_EQ(log_->count("[Blackbox:Crash] override: 'ReportsEndpoint' => 'https://127.0.0.1:9'"), 1u);

    ::setenv("BlackboxSubmitReports", "YES", 1);
    // The environment's `YES` beats this bundle's `SubmitReports` of false and reads as true.
    EXPECT_TRUE(BBXSettings(nullptr, app).shouldSubmitReports());
    // A key found in neither the environment nor Info.plist gives a null value, not a default.
    EXPECT_TRUE(BBXSettings(nullptr, app).valueForConfigurationKey("NoSuchKey").isNull());
}

TEST_F(BBXSettingsTest, PromptTextsComeFromTheSettingsElseTheDefaults) {
    BBXSettings defaults(nullptr, bundle());
    EXPECT_EQ(defaults.interactivePromptTitle(), "Send Crash Report?");
    EXPECT_EQ(defaults.interactivePromptMessage(),
              "Looks like we crashed! Please help us fix the problem by sending a crash report.");
    EXPECT_EQ(defaults.interactivePromptCancelTitle(), "Don't Send");
    EXPECT_EQ(defaults.interactivePromptSendTitle(), "Send");
    EXPECT_EQ(defaults.interactivePromptAlwaysSendTitle(), "Always Send");

    // `always_send_button_title` is present but null. This differs from a missing key, which would
    // give the default `Always Send`.
    BBXSettings custom(downloaded(R"({"prompt": {"title": "T", "message": "M", "cancel_button_title": "No",
                                                  "send_button_title": "Yes", "always_send_button_title": null}})"),
                       bundle());
    EXPECT_EQ(custom.interactivePromptTitle(), "T");
    EXPECT_EQ(custom.interactivePromptMessage(), "M");
    EXPECT_EQ(custom.interactivePromptCancelTitle(), "No");
    EXPECT_EQ(custom.interactivePromptSendTitle(), "Yes");
    // There, and no text: the alert has no such button.
    EXPECT_EQ(custom.interactivePromptAlwaysSendTitle(), std::nullopt);
}

}  // namespace
