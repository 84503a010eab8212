#pragma once
// The desktop clipboard: the X11 CLIPBOARD selection. Main thread only (Qt's
// clipboard lives there); needs a QGuiApplication.
//
// Writes go through QClipboard, which answers other programs' requests from
// Qt's event loop and hands the content to a clipboard manager at exit. Every
// write carries the whole item list in our archive target beside item 0's
// ordinary types, so reading our own write back gives exactly what was written.
//
// On X11, the count and reads of other programs' content use a connection of
// our own (X11Selection): the count rises on each change of the selection's
// owner unless the new owner is a window of this process's Qt connection (the
// echo of our own write, already counted by clearContents()), and reads are
// bounded by ReadLimits; what a read leaves out is logged in one line. Our own
// content is read from memory: asking the X server for it would wait on the
// event loop this thread is busy in. On other Qt platforms (offscreen in
// tests, Wayland) QClipboard's change signal drives the count and reads take
// Qt's data, whose waits Qt bounds.
//
// A read is made once per change: the items are kept until the count moves.
//
// The questions (itemCount, containsType, dataForType) never read another
// program's whole content: on X11 they ask its owner for the names of the
// targets it offers (once per change, waiting kQuestionWait at most, so a
// stalled owner costs a menu that long once) and read only the targets the
// type asked for needs. Before the content was read, it counts as one item
// when it offers anything readable: how many files a list names is in its
// content.
//
// Made with shared offers (the program's clipboard, whose reader tells them
// what each change offers), itemCount and containsType wait on no other
// program for the names: they take the names the reader was given for the change; while
// none are known they ask the owner off the main thread, answer from what is
// known meanwhile (one item while the clipboard has an owner, and no type),
// and post kOffersAnsweredNotification on the main thread once the answer
// (or the owner's silence) is in, for whatever showed the early answer.
// dataForType still waits for the names, since it reads the content, and so
// does containsType for a type that only a list's or hint's small content
// can tell.

#include <memory>

#include "platform/desktop/Pasteboard.h"

namespace desktop {

class ClipboardOffers;

class SystemPasteboard final : public Pasteboard {
public:
    // Nothing without a QGuiApplication.
    static std::unique_ptr<SystemPasteboard> create(ReadLimits limits = {},
                                                    std::shared_ptr<ClipboardOffers> offers = nullptr);
    ~SystemPasteboard() override;

    // Whether changes and reads go through the X server directly.
    bool usesX11() const;

    // The longest a question waits for another program's answer.
    static constexpr std::chrono::milliseconds kQuestionWait{250};
    // Posted on the main thread when the owner's offers, asked off it, are known.
    static constexpr const char* kOffersAnsweredNotification = "desktop.SystemPasteboard.offersAnswered";

    int64_t changeCount() override;
    std::vector<PasteboardItem> items() override;
    int64_t clearContents() override;
    foundation::Result<void> writeItems(const std::vector<PasteboardItem>& items) override;
    size_t itemCount() override;
    bool containsType(const std::string& type) override;
    std::optional<foundation::Data> dataForType(const std::string& type) override;
    // On X11 the connection's owner changes are watched from Qt's event loop;
    // elsewhere Qt's change signal tells.
    void setChangeObserver(std::function<void()> observer) override;
    // Through QClipboard's selection mode; the count does not move for it.
    // On X11 a loan ends once Qt has served a request for its content;
    // elsewhere only its time ends it.
    bool lendToPrimarySelection(uint32_t readerWindow = 0) override;
    void endPrimaryLoanAfter(std::chrono::milliseconds wait) override;
    // Noted (Pasteboard topic) when a loan ends: read by its reader, or not in time.
    static constexpr const char* kPrimaryReadNote = "PRIMARY lent for a paste was read: taken back";
    static constexpr const char* kPrimaryUnreadNote = "PRIMARY lent for a paste was not read in time: taken back";

private:
    SystemPasteboard(ReadLimits limits, std::shared_ptr<ClipboardOffers> offers);

    struct State;
    std::shared_ptr<State> s_;  // shared with the questions asked off the main thread
};

}  // namespace desktop
