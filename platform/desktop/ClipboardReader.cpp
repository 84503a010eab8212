/*
 * Reads the clipboard's items from an X11 selection within time and size limits. read() runs one
 * read at a time and drops owner changes that came before it. It then has readItems ask the owner
 * for its targets, publishing them to the shared offers under the change seen at the start.
 * readItems fetches each target PasteboardTypeMap plans, sharing the remaining budget among the
 * fetches still to come. Finally read() reports whether the owner changed meanwhile. If a target
 * of read priority 0 timed out or was skipped for time, readItems returns no items at all.
 */
#include "platform/desktop/ClipboardReader.h"

#include <algorithm>

#include "platform/desktop/ClipboardOffers.h"
#include "platform/desktop/LogSink.h"
#include "platform/desktop/PasteboardTypeMap.h"
#include "platform/desktop/X11Selection.h"
#include "platform/foundation/Format.h"

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<ClipboardReader> ClipboardReader::open(ReadLimits limits, std::shared_ptr<ClipboardOffers> offers) {
    auto selection = X11Selection::open("CLIPBOARD");
    if (!selection) return nullptr;
    return std::unique_ptr<ClipboardReader>(new ClipboardReader(std::move(selection), limits, std::move(offers)));
}

ClipboardReader::ClipboardReader(std::unique_ptr<X11Selection> selection, ReadLimits limits,
                                 std::shared_ptr<ClipboardOffers> offers)
    : selection_(std::move(selection)), limits_(limits), offers_(std::move(offers)) {}

ClipboardReader::~ClipboardReader() = default;

ClipboardReader::Content ClipboardReader::read() {
    std::lock_guard lock(mutex_);
    // Changes before the read are no concern of it: the caller compares counts.
    selection_->takeOwnerChanges();
    Content content;
    std::function<void(const std::vector<std::string>&)> onOffered;
    if (offers_) {
        // The change is captured once, before any request, so the targets are published under the
        // owner seen at the start.
        onOffered = [this, change = selection_->lastChange()](const std::vector<std::string>& names) {
            offers_->publish(change, names);
        };
    }
    content.items = readItems(*selection_, limits_, &content.incompleteForTime, onOffered);
    // Earlier changes were taken above, so any left here came during the read.
    content.changedDuringRead = !selection_->takeOwnerChanges().empty();
    return content;
}

std::vector<PasteboardItem>
ClipboardReader::readItems(X11Selection& selection, const ReadLimits& limits, bool* incompleteForTime,
                           const std::function<void(const std::vector<std::string>&)>& onOffered) {
    // A share never shorter than this, so a quick owner's many formats still get asked.
    constexpr std::chrono::milliseconds kLeastShare{250};
    bool timedOut = false;
    auto report = [&](std::vector<PasteboardItem> items) {
        // Every return goes through report, so *incompleteForTime, when asked for, is always set.
        if (incompleteForTime) *incompleteForTime = timedOut;
        return items;
    };
    std::vector<std::string> skipped;
    auto start = Clock::now();
    auto budget = start + limits.readBudget;
    // The targets request waits at most requestTimeout and never past the overall budget.
    auto offered = selection.targets(std::min(start + limits.requestTimeout, budget), limits.maxTargets);
    if (!offered) {
        // No owner (an empty clipboard) is no news; an owner that stays silent is.
        if (selection.owner() != 0) {
            // Only silence counts as running out of time; other failures leave timedOut false.
            timedOut = offered.error().code == X11Selection::kNoAnswer;
            DESKTOP_LOG_NOTE(LogTopic::Pasteboard,
                             "Clipboard content not read: " + offered.error().localizedDescription());
        }
        return report({});
    }
    if (onOffered) onOffered(offered.value());
    size_t total = 0;
    // The number of planned fetches, at least 1 so the budget is never divided by zero.
    size_t left = std::max<size_t>(PasteboardTypeMap::planRead(offered.value()).fetch.size(), 1);
    bool markerMissed = false;
    auto fetch = [&](const std::string& name) -> std::optional<foundation::Data> {
        std::string shown = PasteboardTypeMap::describeTarget(name);
        auto now = Clock::now();
        // Each fetch takes the current count and lowers it, down to 1. With 1200 ms left and 3
        // fetches planned, patience is 400 ms, then the remainder over 2, then over 1. Patience is
        // never below 250 ms or above requestTimeout.
        size_t share = left > 1 ? left-- : 1;
        auto missed = [&] {
            timedOut = true;
            markerMissed = markerMissed || PasteboardTypeMap::readPriority(name) == 0;
        };
        if (now >= budget) {
            missed();
            skipped.push_back(shown + " (read time used up)");
            return std::nullopt;
        }
        auto patience =
            std::min(limits.requestTimeout,
                     std::max(kLeastShare, std::chrono::ceil<std::chrono::milliseconds>((budget - now) / share)));
        // Room is the smaller of the per-representation cap and what is left of the total cap.
        size_t room = std::min(limits.maxRepresentationBytes, limits.maxTotalBytes - total);
        auto answer = selection.convert(name, room, patience, budget);
        if (!answer) {
            // A refusal is the owner's ordinary answer for a target it lists but cannot give.
            if (answer.error().code == X11Selection::kNoAnswer) missed();
            if (answer.error().code != X11Selection::kRefused)
                skipped.push_back(shown + " (" + answer.error().localizedDescription() + ")");
            return std::nullopt;
        }
        X11Selection::Answer& got = answer.value();
        // A reply whose type or unit size does not suit the target is logged with what came
        // instead, e.g. "(answered as X in 8-bit units)".
        if (!PasteboardTypeMap::replyFits(name, got.type, got.format, got.data.length())) {
            skipped.push_back(foundation::format("%@ (answered as %@ in %@-bit units)", shown,
                                                 PasteboardTypeMap::describeTarget(got.type),
                                                 static_cast<int>(got.format)));
            return std::nullopt;
        }
        total += got.data.length();
        return std::move(got.data);
    };
    std::vector<PasteboardItem> items = PasteboardTypeMap::readItems(offered.value(), fetch, skipped);
    // When a priority-0 target was missed for time, every other item is dropped too, and the log
    // says everything was left out.
    if (markerMissed) {
        items.clear();
        skipped.push_back("everything (a marker was not read)");
    }
    if (!skipped.empty())
        DESKTOP_LOG_NOTE(LogTopic::Pasteboard,
                         "Clipboard content left out: " + PasteboardTypeMap::joinedNotes(skipped));
    return report(std::move(items));
}

}  // namespace desktop
