/*
 * Tests the BCNApplication functions that read facts about an application bundle from its
 * Info.plist: the escaped identifier, the versions, a name with fallbacks, how the app was
 * installed, and whether device identifiers may be reported. The fixture writes a minimal bundle
 * with chosen Info.plist entries into a temporary folder on each call. It also writes a host's
 * os-release file so that the receipt rule can be tried against different system versions.
 */
#include <gtest/gtest.h>

#include "sdk/beacon/BCNApplication.h"
#include "tests/sdk/beacon/BeaconTestFiles.h"

namespace {

// A packaged bundle "App.app" whose Info.plist holds the given entries (XML
// property-list text of key/value pairs).
class BCNApplicationTest : public ::testing::Test {
protected:
    // Each call rewrites the same Info.plist and returns a fresh bundle, so earlier entries never
    // carry over, while other files in App.app, such as a receipt, stay for later calls.
    std::shared_ptr<foundation::Bundle> bundle(const std::string& entries) {
        folder_.write("App.app/Contents/Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                                     "<plist version=\"1.0\"><dict>" +
                                                         entries + "</dict></plist>\n");
        return foundation::Bundle::withPath(folder_.path() / "App.app");
    }

    // Only VERSION_ID is written, into etc/os-release under the host root that HostFacts is given.
    beacon::HostFacts hostWithVersion(const std::string& versionID) {
        hostRoot_.write("etc/os-release", "VERSION_ID=\"" + versionID + "\"\n");
        return beacon::HostFacts(hostRoot_.path());
    }

    beacontest::TempFolder folder_;
    beacontest::TempFolder hostRoot_;
};

// Each slash becomes an underscore; a bundle without an identifier, or a null bundle, yields
// nullopt.
TEST_F(BCNApplicationTest, EscapesSlashesInTheIdentifier) {
    EXPECT_EQ(BCNApplicationGetEscapedBundleIdentifier(bundle("<key>CFBundleIdentifier</key><string>a/b/c</string>")),
              "a_b_c");
    EXPECT_EQ(BCNApplicationGetEscapedBundleIdentifier(
                  bundle("<key>CFBundleIdentifier</key><string>com.tavlo.Tavlo</string>")),
              "com.tavlo.Tavlo");
    EXPECT_EQ(BCNApplicationGetEscapedBundleIdentifier(bundle("")), std::nullopt);
    EXPECT_EQ(BCNApplicationGetEscapedBundleIdentifier(nullptr), std::nullopt);
}

TEST_F(BCNApplicationTest, ReadsVersions) {
    auto app = bundle("<key>CFBundleVersion</key><string>421</string>"
                      "<key>CFBundleShortVersionString</key><string>1.4.2</string>");
    EXPECT_EQ(BCNApplicationGetBuildVersion(app), "421");
    EXPECT_EQ(BCNApplicationGetDisplayVersion(app), "1.4.2");
    // An integer build version comes back as its decimal text.
    EXPECT_EQ(BCNApplicationGetBuildVersion(bundle("<key>CFBundleVersion</key><integer>7</integer>")), "7");
    EXPECT_EQ(BCNApplicationGetDisplayVersion(bundle("")), std::nullopt);
}

TEST_F(BCNApplicationTest, NameFallsBackFromDisplayNameToNameToBuildVersion) {
    struct Row {
        const char* name;
        std::string entries;
        std::optional<std::string> expected;
    };
    // Each row drops the highest-priority key of the row before, so the first present of display
    // name, name and build version wins.
    const Row rows[] = {
        {"display name",
         "<key>CFBundleDisplayName</key><string>Tavlo Clips</string>"
         "<key>CFBundleName</key><string>Tavlo</string><key>CFBundleVersion</key><string>9</string>",
         "Tavlo Clips"},
        {"name", "<key>CFBundleName</key><string>Tavlo</string><key>CFBundleVersion</key><string>9</string>", "Tavlo"},
        {"build version", "<key>CFBundleVersion</key><string>9</string>", "9"},
        {"nothing", "", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BCNApplicationGetName(bundle(row.entries)), row.expected);
    }
}

TEST_F(BCNApplicationTest, InstallationSourceFromReceiptAndSigning) {
    const std::string signedEntries = "<key>BlackboxSignedForDistribution</key><true/>";
    beacon::HostFacts later = hostWithVersion("12");
    // Without a receipt the source follows only a true signed flag; a false flag counts as no
    // flag.
    EXPECT_EQ(BCNApplicationGetInstallationSource(bundle(""), later), BCNInstallationSourceUnknown);
    EXPECT_EQ(BCNApplicationGetInstallationSource(bundle(signedEntries), later),
              BCNInstallationSourceSignedForDistribution);
    EXPECT_EQ(BCNApplicationGetInstallationSource(bundle("<key>BlackboxSignedForDistribution</key><false/>"), later),
              BCNInstallationSourceUnknown);

    // bundle() leaves this receipt in place, so it applies to both calls below, where it outranks
    // the signed flag.
    folder_.write("App.app/Contents/_MASReceipt/receipt", "receipt");
    EXPECT_TRUE(BCNApplicationHasAppStoreReceipt(bundle(signedEntries), later));
    EXPECT_EQ(BCNApplicationGetInstallationSource(bundle(signedEntries), later), BCNInstallationSourceAppStore);
}

TEST_F(BCNApplicationTest, ReceiptCountsOnlyFromVersionNumber1070) {
    folder_.write("App.app/Contents/_MASReceipt/receipt", "receipt");
    struct Row {
        const char* version;
        bool counts;
    };
    // Versions compare by number per component: 10.12 counts though as text it would sort below
    // 10.7, and 10.6 falls short.
    const Row rows[] = {{"10.6", false}, {"10.7", true}, {"10.12", true}, {"12", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version);
        EXPECT_EQ(BCNApplicationHasAppStoreReceipt(bundle(""), hostWithVersion(row.version)), row.counts);
    }
    // A host that names no version counts as 10.0.
    EXPECT_FALSE(BCNApplicationHasAppStoreReceipt(bundle(""), beacon::HostFacts(hostRoot_.path() / "none")));
}

TEST_F(BCNApplicationTest, DeviceIdentifiersFollowBeaconThenTopLevelSetting) {
    struct Row {
        const char* name;
        std::string entries;
        bool canReport;
    };
    // A boolean under Beacon decides when present, otherwise the top-level boolean does, and with
    // neither the answer is yes; a Beacon entry that is no dictionary is passed over, and the text
    // NO reads as false.
    const Row rows[] = {
        {"both absent", "", true},
        {"beacon says no over top-level yes",
         "<key>Beacon</key><dict><key>ReportIdentifiers</key><false/></dict>"
         "<key>BlackboxCollectDeviceIdentifiers</key><true/>",
         false},
        {"beacon says yes over top-level no",
         "<key>Beacon</key><dict><key>ReportIdentifiers</key><true/></dict>"
         "<key>BlackboxCollectDeviceIdentifiers</key><false/>",
         true},
        {"top-level no", "<key>Beacon</key><dict/><key>BlackboxCollectDeviceIdentifiers</key><false/>", false},
        {"beacon not a dictionary",
         "<key>Beacon</key><string>x</string>"
         "<key>BlackboxCollectDeviceIdentifiers</key><false/>",
         false},
        {"text value", "<key>BlackboxCollectDeviceIdentifiers</key><string>NO</string>", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(BCNApplicationCanReportDeviceIdentifiers(bundle(row.entries)), row.canReport);
    }
}

}  // namespace
