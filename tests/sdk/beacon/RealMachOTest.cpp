// Mach-O files made by the LLVM tools at test time (clang, ld64.lld, lipo),
// read by us and cross-checked against what llvm-otool prints. Skipped where
// those tools are not installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>

#include "sdk/beacon/BCNMachOFile.h"
#include "tests/sdk/beacon/BeaconTestFiles.h"
#include "tests/support/RequireTools.h"

namespace {

// Result of a shell command: status stays -1 when the pipe could not be opened, otherwise it holds
// what pclose returns, which is 0 for a clean exit.
struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs the command through the shell with stderr folded into stdout, so a failing tool's messages
// end up in the assertion output, and reads to end of stream in 4096-byte chunks.
CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), got);
    result.status = ::pclose(pipe);
    return result;
}

// The values compared between llvm-otool and our reader; a field one side did not find stays empty
// or 0.
struct Facts {
    std::string uuid;     // lower case, no hyphens
    std::string minimum;  // "10.13.0"
    std::string sdk;
    uint64_t textAddress = 0;
    uint64_t textSize = 0;
    uint32_t textOffset = 0;
};

// Pads a two-part version to three parts, so otool's "10.13" compares equal to "10.13.0"; a
// version with no dot or two dots is returned as it is.
std::string fullVersion(std::string version) {
    return std::count(version.begin(), version.end(), '.') == 1 ? version + ".0" : version;
}

// What llvm-otool -l says of a thin file.
Facts otoolFacts(const std::string& path) {
    // The path is single-quoted for the shell, so it must not itself contain a single quote.
    std::string text = run("llvm-otool-14 -l '" + path + "'").output;
    Facts facts;
    std::smatch m;
    // otool prints the UUID in upper case with hyphens; it is lowered and the hyphens dropped to
    // match the form our reader gives.
    if (std::regex_search(text, m, std::regex("uuid ([0-9A-F-]+)"))) {
        for (char c : m[1].str())
            if (c != '-') facts.uuid.push_back(static_cast<char>(std::tolower(c)));
    }
    if (std::regex_search(text, m,
                          std::regex("LC_VERSION_MIN_MACOSX\\s+cmdsize \\d+\\s+version ([0-9.]+)\\s+sdk ([0-9.]+)"))) {
        facts.minimum = fullVersion(m[1]);
        facts.sdk = fullVersion(m[2]);
    }
    if (std::regex_search(
            text, m,
            std::regex(
                "sectname __text\\s+segname __TEXT\\s+addr 0x([0-9a-f]+)\\s+size 0x([0-9a-f]+)\\s+offset (\\d+)"))) {
        // Address and size are printed in hex and the file offset in decimal, hence the different
        // bases.
        facts.textAddress = std::stoull(m[1], nullptr, 16);
        facts.textSize = std::stoull(m[2], nullptr, 16);
        facts.textOffset = static_cast<uint32_t>(std::stoul(m[3]));
    }
    return facts;
}

// Only the UUID and macOS version-min commands are read; other load commands are passed over, and
// a slice without __TEXT,__text leaves the three text fields at 0.
Facts ourFacts(BCNMachOSlice slice) {
    Facts facts;
    BCNMachOSliceEnumerateLoadCommands(&slice, [&](uint32_t cmd, uint32_t, const void* command) {
        if (cmd == kBCNMachOLoadCommandUUID) facts.uuid = *BCNMachOUUIDString(BCNMachOUUIDCommandGetUUID(command));
        if (cmd == kBCNMachOLoadCommandVersionMinMacOSX) {
            BCNMachOVersion minimum = BCNMachOVersionMinCommandGetMinimumVersion(command);
            BCNMachOVersion sdk = BCNMachOVersionMinCommandGetSDKVersion(command);
            facts.minimum = *BCNMachOVersionString(&minimum);
            facts.sdk = *BCNMachOVersionString(&sdk);
        }
    });
    BCNMachOSection text;
    if (BCNMachOSliceGetSectionInfo(&slice, "__TEXT", "__text", &text)) {
        facts.textAddress = text.address;
        facts.textSize = text.size;
        facts.textOffset = text.offset;
    }
    return facts;
}

TEST(RealMachOTest, FatExecutableMatchesWhatOtoolPrints) {
    TAVLO_SKIP_WITHOUT_TOOLS("clang-14", "ld64.lld-14", "llvm-lipo-14", "llvm-otool-14");
    beacontest::TempFolder folder;
    const std::string dir = folder.path().string();
    folder.write("main.c", "int main(void) { return 0; }\n");
    struct Arch {
        const char* name;
        const char* target;
        const char* sdk;
    };
    // Each architecture is linked with its own SDK version, so facts taken from the wrong slice
    // show up as a version mismatch.
    const Arch arches[] = {{"x86_64", "x86_64-apple-macos10.13", "10.15"}, {"arm64", "arm64-apple-macos11", "10.14"}};
    std::map<std::string, Facts> expected;
    std::string thins;
    for (const Arch& arch : arches) {
        std::string object = dir + "/main-" + arch.name + ".o", image = dir + "/main-" + arch.name;
        CommandResult compile =
            run("clang-14 -target " + std::string(arch.target) + " -c '" + dir + "/main.c' -o '" + object + "'");
        ASSERT_EQ(compile.status, 0) << compile.output;
        CommandResult link = run("ld64.lld-14 -arch " + std::string(arch.name) + " -platform_version macos 10.13 " +
                                 arch.sdk + " -e _main -o '" + image + "' '" + object + "'");
        ASSERT_EQ(link.status, 0) << link.output;
        expected[arch.name] = otoolFacts(image);
        // A 32-digit UUID shows that otool's output was parsed, so the expected side is not just
        // empty.
        ASSERT_EQ(expected[arch.name].uuid.size(), 32u) << arch.name;
        thins += " '" + image + "'";
    }
    // The slices go into the fat file in loop order, x86_64 then arm64, which the order check
    // after the enumeration relies on.
    CommandResult lipo = run("llvm-lipo-14 -create" + thins + " -output '" + dir + "/main'");
    ASSERT_EQ(lipo.status, 0) << lipo.output;

    BCNMachOFile file;
    ASSERT_TRUE(BCNMachOFileOpen(&file, (dir + "/main").c_str()));
    std::vector<std::string> order;
    // A slice whose name is not in the map is compared against default Facts created by
    // operator[], and so fails.
    BCNMachOFileEnumerateSlices(&file, [&](BCNMachOSlice slice) {
        std::string name = BCNMachOSliceGetArchitectureName(&slice);
        order.push_back(name);
        SCOPED_TRACE(name);
        Facts ours = ourFacts(slice);
        const Facts& theirs = expected[name];
        EXPECT_EQ(ours.uuid, theirs.uuid);
        EXPECT_EQ(ours.minimum, theirs.minimum);
        EXPECT_EQ(ours.sdk, theirs.sdk);
        EXPECT_EQ(ours.textAddress, theirs.textAddress);
        EXPECT_EQ(ours.textSize, theirs.textSize);
        EXPECT_EQ(ours.textOffset, theirs.textOffset);
    });
    BCNMachOFileClose(&file);
    EXPECT_EQ(order, (std::vector<std::string>{"x86_64", "arm64"}));
    // Checks the expected side itself against the link flags: minimum 10.13 and the x86_64 SDK
    // 10.15, each padded to three parts.
    EXPECT_EQ(expected["x86_64"].minimum, "10.13.0");
    EXPECT_EQ(expected["x86_64"].sdk, "10.15.0");
}

}  // namespace
