/*
 * Shows one row's clipping in a transient popover beside the table, and runs the merge sheet,
 * keeping at most one of each. previewRow scrolls the row into view and calls present, either at
 * once or after kPreviewScrollDelay; present replaces any earlier popover and wires its controller
 * to it. self_ points back at this object and is held weakly by the delayed block, the popover's
 * close and the sheet's end, so any of these that run after destruction find it empty and return.
 * popoverViewController_ and mergeWindowController_ are plain pointers, cleared when their popover
 * closes or their sheet ends.
 */
#include "TLClippingsPreview.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>

#include "ViewController/TLClippingPopoverViewController.h"
#include "kit/Clipping.h"
#include "kit/TLInterfaceSound.h"
#include "platform/dispatch/Queue.h"
#include "views/TLClippingsTableView.h"
#include "views/TLMergeWindowController.h"

// Measures the free room on each side of the window. For example, a 1920-wide screen at x 0 with
// an 800-wide window at x 100 gives left 100 and right 1020, so the popover goes on the right with
// maxWidth 1002. A maximised window gives 0 and 0, so the popover goes on the right at the 480
// floor.
TLClippingsPreview::PopoverPlacement TLClippingsPreview::popoverPlacement(const QRect& screen, const QRect& window) {
    const double left = window.x() - screen.x();
    const double right = (screen.x() + screen.width()) - (window.x() + window.width());
    PopoverPlacement placement;
    placement.onRight = right >= left;
    // A maximised or tiled window leaves no room beside it: the popover then
    // keeps a usable width and covers part of the window.
    placement.maxWidth = std::max(std::max(left, right) - kPopoverRoomMargin, kPopoverMinimumMaxWidth);
    return placement;
}

TLClippingsPreview::TLClippingsPreview(Panel panel)
    : panel_(std::move(panel)), self_(std::make_shared<TLClippingsPreview*>(this)) {}

TLClippingsPreview::~TLClippingsPreview() {
    self_.reset();  // a close or a sheet's end finds it gone
}

void TLClippingsPreview::dismiss() {
    if (popover_ && popover_->isShown()) popover_->performClose();
}

void TLClippingsPreview::previewRow(int row) {
    dismiss();
    // An edit the user has not settled keeps its popover.
    if (isShown()) return;
    TLClippingsTableView& table = panel_.table;
    // Rows outside the model do nothing.
    if (row < 0 || row >= table.model()->rowCount()) return;
    const QModelIndex index = table.model()->index(row, 0);
    const int before = table.verticalScrollBar()->value();
    table.scrollTo(index);
    QRect anchor = table.visualRect(index).adjusted(kPreviewAnchorInset, 0, -kPreviewAnchorInset, 0);
    // Presents at once only when the inset row lies wholly in the viewport and scrollTo left the
    // scroll bar where it was. Otherwise the row's rect is still moving, so the popover waits for
    // the scroll to settle.
    if (table.viewport()->rect().contains(anchor) && table.verticalScrollBar()->value() == before) {
        present(row, anchor);
        return;
    }
    std::weak_ptr<TLClippingsPreview*> alive = self_;
    panel_.later(kPreviewScrollDelay, [alive, row] {
        auto self = alive.lock();
        if (!self) return;
        TLClippingsTableView& table = (*self)->panel_.table;
        // Rows may have gone during the delay. The lower bound was already checked before
        // scheduling.
        if (row >= table.model()->rowCount()) return;
        const QModelIndex index = table.model()->index(row, 0);
        (*self)->present(row, table.visualRect(index).adjusted(kPreviewAnchorInset, 0, -kPreviewAnchorInset, 0));
    });
}

void TLClippingsPreview::present(int row, const QRect& anchor) {
    auto clipping = panel_.clippingAtRow(row);
    if (!clipping) return;
    QWidget* window = panel_.view.window();
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    const QRect screenFrame = screen ? screen->geometry() : QRect();
    const PopoverPlacement placement = popoverPlacement(screenFrame, window->frameGeometry());

    // A popover closed a moment ago may still be finishing its own close.
    if (popover_) {
        // The old popover's close handler is removed before it closes, so that close no longer
        // touches this object's fields.
        popover_->setDidClose(nullptr);
        popover_->close();
        popover_.reset();
    }
    auto popover = std::make_unique<desktop::Popover>();
    popover->setBehavior(desktop::Popover::Behavior::Transient);
    // The controller gets its width, clipping and popover before viewDidLoad. The popover's size
    // is read from it afterwards.
    auto* controller = new TLClippingPopoverViewController;
    controller->setMaxWidth(placement.maxWidth);
    controller->setClipping(clipping);
    controller->setPopover(popover.get());
    controller->viewDidLoad();
    popover->setContentView(controller);
    popover->setContentSize(controller->preferredContentSize());
    popover->setBackgroundColor(controller->palette().color(QPalette::Window));
    popover->setShouldClose([controller](desktop::Popover& p) { return controller->popoverShouldClose(p); });
    popover->setDidShow([controller](desktop::Popover& p) { controller->popoverDidShow(p); });
    std::weak_ptr<TLClippingsPreview*> alive = self_;
    desktop::Popover* raw = popover.get();
    popover->setDidClose([alive, raw](desktop::Popover&) {
        // Let go once the close is over: it may come from inside the popover.
        dispatch::Queue::main()->async([alive, raw] {
            auto self = alive.lock();
            if (!self) return;
            TLClippingsPreview* preview = *self;
            // Ignores the close of a popover that was already replaced or is showing again.
            if (preview->popover_.get() != raw || raw->isShown()) return;
            preview->popoverViewController_ = nullptr;
            preview->popover_.reset();
        });
    });
    popover_ = std::move(popover);
    popoverViewController_ = controller;
    popover_->showRelativeToRect(anchor, panel_.table.viewport(),
                                 placement.onRight ? desktop::Popover::Edge::MaxX : desktop::Popover::Edge::MinX);
}

void TLClippingsPreview::merge(const std::vector<std::shared_ptr<Clipping>>& clippings) {
    // Fewer than two clippings, or any clipping with neither a non-empty text nor a non-empty URL,
    // beeps and opens nothing.
    if (clippings.size() < 2) {
        TLInterfaceSound::beep();
        return;
    }
    for (const auto& clipping : clippings) {
        const bool hasText = clipping->text() && !clipping->text()->empty();
        const bool hasURL = clipping->url() && !clipping->url()->empty();
        if (!hasText && !hasURL) {
            TLInterfaceSound::beep();
            return;
        }
    }
    beginMergeSheet(clippings);
}

// An empty list opens the sheet with nothing selected.
void TLClippingsPreview::newTextClipping() { beginMergeSheet({}); }

void TLClippingsPreview::beginMergeSheet(std::vector<std::shared_ptr<Clipping>> clippings) {
    if (mergeWindowController_) return;  // one sheet at a time
    TLMergeWindowController::Configuration configuration;
    configuration.context = panel_.context;
    configuration.pasteboardManager = panel_.pasteboardManager;
    QWidget* window = panel_.view.window();
    auto* sheet = new TLMergeWindowController(configuration, window);
    // The sheet is not deleted on close. Its end handler deletes it later, even when the preview
    // is gone.
    sheet->setAttribute(Qt::WA_DeleteOnClose, false);
    sheet->setSelectedClippings(std::move(clippings));
    mergeWindowController_ = sheet;
    std::weak_ptr<TLClippingsPreview*> alive = self_;
    sheet->beginSheetForWindow(window, [alive, sheet] {
        sheet->deleteLater();
        auto self = alive.lock();
        // Clears the pointer only if it still names this sheet.
        if (self && (*self)->mergeWindowController_ == sheet) (*self)->mergeWindowController_ = nullptr;
    });
}
