#pragma once
// The clippings panel's detail popover and merge sheet. The popover shows one
// row's clipping in full beside the row, on the side of the window with more
// room; it closes when the table scrolls. The merge sheet joins the selected
// clippings' texts and links into a new clipping, or makes a new text
// clipping from nothing; one sheet shows at a time. A popover's close or a
// sheet's end that comes after this object went does nothing.
//
// Main queue only.
#include <QRect>

#include <functional>
#include <memory>
#include <vector>

#include "platform/desktop/Popover.h"

class Clipping;
class QWidget;
class TLClippingPopoverViewController;
class TLClippingsTableView;
class TLMergeWindowController;
class TLPasteboardManager;
namespace store {
class Context;
}

class TLClippingsPreview {
public:
    static constexpr double kPreviewScrollDelay = 0.5;
    static constexpr int kPreviewAnchorInset = 7;
    static constexpr double kPopoverRoomMargin = 18;
    // The narrowest a popover gets: with no room beside the window it overlaps it.
    static constexpr double kPopoverMinimumMaxWidth = 480;

    // The panel's parts the popover and the sheet work with and what they ask of the panel.
    struct Panel {
        // Its window places the popover and holds the merge sheet.
        QWidget& view;
        // The popover points at its rows.
        TLClippingsTableView& table;
        // The clipping shown at the row; null outside the rows.
        std::function<std::shared_ptr<Clipping>(int row)> clippingAtRow;
        // Runs the block after that many seconds, unless the panel went meanwhile.
        std::function<void(double seconds, std::function<void()> block)> later;
        // The merge sheet's store context and pasteboard manager; none: the shared ones.
        std::shared_ptr<store::Context> context;
        std::shared_ptr<TLPasteboardManager> pasteboardManager;
    };

    struct PopoverPlacement {
        bool onRight = true;  // else on the row's left
        double maxWidth = kPopoverMinimumMaxWidth;
    };
    // Where the detail popover of a window at window goes on screen: the side
    // with more room (the right on a tie), as wide as that room allows.
    static PopoverPlacement popoverPlacement(const QRect& screen, const QRect& window);

    explicit TLClippingsPreview(Panel panel);
    ~TLClippingsPreview();
    TLClippingsPreview(const TLClippingsPreview&) = delete;
    TLClippingsPreview& operator=(const TLClippingsPreview&) = delete;

    // Opens the detail popover beside the row, after scrolling it into view
    // (half a second later when it had to scroll).
    void previewRow(int row);
    // Closes the detail popover, if one shows.
    void dismiss();
    bool isShown() const { return popover_ && popover_->isShown(); }
    desktop::Popover* popover() const { return popover_.get(); }
    TLClippingPopoverViewController* popoverViewController() const { return popoverViewController_; }

    // The merge sheet for the clippings (two or more, each with a text or a
    // link; else a beep).
    void merge(const std::vector<std::shared_ptr<Clipping>>& clippings);
    // The sheet that makes a new text clipping.
    void newTextClipping();
    TLMergeWindowController* mergeWindowController() const { return mergeWindowController_; }

private:
    void present(int row, const QRect& anchor);
    void beginMergeSheet(std::vector<std::shared_ptr<Clipping>> clippings);

    Panel panel_;
    std::unique_ptr<desktop::Popover> popover_;
    TLClippingPopoverViewController* popoverViewController_ = nullptr;
    TLMergeWindowController* mergeWindowController_ = nullptr;
    // The popover's close and the sheet's end hold this weakly; it ends with the preview.
    std::shared_ptr<TLClippingsPreview*> self_;
};
