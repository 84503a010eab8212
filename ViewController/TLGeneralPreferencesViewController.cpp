/*
 * Runs the General preferences pane: it builds check boxes, pop-ups and a button into a form,
 * fills them from the settings suite on construction and on every show, and writes each change a
 * person makes back to the suite. Control signals pass through a guard that ignores them while
 * loading_ is set. Lowering the history size first counts the clippings past the new limit that
 * are outside lists, using store counts around the clipping at the limit. If any would go, or sync
 * is on, it asks in a delayed sheet alert. Callbacks that can outlive the pane reach it only
 * through self_, which the destructor clears. Choosing an action for which needsPasteScript holds
 * installs the paste helper first, while the install button asks for the scripts folder in an open
 * panel.
 */
#include "TLGeneralPreferencesViewController.h"

#include "kit/TLPasteScript.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>

#include <algorithm>
#include <system_error>

#include "kit/TLDatabaseManager.h"
#include "kit/TLMirroredSettings.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/OpenPanel.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"

namespace {

namespace fs = std::filesystem;
using GeneralPane = TLGeneralPreferencesViewController;

// The helper's file name inside the scripts folder: pasteScriptIsPresent looks for it, and the
// install log names it.
constexpr const char* kScriptName = "Paste.scpt";
// An install error with this code ends askToInstallScript with no log, no alert and no retry.
constexpr int64_t kFileExistsError = 516;
// The delay given to dispatch::after before the deletion warning is shown.
constexpr double kWarningDelay = 0.5;

// The scripts folder, made when it is missing.
fs::path scriptsFolder() {
    // A failure to create the folder is not reported here; the path is returned either way.
    fs::path folder = foundation::Paths::applicationScripts();
    (void)foundation::Paths::createDirectory(folder);
    return folder;
}

// Whether two paths name one folder, through links and dots.
bool sameFolder(const fs::path& a, const fs::path& b) {
    // weakly_canonical resolves links and dot parts even when the tail of the path does not exist,
    // so "/x/../a" and "/a" compare equal. Any error from either call makes the answer false.
    std::error_code ea, eb;
    fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
    if (ea || eb) return false;
    // equivalent covers two different canonical paths that name one existing folder. Its error
    // reuses ea, and on error it returns false.
    return ca == cb || fs::equivalent(ca, cb, ea);
}

// The items of an action pop-up, in code order.
const char* const kActionTitles[] = {
    "No Action",
    "Preview",
    "Copy",
    "Copy and Paste",
    "Copy as Plain Text",
    "Copy as Plain Text and Paste",
    "Copy As… Menu",
    "Paste As… Menu",
    "Open URL",
};

}  // namespace

// The values are ascending, and viewWillAppear relies on that order when it places a stored limit
// that no item offers.
const std::vector<int64_t>& TLGeneralPreferencesViewController::historyLimits() {
    static const std::vector<int64_t> limits{10, 25, 50, 100, 200, 500, 1000, 5000, 10000, 50000, 100000};
    return limits;
}

// Every widget is parented to the pane, so Qt deletes them with it. self_ holds a pointer to the
// pane that delayed callbacks share through weak_ptr copies.
TLGeneralPreferencesViewController::TLGeneralPreferencesViewController(Environment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)),
      startAtLoginButton_(new QCheckBox(QStringLiteral("Start Tavlo at login"), this)),
      showListClippingsButton_(new QCheckBox(QStringLiteral("Hide clippings that are in lists"), this)),
      allowDupeButton_(new QCheckBox(QStringLiteral("Keep duplicates"), this)),
      pasteNumberedShortcuts_(new QCheckBox(QStringLiteral("Paste with the numbered shortcuts"), this)),
      closeWindowButton_(new QCheckBox(QStringLiteral("Close the window after a copy or paste"), this)),
      historyItemsButton_(new QComboBox(this)), historySortButton_(new QComboBox(this)),
      dragAndDropButton_(new QComboBox(this)), doubleClickButton_(new QComboBox(this)),
      optionClickButton_(new QComboBox(this)), returnKeyButton_(new QComboBox(this)),
      cmdReturnButton_(new QComboBox(this)), optReturnButton_(new QComboBox(this)),
      ctrlReturnButton_(new QComboBox(this)),
      installScriptButton_(new QPushButton(QStringLiteral("Install Paste Helper…"), this)),
      self_(std::make_shared<TLGeneralPreferencesViewController*>(this)) {
    setObjectName(QStringLiteral("General"));
    // A login-item hook given in the environment is kept; only a missing one falls back to the
    // desktop call.
    if (!environment_.setLoginItemEnabled)
        environment_.setLoginItemEnabled = [](const std::string& identifier, bool enabled) {
            return desktop::LoginItem::setEnabled(identifier, enabled);
        };
    // Each item's data is its limit.
    for (int64_t limit : historyLimits())
        historyItemsButton_->addItem(QStringLiteral("%L1 clippings").arg(limit), QVariant::fromValue<qlonglong>(limit));
    // Sort index 0, 1 and 2 are what viewWillAppear selects and what updateHistorySorting decodes.
    historySortButton_->addItems(
        {QStringLiteral("Last copied first"), QStringLiteral("Last added first"), QStringLiteral("First added first")});
    // The drag choice is stored as its index, so this order is the stored value.
    dragAndDropButton_->addItems({QStringLiteral("Keep the window"), QStringLiteral("Hide the window"),
                                  QStringLiteral("Hide the window, then show it again")});
    for (QComboBox* button : {doubleClickButton_, optionClickButton_, returnKeyButton_, cmdReturnButton_,
                              optReturnButton_, ctrlReturnButton_}) {
        // Each item's data is its action code, which is also its place.
        for (int64_t code = 0; code < int64_t(std::size(kActionTitles)); ++code)
            button->addItem(QString::fromUtf8(kActionTitles[code]), QVariant::fromValue<qlonglong>(code));
    }

    auto* form = new QFormLayout(this);
    form->addRow(QString(), startAtLoginButton_);
    form->addRow(QStringLiteral("History size:"), historyItemsButton_);
    form->addRow(QStringLiteral("Order:"), historySortButton_);
    form->addRow(QString(), showListClippingsButton_);
    form->addRow(QString(), allowDupeButton_);
    form->addRow(QStringLiteral("Double-click:"), doubleClickButton_);
    form->addRow(QStringLiteral("Alt-click:"), optionClickButton_);
    form->addRow(QStringLiteral("Return:"), returnKeyButton_);
    form->addRow(QStringLiteral("Ctrl+Return:"), cmdReturnButton_);
    form->addRow(QStringLiteral("Alt+Return:"), optReturnButton_);
    form->addRow(QStringLiteral("Super+Return:"), ctrlReturnButton_);
    form->addRow(QStringLiteral("Dragging out:"), dragAndDropButton_);
    form->addRow(QString(), closeWindowButton_);
    form->addRow(QString(), pasteNumberedShortcuts_);
    auto* scriptRow = new QHBoxLayout;
    scriptRow->addWidget(installScriptButton_);
    scriptRow->addStretch(1);
    form->addRow(QStringLiteral("Paste helper:"), scriptRow);

    // Wraps a member function into a slot that does nothing while loading_ is true, so filling the
    // controls from the suite cannot write them back.
    auto whenUser = [this](void (GeneralPane::*action)()) {
        return [this, action] {
            if (!loading_) (this->*action)();
        };
    };
    // clicked and activated fire only for a person's action, not for setChecked or
    // setCurrentIndex. The rollbacks in the handlers therefore never run a handler again.
    connect(startAtLoginButton_, &QCheckBox::clicked, this, whenUser(&GeneralPane::setStartAtLogin));
    connect(historyItemsButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateHistoryLimit));
    connect(historySortButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateHistorySorting));
    connect(showListClippingsButton_, &QCheckBox::clicked, this,
            whenUser(&GeneralPane::updateHistoryListClippingVisiblility));
    connect(allowDupeButton_, &QCheckBox::clicked, this, whenUser(&GeneralPane::updateAllowsDuplicatesOption));
    connect(pasteNumberedShortcuts_, &QCheckBox::clicked, this,
            whenUser(&GeneralPane::updatePasteUsingNumberedShortcuts));
    connect(dragAndDropButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateDragOption));
    connect(doubleClickButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateDoubleClickOption));
    connect(optionClickButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateOptionClickOption));
    connect(returnKeyButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateReturnKeyAction));
    connect(cmdReturnButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateCommandReturnKeyAction));
    connect(optReturnButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateOptionReturnKeyAction));
    connect(ctrlReturnButton_, &QComboBox::activated, this, whenUser(&GeneralPane::updateControlReturnKeyAction));
    connect(closeWindowButton_, &QCheckBox::clicked, this, whenUser(&GeneralPane::updateReturnKeyClosesWindow));
    // The install button is not guarded by loading_ and does not write the suite itself.
    connect(installScriptButton_, &QPushButton::clicked, this, [this] { installScript(); });
    // Fills the controls before the first show; showEvent fills them again each time.
    viewWillAppear();
}

// Any delayed alert or panel callback that locks self_ after this sees a null pointer and returns
// without touching the pane.
TLGeneralPreferencesViewController::~TLGeneralPreferencesViewController() { *self_ = nullptr; }

// Reloads from the suite on every show, so values changed elsewhere while the pane was hidden
// appear.
void TLGeneralPreferencesViewController::showEvent(QShowEvent* event) {
    viewWillAppear();
    QWidget::showEvent(event);
}

// Prefers the context given in the environment. Otherwise it uses the shared manager's context,
// which updateHistoryLimit still checks for null.
std::shared_ptr<store::Context> TLGeneralPreferencesViewController::context() const {
    if (environment_.context) return environment_.context;
    return TLDatabaseManager::sharedManager()->managedObjectContext();
}

// Sets the controls only; loading_ frames every change so the guarded slots stay quiet.
void TLGeneralPreferencesViewController::viewWillAppear() {
    auto suite = TLSettings();
    loading_ = true;
    startAtLoginButton_->setChecked(suite->boolForKey(TLUserDefaultsStartAtLogin));
    int64_t limit = suite->integerForKey(TLUserDefaultsClipboardSize);
    // A zero or negative limit leaves the history pop-up on whatever it showed before.
    if (limit > 0) {
        int index = historyItemsButton_->findData(QVariant::fromValue<qlonglong>(limit));
        if (index < 0) {
            // A limit no item offers (one raised at start so that a history
            // found without settings keeps every clipping) is shown as it is,
            // in its place among the others, until a person chooses another.
            index = 0;
            // Stops at the first item not below the limit. A stored 300 passes 10 to 200 and stops
            // at 500 (index 5), so it goes in between. The inserted item stays, so findData finds
            // it on later shows.
            while (index < historyItemsButton_->count() && historyItemsButton_->itemData(index).toLongLong() < limit)
                ++index;
            historyItemsButton_->insertItem(index, QStringLiteral("%L1 clippings").arg(limit),
                                            QVariant::fromValue<qlonglong>(limit));
        }
        historyItemsButton_->setCurrentIndex(index);
    }
    // Add-date sorting off gives 0 whatever the reverse key says; on with reverse gives 2; on
    // without it gives 1. This is the inverse of updateHistorySorting.
    historySortButton_->setCurrentIndex(!suite->boolForKey(TLUserDefaultsSortByAddDate) ? 0
                                        : suite->boolForKey(TLUserDefaultsReverseSort)  ? 2
                                                                                        : 1);
    // A checked box means the hide key is set.
    showListClippingsButton_->setChecked(suite->boolForKey(TLUserDefaultsHideListItems));
    allowDupeButton_->setChecked(suite->boolForKey(TLUserDefaultsAllowDupes));
    pasteNumberedShortcuts_->setChecked(suite->boolForKey(TLUserDefaultsPasteNumberedShortcuts));
    closeWindowButton_->setChecked(suite->boolForKey(TLUserDefaultsCopyPasteClosesWindow));
    auto select = [&](QComboBox* button, const char* key) {
        int64_t stored = suite->integerForKey(key);
        // A stored value no item has leaves the pop-up as it was.
        if (stored >= 0 && stored < int64_t(std::size(kActionTitles))) button->setCurrentIndex(int(stored));
    };
    int64_t drag = suite->integerForKey(TLUserDefaultsDragAction);
    // Bounded by the pop-up's three items; any other stored value leaves the selection unchanged.
    if (drag >= 0 && drag < dragAndDropButton_->count()) dragAndDropButton_->setCurrentIndex(int(drag));
    select(doubleClickButton_, TLUserDefaultsDoubleClickAction);
    select(optionClickButton_, TLUserDefaultsOptionClickActionKey);
    select(returnKeyButton_, TLUserDefaultsReturnActionKey);
    select(cmdReturnButton_, TLUserDefaultsCommandReturnActionKey);
    select(optReturnButton_, TLUserDefaultsOptionReturnActionKey);
    select(ctrlReturnButton_, TLUserDefaultsControlReturnActionKey);
    loading_ = false;
}

// The setting is written only when the login-item call succeeds; the suite is synchronized on both
// paths.
void TLGeneralPreferencesViewController::setStartAtLogin() {
    auto suite = TLSettings();
    bool on = startAtLoginButton_->isChecked();
    auto changed = environment_.setLoginItemEnabled(TLLauncherBundleIdentifier, on);
    if (changed) {
        if (on) TLLogInfo(TLLogContextGeneral, "Start At Login Enabled");
        else TLLogInfo(TLLogContextGeneral, "Don't Start At Login");
        suite->setBool(on, TLUserDefaultsStartAtLogin);
    } else {
        TLLogError(TLLogContextGeneral, "%@", changed.error().description());
        // The entry is as it was, and so is the checkbox: a failed disable
        // leaves the program starting at login.
        startAtLoginButton_->setChecked(!on);
    }
    suite->synchronize();
}

namespace {

// The clippings past the newest `limit`, read one by one: exact whatever the
// dates, for the boundary that counts alone cannot place.
int64_t countPastLimitByRows(store::Context& context, int64_t limit, int64_t& over) {
    // Sorted newest first, offset limit skips the newest clippings, and only the list property is
    // fetched. For 105 clippings, limit 100 and 2 of the last 5 in lists, over becomes 5 and 3 is
    // returned.
    store::FetchRequest request("Clipping");
    request.sortDescriptors = {{"tavloDate", false}};
    request.fetchOffset = limit;
    request.propertiesToFetch = {"list"};
    auto rows = context.fetchDictionaries(request);
    // On a failed fetch it returns 0 and leaves over as the caller set it.
    if (!rows) {
        TLLogError(TLLogContextPasteboard, "%@", rows.error().description());
        return 0;
    }
    over = int64_t(rows.value().size());
    int64_t outsideLists = 0;
    for (const auto& row : rows.value()) {
        auto list = row.find("list");
        if (list == row.end() || list->second.isNull()) ++outsideLists;
    }
    return outsideLists;
}

// The number of clippings a predicate matches; -1 when the store cannot say.
int64_t countWhere(store::Context& context, const char* format, std::vector<store::Value> arguments = {}) {
    // A null format builds no predicate, so every clipping is counted. A format that fails to
    // parse gives -1.
    auto predicate = format ? store::Predicate::withFormatArguments(format, std::move(arguments))
                            : foundation::Result<std::shared_ptr<const store::Predicate>>(nullptr);
    if (!predicate) return -1;
    store::FetchRequest request("Clipping");
    request.predicate = predicate.value();
    auto counted = context.count(request);
    if (!counted) {
        TLLogError(TLLogContextPasteboard, "%@", counted.error().description());
        return -1;
    }
    return counted.value();
}

}  // namespace

// Returns how many clippings past the newest limit are outside lists, the count the warning shows.
// over is only logged. All store work runs inside performBlockAndWait.
int64_t TLGeneralPreferencesViewController::clippingsPastLimit(store::Context& context, int64_t limit) {
    int64_t over = 0, outsideLists = 0;
    context.performBlockAndWait([&] {
        // Counted in the store, not row by row: the clipping at the limit
        // gives the date before which every clipping goes.
        const int64_t total = countWhere(context, nullptr);
        // When the total cannot be counted, both results stay 0, so the caller sees nothing to
        // delete.
        if (total < 0) return;
        // Total 120 with limit 100 gives over 20; a total of 80 gives 0 and returns at once.
        over = std::max<int64_t>(0, total - limit);
        if (over == 0) return;
        store::FetchRequest request("Clipping");
        // The order of the date's index, which the store then only walks.
        request.sortDescriptors = {{"tavloDate", false}, {"pasteboardIndex", true}};
        // Offset limit with a fetch limit of 1 gives the first clipping past the limit, the newest
        // one that would go.
        request.fetchOffset = limit;
        request.fetchLimit = 1;
        request.propertiesToFetch = {"tavloDate", "list"};
        auto boundary = context.fetchDictionaries(request);
        // Yields a null Value when the fetch failed, found no row, or the row lacks the key.
        auto field = [&](const char* key) {
            if (!boundary || boundary.value().size() != 1) return store::Value();
            auto found = boundary.value().front().find(key);
            return found == boundary.value().front().end() ? store::Value() : found->second;
        };
        const store::Value date = field("tavloDate");
        // Clippings of one date are in no set order, so a date at the limit
        // that another clipping shares (or none at all) leaves the store to
        // say which of them stay: then they are read one by one.
        if (date.isNull() || countWhere(context, "tavloDate == %@", {date}) != 1 ||
            countWhere(context, "tavloDate == nil") != 0) {
            // The row read replaces over with the row count when its fetch succeeds.
            outsideLists = countPastLimitByRows(context, limit, over);
            return;
        }
        // Older ones less those in lists: both ranges of the date's index.
        const int64_t older = countWhere(context, "tavloDate < %@", {date});
        // With a unique boundary date and no undated clippings, the ones past the limit are
        // exactly the boundary clipping and all older ones.
        const int64_t listed = countWhere(context, "list != nil AND tavloDate < %@", {date});
        if (older < 0 || listed < 0) {
            outsideLists = countPastLimitByRows(context, limit, over);
            return;
        }
        // With 19 older clippings, 4 of them in lists, and the boundary clipping outside any list,
        // this gives 19 - 4 + 1 = 16.
        outsideLists = older - listed + (field("list").isNull() ? 1 : 0);
    });
    TLLogInfo(TLLogContextPasteboard, "Tavlo history is %@ over the limit", over);
    return outsideLists;
}

void TLGeneralPreferencesViewController::updateHistoryLimit() {
    const int64_t limit = historyItemsButton_->currentData().toLongLong();
    // Read before anything is written, so a cancelled warning can put the old choice back.
    const int64_t old = TLSettings()->integerForKey(TLUserDefaultsClipboardSize);
    // Raising the limit, or keeping it, loses nothing and is applied at once.
    if (limit >= old) return applyHistoryLimit(limit);
    auto context = this->context();
    // Without a context the count is 0, so only sync can still bring up the warning.
    const int64_t count = context ? clippingsPastLimit(*context, limit) : 0;
    // With sync on the limit is the account's: the other devices trim to it
    // too, whatever this one holds, so the person is asked in any case.
    const bool syncing = TLSettings()->boolForKey(TLUserDefaultsSyncEnabled);
    if (count == 0 && !syncing) return applyHistoryLimit(limit);

    auto alert = std::make_unique<desktop::Alert>();
    alert->setAlertStyle(desktop::Alert::Style::Warning);
    alert->setMessageText("Warning");
    // A count of 1 reads "1 clipping will be deleted", and 3 reads "3 clippings".
    std::string text = foundation::format("%@ clipping%@ will be deleted", count, count == 1 ? "" : "s");
    if (syncing)
        text += foundation::format(
            " here.\n\nThe limit is shared: every device that syncs with this account keeps its newest %@ "
            "clippings and those in lists, and deletes the others.",
            limit);
    alert->setInformativeText(text);
    alert->addButtonWithTitle("Delete");
    alert->addButtonWithTitle(desktop::Alert::kCancelButtonTitle);
    alert->setDestructiveButton(0, 'd');  // Return and Space keep the clippings
    std::weak_ptr<GeneralPane*> alive = self_;
    // The move-only alert goes into a shared_ptr so the lambdas carrying it can be copied.
    auto shared = std::make_shared<std::unique_ptr<desktop::Alert>>(std::move(alert));
    // The pane is checked again after the delay and again when the sheet answers, since it can be
    // destroyed at either point.
    dispatch::after(kWarningDelay, dispatch::Queue::main(), [alive, shared, limit, old] {
        auto self = alive.lock();
        if (!self || !*self) return;
        GeneralPane* pane = *self;
        pane->showAlert(std::move(*shared), [alive, limit, old](int response) {
            auto self = alive.lock();
            if (!self || !*self) return;
            // The first button is Delete. Any other answer reselects the item with the old limit;
            // when no item carries it, the pop-up keeps the new choice and nothing is written.
            if (response == desktop::Alert::kFirstButtonReturn) return (*self)->applyHistoryLimit(limit);
            QComboBox* button = (*self)->historyItemsButton_;
            int index = button->findData(QVariant::fromValue<qlonglong>(old));
            if (index >= 0) button->setCurrentIndex(index);
        });
    });
}

void TLGeneralPreferencesViewController::applyHistoryLimit(int64_t limit) {
    // The suite, its notification (the history is trimmed and the browser
    // reloads) and, while sync is on, the user's other devices.
    TLMirroredSettings::write(TLUserDefaultsClipboardSize, foundation::PlistValue(limit));
}

// Posts the clipboard-size notification too, the same one the limit uses, so listeners reload with
// the new order.
void TLGeneralPreferencesViewController::updateHistorySorting() {
    auto suite = TLSettings();
    int index = historySortButton_->currentIndex();
    suite->setBool(index != 0, TLUserDefaultsSortByAddDate);
    suite->setBool(index == 2, TLUserDefaultsReverseSort);
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsClipboardSize);
    suite->synchronize();
}

// The visibility change is announced with that same notification.
void TLGeneralPreferencesViewController::updateHistoryListClippingVisiblility() {
    auto suite = TLSettings();
    suite->setBool(showListClippingsButton_->isChecked(), TLUserDefaultsHideListItems);
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsClipboardSize);
    suite->synchronize();
}

void TLGeneralPreferencesViewController::updateAllowsDuplicatesOption() {
    auto suite = TLSettings();
    suite->setBool(allowDupeButton_->isChecked(), TLUserDefaultsAllowDupes);
    suite->synchronize();
}

void TLGeneralPreferencesViewController::updateDragOption() {
    auto suite = TLSettings();
    // Stores the index as is, within the range viewWillAppear accepts back.
    suite->setInteger(dragAndDropButton_->currentIndex(), TLUserDefaultsDragAction);
    suite->synchronize();
}

void TLGeneralPreferencesViewController::updateReturnKeyClosesWindow() {
    auto suite = TLSettings();
    suite->setBool(closeWindowButton_->isChecked(), TLUserDefaultsCopyPasteClosesWindow);
    suite->synchronize();
}

// symlink_status makes a dangling link count as present. With the error overload, a failed lookup
// yields false instead of throwing.
bool TLGeneralPreferencesViewController::pasteScriptIsPresent() const {
    std::error_code error;
    return fs::exists(fs::symlink_status(scriptsFolder() / kScriptName, error));
}

// Returns true when the helper was already there or installed now. On failure it shows a critical
// alert and returns false, and callers then undo the choice.
bool TLGeneralPreferencesViewController::installPasteScriptForChoice() {
    if (pasteScriptIsPresent()) return true;
    // The helper comes with the program: a choice that needs it installs it
    // without asking. Only a failure is shown, and the choice turns back.
    const fs::path folder = scriptsFolder();
    // An installer given in the environment replaces the default one.
    auto installed = environment_.installPasteScript ? environment_.installPasteScript(folder)
                                                     : TLPasteScript::installPasteScript(folder);
    if (installed) {
        TLLogInfo(TLLogContextGeneral, "Paste helper installed at %@", (folder / kScriptName).string());
        return true;
    }
    TLLogError(TLLogContextGeneral, "%@", installed.error().description());
    auto alert = std::make_unique<desktop::Alert>();
    alert->setAlertStyle(desktop::Alert::Style::Critical);
    alert->setMessageText(installed.error().localizedDescription());
    // The alert needs no answer, so its completion is empty.
    showAlert(std::move(alert), [](int) {});
    return false;
}

// Unchecking never needs the helper and is stored at once.
void TLGeneralPreferencesViewController::updatePasteUsingNumberedShortcuts() {
    auto suite = TLSettings();
    if (!pasteNumberedShortcuts_->isChecked()) {
        suite->setBool(false, TLUserDefaultsPasteNumberedShortcuts);
        suite->synchronize();
    } else if (installPasteScriptForChoice()) {
        suite->setBool(true, TLUserDefaultsPasteNumberedShortcuts);
        suite->synchronize();
    } else {
        // setChecked does not emit clicked, so undoing the box does not call this again.
        pasteNumberedShortcuts_->setChecked(false);
    }
}

// Shared by the six action pop-ups. On a failed install it reselects the first item whose data is
// the stored code; if none has it, the pop-up keeps the new choice and nothing is stored.
void TLGeneralPreferencesViewController::updateActionOption(QComboBox* button, const char* key) {
    auto suite = TLSettings();
    // The code is the item's data: the item added after an installation
    // stands for a code the items before it already have.
    const int64_t code = button->currentData().toLongLong();
    if (needsPasteScript(code) && !installPasteScriptForChoice()) {
        int stored = button->findData(QVariant::fromValue<qlonglong>(suite->integerForKey(key)));
        if (stored >= 0) button->setCurrentIndex(stored);
        return;
    }
    suite->setInteger(code, key);
    suite->synchronize();
}

void TLGeneralPreferencesViewController::updateDoubleClickOption() {
    updateActionOption(doubleClickButton_, TLUserDefaultsDoubleClickAction);
}
void TLGeneralPreferencesViewController::updateOptionClickOption() {
    updateActionOption(optionClickButton_, TLUserDefaultsOptionClickActionKey);
}
void TLGeneralPreferencesViewController::updateReturnKeyAction() {
    updateActionOption(returnKeyButton_, TLUserDefaultsReturnActionKey);
}
void TLGeneralPreferencesViewController::updateCommandReturnKeyAction() {
    updateActionOption(cmdReturnButton_, TLUserDefaultsCommandReturnActionKey);
}
void TLGeneralPreferencesViewController::updateOptionReturnKeyAction() {
    updateActionOption(optReturnButton_, TLUserDefaultsOptionReturnActionKey);
}
void TLGeneralPreferencesViewController::updateControlReturnKeyAction() {
    updateActionOption(ctrlReturnButton_, TLUserDefaultsControlReturnActionKey);
}

// alert_ holds one alert at a time: a new one withdraws the previous one before taking its place.
void TLGeneralPreferencesViewController::showAlert(std::unique_ptr<desktop::Alert> alert,
                                                   std::function<void(int)> completion) {
    // The alert shown before may still be inside its own completion: it goes
    // once that has returned.
    if (alert_) {
        std::shared_ptr<desktop::Alert> previous(alert_.release());
        previous->withdraw();
        // The empty block holds the last reference to the previous alert, so it is destroyed only
        // when the main queue runs that block.
        dispatch::Queue::main()->async([previous] {});
    }
    alert_ = std::move(alert);
    alert_->beginSheetModalForWindow(window(), std::move(completion));
}

// Also the entry point for the retries that askToInstallScript queues.
void TLGeneralPreferencesViewController::installScript() { askToInstallScript(); }

void TLGeneralPreferencesViewController::askToInstallScript() {
    const fs::path folder = scriptsFolder();
    // Kept as a member so the completion can read the chosen URLs; a new panel replaces any
    // earlier one.
    panel_ = std::make_unique<desktop::OpenPanel>();
    panel_->setCanChooseFiles(false);
    panel_->setCanChooseDirectories(true);
    panel_->setAllowsMultipleSelection(false);
    panel_->setDirectoryURL(folder);
    panel_->setPrompt("Install Script");
    panel_->setMessage(foundation::format("Please select the folder %@", folder.string()));
    std::weak_ptr<GeneralPane*> alive = self_;
    // Reopens the panel on a later main-queue turn, after the current sheet callback has returned,
    // and only while the pane is alive.
    auto again = [alive] {
        dispatch::Queue::main()->async([alive] {
            if (auto self = alive.lock(); self && *self) (*self)->installScript();
        });
    };
    panel_->beginSheetModalForWindow(window(), [alive, folder, again](int response) {
        auto self = alive.lock();
        // A cancelled panel or a destroyed pane ends here with nothing installed.
        if (!self || !*self || response != desktop::OpenPanel::kOK) return;
        GeneralPane* pane = *self;
        const auto& chosen = pane->panel_->URLs();
        if (chosen.empty()) return;
        // A folder other than the scripts folder brings a warning; answering it with the first
        // button reopens the panel.
        if (!sameFolder(chosen.front(), folder)) {
            auto alert = std::make_unique<desktop::Alert>();
            alert->setAlertStyle(desktop::Alert::Style::Warning);
            alert->setMessageText("Incorrect script folder");
            alert->setInformativeText(foundation::format("Please select the folder %@", folder.string()));
            pane->showAlert(std::move(alert), [again](int response) {
                if (response == desktop::Alert::kFirstButtonReturn) again();
            });
            return;
        }
        // By this point the chosen folder is the scripts folder itself.
        auto installed = pane->environment_.installPasteScript ? pane->environment_.installPasteScript(chosen.front())
                                                               : TLPasteScript::installPasteScript(chosen.front());
        if (installed) {
            auto alert = std::make_unique<desktop::Alert>();
            alert->setAlertStyle(desktop::Alert::Style::Informational);
            alert->setMessageText("Direct Paste Helper Installed");
            alert->setInformativeText(
                "You can now paste selected items directly into the active application. Select \"Paste in ...\" "
                "from the right click menu, or use the Ctrl+V shortcut, or set it as a double click action.");
            pane->showAlert(std::move(alert), [](int) {});
            // The flag keeps repeated installs from adding the item more than once; only the
            // double-click pop-up gets it.
            if (!pane->pasteInAppAdded_) {
                // It stands for copy and paste, so a choice of it is stored
                // as that code and shows again after a restart.
                pane->doubleClickButton_->addItem(QStringLiteral("Paste in App"),
                                                  QVariant::fromValue<qlonglong>(CopyAndPaste));
                pane->pasteInAppAdded_ = true;
            }
            return;
        }
        const foundation::Error& error = installed.error();
        if (error.code == kFileExistsError) return;
        TLLogError(TLLogContextGeneral, "%@", error.description());
        auto alert = std::make_unique<desktop::Alert>();
        alert->setAlertStyle(desktop::Alert::Style::Critical);
        alert->setMessageText(error.localizedDescription());
        // Any other failure is shown, and the panel reopens whatever the answer.
        pane->showAlert(std::move(alert), [again](int) { again(); });
    });
}
