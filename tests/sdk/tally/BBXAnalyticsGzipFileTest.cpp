/*
 * Tests BBXAnalyticsGzipFile, which takes input from a read callback and hands gzip output to a
 * write callback. It returns 0 on success and -1 on a failed read or a short write. pack feeds a
 * string through the read callback, records each read's length, and can cap the total output to
 * force short writes. Results are checked by inflating with FakeKitService::gunzip, and the
 * file-descriptor form is checked with the gzip tool.
 */
#include "sdk/tally/BBXAnalyticsGzipFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FakeKitService.h"
#include "tests/support/TempHome.h"

namespace {

using testsupport::FakeKitService;

// mt19937 with a fixed seed gives the same bytes on every run.
std::string randomBytes(size_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Event-log-like text: compresses well, as real logs do.
std::string logText(size_t length) {
    std::string text;
    for (int i = 0; text.size() < length; ++i)
        text += "1700000000000\tcustom\t40\t{\"eventId\":\"E" + std::to_string(i) + "\",\"name\":\"probe\"}\n";
    // Trimmed to the exact length, so the last line may be cut.
    text.resize(length);
    return text;
}

// Packs bytes from memory, recording each read's length.
struct Packed {
    int result;
    std::string output;
    std::vector<size_t> reads;
};

Packed pack(const std::string& input, size_t writeLimit = SIZE_MAX) {
    Packed packed{};
    size_t offset = 0;
    packed.result = BBXAnalyticsGzipFile(
        [&](void* bytes, size_t length) -> ssize_t {
            // Returns 0 once the input is exhausted, which ends the input; zero-length reads are
            // not recorded.
            size_t n = std::min(length, input.size() - offset);
            std::memcpy(bytes, input.data() + offset, n);
            offset += n;
            if (n > 0) packed.reads.push_back(n);
            return static_cast<ssize_t>(n);
        },
        [&](const void* bytes, size_t length) -> ssize_t {
            // Writes at most what is left under writeLimit: with a limit of 10 and a 5120-byte
            // write, 10 bytes go through and the writer sees a short write.
            size_t n = std::min(length, writeLimit - std::min(writeLimit, packed.output.size()));
            packed.output.append(static_cast<const char*>(bytes), n);
            return static_cast<ssize_t>(n);
        });
    return packed;
}

}  // namespace

TEST(BBXAnalyticsGzipFileTest, PacksWholeAndInflatesBack) {
    const struct {
        const char* what;
        std::string input;
        std::vector<size_t> reads;
    } cases[] = {
        {"a 12 KiB log", logText(12288), {5120, 5120, 2048}},
        {"an empty log", "", {}},
        // Random bytes do not shrink: deflate fills its 5120-byte buffer and is called again.
        {"1 MiB of random bytes", randomBytes(1 << 20, 7), {}},
        {"exactly two reads", logText(10240), {5120, 5120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packed packed = pack(c.input);
        ASSERT_EQ(packed.result, 0);
        // An empty list skips the check, both for the empty input and for random input, whose read
        // pattern depends on when deflate's buffer fills.
        if (!c.reads.empty()) {
            EXPECT_EQ(packed.reads, c.reads);
        }
        // 20 bytes is the size of the empty input's whole output below, the smallest possible
        // result.
        ASSERT_GE(packed.output.size(), 20u);
        EXPECT_EQ(packed.output.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
        auto inflated = FakeKitService::gunzip(packed.output);
        ASSERT_TRUE(inflated);
        EXPECT_TRUE(*inflated == c.input);
    }
    // An empty input still gives a complete gzip stream of a fixed 20 bytes.
    EXPECT_EQ(pack("").output,
              std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
}

TEST(BBXAnalyticsGzipFileTest, AShortOrFailedWriteFails) {
    // Limits of 0, 10 and 6000 bytes each cut the output of 20000 random bytes short, at different
    // points.
    for (size_t limit : {0, 10, 6000}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(pack(randomBytes(20000, 3), limit).result, -1);
    }
    int failedRead =
        BBXAnalyticsGzipFile([](void*, size_t) -> ssize_t { return -1; },
                             [](const void*, size_t length) -> ssize_t { return static_cast<ssize_t>(length); });
    // A read callback returning -1 makes the whole call fail.
    EXPECT_EQ(failedRead, -1);
}

TEST(BBXAnalyticsGzipFileTest, GzipAcceptsAPackagedFile) {
    testsupport::TempHome home;
    auto source = home.root() / "0.log", target = home.root() / "0.log.zip";
    // The temporary ofstream is destroyed at the end of the statement, so the source is flushed
    // and closed before it is opened.
    std::ofstream(source, std::ios::binary) << logText(300000);
    int in = ::open(source.c_str(), O_RDONLY), out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    EXPECT_EQ(BBXAnalyticsGzipFile(in, out), 0);
    ::close(in);
    ::close(out);
    // gzip -t checks the stream's integrity; the cmp pipeline then checks that the decompressed
    // output equals the source.
    auto tested = testsupport::runCommand({"gzip", "-t", target.string()}, std::chrono::seconds(20));
    EXPECT_EQ(tested.status, 0);
    auto compared = testsupport::runCommand(
        {"sh", "-c", "gzip -dc \"$0\" | cmp - \"$1\"", target.string(), source.string()}, std::chrono::seconds(20));
    EXPECT_EQ(compared.status, 0) << compared.output;
}
