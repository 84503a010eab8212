/*
 * Edits text in a dialog that either becomes a new clipping or is merged into the first of the
 * selected clippings. windowDidLoad builds the text view and buttons once and fills in
 * startingText of the selection; beginSheetForWindow shows the dialog, as a sheet when given a
 * window. The Merge or Save button, Cmd+M and Cmd+S all lead to mergeClippings, which calls
 * makeNewClipping when nothing is selected and mergeInto otherwise; Cancel, Escape and reject lead
 * to cancelMerge. Success and cancel both finish in endSheet, which hides the dialog and calls
 * didEnd once. The context, pasteboard manager and save function come from the configuration, or
 * else from the shared managers.
 */
#include "TLMergeWindowController.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextEdit>
#include <QTextFrame>
#include <QVBoxLayout>

#include <algorithm>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLInterfaceSound.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TavloKit.h"
#include "logging/TLLog.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/KeyEvent.h"
#include "platform/foundation/URL.h"
#include "platform/store/Context.h"

namespace {

// Counts every beep from merge dialogs in the process, for beepCount.
int gMergeBeeps = 0;

void mergeBeep() {
    ++gMergeBeeps;
    TLInterfaceSound::beep();
}

}  // namespace

int TLMergeWindowController::beepCount() { return gMergeBeeps; }

// Worked example: A with urlName "Docs" and url "u", then B with sharedText "hi" and urlSource
// "s", gives "Docs\n\nu\n\n\nhi\n\ns". A clipping with neither url nor sharedText adds only its
// urlName, and the separator is still written before it.
QString TLMergeWindowController::startingText(const std::vector<std::shared_ptr<Clipping>>& clippings) {
    std::string text;
    bool first = true;
    for (const auto& clipping : clippings) {
        if (!first) text += "\n\n\n";
        first = false;
        if (TLNonEmpty(clipping->urlName())) text += *clipping->urlName() + "\n\n";
        if (TLNonEmpty(clipping->url())) {
            text += *clipping->url();
        } else if (auto shared = clipping->sharedText()) {
            text += *shared;
            if (TLNonEmpty(clipping->urlSource())) text += "\n\n" + *clipping->urlSource();
        }
    }
    return QString::fromStdString(text);
}

TLMergeWindowController::TLMergeWindowController(Configuration configuration, QWidget* parent)
    : QDialog(parent), configuration_(std::move(configuration)) {
    setObjectName(QStringLiteral("TLMergeWindowController"));
    resize(480, 360);
}

TLMergeWindowController::~TLMergeWindowController() = default;

std::shared_ptr<store::Context> TLMergeWindowController::context() const {
    // Without a configured context it falls back to the shared database's context, and to null
    // when there is no shared manager.
    if (configuration_.context) return configuration_.context;
    auto database = TLDatabaseManager::sharedManager();
    return database ? database->managedObjectContext() : nullptr;
}

std::shared_ptr<TLPasteboardManager> TLMergeWindowController::pasteboardManager() const {
    return configuration_.pasteboardManager ? configuration_.pasteboardManager : TLPasteboardManager::sharedManager();
}

foundation::Result<void> TLMergeWindowController::save(store::Context& context) {
    return configuration_.saveContext ? configuration_.saveContext(context) : context.save();
}

void TLMergeWindowController::windowDidLoad() {
    // loaded_ keeps this one-time: beginSheetForWindow and mergeClippings both call it.
    if (loaded_) return;
    loaded_ = true;
    textView_ = new QTextEdit(this);
    textView_->setObjectName(QStringLiteral("textView"));
    textView_->setAcceptRichText(false);
    QFont font = textView_->font();
    font.setPixelSize(kFontSize);
    textView_->document()->setDefaultFont(font);
    // The filter lets Cmd+M and Cmd+S confirm while the text view has focus instead of being
    // typed.
    textView_->installEventFilter(this);

    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setAutoDefault(false);
    // The label reflects the selection at load time; a selection set later does not rename the
    // button.
    mergeButton_ = new QPushButton(selectedClippings_.empty() ? QStringLiteral("Save") : QStringLiteral("Merge"), this);
    mergeButton_->setObjectName(QStringLiteral("mergeButton"));
    mergeButton_->setAutoDefault(false);
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { cancelMerge(); });
    QObject::connect(mergeButton_, &QPushButton::clicked, this, [this] { mergeClippings(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(mergeButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(textView_, 1);
    layout->addLayout(buttons);

    // Plain characters only: markup in a clipping shows as what it is made of.
    textView_->setPlainText(startingText(selectedClippings_));
    // After the text: setting it gives the document a new root frame.
    textView_->document()->setDocumentMargin(0);
    // The inset goes on the root frame's margins: kInsetWidth on the left and right, kInsetHeight
    // on the top and bottom.
    QTextFrameFormat inset = textView_->document()->rootFrame()->frameFormat();
    inset.setLeftMargin(kInsetWidth);
    inset.setRightMargin(kInsetWidth);
    inset.setTopMargin(kInsetHeight);
    inset.setBottomMargin(kInsetHeight);
    textView_->document()->rootFrame()->setFrameFormat(inset);
    // The button is enabled only while there is text, and it is rechecked on every edit.
    mergeButton_->setEnabled(!textView_->document()->isEmpty());
    QObject::connect(textView_, &QTextEdit::textChanged, this,
                     [this] { mergeButton_->setEnabled(!textView_->document()->isEmpty()); });
}

void TLMergeWindowController::beginSheetForWindow(QWidget* window, std::function<void()> didEnd) {
    windowDidLoad();
    didEnd_ = std::move(didEnd);
    if (window) {
        // The parent is the given widget's top-level window, and the dialog is centred across its
        // frame; without a window it opens as a free window.
        setParent(window->window(), Qt::Sheet);
        setWindowModality(Qt::WindowModal);
        const QRect frame = window->window()->frameGeometry();
        move(frame.x() + (frame.width() - width()) / 2, frame.y() + desktop::Alert::kSheetOffset);
    }
    show();
    raise();
    activateWindow();
    textView_->setFocus();
}

void TLMergeWindowController::mergeClippings() {
    windowDidLoad();
    // Only an empty text is refused; whitespace alone goes through.
    const std::string text = textView_->toPlainText().toStdString();
    // A clipping with nothing in it would show nothing, and the history's
    // trim never takes it away.
    if (text.empty()) {
        mergeBeep();
        return;
    }
    if (selectedClippings_.empty()) {
        makeNewClipping(text);
    } else {
        mergeInto(text);
    }
}

void TLMergeWindowController::makeNewClipping(const std::string& text) {
    auto context = this->context();
    // With no context it beeps and the dialog stays open.
    if (!context) {
        mergeBeep();
        return;
    }
    auto clipping = std::static_pointer_cast<Clipping>(context->insertNewObject(Clipping::kEntityName));
    clipping->setClippingID(Clipping::makeClippingID());
    clipping->setDeviceName(std::string(Clipping::kDesktopDeviceName));
    const auto now = NSDateCloudKit::currentServerDate();
    clipping->setAddDate(now);
    clipping->setTavloDate(now);
    // The list's members are renumbered 0 to n−1 in order of their stored index (a missing one
    // counts as 0; ties keep their order), and the new clipping takes n. For example, indexes 3,
    // none and 7 become 1, 0 and 2, and the new clipping gets 3.
    if (list_) {
        auto members = list_->clippings();
        std::erase(members, clipping);
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a->index().value_or(0) < b->index().value_or(0); });
        for (size_t i = 0; i < members.size(); ++i) {
            if (members[i]->index() != int64_t(i)) members[i]->setIndex(int64_t(i));
        }
        clipping->setList(list_);
        clipping->setIndex(int64_t(members.size()));
    }
    // A web address is stored as a URL; other text is stored as text with URL and image cleared.
    const bool link = foundation::URL::isWebAddress(text);
    if (link) {
        clipping->setUrl(text);
        clipping->setText(std::nullopt);
    } else {
        clipping->setText(text);
        clipping->setUrl(std::nullopt);
        clipping->setImage(std::nullopt);
    }
    clipping->setSync(true);
    clipping->setModifiedDate(now);
    auto manager = pasteboardManager();
    // For a link, no save runs here and the page-title fetch is started instead; for other text a
    // failed save is only logged, and the dialog still ends.
    if (link && manager) {
        manager->fetchPageTitleForClipping(clipping);
    } else if (context->hasChanges()) {
        if (auto saved = save(*context); !saved)
            TLLogError(TLLogContextGeneral, "Error saving new clipping: %@", saved.error().description());
    }
    // The clipping is copied to the pasteboard whether or not the save succeeded.
    if (manager) manager->copyClippingToGeneralPasteboard(clipping);
    endSheet();
}

void TLMergeWindowController::mergeInto(const std::string& text) {
    const auto& first = selectedClippings_.front();
    // The first selected clipping receives the text, and its context carries out the whole merge.
    store::Context* context = first->managedObjectContext();
    if (!context) {
        mergeBeep();
        return;
    }
    // One save: the merged text, its files' rows and the other clippings go
    // together, and every file only once that is stored.
    std::vector<std::string> folders;
    bool stored = false;
    // The block runs on the context's queue, and this call waits for it, so `stored` and `folders`
    // are set when it returns.
    context->performBlockAndWait([&] {
        // A failed save takes back the merge only, not other unsaved work.
        const auto pending = context->pendingObjects();
        first->setText(text);
        first->setUrl(std::nullopt);
        first->setImage(std::nullopt);
        first->setSync(true);
        first->setUrlSource(std::nullopt);
        first->setUrlName(std::string());
        first->setModifiedDate(NSDateCloudKit::currentServerDate());
        // The first clipping becomes one plain-text item: URL, image, source and colour are
        // cleared, and the URL name is set to an empty string, not null.
        first->setItems(1);
        first->setColor(std::nullopt);
        for (const auto& asset : first->assets()) context->deleteObject(asset);
        if (auto clippingID = first->clippingID()) folders.push_back(*clippingID);
        for (size_t i = 1; i < selectedClippings_.size(); ++i) {
            const auto& other = selectedClippings_[i];
            // A repeat of the first clipping, or one already removed from its context, is skipped.
            if (other == first || !other->managedObjectContext()) continue;
            TLLogInfo(TLLogContextPasteboard, "Deleting clipping with ID: %@", other->clippingID());
            if (auto clippingID = other->clippingID()) folders.push_back(*clippingID);
            context->deleteObject(other);
        }
        // With nothing to write the merge counts as saved.
        auto saved = context->hasChanges() ? save(*context) : foundation::Result<void>();
        if (!saved) {
            TLLogError(TLLogContextGeneral, "Error saving merged clipping: %@", saved.error().description());
            context->rollbackExcept(pending);
            return;
        }
        stored = true;
        // Files are removed by clipping ID, the first clipping's included, only after the rows are
        // stored.
        for (const auto& clippingID : folders) TLPasteboardManager::deleteAssetsForClippingWithID(clippingID);
    });
    // On failure it beeps, the dialog stays open and completionBlock_ is not called.
    if (!stored) {
        mergeBeep();
        return;
    }
    // completionBlock_ runs on a successful merge and on cancel alike.
    if (completionBlock_) completionBlock_();
    endSheet();
}

void TLMergeWindowController::cancelMerge() {
    if (completionBlock_) completionBlock_();
    endSheet();
}

void TLMergeWindowController::reject() { cancelMerge(); }

void TLMergeWindowController::endSheet() {
    // ended_ makes later calls do nothing, so didEnd runs at most once.
    if (ended_) return;
    ended_ = true;
    hide();
    // didEnd is moved out before it is called, so a call made from inside it finds nothing.
    auto didEnd = std::move(didEnd_);
    didEnd_ = nullptr;
    if (didEnd) didEnd();
}

bool TLMergeWindowController::confirmKey(QKeyEvent* event) {
    auto key = desktop::KeyEvent::fromQKeyEvent(*event);
    const char16_t c = key.character();
    // Plain m or s counts only when the Command flag is set.
    if ((c == u'm' || c == u's') && (key.deviceIndependentModifierFlags() & desktop::KeyEvent::kCommandKeyMask)) {
        mergeClippings();
        return true;
    }
    return false;
}

void TLMergeWindowController::keyPressEvent(QKeyEvent* event) {
    // Escape is matched by its character, not by its key code.
    if (desktop::KeyEvent::fromQKeyEvent(*event).character() == desktop::KeyEvent::kEscapeCharacter) {
        cancelMerge();
        return;
    }
    if (confirmKey(event)) return;
    QDialog::keyPressEvent(event);
}

bool TLMergeWindowController::eventFilter(QObject* watched, QEvent* event) {
    // Key presses in the text view are checked first, so Cmd+M and Cmd+S confirm instead of
    // reaching the editor.
    if (watched == textView_ && event->type() == QEvent::KeyPress && confirmKey(static_cast<QKeyEvent*>(event)))
        return true;
    return QDialog::eventFilter(watched, event);
}
