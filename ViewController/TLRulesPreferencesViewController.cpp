/*
 * Keeps no copy of the rules: each read goes back to TLSettings through storedRules(), and each
 * change writes the whole array back and synchronizes. Row 0 is the default rule and row n shows
 * stored rule n-1; each row is a TLApplicationCellView whose options pop-up offers Do Not Save,
 * Save to Tavlo and one "Add to" item per fetched list. Callbacks held by cells, the applications
 * menu and the open panel capture a weak copy of self_, whose pointee the destructor nulls, so a
 * callback that fires after the pane is gone does nothing.
 */
#include "TLRulesPreferencesViewController.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "kit/List.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/desktop/DesktopEntries.h"
#include "platform/desktop/Menu.h"
#include "platform/desktop/MenuItem.h"
#include "platform/desktop/OpenPanel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "platform/store/FetchRequest.h"
#include "views/TLApplicationCellView.h"

namespace {

namespace fs = std::filesystem;
using foundation::PlistValue;
using RulesPane = TLRulesPreferencesViewController;

// No stored rules read as an empty array.
PlistValue::Array storedRules() { return TLSettings()->arrayForKey(TLApplicationRules).value_or(PlistValue::Array{}); }

// Empty string when the rule has no such key or its value has no string form.
std::string stringIn(const PlistValue& rule, const char* key) {
    const PlistValue* value = rule.get(key);
    return value ? value->stringValue().value_or("") : std::string();
}

// The icon a desktop entry names: a file, or a name in the icon theme.
QIcon iconFor(const desktop::DesktopEntry* entry, const QStyle* style) {
    // The fallback chain: the theme's executable icon, else the style's file icon.
    QIcon generic =
        QIcon::fromTheme(QStringLiteral("application-x-executable"), style->standardIcon(QStyle::SP_FileIcon));
    if (!entry || entry->icon.empty()) return generic;
    QString icon = QString::fromStdString(entry->icon);
    // An absolute path is used only when it names a regular file; the error_code overload keeps an
    // unreadable path from throwing.
    if (fs::path(entry->icon).is_absolute()) {
        std::error_code error;
        return fs::is_regular_file(entry->icon, error) ? QIcon(icon) : generic;
    }
    // A bare name is looked up in the icon theme, with the generic icon as fallback.
    return QIcon::fromTheme(icon, generic);
}

}  // namespace

TLRulesPreferencesViewController::TLRulesPreferencesViewController(std::shared_ptr<store::Context> context,
                                                                   QWidget* parent)
    : QWidget(parent), context_(std::move(context)), tableView_(new QTableWidget(this)),
      addButton_(new QToolButton(this)), removeButton_(new QToolButton(this)),
      self_(std::make_shared<RulesPane*>(this)) {
    setObjectName(QStringLiteral("Rules"));
    tableView_->setColumnCount(1);
    tableView_->horizontalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->verticalHeader()->hide();
    // Rows are fixed at kRowHeight (48) because each holds a cell widget of that height.
    tableView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    tableView_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // No in-place editing: changes go through each cell's pop-up.
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setShowGrid(false);
    addButton_->setText(QStringLiteral("+"));
    addButton_->setToolTip(QStringLiteral("Add applications"));
    removeButton_->setText(QStringLiteral("−"));
    removeButton_->setToolTip(QStringLiteral("Remove the selected rules"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tableView_, 1);
    auto* control = new QHBoxLayout;
    control->setSpacing(0);
    control->addWidget(addButton_);
    control->addWidget(removeButton_);
    control->addStretch(1);
    layout->addLayout(control);

    // Segment numbers as controlClicked() reads them: 0 adds, 1 removes.
    connect(addButton_, &QToolButton::clicked, this, [this] { controlClicked(0); });
    connect(removeButton_, &QToolButton::clicked, this, [this] { controlClicked(1); });
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionDidChange(); });
    // Fills the table before the first show as well.
    viewWillAppear();
}

// Callbacks that still hold a locked or weak copy see the null pointee and skip their work.
TLRulesPreferencesViewController::~TLRulesPreferencesViewController() { *self_ = nullptr; }

void TLRulesPreferencesViewController::showEvent(QShowEvent* event) {
    viewWillAppear();
    QWidget::showEvent(event);
}

// Lists are refetched sorted by name ascending; on a failed fetch the error is logged and lists_
// stays empty, so no list items are offered and any list rule shows as Save to Tavlo.
void TLRulesPreferencesViewController::viewWillAppear() {
    lists_.clear();
    std::shared_ptr<store::Context> context = context_;
    // With no context from either source, the lists stay empty.
    if (!context) context = TLDatabaseManager::sharedManager()->managedObjectContext();
    if (context) {
        store::FetchRequest request(List::kEntityName);
        request.sortDescriptors = {{"name", true}};
        auto found = context->fetch(request);
        if (found) {
            for (const auto& object : found.value())
                if (auto list = std::dynamic_pointer_cast<List>(object)) lists_.push_back(std::move(list));
        } else {
            TLLogError(TLLogContextGeneral, "%@", found.error().description());
        }
    }
    reloadData();
    // Reloading clears the selection, so the remove button is disabled to match.
    removeButton_->setEnabled(false);
}

TLApplicationCellView* TLRulesPreferencesViewController::cellAtRow(int row) const {
    return dynamic_cast<TLApplicationCellView*>(tableView_->cellWidget(row, 0));
}

void TLRulesPreferencesViewController::reloadData() {
    // One row more than the rules for the default rule: 3 stored rules give 4 rows.
    const int rows = int(storedRules().size()) + 1;
    tableView_->clearSelection();
    // Dropping to zero rows first discards every old cell widget, so no row keeps a cell bound to
    // a rule that moved.
    tableView_->setRowCount(0);
    tableView_->setRowCount(rows);
    // The installed applications give the rules' icons.
    const desktop::DesktopEntries entries = rows > 1 ? desktop::DesktopEntries::load() : desktop::DesktopEntries();
    for (int row = 0; row < rows; ++row) {
        auto* cell = new TLApplicationCellView;
        configureCell(*cell, row, entries);
        tableView_->setCellWidget(row, 0, cell);
    }
}

void TLRulesPreferencesViewController::configureCell(TLApplicationCellView& cell, int row,
                                                     const desktop::DesktopEntries& entries) {
    QComboBox* options = cell.optionsButton();
    options->clear();
    options->addItem(QStringLiteral("Do Not Save"));
    // Item indices: 0 Do Not Save, 1 separator, 2 Save to Tavlo, 3 separator, then list i at 4 +
    // i, matching kDoNotSaveItem, kSaveItem and kFirstListItem.
    options->insertSeparator(1);
    options->addItem(QStringLiteral("Save to Tavlo"));
    options->insertSeparator(3);
    for (const auto& list : lists_)
        options->addItem(QString::fromStdString(foundation::format("Add to %@", list->name().value_or(""))));
    // The item of a list by its identifier; "Save to Tavlo" when no list has it.
    auto itemForList = [this](const std::string& listID) {
        for (size_t i = 0; i < lists_.size(); ++i)
            if (!listID.empty() && lists_[i]->listID().value_or("") == listID) return kFirstListItem + int(i);
        return kSaveItem;
    };
    // Weak copy for the cell's callback, checked before each use.
    std::weak_ptr<RulesPane*> alive = self_;
    // The icon is drawn square at the image view's width.
    const int extent = cell.imageView()->width();
    if (row == 0) {
        auto suite = TLSettings();
        QIcon icon = QIcon::fromTheme(QStringLiteral("tavlo"));
        // The bundle's AppIcon.png, when present, wins over the theme icon.
        if (auto path = foundation::Bundle::main()->pathForResource("AppIcon", "png"))
            icon = QIcon(QString::fromStdString(path->string()));
        cell.imageView()->setPixmap(icon.pixmap(extent, extent));
        cell.textField()->setText(QStringLiteral("Default Rule"));
        // Stored option codes: 1 is Do Not Save, 2 is save into TLDefaultListID's list, anything
        // else is Save. Code 2 naming the second list selects item 5.
        int64_t option = suite->integerForKey(TLDefaultRuleOption);
        options->setCurrentIndex(option == 1   ? kDoNotSaveItem
                                 : option == 2 ? itemForList(suite->stringForKey(TLDefaultListID).value_or(""))
                                               : kSaveItem);
        cell.setUpdateRule([alive](int index) {
            if (auto self = alive.lock(); self && *self) (*self)->updateDefaultRule(index);
        });
        return;
    }
    const PlistValue::Array rules = storedRules();
    const size_t at = size_t(row - 1);
    // The rules are reread here, so the row may no longer have a rule behind it.
    if (at >= rules.size()) return;
    const PlistValue& rule = rules[at];
    cell.imageView()->setPixmap(
        iconFor(entries.entryWithID(stringIn(rule, TLAppRuleBundleIdentifier)), style()).pixmap(extent, extent));
    cell.textField()->setText(QString::fromStdString(stringIn(rule, TLAppRuleBundleName)));
    const PlistValue* option = rule.get(TLAppRuleOption);
    // A rule with no option reads as 0, shown as Save to Tavlo.
    int64_t code = option ? option->integerValue() : 0;
    options->setCurrentIndex(code == 1   ? kDoNotSaveItem
                             : code == 2 ? itemForList(stringIn(rule, TLAppRuleListID))
                                         : kSaveItem);
    // The callback keeps the rule's index, not the rule; updateRule() rereads and bounds-checks
    // it.
    cell.setUpdateRule([alive, at](int index) {
        if (auto self = alive.lock(); self && *self) (*self)->updateRule(at, index);
    });
}

void TLRulesPreferencesViewController::updateDefaultRule(int index) {
    auto suite = TLSettings();
    // Do Not Save stores 1 and Save stores 0; in both cases the list identifier is removed.
    if (index == kDoNotSaveItem || index == kSaveItem) {
        suite->setInteger(index == kDoNotSaveItem ? 1 : 0, TLDefaultRuleOption);
        suite->removeObjectForKey(TLDefaultListID);
    } else if (index >= kFirstListItem && size_t(index - kFirstListItem) < lists_.size()) {
        suite->setInteger(2, TLDefaultRuleOption);
        suite->setObject(PlistValue(lists_[size_t(index - kFirstListItem)]->listID().value_or("")), TLDefaultListID);
    } else {
        return;
    }
    suite->synchronize();
}

void TLRulesPreferencesViewController::updateRule(size_t at, int index) {
    auto suite = TLSettings();
    PlistValue::Array rules = storedRules();
    // Another writer may have shortened the rules since the row was made.
    if (at >= rules.size()) return;
    // Edits a copy of the rule, then writes the whole array back.
    PlistValue rule = rules[at];
    PlistValue::Dictionary* fields = rule.asDictionary();
    // A rule that is not a dictionary is left unchanged.
    if (!fields) return;
    if (index == kDoNotSaveItem || index == kSaveItem) {
        (*fields)[TLAppRuleOption] = PlistValue(int64_t(index == kDoNotSaveItem ? 1 : 0));
        fields->erase(TLAppRuleListID);
    } else if (index >= kFirstListItem && size_t(index - kFirstListItem) < lists_.size()) {
        (*fields)[TLAppRuleOption] = PlistValue(int64_t(2));
        (*fields)[TLAppRuleListID] = PlistValue(lists_[size_t(index - kFirstListItem)]->listID().value_or(""));
    } else {
        return;
    }
    rules[at] = std::move(rule);
    suite->setObject(PlistValue(std::move(rules)), TLApplicationRules);
    suite->synchronize();
}

void TLRulesPreferencesViewController::selectionDidChange() {
    // The default rule cannot go; any rule row selected can.
    bool removable = false;
    // Any selected row past row 0 makes the selection removable.
    for (const QModelIndex& index : tableView_->selectionModel()->selectedRows())
        if (index.row() >= 1) removable = true;
    removeButton_->setEnabled(removable);
}

void TLRulesPreferencesViewController::controlClicked(int segment) {
    if (segment == 1) {
        deleteSelectedRules();
        return;
    }
    // The applications the desktop shows, by name; those with a rule already
    // are there, not to be chosen again.
    std::set<std::string> ruled;
    // Identifiers of rules already stored, used to disable their menu items.
    for (const auto& rule : storedRules()) ruled.insert(stringIn(rule, TLAppRuleBundleIdentifier));
    const desktop::DesktopEntries installed = desktop::DesktopEntries::load();
    std::vector<const desktop::DesktopEntry*> shown;
    for (const auto& entry : installed.entries())
        if (!entry.noDisplay) shown.push_back(&entry);
    auto nameOf = [](const desktop::DesktopEntry& entry) {
        return QString::fromStdString(entry.name.empty() ? entry.id : entry.name);
    };
    // Case-insensitive by name (or by id when the name is empty); the stable sort keeps load order
    // between equal names.
    std::stable_sort(shown.begin(), shown.end(), [&](const auto* a, const auto* b) {
        return QString::compare(nameOf(*a), nameOf(*b), Qt::CaseInsensitive) < 0;
    });
    auto menu = std::make_shared<desktop::Menu>("Applications");
    std::weak_ptr<RulesPane*> alive = self_;
    for (const desktop::DesktopEntry* entry : shown) {
        auto item = std::make_shared<desktop::MenuItem>(nameOf(*entry).toStdString(),
                                                        [alive, chosen = *entry](desktop::MenuItem&) {
                                                            if (auto self = alive.lock(); self && *self)
                                                                (*self)->addRules({chosen});
                                                        });
        item->setImage(iconFor(entry, style()));
        // Applications that already have a rule are listed but cannot be chosen.
        item->setEnabled(!ruled.count(entry->id));
        menu->addItem(std::move(item));
    }
    // The separator appears only when there are applications above "Other...".
    if (!shown.empty()) menu->addItem(desktop::MenuItem::separatorItem());
    menu->addItem(std::make_shared<desktop::MenuItem>("Other...", [alive](desktop::MenuItem&) {
        if (auto self = alive.lock(); self && *self) (*self)->chooseApplicationFiles();
    }));
    // Kept in applicationsMenu_ so the menu outlives this call and applicationsMenu() can return
    // it.
    applicationsMenu_ = menu;
    // Pops up at the add button's lower-left corner.
    menu->popUp(addButton_->mapToGlobal(QPoint(0, addButton_->height())));
}

void TLRulesPreferencesViewController::chooseApplicationFiles() {
    // The folders that are there: the first to start in, all in the sidebar.
    auto folders = desktop::DesktopEntries::applicationFolders();
    // Only folders that exist as directories are kept.
    std::erase_if(folders, [](const fs::path& folder) {
        std::error_code error;
        return !fs::is_directory(folder, error);
    });
    // With no folder left, the panel starts at an empty path.
    const fs::path start = folders.empty() ? fs::path() : folders.front();
    // Each call replaces the previous panel.
    panel_ = std::make_unique<desktop::OpenPanel>();
    panel_->setCanChooseFiles(true);
    panel_->setCanChooseDirectories(false);
    panel_->setAllowsMultipleSelection(true);
    panel_->setAllowedFilePatterns({"*.desktop"});
    panel_->setDirectoryURL(start);
    panel_->setSidebarURLs(folders);
    panel_->setPrompt("Add");
    panel_->setMessage("Choose the applications to make rules for");
    std::weak_ptr<RulesPane*> alive = self_;
    // The completion reads the choice from panel_; cancel, or a pane already gone, does nothing.
    panel_->beginSheetModalForWindow(window(), [alive](int response) {
        auto self = alive.lock();
        if (!self || !*self || response != desktop::OpenPanel::kOK) return;
        (*self)->addApplications((*self)->panel_->URLs());
    });
}

void TLRulesPreferencesViewController::addApplications(const std::vector<fs::path>& paths) {
    const auto folders = desktop::DesktopEntries::applicationFolders();
    std::vector<desktop::DesktopEntry> entries;
    for (const auto& path : paths) {
        // Each file's id is worked out from its path against the application folders; a file that
        // does not read as an entry is logged and skipped.
        std::string id = desktop::DesktopEntries::idForPath(path, folders);
        if (auto entry = desktop::DesktopEntries::read(path, id)) entries.push_back(std::move(*entry));
        else TLLogInfo(TLLogContextGeneral, "Not an application: %@", path.string());
    }
    addRules(entries);
}

void TLRulesPreferencesViewController::addRules(const std::vector<desktop::DesktopEntry>& entries) {
    PlistValue::Array rules = storedRules();
    std::set<std::string> ruled;
    for (const auto& rule : rules) ruled.insert(stringIn(rule, TLAppRuleBundleIdentifier));
    for (const auto& entry : entries) {
        // Skips entries already ruled, whether stored before or added earlier in this batch, using
        // the set's insert result.
        if (!ruled.insert(entry.id).second) continue;
        // A new rule holds only its name and id; with no option it shows as Save to Tavlo.
        rules.push_back(PlistValue(PlistValue::Dictionary{
            {TLAppRuleBundleName, PlistValue(entry.name.empty() ? entry.id : entry.name)},
            {TLAppRuleBundleIdentifier, PlistValue(entry.id)},
        }));
    }
    // The whole array is re-sorted by name case-insensitively, so old rules can change index;
    // reloadData() below rebuilds every cell with its new index.
    std::stable_sort(rules.begin(), rules.end(), [](const PlistValue& a, const PlistValue& b) {
        return QString::compare(QString::fromStdString(stringIn(a, TLAppRuleBundleName)),
                                QString::fromStdString(stringIn(b, TLAppRuleBundleName)), Qt::CaseInsensitive) < 0;
    });
    auto suite = TLSettings();
    suite->setObject(PlistValue(std::move(rules)), TLApplicationRules);
    suite->synchronize();
    reloadData();
    removeButton_->setEnabled(false);
}

void TLRulesPreferencesViewController::deleteSelectedRules() {
    std::vector<int> rows;
    // Rows are collected before the selection is cleared.
    for (const QModelIndex& index : tableView_->selectionModel()->selectedRows()) rows.push_back(index.row());
    tableView_->clearSelection();
    // The default rule is never removed, even when its row was selected too.
    std::erase_if(rows, [](int row) { return row < 1; });
    if (rows.empty()) return;
    // Sorted and then erased from the highest row down, so one erase never shifts a later index:
    // rows 2 and 4 erase rule 3, then rule 1.
    std::sort(rows.begin(), rows.end());
    PlistValue::Array rules = storedRules();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        size_t at = size_t(*it - 1);
        // Bounds check against the reread rules.
        if (at < rules.size()) rules.erase(rules.begin() + std::ptrdiff_t(at));
    }
    auto suite = TLSettings();
    suite->setObject(PlistValue(std::move(rules)), TLApplicationRules);
    suite->synchronize();
    // The rows below a removed one now show other rules: each is made again.
    reloadData();
    removeButton_->setEnabled(false);
}
