// The clippings panel's hotkey actions: the next list, the next clipping and
// the numbered positions onto the clipboard or into the window before ours,
// told through a desktop notification while our window is not the active one.
#include "TLClippingsViewController.h"

#include <QScrollBar>

#include <filesystem>

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLInterfaceSound.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/UserNotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "views/TLTitleView.h"

void TLClippingsViewController::observeHotkeys() {
    TLClippingsHotkeyActions::Target target;
    target.nextList = [this] { nextList(); };
    target.copyNext = [this] { copyNext(); };
    target.pasteNext = [this] { pasteNext(); };
    target.copyAtIndex = [this](int64_t position) { return copyAtIndex(position); };
    target.pasteAtIndex = [this](int64_t position) { pasteAtIndex(position); };
    target.pasteboardManager = [this] { return pasteboardManager(); };
    hotkeys_ = std::make_unique<TLClippingsHotkeyActions>(std::move(target));
}

bool TLClippingsViewController::windowIsKey() const {
    const QWidget* top = window();
    return top && top->isVisible() && top->isActiveWindow();
}

// --- Lists

void TLClippingsViewController::nextList() {
    if (isSearching()) cancelSearchWithAnimation(false);
    const auto lists = fetchLists();
    std::shared_ptr<List> next;
    if (list_) {
        auto at = std::find_if(lists.begin(), lists.end(), [&](const std::shared_ptr<List>& list) {
            return list == list_ || (list->listID() && list->listID() == list_->listID());
        });
        // After the last list (or one gone meanwhile): the main history.
        if (at != lists.end() && ++at != lists.end()) next = *at;
    } else {
        if (lists.empty()) {
            beep();
            return;
        }
        next = lists.front();
    }
    list_ = std::move(next);
    titleView_->setTitle(list_ ? QString::fromStdString(list_->name().value_or("")) : QStringLiteral("Tavlo"));
    showTitleIcon(bool(list_));
    // Not fetchClippings(): that makes the list the one new copies go to.
    showFetchedRows();
    tableView_->verticalScrollBar()->setValue(0);
    if (!windowIsKey()) {
        const int64_t count = numberOfRows();
        hotkeys_->notifyUser(
            "List Selected",
            foundation::format("%@ (%@ clipping%@)", titleView_->title().toStdString(), count, count > 1 ? "s" : ""));
    }
    TLInterfaceSound::beep();
}

// --- Copying

void TLClippingsViewController::takeRow(int row) {
    selectRows({row});
    copyClipping();
    // In the history the row went to the top, still selected.
    const int selected = tableView_->selectedRow();
    if (selected >= 0) tableView_->scrollTo(tableView_->model()->index(selected, 0));
}

void TLClippingsViewController::copyNext() {
    // Only the rows shown are rows: the capped history fetches more clippings.
    const int64_t rows = numberOfRows();
    if (rows == 0) {
        beep();
        return;
    }
    int64_t row;
    if (nextClippingIndex_ < 0) row = 0;
    else if (nextClippingIndex_ < rows) row = nextClippingIndex_;
    else if (!list_ || isSearching()) row = rows - 1;
    else {
        beep();
        return;
    }
    takeRow(int(row));
    if (windowIsKey() || selectedClippings_.empty()) return;

    const Clipping& clipping = *selectedClippings_.front();
    std::string text =
        TLClippingsHotkeyActions::notificationText(clipping.text().value_or(""), kNotificationCharacters);
    if (text.empty()) {
        const std::string url = clipping.url().value_or("");
        text = url.empty() ? std::string("Clipboard Updated") : foundation::format("🔗 %@", url);
    }
    std::string imagePath;
    if (clipping.image())
        if (auto file = clipping.URLForImageAssetAtIndex(0)) {
            std::error_code error;
            if (std::filesystem::is_regular_file(file->filePath(), error)) imagePath = file->filePath().string();
        }
    hotkeys_->notifyUser("Tavlo", text, imagePath);
}

void TLClippingsViewController::pasteNext() {
    copyNext();
    // The keys paste what the clipboard holds, taken just now or not.
    if (ensurePasteHelper()) pasteInActiveApp(false);
}

bool TLClippingsViewController::copyAtIndex(int64_t position) {
    const int64_t row = position >= 1 ? position - 1 : 9;
    if (row >= numberOfRows()) {
        beep();
        return false;
    }
    takeRow(int(row));
    return true;
}

void TLClippingsViewController::pasteAtIndex(int64_t position) {
    if (!copyAtIndex(position)) return;
    if (ensurePasteHelper()) pasteInActiveApp(false);
}
