/*
 * Copies another device's clipboard capture onto this computer's clipboard when a push arrives. A
 * push makes the engine fetch changes. On success, with clipboard sync on, syncClipboard runs
 * inside the context and copies the newest capture group to the general pasteboard, then may
 * announce it in a desktop notification. The date of the last group copied is kept in the settings
 * so each group is copied once. When nothing newer came, the clipboard is cleared if a clipping it
 * still holds has been deleted.
 */
#include "TLClipboardSync.h"

#include <filesystem>
#include <optional>

#include "kit/Clipping.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/desktop/UserNotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

namespace {

using syncshared::postStatus;

// A failed fetch gives an empty list, and objects that are not clippings are skipped, so callers
// only have to test for empty.
std::vector<std::shared_ptr<Clipping>> clippingsOf(const foundation::Result<store::Context::Objects>& found) {
    std::vector<std::shared_ptr<Clipping>> out;
    if (!found) return out;
    for (const auto& object : found.value())
        if (auto clipping = std::dynamic_pointer_cast<Clipping>(object)) out.push_back(std::move(clipping));
    return out;
}

}  // namespace

TLClipboardSync::TLClipboardSync(Environment environment) : environment_(std::move(environment)) {}

// The handler in pushHandled is called on every path while this object lives: at once when sync is
// off or there is no engine, else after the fetch through the main queue.
void TLClipboardSync::didReceiveRemoteNotification(const std::shared_ptr<TLCloudKitSyncManager>& engine) {
    TLLogInfo(TLLogContextSync, "Push Notification Received");
    if (!TLSettings()->boolForKey(TLUserDefaultsSyncEnabled)) return finishPush();
    postStatus(std::string("Downloading changes"));
    if (!engine) return finishPush();
    std::weak_ptr<TLClipboardSync> weak = weak_from_this();
    engine->fetchChangesFromCloudKitWithCompletion([weak](bool success) {
        if (auto self = weak.lock()) {
            // Only a fetch that succeeded can have brought a newer capture; the context's block is
            // awaited so the copy is queued before the push is finished.
            if (success && TLSettings()->boolForKey(TLUserDefaultsClipboardSync) &&
                self->environment_.managedObjectContext)
                self->environment_.managedObjectContext->performBlockAndWait([&self] { self->syncClipboard(); });
        }
        // The status line is cleared even when this object has gone, so the "Downloading changes"
        // line never stays.
        postStatus(std::nullopt);
        dispatch::Queue::main()->async([weak] {
            if (auto self = weak.lock()) self->finishPush();
        });
    });
}

// Without a manager there are no pending copies to wait for, so the handler runs at once.
void TLClipboardSync::finishPush() {
    if (!environment_.pushHandled) return;
    // The clipboard is written once the copy's items were made; the push is
    // over when that write is.
    if (environment_.pasteboardManager) environment_.pasteboardManager->afterPendingCopies(environment_.pushHandled);
    else environment_.pushHandled();
}

// Called inside the context's queue. For example, if the newest clipping's tavloDate is later than
// the stored TLUserDefaultsClipboardSyncTavloDate and its tavloStyle is nonzero, every clipping
// with that date is copied and that date is stored.
void TLClipboardSync::syncClipboard() {
    auto& context = environment_.managedObjectContext;
    auto& manager = environment_.pasteboardManager;
    if (!context || !manager) return;
    store::FetchRequest newestRequest(Clipping::kEntityName);
    newestRequest.sortDescriptors = {{"tavloDate", false}};
    newestRequest.fetchLimit = 1;
    auto newest = clippingsOf(context->fetch(newestRequest));
    if (newest.empty()) return;
    const std::optional<foundation::Date> date = newest.front()->tavloDate();
    auto suite = TLSettings();
    const std::optional<foundation::Date> synced = suite->dateForKey(TLUserDefaultsClipboardSyncTavloDate);
    // No newer capture: the only thing left to do is to follow deletions of what the clipboard
    // holds.
    if (!date || (synced && *synced >= *date)) return checkPasteboardForDeletedClippings();
    // Only a clipboard capture made with clipboard sync on goes to other devices' clipboards.
    if (newest.front()->tavloStyle().value_or(0) == 0) return;

    TLLogDebug(TLLogContextSync, "Previous clipboard sync date: %@", date->description());
    store::FetchRequest groupRequest(Clipping::kEntityName);
    // All items of one capture share a tavloDate, which is how the group is found.
    auto predicate = store::Predicate::withFormat("tavloDate == %@", store::Value::date(date->timeIntervalSince1970()));
    if (!predicate) return;
    groupRequest.predicate = predicate.value();
    // Indexes another device repeated still come out in one order every time.
    groupRequest.sortDescriptors = {{"pasteboardIndex", true}, {"clippingID", true}};
    auto group = clippingsOf(context->fetch(groupRequest));
    TLLogDebug(TLLogContextSync, "Copy %@ clippings to pasteboard", int64_t(group.size()));
    if (group.empty()) return;
    // Copy-back records the clipboard's change count and these clippings once
    // it has written them; remotely, so nothing moves or goes up again.
    manager->copyClippings(group, group.front()->tavloTemplate(), manager->generalPasteboard(), true);
    if (suite->boolForKey(TLUserDefaultsShowClipboardSyncPushNotifications)) announce(group);
    // Stored only after a copy, so a group reaching the pasteboard is not copied again at the next
    // push.
    suite->setObject(*group.front()->tavloDate(), TLUserDefaultsClipboardSyncTavloDate);
    suite->synchronize();
}

// Skipped while the main window is key, since the copy is then in plain view.
void TLClipboardSync::announce(const std::vector<std::shared_ptr<Clipping>>& group) {
    if (environment_.isMainWindowKey && environment_.isMainWindowKey()) return;
    auto center = notificationCenter();
    if (!center) return;
    const bool showContent = TLSettings()->boolForKey(TLUserDefaultsShowClipboardContentInNotification);
    const Clipping& first = *group.front();
    std::string imagePath;
    // An image is shown only for an untemplated clipping, as a template's text replaces the image
    // content.
    if (first.image() && showContent && first.tavloTemplate().value_or("").empty()) {
        // A missing file leaves the notification without an image.
        if (auto url = first.URLForImageAssetAtIndex(0)) {
            std::error_code error;
            if (std::filesystem::is_regular_file(url->filePath(), error)) imagePath = url->filePath().string();
        }
    }
    // Earlier clipboard notifications go first, so at most one of them stays on screen.
    center->removeAllDelivered();
    center->deliver(kNotificationTitle, notificationText(group, showContent), imagePath);
}

// Made once by the environment's factory and cached; null when there is no factory or it gave
// none, in which case the next call asks again.
std::shared_ptr<desktop::UserNotificationCenter> TLClipboardSync::notificationCenter() {
    if (!notificationCenter_ && environment_.userNotificationCenter)
        notificationCenter_ = environment_.userNotificationCenter();
    return notificationCenter_;
}

std::string TLClipboardSync::notificationText(const std::vector<std::shared_ptr<Clipping>>& group, bool showContent) {
    if (!showContent || group.empty()) return kDefaultNotificationText;
    // The template of the group's first clipping gives the text whatever it fills in.
    if (auto format = group.front()->tavloTemplate())
        return shortenedText(TLPasteboardManager::stringByFillingTemplate(*format, *group.front()));
    // In group order, each clipping's URL is preferred over its text; the first nonempty one wins.
    for (const auto& clipping : group) {
        if (auto url = clipping->url(); url && !url->empty()) return shortenedText("🔗 " + *url);
        if (auto text = clipping->sharedText(); text && !text->empty()) return shortenedText(*text);
    }
    return kDefaultNotificationText;
}

// With a limit of 3, "abcd" sets cut to 2 at "c" and, at "d", the count reaches 4, giving "ab...";
// a text of exactly the limit is returned whole.
std::string TLClipboardSync::shortenedText(const std::string& text) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    auto starts = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; };
    size_t characters = 0;
    size_t cut = std::string::npos;  // where the 499th character ends
    for (size_t i = 0; i < text.size(); ++i) {
        if (!starts(text[i])) continue;
        if (characters == kMaxNotificationCharacters - 1) cut = i;
        if (++characters > kMaxNotificationCharacters) return text.substr(0, cut) + "...";
    }
    return text;
}

void TLClipboardSync::checkPasteboardForDeletedClippings() {
    auto general = environment_.pasteboardManager->generalPasteboard();
    auto suite = TLSettings();
    // Only while the clipboard's change count still equals the one stored when this app wrote it;
    // anything copied since then is left alone.
    if (!general || general->changeCount() != suite->integerForKey(TLUserDefaultsPasteboardChangeCount)) return;
    for (const std::string& clippingID :
         suite->stringArrayForKey(TLUserDefaultsPasteboardClippingIDs).value_or(std::vector<std::string>{})) {
        store::FetchRequest request(Clipping::kEntityName);
        auto predicate = store::Predicate::withFormat("clippingID == %@", clippingID);
        if (!predicate) continue;
        request.predicate = predicate.value();
        auto count = environment_.managedObjectContext->count(request);
        // A count that failed says nothing about the clipping.
        if (!count || count.value() != 0) continue;
        TLLogInfo(TLLogContextSync, "Pasteboard clipping has been deleted. Clear clipboard.");
        general->copyPasteboardItems({});
        if (auto center = notificationCenter()) center->removeAllDelivered();
        // The new change count and the empty ID list make later checks find nothing to clear.
        suite->setInteger(general->changeCount(), TLUserDefaultsPasteboardChangeCount);
        suite->setObject(foundation::PlistValue(std::vector<std::string>{}), TLUserDefaultsPasteboardClippingIDs);
        suite->synchronize();
        return;
    }
}
