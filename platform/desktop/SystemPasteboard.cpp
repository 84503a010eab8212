#include "platform/desktop/SystemPasteboard.h"

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/desktop/ClipboardOffers.h"
#include "platform/desktop/ClipboardReader.h"
#include "platform/desktop/LogSink.h"
#include "platform/desktop/MimeDataCodec.h"
#include "platform/desktop/PasteboardTypeMap.h"
#include "platform/desktop/X11Selection.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ThreadIdentity.h"
#include "platform/foundation/TypeIdentifier.h"

namespace desktop {

namespace {

// The property that marks the content Qt offers as PRIMARY as a loan's.
constexpr const char* kLoanProperty = "desktop.primaryLoan";
// The longest a loan waits, before taking PRIMARY, to read what it held.
constexpr std::chrono::milliseconds kEarlierPrimaryWait{500};

uint32_t internAtom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    uint32_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
}

// Sees, on Qt's connection, each request for PRIMARY that Qt is about to
// serve from our windows, before Qt serves it (in the same pass of the
// event loop), and tells the window that asked; a request for the names of
// the targets or the time of the claim reads no content and is not told.
class PrimaryReadWatch final : public QAbstractNativeEventFilter {
public:
    PrimaryReadWatch(X11Selection::ClientIDs own, uint32_t targetsAtom, uint32_t timestampAtom,
                     std::function<void(uint32_t requestor)> onRead)
        : own_(own), targets_(targetsAtom), timestamp_(timestampAtom), onRead_(std::move(onRead)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        if (request->selection == XCB_ATOM_PRIMARY && own_.contains(request->owner) && request->target != targets_ &&
            request->target != timestamp_)
            onRead_(request->requestor);
        return false;  // Qt serves it
    }

private:
    X11Selection::ClientIDs own_;
    uint32_t targets_;
    uint32_t timestamp_;
    std::function<void(uint32_t)> onRead_;
};

// PRIMARY lent for one paste, and what it gets back when the loan ends
// (nothing: no owner). Outside State: a class nested in another with member
// initialisers is not yet default-constructible inside it, which some
// compilers' std::optional checks.
struct PrimaryLoan {
    uint64_t id = 0;
    std::vector<PasteboardItem> earlier;
    X11Selection::ClientIDs reader;  // the windows whose read ends it; none: any window's
    bool read = false;
};

}  // namespace

struct SystemPasteboard::State {
    ReadLimits limits;
    QClipboard* clipboard = nullptr;
    std::unique_ptr<X11Selection> x11;
    X11Selection::ClientIDs ownWindows;  // the windows of Qt's connection: our own writes
    QMetaObject::Connection changed;     // without X11: Qt's change signal
    std::function<void()> observer;
    std::unique_ptr<QSocketNotifier> notifier;  // X11: the connection has something to read
    bool unobservedChange = false;              // a foreign change the observer was not told of yet

    int64_t count = 0;
    bool writer = false;  // the content is ours (written since our last clear)
    std::vector<PasteboardItem> ownItems;
    const QMimeData* ownMimeData = nullptr;  // without X11: what we gave Qt, to know our own echo
    bool publishing = false;
    std::optional<std::pair<int64_t, std::vector<PasteboardItem>>> cache;
    std::optional<std::pair<int64_t, std::vector<std::string>>> offered;  // the owner's target names at a count
    std::shared_ptr<ClipboardOffers> offers;                              // with them, the names are never waited for
    int64_t askedAt = -1;  // the count whose names are being asked off the main thread

    std::optional<PrimaryLoan> loan;
    uint64_t loans = 0;
    std::unique_ptr<PrimaryReadWatch> readWatch;  // X11: tells when another program reads the loan

    void noteForeignChange() {
        ++count;
        unobservedChange = true;
        writer = false;
        ownMimeData = nullptr;
        cache.reset();
    }

    void drainOwnerChanges() {
        if (!x11) return;
        for (uint32_t owner : x11->takeOwnerChanges()) {
            if (!ownWindows.contains(owner)) noteForeignChange();
        }
    }

    // The items known without asking anyone: ours, or a read of this change.
    const std::vector<PasteboardItem>* known(int64_t at) const {
        if (writer) return &ownItems;
        if (cache && cache->first == at) return &cache->second;
        return nullptr;
    }

    // What the owner offers, asked once per change; nothing from a silent owner.
    const std::vector<std::string>& offeredTargets(int64_t at) {
        if (offers && (!offered || offered->first != at)) {
            if (auto names = offers->find(x11->lastChange())) offered.emplace(at, std::move(*names));
        }
        if (!offered || offered->first != at) {
            auto answer = x11->targets(std::chrono::steady_clock::now() + kQuestionWait, limits.maxTargets);
            offered.emplace(at, answer ? std::move(answer.value()) : std::vector<std::string>{});
        }
        return offered->second;
    }

    // What the owner offers when that is known without waiting: the reader's
    // answer for this change, or else an answer asked for off the main
    // thread, announced when it is in; null until then.
    const std::vector<std::string>* offeredNow(int64_t at, const std::shared_ptr<State>& self) {
        if (offered && offered->first == at) return &offered->second;
        if (auto names = offers->find(x11->lastChange())) {
            offered.emplace(at, std::move(*names));
            return &offered->second;
        }
        if (askedAt != at) askOffstage(at, self);
        return nullptr;
    }

    void askOffstage(int64_t at, std::weak_ptr<State> weak) {
        askedAt = at;
        auto change = x11->lastChange();
        size_t maxTargets = limits.maxTargets;
        dispatch::Queue::global()->async([weak, at, change, maxTargets] {
            // A connection of the question's own: the main thread's serves it alone.
            std::optional<std::vector<std::string>> names;
            if (auto selection = X11Selection::open("CLIPBOARD")) {
                auto answer = selection->targets(std::chrono::steady_clock::now() + kQuestionWait, maxTargets);
                if (answer) names = std::move(answer.value());
            }
            dispatch::Queue::main()->async([weak, at, change, names = std::move(names)]() mutable {
                auto s = weak.lock();
                if (!s) return;
                s->drainOwnerChanges();
                if (s->count == at) {
                    if (s->offered && s->offered->first == at) return;  // known meanwhile
                    // An owner busy sending its content to the reader is silent here,
                    // but named its targets to the reader first.
                    if (!names) names = s->offers->find(change);
                    s->offered.emplace(at, names ? std::move(*names) : std::vector<std::string>{});
                }
                // A change meanwhile: whatever showed the early answer asks again.
                foundation::NotificationCenter::defaultCenter().post(kOffersAnsweredNotification);
            });
        });
    }

    // The items a few targets make, each read within the limits and all by
    // the wait; nothing when the clipboard changed hands meanwhile.
    std::vector<PasteboardItem> readTargets(int64_t at, const std::vector<std::string>& names,
                                            std::chrono::milliseconds patience, std::chrono::milliseconds wait) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        std::vector<ClipboardTarget> fetched;
        for (const auto& name : names) {
            auto answer = x11->convert(name, limits.maxRepresentationBytes, patience, deadline);
            if (!answer) continue;
            X11Selection::Answer& got = answer.value();
            if (!PasteboardTypeMap::replyFits(name, got.type, got.format, got.data.length())) continue;
            fetched.push_back({name, std::move(got.data)});
        }
        drainOwnerChanges();
        if (count != at) return {};
        return PasteboardTypeMap::itemsFromTargets(fetched);
    }

    void tellObserver() {
        if (!std::exchange(unobservedChange, false) || !observer) return;
        // A copy: the observer may replace itself.
        auto call = observer;
        call();
    }

    std::vector<PasteboardItem> readX11() { return ClipboardReader::readItems(*x11, limits); }

    std::vector<PasteboardItem> readQt() {
        const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
        if (!data) return {};
        std::vector<std::string> skipped;
        std::vector<PasteboardItem> items = MimeDataCodec::read(*data, limits, skipped);
        if (!skipped.empty())
            DESKTOP_LOG_NOTE(LogTopic::Pasteboard,
                             "Clipboard content left out: " + PasteboardTypeMap::joinedNotes(skipped));
        return items;
    }

    // Offers items as PRIMARY through Qt, marked as loan id's (0: no loan).
    void offerAsPrimary(const std::vector<PasteboardItem>& items, uint64_t id) {
        auto* data = new QMimeData;
        MimeDataCodec::write(*data, items);
        if (id) data->setProperty(kLoanProperty, QVariant::fromValue<qulonglong>(id));
        clipboard->setMimeData(data, QClipboard::Selection);  // Qt owns data from here
    }

    // What PRIMARY holds now and may get back after a loan: our own content
    // as it is, another program's text; nothing when it has no owner, its
    // content is marked private, or it could not be read in time.
    std::vector<PasteboardItem> primaryNow() {
        std::vector<PasteboardItem> items;
        std::unique_ptr<X11Selection> primary;
        uint32_t owner = 0;
        if (x11) {
            primary = X11Selection::open("PRIMARY");
            if (!primary || (owner = primary->owner()) == 0) return {};
        }
        if (x11 ? ownWindows.contains(owner) : clipboard->ownsSelection()) {
            // Ours: asking the X server would wait on this very thread's event loop.
            if (const QMimeData* data = clipboard->mimeData(QClipboard::Selection)) {
                std::vector<std::string> skipped;
                items = MimeDataCodec::read(*data, limits, skipped);
            }
        } else if (primary) {
            items = foreignPrimaryText(*primary);
        }
        return isMarkedPrivate(items) ? std::vector<PasteboardItem>{} : items;
    }

    // Another program's PRIMARY: its text and whatever marks it private.
    std::vector<PasteboardItem> foreignPrimaryText(X11Selection& primary) {
        auto deadline = std::chrono::steady_clock::now() + kEarlierPrimaryWait;
        auto answer = primary.targets(deadline, limits.maxTargets);
        if (!answer) return {};
        const std::vector<std::string>& offered = answer.value();
        std::vector<std::string> markers;
        for (const char* marker : {foundation::kConcealedType, foundation::kTransientType}) {
            bool direct = false;
            auto names = PasteboardTypeMap::targetsForType(offered, marker, &direct);
            if (direct) return {};
            // The password-manager hint says so only in its content.
            for (auto& name : names)
                if (std::find(markers.begin(), markers.end(), name) == markers.end()) markers.push_back(name);
        }
        std::vector<ClipboardTarget> fetched;
        auto fetch = [&](const std::string& name) {
            auto answer = primary.convert(name, limits.maxRepresentationBytes, kQuestionWait, deadline);
            if (!answer) return false;
            X11Selection::Answer& got = answer.value();
            if (!PasteboardTypeMap::replyFits(name, got.type, got.format, got.data.length())) return false;
            fetched.push_back({name, std::move(got.data)});
            return true;
        };
        // A mark that cannot be read leaves the content's nature unknown: not kept.
        for (const auto& name : markers)
            if (!fetch(name)) return {};
        for (const auto& name : PasteboardTypeMap::targetsForType(offered, foundation::kUTTypeUTF8PlainText))
            if (std::find(markers.begin(), markers.end(), name) == markers.end()) fetch(name);
        return PasteboardTypeMap::itemsFromTargets(std::move(fetched));
    }

    // Whether PRIMARY holds what loan id offered (one round trip on X11).
    bool holdsLoan(uint64_t id) {
        const QMimeData* held = clipboard->mimeData(QClipboard::Selection);
        return held && held->property(kLoanProperty).toULongLong() == id;
    }

    void endLoanLater(std::chrono::milliseconds wait, const std::shared_ptr<State>& self) {
        if (!loan) return;
        std::weak_ptr<State> weak = self;
        QTimer::singleShot(wait, clipboard, [weak, id = loan->id] {
            if (auto s = weak.lock()) s->endLoan(id);
        });
    }

    void endLoan(uint64_t id) {
        if (!loan || loan->id != id) return;
        if (!loan->read) DESKTOP_LOG_NOTE(LogTopic::Pasteboard, kPrimaryUnreadNote);
        std::vector<PasteboardItem> earlier = std::move(loan->earlier);
        loan.reset();
        // Only while PRIMARY still holds the loan: what another program, or
        // another part of this one, put there since is theirs.
        if (!holdsLoan(id)) return;
        if (earlier.empty()) clipboard->clear(QClipboard::Selection);
        else offerAsPrimary(earlier, 0);
    }

    void publish() {
        auto* data = new QMimeData;
        MimeDataCodec::write(*data, ownItems);
        publishing = true;
        clipboard->setMimeData(data, QClipboard::Clipboard);  // Qt owns data from here
        publishing = false;
        ownMimeData = data;
        cache = std::make_pair(count, ownItems);
    }
};

SystemPasteboard::SystemPasteboard(ReadLimits limits, std::shared_ptr<ClipboardOffers> offers)
    : s_(std::make_shared<State>()) {
    s_->limits = limits;
    s_->count = seedChangeCount();
    s_->clipboard = QGuiApplication::clipboard();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (native && native->connection()) {
            s_->ownWindows = X11Selection::clientIDsOf(native->connection());
            s_->x11 = X11Selection::open("CLIPBOARD");
            if (s_->x11) s_->offers = std::move(offers);
            if (s_->x11) {
                auto* connection = native->connection();
                std::weak_ptr<State> weak = s_;
                s_->readWatch = std::make_unique<PrimaryReadWatch>(
                    s_->ownWindows, internAtom(connection, "TARGETS"), internAtom(connection, "TIMESTAMP"),
                    [weak](uint32_t requestor) {
                        auto s = weak.lock();
                        if (!s || !s->loan || (s->loan->reader.mask && !s->loan->reader.contains(requestor))) return;
                        if (!std::exchange(s->loan->read, true))
                            DESKTOP_LOG_NOTE(LogTopic::Pasteboard, kPrimaryReadNote);
                        // Ended once Qt has served the request, later in this pass of the loop.
                        s->endLoanLater(std::chrono::milliseconds(0), s);
                    });
                qGuiApp->installNativeEventFilter(s_->readWatch.get());
            }
        }
    }
    if (!s_->x11) {
        State* s = s_.get();
        std::weak_ptr<State> weak = s_;
        s_->changed = QObject::connect(s_->clipboard, &QClipboard::changed, [s, weak](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard || s->publishing) return;
            if (s->ownMimeData && s->clipboard->mimeData(QClipboard::Clipboard) == s->ownMimeData) return;
            s->noteForeignChange();
            // Told from the event loop, not from inside whatever made Qt emit.
            if (s->observer)
                QTimer::singleShot(0, s->clipboard, [weak] {
                    if (auto alive = weak.lock()) alive->tellObserver();
                });
        });
    }
}

SystemPasteboard::~SystemPasteboard() {
    if (s_->readWatch && qGuiApp) qGuiApp->removeNativeEventFilter(s_->readWatch.get());
    s_->notifier.reset();
    QObject::disconnect(s_->changed);
}

void SystemPasteboard::setChangeObserver(std::function<void()> observer) {
    assert(foundation::isMainThread());
    s_->observer = std::move(observer);
    s_->unobservedChange = false;
    if (!s_->x11) return;
    if (!s_->observer) {
        s_->notifier.reset();
        return;
    }
    if (s_->notifier) return;
    s_->notifier = std::make_unique<QSocketNotifier>(s_->x11->fileDescriptor(), QSocketNotifier::Read);
    State* s = s_.get();
    QObject::connect(s_->notifier.get(), &QSocketNotifier::activated, [s] {
        // Reading the events also quiets the socket until the server sends more.
        s->drainOwnerChanges();
        s->tellObserver();
    });
}

std::unique_ptr<SystemPasteboard> SystemPasteboard::create(ReadLimits limits, std::shared_ptr<ClipboardOffers> offers) {
    if (!qGuiApp) return nullptr;
    return std::unique_ptr<SystemPasteboard>(new SystemPasteboard(limits, std::move(offers)));
}

bool SystemPasteboard::usesX11() const { return s_->x11 != nullptr; }

int64_t SystemPasteboard::changeCount() {
    assert(foundation::isMainThread());
    s_->drainOwnerChanges();
    return s_->count;
}

std::vector<PasteboardItem> SystemPasteboard::items() {
    int64_t count = changeCount();
    if (s_->cache && s_->cache->first == count) return s_->cache->second;
    std::vector<PasteboardItem> items;
    if (s_->writer) {
        items = s_->ownItems;
    } else {
        items = s_->x11 ? s_->readX11() : s_->readQt();
    }
    s_->cache = std::make_pair(count, items);
    return items;
}

size_t SystemPasteboard::itemCount() {
    if (!s_->x11) return Pasteboard::itemCount();
    int64_t count = changeCount();
    if (auto* items = s_->known(count)) return items->size();
    const std::vector<std::string>* offered = s_->offers ? s_->offeredNow(count, s_) : &s_->offeredTargets(count);
    if (!offered) return s_->x11->owner() != 0 ? 1 : 0;  // until the names are in
    return PasteboardTypeMap::planRead(*offered).fetch.empty() ? 0 : 1;
}

bool SystemPasteboard::containsType(const std::string& type) {
    if (!s_->x11) return Pasteboard::containsType(type);
    int64_t count = changeCount();
    if (auto* items = s_->known(count))
        return std::any_of(items->begin(), items->end(),
                           [&](const PasteboardItem& item) { return item.hasType(type); });
    bool direct = false;
    const std::vector<std::string>* offered = s_->offers ? s_->offeredNow(count, s_) : &s_->offeredTargets(count);
    if (!offered) return false;  // until the names are in
    auto names = PasteboardTypeMap::targetsForType(*offered, type, &direct);
    if (direct || names.empty()) return direct;
    // A list or a hint says what it holds only in its content, which is small.
    for (const auto& item : s_->readTargets(count, names, kQuestionWait, kQuestionWait)) {
        if (item.hasType(type)) return true;
    }
    return false;
}

std::optional<foundation::Data> SystemPasteboard::dataForType(const std::string& type) {
    if (!s_->x11) return Pasteboard::dataForType(type);
    int64_t count = changeCount();
    auto first = [&](const std::vector<PasteboardItem>& items) -> std::optional<foundation::Data> {
        for (const auto& item : items) {
            if (const foundation::Data* data = item.data(type)) return *data;
        }
        return std::nullopt;
    };
    if (auto* items = s_->known(count)) return first(*items);
    auto names = PasteboardTypeMap::targetsForType(s_->offeredTargets(count), type);
    if (names.empty()) return std::nullopt;
    return first(s_->readTargets(count, names, s_->limits.requestTimeout, s_->limits.readBudget));
}

int64_t SystemPasteboard::clearContents() {
    assert(foundation::isMainThread());
    changeCount();
    ++s_->count;
    s_->writer = true;
    s_->ownItems.clear();
    s_->publish();
    return s_->count;
}

foundation::Result<void> SystemPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
    assert(foundation::isMainThread());
    changeCount();
    if (!s_->writer) clearContents();
    s_->ownItems.insert(s_->ownItems.end(), items.begin(), items.end());
    s_->publish();
    return {};
}

bool SystemPasteboard::lendToPrimarySelection(uint32_t readerWindow) {
    assert(foundation::isMainThread());
    if (!s_->clipboard->supportsSelection()) return false;
    std::vector<PasteboardItem> now = items();
    if (now.empty()) return false;
    // A loan under way that still holds PRIMARY passes on what PRIMARY held before it.
    std::vector<PasteboardItem> earlier =
        s_->loan && s_->holdsLoan(s_->loan->id) ? std::move(s_->loan->earlier) : s_->primaryNow();
    s_->loan.emplace();
    s_->loan->id = ++s_->loans;
    s_->loan->earlier = std::move(earlier);
    // X gives every client one range of ids under one mask: the reader's
    // other windows (the one a terminal asks for the selection with) share it.
    if (readerWindow && s_->ownWindows.mask)
        s_->loan->reader = {readerWindow & ~s_->ownWindows.mask, s_->ownWindows.mask};
    s_->offerAsPrimary(now, s_->loan->id);
    s_->endLoanLater(kPrimaryLoanLimit, s_);
    return true;
}

void SystemPasteboard::endPrimaryLoanAfter(std::chrono::milliseconds wait) {
    assert(foundation::isMainThread());
    s_->endLoanLater(wait, s_);
}

}  // namespace desktop
