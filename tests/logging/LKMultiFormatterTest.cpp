/*
 * Tests LKMultiFormatter, which chains formatters. Each added formatter receives a message whose
 * text is the previous formatter's output, while context, flag and the other fields stay those of
 * the original. FnFormatter wraps a lambda and counts its calls, so the tests can see which
 * formatters ran. The tests cover the empty chain, a formatter that drops the message ending the
 * chain, repeated and removed entries, and logMessageForLine.
 */
#include <gtest/gtest.h>

#include <functional>

#include "logging/LKMultiFormatter.h"

namespace {

// A formatter made of a function, counting its calls.
class FnFormatter : public LKLogFormatter {
public:
    explicit FnFormatter(std::function<std::optional<std::string>(const LKLogMessage&)> fn) : fn_(std::move(fn)) {}
    // Counts before calling fn_, so a formatter that answers nullopt is counted too.
    std::optional<std::string> formatLogMessage(const LKLogMessage& message) override {
        ++calls;
        return fn_(message);
    }
    // Public so the drop test can show that the chain stops at the formatter that answered
    // nullopt.
    int calls = 0;

private:
    std::function<std::optional<std::string>(const LKLogMessage&)> fn_;
};

std::shared_ptr<FnFormatter> prefixing(std::string prefix) {
    // The prefix is captured by value, so the formatter does not depend on the caller's string.
    return std::make_shared<FnFormatter>([prefix](const LKLogMessage& m) { return prefix + m.message(); });
}

std::shared_ptr<FnFormatter> dropping() {
    return std::make_shared<FnFormatter>([](const LKLogMessage&) { return std::nullopt; });
}

LKLogMessage sampleMessage(std::string text = "x") {
    // Context 7 and LKLogFlagWarning are what the recorder below prints as "@7/2". The other
    // arguments only have to come through unchanged.
    return LKLogMessage(std::move(text), 31, LKLogFlagWarning, 7, "/src/a.cpp", "f", 3, nullptr, 0);
}

}  // namespace

TEST(LKMultiFormatterTest, EachFormatterGetsTheLineBeforeItWithTheOtherFieldsKept) {
    LKMultiFormatter multi;
    EXPECT_EQ(multi.formatLogMessage(sampleMessage()), "x") << "an empty chain passes the text";

    std::vector<std::string> seen;
    auto recordContext = std::make_shared<FnFormatter>([&](const LKLogMessage& m) {
        seen.push_back(m.message() + "@" + std::to_string(m.context()) + "/" + std::to_string(m.flag()));
        return m.message() + ":b";
    });
    multi.addFormatter(prefixing("a:"));
    multi.addFormatter(recordContext);
    multi.addFormatter(prefixing("c:"));
    // Trace: "x" becomes "a:x", the recorder makes "a:x:b", and the last formatter gives
    // "c:a:x:b". Formatters run in the order they were added.
    EXPECT_EQ(multi.formatLogMessage(sampleMessage()), "c:a:x:b");
    // The recorder got the first formatter's text but the sample's context 7 and flag 2, so
    // between steps only the text is replaced.
    EXPECT_EQ(seen, (std::vector<std::string>{"a:x@7/2"}));
}

TEST(LKMultiFormatterTest, AFormatterThatDropsDropsTheMessageAndTheRestAreSkipped) {
    LKMultiFormatter multi;
    auto first = prefixing("a:");
    auto second = dropping();
    auto third = prefixing("c:");
    multi.addFormatter(first);
    multi.addFormatter(second);
    multi.addFormatter(third);
    EXPECT_EQ(multi.formatLogMessage(sampleMessage()), std::nullopt);
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(second->calls, 1);
    // Zero: once a formatter drops the message, later formatters are not called.
    EXPECT_EQ(third->calls, 0);
}

TEST(LKMultiFormatterTest, ListChangesAreSeenByTheNextMessage) {
    LKMultiFormatter multi;
    auto a = prefixing("a:");
    auto b = prefixing("b:");
    multi.addFormatter(a);
    multi.addFormatter(b);
    // The same formatter added twice keeps both entries and runs at both positions, which gives
    // "a:b:a:x" below.
    multi.addFormatter(a);
    EXPECT_TRUE(multi.isFormattingWithFormatter(b));
    EXPECT_EQ(multi.formatters().size(), 3u);
    EXPECT_EQ(multi.formatLogMessage(sampleMessage()), "a:b:a:x");

    multi.removeFormatter(a);
    EXPECT_FALSE(multi.isFormattingWithFormatter(a)) << "every occurrence goes";
    EXPECT_EQ(multi.formatLogMessage(sampleMessage()), "b:x");

    multi.removeAllFormatters();
    EXPECT_TRUE(multi.formatters().empty());
    EXPECT_EQ(multi.formatLogMessage(sampleMessage()), "x");
}

TEST(LKMultiFormatterTest, LogMessageForLineKeepsEveryFieldButTheText) {
    LKMultiFormatter multi;
    auto original = sampleMessage("old");
    // Answers a new message. The original keeps its text "old".
    auto copy = multi.logMessageForLine("new", original);
    EXPECT_EQ(copy->message(), "new");
    EXPECT_EQ(original.message(), "old");
    EXPECT_EQ(copy->context(), original.context());
    EXPECT_EQ(copy->flag(), original.flag());
    EXPECT_EQ(copy->fileName(), original.fileName());
    EXPECT_EQ(copy->timestamp(), original.timestamp());
    EXPECT_EQ(copy->threadID(), original.threadID());
    EXPECT_EQ(copy->queueLabel(), original.queueLabel());
}
