/*
 * Tests Beacon's one-time kit start, its reading of Info.plist, its install and execution
 * identifiers, the models it builds, and concurrent access to its shared values. Each test gets a
 * private BCNKitRegistry with two class kits, two instance kits and one plain class. Fake kits
 * append their names to a StartLog when started, so tests can compare start order. makeBeacon
 * writes a fresh bundle folder on each call but always points the BBXUserDefaults store at one
 * folder under the temporary home. Later Beacons in a test therefore see what earlier ones stored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "sdk/beacon/BCNAppIconUtility.h"
#include "sdk/beacon/BCNException.h"
#include "sdk/beacon/BCNObfuscator.h"
#include "sdk/beacon/BCNSHA1.h"
#include "sdk/beacon/Beacon.h"
#include "sdk/beacon/ElfImage.h"
#include "tests/support/RecordingSystemLog.h"
#include "tests/support/TempHome.h"

using foundation::PlistValue;
using testsupport::RecordingSystemLog;

namespace {

// Kits that write down when they start.
struct StartLog {
    // add and BeaconTest::started both lock this, so a start on another thread cannot overlap a
    // read of started.
    std::mutex mutex;
    std::vector<std::string> started;
    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        started.push_back(name);
    }
};

// Stands in for a kit's shared instance. It reports the class it was built for, says whether it
// answers legacy kit operations, and logs its class name when started. Its fixed bundle identifier
// and version are the ones the legacy test expects in the version map.
class FakeInstance : public BCNKitInstance {
public:
    FakeInstance(const BCNKitClass* kitClass, StartLog* log, bool legacy)
        : class_(kitClass), log_(log), legacy_(legacy) {}
    const BCNKitClass* kitClass() const override { return class_; }
    bool answersLegacyKitOperations() const override { return legacy_; }
    void start() override { log_->add(class_->name); }
    std::string bundleIdentifier() const override { return "com.example.legacy"; }
    std::string version() const override { return "2.0"; }

private:
    const BCNKitClass* class_;
    StartLog* log_;
    bool legacy_;
};

const BCNKitClass* registerKit(BCNKitRegistry& registry, const std::string& name, const std::string& identifier,
                               const std::string& version, StartLog& log) {
    // A class-level kit: conformsToBCNKit is set, and starting it runs initializeIfNeeded, which
    // logs the name. The log is captured by reference.
    BCNKitClass kit;
    kit.name = name;
    kit.conformsToBCNKit = true;
    kit.bundleIdentifier = [identifier] { return identifier; };
    kit.kitDisplayVersion = [version] { return version; };
    kit.initializeIfNeeded = [&log, name] { log.add(name); };
    return registry.registerKitClass(std::move(kit));
}

// A kit class whose shared instance is an instance of it.
const BCNKitClass* registerInstanceKit(BCNKitRegistry& registry, const std::string& name, StartLog& log, bool legacy) {
    // The instance needs the registered class pointer, which exists only after registerKitClass
    // returns, while sharedInstance must be set before that call. The shared holder lets the
    // lambda return an instance that is filled in afterwards.
    auto holder = std::make_shared<std::shared_ptr<BCNKitInstance>>();
    BCNKitClass kit;
    kit.name = name;
    kit.sharedInstance = [holder] { return *holder; };
    const BCNKitClass* registered = registry.registerKitClass(std::move(kit));
    *holder = std::make_shared<FakeInstance>(registered, &log, legacy);
    return registered;
}

// A class with only a name and no kit hooks, used as something that is not a kit.
BCNKitClass named(const std::string& name) {
    BCNKitClass kit;
    kit.name = name;
    return kit;
}

std::shared_ptr<foundation::Bundle> writeBundle(const std::filesystem::path& folder, const PlistValue& info) {
    std::filesystem::create_directories(folder);
    // A null info writes no Info.plist, which gives the missing Info.plist case.
    if (!info.isNull()) std::ofstream(folder / "Info.plist") << foundation::PropertyList::writeXML(info).value();
    return foundation::Bundle::withPath(folder);
}

PlistValue::Dictionary infoWithBeacon(PlistValue beacon) {
    return PlistValue::Dictionary{{"CFBundleIdentifier", "com.tavlo.Tavlo"}, {"Beacon", std::move(beacon)}};
}

std::vector<uint8_t> pngHeader(uint32_t width, uint32_t height) {
    // Sixteen fixed bytes come first. Width and height follow as four big-endian bytes each, at
    // offsets 16 to 19 and 20 to 23, then nine more bytes, 33 in all.
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(side >> shift));
    for (uint8_t rest : {8, 6, 0, 0, 0, 0, 0, 0, 0}) bytes.push_back(rest);  // depth, colour, methods, CRC
    return bytes;
}

class BeaconTest : public ::testing::Test {
protected:
    // blackbox_ and tally_ are class kits. legacy_ and notAKit_ are instance kits that do and do
    // not answer legacy operations. plain_ has no hooks.
    void SetUp() override {
        blackbox_ = registerKit(registry_, "Blackbox", "org.blackbox.mac", "3.6.0", started_);
        tally_ = registerKit(registry_, "Tally", "org.tally.mac", "1.1.0", started_);
        legacy_ = registerInstanceKit(registry_, "LegacyKit", started_, true);
        notAKit_ = registerInstanceKit(registry_, "NotAKit", started_, false);
        plain_ = registry_.registerKitClass(named("NSObject"));
    }

    std::shared_ptr<Beacon> makeBeacon(const PlistValue& info = infoWithBeacon(PlistValue::Dictionary{
                                           {"APIKey", "key"}, {"Kits", PlistValue::Array{}}})) {
        // ++bundles_ gives each call its own folder, bundle1, bundle2 and so on, while storeFolder
        // stays the same.
        auto bundle = writeBundle(home_.root() / ("bundle" + std::to_string(++bundles_)), info);
        auto store = std::make_shared<BBXUserDefaults>(storeFolder(), foundation::UserDefaults::suite("standard"));
        return std::make_shared<Beacon>(Beacon::Environment{bundle, store, &registry_});
    }
    std::filesystem::path storeFolder() const { return home_.dataHome() / "com.blackbox" / "com.tavlo.Tavlo"; }

    // Returns a copy taken under the lock, so callers compare a stable snapshot.
    std::vector<std::string> started() {
        std::lock_guard lock(started_.mutex);
        return started_.started;
    }

    testsupport::TempHome home_;
    RecordingSystemLog::Scope log_;
    BCNKitRegistry registry_;
    StartLog started_;
    const BCNKitClass* blackbox_ = nullptr;
    const BCNKitClass* tally_ = nullptr;
    const BCNKitClass* legacy_ = nullptr;
    const BCNKitClass* notAKit_ = nullptr;
    const BCNKitClass* plain_ = nullptr;
    int bundles_ = 0;
};

}  // namespace

TEST_F(BeaconTest, ABlackboxInstanceStartsBlackboxThenTally) {
    auto beacon = makeBeacon();
    // Starting the blackbox_ instance also brings in tally_, which starts second.
    beacon->startKits({std::make_shared<FakeInstance>(blackbox_, &started_, false)});
    EXPECT_EQ(started(), (std::vector<std::string>{"Blackbox", "Tally"}));
    EXPECT_EQ(beacon->kitClasses(), (std::vector<const BCNKitClass*>{blackbox_, tally_}));
    // The map holds both kits' versions plus one entry for the SDK itself.
    std::map<std::string, std::string> versions{
        {"org.blackbox.mac", "3.6.0"}, {"org.tally.mac", "1.1.0"}, {"org.beacon.sdk.mac", "1.6.3"}};
    EXPECT_EQ(beacon->kitVersionsByKitBundleIdentifier(), versions);
    auto manager = beacon->settingsAndOnboardingManager();
    EXPECT_EQ(manager->APIKey(), "key");
    EXPECT_EQ(manager->kitVersionsByKitBundleIdentifier(), versions);

    // Spent: a second call with other kits changes nothing.
    beacon->startKits({legacy_});
    // legacy_ was not started and no class was added, so both counts stay at two.
    EXPECT_EQ(started().size(), 2u);
    EXPECT_EQ(beacon->kitClasses().size(), 2u);
}

TEST_F(BeaconTest, InstancesCountAsTheirClassesAndTallyIsNotAddedTwice) {
    auto blackboxInstance = std::make_shared<FakeInstance>(blackbox_, &started_, false);
    // Instances map to their classes, and the order given is kept.
    EXPECT_EQ(Beacon::convertToKitClassesIfNeeded({blackboxInstance, tally_}),
              (std::vector<const BCNKitClass*>{blackbox_, tally_}));
    auto beacon = makeBeacon();
    beacon->startKits({tally_, blackboxInstance});
    // Kits start in the order passed, and tally_ is already present, so it is not appended again.
    EXPECT_EQ(started(), (std::vector<std::string>{"Tally", "Blackbox"}));
    // Tally alone brings nothing; Verify comes whenever it is registered.
    EXPECT_EQ(beacon->kitClassesByAddingTallyIfFound({tally_}), (std::vector<const BCNKitClass*>{tally_}));
    EXPECT_EQ(beacon->kitClassesByAddingVerifyIfFound({tally_}), (std::vector<const BCNKitClass*>{tally_}));
    // Verify is registered only now, so the next lookup finds it where the one before did not.
    const BCNKitClass* verify = registry_.registerKitClass(named("Verify"));
    EXPECT_EQ(beacon->kitClassesByAddingVerifyIfFound({tally_}), (std::vector<const BCNKitClass*>{tally_, verify}));
    // An input that already holds verify gets no second copy.
    EXPECT_EQ(beacon->kitClassesByAddingVerifyIfFound({verify}), (std::vector<const BCNKitClass*>{verify}));
}

TEST_F(BeaconTest, ALegacyKitIsAskedToUpgradeAndStarted) {
    auto beacon = makeBeacon();
    beacon->startKits({legacy_});
    // A legacy kit logs one upgrade request naming its class and is started anyway. Its version
    // entry comes from the instance's bundle identifier and version.
    EXPECT_EQ(log_->messages(),
              (std::vector<std::string>{"[Beacon] Please upgrade to the latest version of \"LegacyKit\""}));
    EXPECT_EQ(started(), (std::vector<std::string>{"LegacyKit"}));
    EXPECT_EQ(beacon->kitVersionsByKitBundleIdentifier().at("com.example.legacy"), "2.0");
}

TEST_F(BeaconTest, WhatIsNoKitRaisesAndSpendsTheBody) {
    struct Case {
        const char* name;
        std::function<const BCNKitClass*()> kit;
        const char* shownName;
    };
    // Three ways to pass a non-kit: a class with no hooks, an instance that refuses legacy
    // operations, and a null pointer, which the text shows as (null).
    const Case cases[] = {
        {"a plain class", [this] { return plain_; }, "NSObject"},
        {"a shared instance without kit operations", [this] { return notAKit_; }, "NotAKit"},
        {"no class at all", [] { return nullptr; }, "(null)"},
    };
    for (const auto& c : cases) {
        auto beacon = makeBeacon();
        try {
            // blackbox_ is valid and listed first, yet the raise leaves it unstarted.
            beacon->startKits({blackbox_, c.kit()});
            ADD_FAILURE() << c.name << ": no raise";
        } catch (const BCNException& exception) {
            EXPECT_EQ(exception.name(), "BCNException");
            EXPECT_EQ(exception.reason(), std::string("[Beacon] It appears that \"") + c.shownName +
                                              "\" is not a valid Beacon Kit. Please make sure you only pass Beacon "
                                              "Kits to [Beacon with:].")
                << c.name;
        }
        // The raise still spends the single start, so a later valid call neither raises, starts
        // anything, nor records classes.
        EXPECT_NO_THROW(beacon->startKits({blackbox_})) << c.name;
        EXPECT_TRUE(started().empty()) << c.name;
        EXPECT_TRUE(beacon->kitClasses().empty()) << c.name;
    }
}

TEST_F(BeaconTest, InfoPlistConfiguration) {
    const std::string apiKeyText = "[Beacon] Value of Info.plist[Beacon][APIKey] must contain your Beacon API Key.";
    // The expected line is matched exactly as logged, with the prefix appearing twice.
    const std::string kitsLine = "[Beacon] [Beacon] Value of Info.plist[Beacon][Kits] should be a NSArray.";
    struct Case {
        const char* name;
        PlistValue info;
        std::string raised;  // empty: valid
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"no Info.plist", PlistValue(), "[Beacon] Cannot find Info.plist.", {}},
        {"no Beacon",
         PlistValue::Dictionary{{"CFBundleIdentifier", "x"}},
         "[Beacon] Value of Info.plist key \"Beacon\" must be a NSDictionary.",
         {}},
        {"Beacon an array",
         infoWithBeacon(PlistValue::Array{}),
         "[Beacon] Value of Info.plist key \"Beacon\" must be a NSDictionary.",
         {}},
        {"no APIKey", infoWithBeacon(PlistValue::Dictionary{{"Kits", PlistValue::Array{}}}), apiKeyText, {}},
        {"APIKey a number",
         infoWithBeacon(PlistValue::Dictionary{{"APIKey", 42}, {"Kits", PlistValue::Array{}}}),
         apiKeyText,
         {}},
        {"Kits absent", infoWithBeacon(PlistValue::Dictionary{{"APIKey", "k"}}), "", {kitsLine}},
        {"Kits a dictionary",
         infoWithBeacon(PlistValue::Dictionary{{"APIKey", "k"}, {"Kits", PlistValue::Dictionary{}}}),
         "",
         {kitsLine}},
        {"valid", infoWithBeacon(PlistValue::Dictionary{{"APIKey", "k"}, {"Kits", PlistValue::Array{}}}), "", {}},
    };
    for (const auto& c : cases) {
        auto beacon = makeBeacon(c.info);
        // Clearing after makeBeacon means only lines logged inside the try block are compared.
        log_->clear();
        try {
            // APIKey() is where a bad Info.plist raises. A missing or non-array Kits only logs
            // kitsLine and still returns k.
            EXPECT_EQ(beacon->APIKey(), "k") << c.name;
            // Whether Kits is empty, absent or not an array, no entry names blackbox_, so its
            // configuration is nullopt.
            EXPECT_EQ(beacon->configurationDictionaryForKitClass(*blackbox_), std::nullopt) << c.name;
            EXPECT_TRUE(c.raised.empty()) << c.name << ": no raise";
        } catch (const BCNException& exception) {
            EXPECT_EQ(exception.reason(), c.raised) << c.name;
        }
        EXPECT_EQ(log_->messages(), c.lines) << c.name;
    }
}

TEST_F(BeaconTest, ShippedInfoPlistRaisesTheAPIKeyText) {
    auto shipped = foundation::Bundle::withPath(TAVLO_SOURCE_RESOURCES);
    const PlistValue* config = shipped->infoDictionary().get("Beacon");
    ASSERT_NE(config, nullptr);
    // A missing Kits key yields 99, which fails the check, so the shipped file must hold an empty
    // Kits array.
    EXPECT_EQ(config->get("Kits") ? config->get("Kits")->asArray()->size() : 99u, 0u);
    auto store = std::make_shared<BBXUserDefaults>(storeFolder(), foundation::UserDefaults::suite("standard"));
    Beacon beacon(Beacon::Environment{shipped, store, &registry_});
    try {
        beacon.startKits({blackbox_});
        ADD_FAILURE() << "no raise";
    } catch (const BCNException& exception) {
        EXPECT_EQ(exception.reason(), "[Beacon] Value of Info.plist[Beacon][APIKey] must contain your Beacon API Key.");
    }
    EXPECT_TRUE(started().empty());
    // Its icon is the one the About window shows.
    ASSERT_TRUE(beacon.applicationIdentifierModel() && beacon.applicationIdentifierModel()->icon());
    EXPECT_GT(beacon.applicationIdentifierModel()->icon()->width(), 0);
}

TEST_F(BeaconTest, WithoutAKeyNothingStarts) {
    auto beacon = makeBeacon();
    // The replaced config has no APIKey, so startKits logs the nil-key line and starts nothing.
    beacon->setBeaconConfig(PlistValue::Dictionary{{"Kits", PlistValue::Array{}}});
    beacon->startKits({blackbox_});
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(log_->messages(), (std::vector<std::string>{"[Beacon] Beacon API Key is nil! Beacon won't work unless "
                                                          "there is a valid API Key setup in Info.plist"}));
    EXPECT_EQ(beacon->settingsAndOnboardingManager()->APIKey(), std::nullopt);
    // A key set through the interface wins, and Info.plist is not read for it.
    beacon->setAPIKey("set");
    EXPECT_EQ(beacon->APIKey(), "set");
}

TEST_F(BeaconTest, KitConfigurationSkipsEntriesOfTheWrongType) {
    auto obfuscated = BCNObfuscator::obfuscatedDataFromDictionary({{"a", 1}, {"b", "encoded"}});
    // Some entries are skipped: ones that are not dictionaries, and ones whose KitName is not a
    // string. A non-dictionary KitInfo, as in the tally_ entry, counts as an empty configuration.
    PlistValue kits = PlistValue::Array{
        PlistValue("not a dictionary"),
        PlistValue::Dictionary{{"KitName", 7}},
        PlistValue::Dictionary{{"KitName", "Tally"}, {"KitInfo", "not a dictionary"}},
        PlistValue::Dictionary{{"KitName", "Blackbox"},
                               {"ObfuscatedKitInfo", obfuscated},
                               {"KitInfo", PlistValue::Dictionary{{"b", "plain"}}}},
        PlistValue::Dictionary{{"KitName", "Blackbox"}, {"KitInfo", PlistValue::Dictionary{{"second", true}}}},
    };
    auto beacon = makeBeacon(infoWithBeacon(PlistValue::Dictionary{{"APIKey", "k"}, {"Kits", kits}}));
    // The first blackbox_ entry merges its encoded dictionary {a: 1, b: encoded} with KitInfo {b:
    // plain}, and KitInfo wins for b. The second blackbox_ entry's key never appears.
    EXPECT_EQ(beacon->configurationDictionaryForKitClass(*blackbox_),
              (PlistValue::Dictionary{{"a", 1}, {"b", "plain"}}));
    EXPECT_EQ(beacon->configurationDictionaryForKitClass(*tally_), PlistValue::Dictionary{});
    // legacy_ has no entry, so lookups by its class and by its shared instance both give nullopt.
    EXPECT_EQ(beacon->configurationDictionaryForKitClass(*legacy_), std::nullopt);
    EXPECT_EQ(beacon->configurationDictionaryForKit(*legacy_->sharedInstance()), std::nullopt);
}

TEST_F(BeaconTest, InstallIdentifierLastsAndExecutionIdentifierIsNewEachRun) {
    auto first = makeBeacon();
    EXPECT_TRUE(first->isFirstInstall());
    EXPECT_TRUE(std::regex_match(first->installID(), std::regex("[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}")));
    EXPECT_TRUE(std::regex_match(first->executionIdentifier(), std::regex("[0-9a-f]{32}")));
    // The second Beacon shares the store folder, so it reads back the same install identifier but
    // makes a new execution identifier.
    auto second = makeBeacon();
    EXPECT_FALSE(second->isFirstInstall());
    EXPECT_EQ(second->installID(), first->installID());
    EXPECT_NE(second->executionIdentifier(), first->executionIdentifier());

    // An identifier an older store left in the standard user defaults is taken over.
    std::filesystem::remove_all(storeFolder());
    // With the store folder gone, the value under kInstallIDKey in the standard suite becomes the
    // install identifier. That value is then removed from the suite, as the last check shows.
    foundation::UserDefaults::suite("standard")->setObject("OLD-ID", Beacon::kInstallIDKey);
    auto migrated = makeBeacon();
    EXPECT_FALSE(migrated->isFirstInstall());
    EXPECT_EQ(migrated->installID(), "OLD-ID");
    EXPECT_TRUE(foundation::UserDefaults::suite("standard")->objectForKey(Beacon::kInstallIDKey).isNull());
}

TEST_F(BeaconTest, ModelsComeFromTheRunningProgramAndTheBundle) {
    auto beacon = makeBeacon();
    auto model = beacon->applicationIdentifierModel();
    ASSERT_TRUE(model);
    auto identity = beacon::runningProgramIdentity();
    ASSERT_TRUE(identity && identity->uuidString());
    // Exactly one entry: the running program's architecture mapped to its build-id UUID text.
    EXPECT_EQ(model->architectureUUIDMap(),
              (std::map<std::string, std::string>{{identity->architecture, *identity->uuidString()}}));
    // The instance identifier is the SHA-1 of the first 32 characters of that text.
    EXPECT_EQ(beacon->instanceIdentifier(), BCNSHA1HexStringFromBytes(identity->uuidString()->data(), 32));
    EXPECT_EQ(model->minimumSDKString(), "0.0.0");
    EXPECT_EQ(model->builtSDKString(), "0.0.0");
    EXPECT_EQ(model->installID(), beacon->installID());
    EXPECT_EQ(model->bundleIdentifier(), "com.tavlo.Tavlo");
    // The default test bundle names no icon file, so there is no icon.
    EXPECT_EQ(model->icon(), nullptr);
    // The settings file sits under the cache home, in a folder named by the SDK identifier and
    // then the app's bundle identifier.
    EXPECT_EQ(beacon->settingsAndOnboardingManager()->settingsPath(),
              home_.cacheHome() / "org.beacon.sdk.mac.data" / "com.tavlo.Tavlo" / "settings.json");
    // No settings have been fetched, so settings() is null.
    EXPECT_EQ(beacon->settings(), nullptr);
}

TEST_F(BeaconTest, TheIconIsThePNGTheInfoPlistNames) {
    struct Case {
        const char* name;
        PlistValue iconFile;
        std::vector<uint8_t> bytes;
        bool icon;
    };
    // Each case writes its bytes to AppIcon.png, and only the CFBundleIconFile value and the bytes
    // vary. Some cases give no icon: a missing or non-string key, a non-PNG file, a zero width, or
    // a name leading outside the resources folder.
    const Case cases[] = {
        {"named without extension", "AppIcon", pngHeader(512, 256), true},
        {"named with extension", "AppIcon.png", pngHeader(16, 16), true},
        {"no key", PlistValue(), pngHeader(16, 16), false},
        {"not a string", 5, pngHeader(16, 16), false},
        {"not a PNG", "AppIcon", {'G', 'I', 'F', '8', '9', 'a'}, false},
        {"zero width", "AppIcon", pngHeader(0, 16), false},
        {"a path outside", "../AppIcon.png", pngHeader(16, 16), false},
    };
    for (const auto& c : cases) {
        PlistValue info = PlistValue::Dictionary{{"CFBundleIdentifier", "com.tavlo.Tavlo"}};
        if (!c.iconFile.isNull()) info["CFBundleIconFile"] = c.iconFile;
        auto bundle = writeBundle(home_.root() / ("icon" + std::to_string(++bundles_)), info);
        std::ofstream(bundle->resourcePath() / "AppIcon.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        auto icon = BCNAppIconUtility(bundle).applicationIcon();
        ASSERT_EQ(icon != nullptr, c.icon) << c.name;
        if (!icon) continue;
        // Reads back the low 16 bits of each big-endian side. For a width of 512, bytes 16 to 19
        // are 00 00 02 00, so 0x00 | 0x02 << 8 = 512.
        uint32_t width = c.bytes[19] | c.bytes[18] << 8, height = c.bytes[23] | c.bytes[22] << 8;
        EXPECT_EQ(icon->width(), width) << c.name;
        EXPECT_EQ(icon->height(), height) << c.name;
        EXPECT_TRUE(icon->prerendered());
        // The hash covers the whole file, so it is the SHA-1 of every byte written.
        EXPECT_EQ(icon->dataHash(), BCNSHA1HexStringFromBytes(c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(icon->isWithinMaxSurfaceArea());
        // 512 × 256 = 131072 is over 10000, so the first case is larger. 16 × 16 = 256 is not.
        EXPECT_EQ(icon->largerThanSize(100, 100), width * height > 10000u);
    }
}

TEST_F(BeaconTest, SharedValuesAreSafeAcrossThreads) {
    auto beacon = makeBeacon();
    // The reader thread only calls getters while this thread calls setters 2000 times. stop is
    // atomic, so the loop sees it without a lock.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            (void)beacon->debug();
            (void)beacon->advertisingToken();
            (void)beacon->APIKey();
            (void)beacon->settings();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        beacon->setDebug(i % 2 == 0);
        beacon->setAdvertisingToken("token-" + std::to_string(i));
        // Every third iteration (i = 0, 3, 6 and so on) clears the key instead of setting it.
        beacon->setAPIKey(i % 3 ? std::optional<std::string>("key-" + std::to_string(i)) : std::nullopt);
    }
    stop = true;
    reader.join();
    // After join, the value read back is the last one written, from i = 1999.
    EXPECT_EQ(beacon->advertisingToken(), "token-1999");
}
