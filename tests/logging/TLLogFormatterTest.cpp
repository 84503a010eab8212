/*
 * Tests TLLogFormatter, TLCompactFunctionName and the TLLog macros. The formatter answers nullopt
 * for messages outside its whitelisted context. Otherwise it builds ">> time | [LEVEL] | function
 * | Line N | text", taking the level word from the flag and writing "(null)" for 0 or a
 * combination such as 3. The last test routes two RecordingLoggers through LKLog, one per context,
 * to show each macro reaches only the logger for its context.
 */
#include <gtest/gtest.h>

#include <regex>

#include "RecordingLogger.h"
#include "logging/TLLog.h"
#include "logging/TLLogFormatter.h"

namespace {

LKLogMessage message(uint64_t flag, int64_t context, std::string text = "text", uint64_t line = 120,
                     std::optional<logging::Timestamp> when = std::nullopt) {
    return LKLogMessage(std::move(text), 31, flag, context, "/src/kit/TLPasteboardManager.cpp",
                        "TLPasteboardManager::checkPasteboard", line, nullptr, 0, when);
}

}  // namespace

TEST(TLLogFormatterTest, WritesTheApplicationLineForItsContextOnly) {
    TLLogFormatter f;
    f.setWhitelist(TLLogContextSync);
    // A message outside the whitelisted context is dropped.
    EXPECT_EQ(f.formatLogMessage(message(4, TLLogContextPasteboard)), std::nullopt);

    f.setWhitelist(TLLogContextPasteboard);
    struct Row {
        uint64_t flag;
        const char* word;
    };
    const Row rows[] = {{1, "ERROR"},    {2, "WANRING"}, {4, "INFO"},  {8, "DEBUG"},
                        {16, "VERBOSE"}, {3, "(null)"},  {0, "(null)"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.word);
        auto line = f.formatLogMessage(message(r.flag, TLLogContextPasteboard));
        ASSERT_TRUE(line);
        // regex_replace escapes the parentheses so that "(null)" matches literally.
        std::regex shape(std::string(R"(^>> .+ \| \[)") + std::regex_replace(r.word, std::regex(R"([()])"), R"(\$&)") +
                         R"(\] \| TLPasteboardManager::checkPasteboard \| Line 120 \| text$)");
        EXPECT_TRUE(std::regex_match(*line, shape)) << *line;
    }
}

TEST(TLLogFormatterTest, TextIsWrittenAsGivenAndTimeHasMinuteResolution) {
    TLLogFormatter f;
    f.setWhitelist(TLLogContextGeneral);
    // The percent signs and braces come out unchanged, so the text is not used as a format string.
    auto line = f.formatLogMessage(message(4, TLLogContextGeneral, "100% %@ %s %n {x}"));
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("| Line 120 | 100% %@ %s %n {x}")) << *line;

    using namespace std::chrono;
    // The start of the current minute. Offsets of 1 and 58 seconds stay inside it, and 61 seconds
    // crosses into the next minute.
    auto minute = system_clock::time_point(floor<minutes>(system_clock::now().time_since_epoch()));
    auto a = f.formatLogMessage(message(4, TLLogContextGeneral, "t", 1, minute + seconds(1)));
    auto b = f.formatLogMessage(message(4, TLLogContextGeneral, "t", 1, minute + seconds(58)));
    auto c = f.formatLogMessage(message(4, TLLogContextGeneral, "t", 1, minute + seconds(61)));
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
}

TEST(TLLogFormatterTest, CompactFunctionNames) {
    struct Row {
        const char* pretty;
        const char* name;
    };
    // Return types, parameter lists and lambda suffixes are removed, while template arguments in
    // the name are kept.
    const Row rows[] = {
        {"void TLPasteboardManager::checkPasteboard()", "TLPasteboardManager::checkPasteboard"},
        {"static std::shared_ptr<TLPasteboardManager> TLPasteboardManager::sharedManager()",
         "TLPasteboardManager::sharedManager"},
        {"int main(int, char**)", "main"},
        {"TLFoo::bar(int)::<lambda()>", "TLFoo::bar"},
        {"std::map<int, int> ns::f<std::map<int, int> >(int)", "ns::f<std::map<int, int> >"},
    };
    for (const Row& r : rows) EXPECT_EQ(TLCompactFunctionName(r.pretty), r.name) << r.pretty;
}

TEST(TLLogTest, ApplicationCallsReachTheLoggerOfTheirContext) {
    auto sync = std::make_shared<RecordingLogger>();
    auto pasteboard = std::make_shared<RecordingLogger>();
    for (auto [logger, context] : {std::pair{sync, TLLogContextSync}, std::pair{pasteboard, TLLogContextPasteboard}}) {
        auto f = std::make_shared<TLLogFormatter>();
        f->setWhitelist(context);
        logger->setLogFormatter(f);
        LKLog::addLogger(logger);
    }
    // %@ takes the std::string argument.
    TLLogError(TLLogContextSync, "Error saving: %@", std::string("disk full"));
    // An error is written before the call returns.
    ASSERT_EQ(sync->lines().size(), 1u);
    EXPECT_TRUE(sync->lines()[0].find(
                    "[ERROR] | TLLogTest_ApplicationCallsReachTheLoggerOfTheirContext_Test::TestBody | Line ") !=
                std::string::npos)
        << sync->lines()[0];
    EXPECT_TRUE(sync->lines()[0].ends_with("| Error saving: disk full"));
    // Takes the line of the macro call below, which the formatter reports.
    const int warningLine = __LINE__ + 1;
    TLLogWarning(TLLogContextPasteboard, "%d items", 3);
    // Unlike the error above, the warning is only queued, so it is flushed before checking.
    LKLog::flushLog();
    ASSERT_EQ(pasteboard->lines().size(), 1u);
    EXPECT_TRUE(pasteboard->lines()[0].ends_with(
        "[WANRING] | TLLogTest_ApplicationCallsReachTheLoggerOfTheirContext_Test::TestBody | Line " +
        std::to_string(warningLine) + " | 3 items"))
        << pasteboard->lines()[0];
    // The sync logger's whitelist keeps the pasteboard warning out of its lines.
    EXPECT_EQ(sync->lines().size(), 1u);
    // Unregisters both loggers and flushes, so no queued work reaches them after the test.
    LKLog::removeAllLoggers();
    LKLog::flushLog();
}
