/*
 * Builds the preferences window as a toolbar of checkable actions, one per kTabs entry, in an
 * exclusive group above a stacked widget. Clicking an action or calling a select method goes
 * through selectTab. On a tab's first selection, selectTab builds its pane from a process-wide
 * factory map, or uses an empty widget if none is registered. It also routes the pane's combo
 * boxes' window-command keys to the window and adds the pane to the stack. Since the constructor
 * already selects General, a factory registered afterwards does not reach that controller's
 * General pane.
 */
#include "TLPreferencesWindowController.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include <map>

#include "TLWindowAppearance.h"
#include "TLWindowCommandKeys.h"

namespace {

using Tab = TLPreferencesWindowController::Tab;

// The identifier is the action's label, the action's object name and the prefix of the pane's
// object name; selectTab finds the action again by it.
struct TabInfo {
    Tab tab;
    const char* identifier;
    QStyle::StandardPixmap icon;
};

// This order sets the toolbar's order only; panes_ is indexed by the Tab value, not by position
// here.
const TabInfo kTabs[] = {
    {Tab::General, "General", QStyle::SP_ComputerIcon},
    {Tab::Appearance, "Appearance", QStyle::SP_DesktopIcon},
    {Tab::Sync, "Sync", QStyle::SP_BrowserReload},
    {Tab::Rules, "Rules", QStyle::SP_FileDialogDetailedView},
    {Tab::Hotkeys, "Hotkeys", QStyle::SP_CommandLink},
    {Tab::Templates, "Templates", QStyle::SP_FileDialogContentsView},
};

constexpr QSize kToolbarIconSize(24, 24);

// A function-local static is built on first use, so a registerPane call made during other files'
// static initialisation still finds the map; every controller reads the same map.
std::map<Tab, TLPreferencesWindowController::PaneFactory>& paneFactories() {
    static std::map<Tab, TLPreferencesWindowController::PaneFactory> factories;
    return factories;
}

class PreferencesWindow final : public QWidget {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!TLWindowCommandKeys::handleKeyPress(*this, *event)) QWidget::keyPressEvent(event);
    }
};

// A combo box takes every key with a text for its keyboard search, Ctrl+W's
// and Ctrl+Q's too: those go on to the window.
class WindowCommandsPassOn final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Non-key events and other keys return false, so the combo box handles them unchanged.
        if (event->type() != QEvent::KeyPress || !TLWindowCommandKeys::isWindowCommand(static_cast<QKeyEvent&>(*event)))
            return false;
        event->ignore();  // not taken: Qt offers it to the parents
        return true;
    }
};

// The style's icons come in several sizes, and a tool button draws an icon at
// its own size with the label under it: each is centred on one square of the
// toolbar's size, so the labels share one line.
QIcon toolbarIcon(const QStyle& style, QStyle::StandardPixmap which) {
    // The pixmap may come back smaller than asked: a 16x16 one is drawn at (4,4) on the 24x24
    // square.
    const QPixmap own = style.standardIcon(which).pixmap(kToolbarIconSize);
    QPixmap square(kToolbarIconSize);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.drawPixmap((square.width() - own.width()) / 2, (square.height() - own.height()) / 2, own);
    painter.end();
    return QIcon(square);
}

}  // namespace

void TLPreferencesWindowController::registerPane(Tab tab, PaneFactory factory) {
    // A second registration for the same tab replaces the first, but only panes not yet made use
    // it.
    paneFactories()[tab] = std::move(factory);
}

const char* TLPreferencesWindowController::identifierForTab(Tab tab) {
    for (const auto& info : kTabs) {
        if (info.tab == tab) return info.identifier;
    }
    // An empty result names the pane just "Pane" and finds no toolbar action.
    return "";
}

TLPreferencesWindowController::TLPreferencesWindowController() : window_(std::make_unique<PreferencesWindow>()) {
    window_->setObjectName(QStringLiteral("TLPreferencesWindow"));
    window_->setWindowTitle(QStringLiteral("Preferences"));
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    toolbar_ = new QToolBar(window_.get());
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setMovable(false);
    toolbar_->setIconSize(kToolbarIconSize);
    tabs_ = new QActionGroup(toolbar_);
    tabs_->setExclusive(true);
    for (const auto& info : kTabs) {
        QAction* action =
            toolbar_->addAction(toolbarIcon(*window_->style(), info.icon), QString::fromLatin1(info.identifier));
        action->setObjectName(QString::fromLatin1(info.identifier));
        action->setCheckable(true);
        tabs_->addAction(action);
        Tab tab = info.tab;
        // With window_ as the context object, the connection goes away with the window, so the
        // lambda's this is not used afterwards.
        QObject::connect(action, &QAction::triggered, window_.get(), [this, tab] { selectTab(tab); });
    }
    layout->addWidget(toolbar_);
    stack_ = new QStackedWidget(window_.get());
    layout->addWidget(stack_, 1);
    window_->resize(560, 420);
    // This filter must exist before windowDidLoad runs, because selecting General already installs
    // it on that pane's combo boxes.
    windowCommandsPassOn_ = new WindowCommandsPassOn(window_.get());
    windowDidLoad();
}

TLPreferencesWindowController::~TLPreferencesWindowController() = default;

void TLPreferencesWindowController::windowDidLoad() {
    appearance_ = std::make_unique<TLWindowAppearance>(*window_, QColor::fromRgbF(0.925f, 0.925f, 0.925f, 1.0f));
    // General's pane is therefore made during construction, before anything shows the window.
    selectGeneralTab();
}

void TLPreferencesWindowController::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void TLPreferencesWindowController::selectGeneralTab() { selectTab(Tab::General); }
void TLPreferencesWindowController::selectAppearanceTab() { selectTab(Tab::Appearance); }
void TLPreferencesWindowController::selectSyncTab() { selectTab(Tab::Sync); }
void TLPreferencesWindowController::selectRulesTab() { selectTab(Tab::Rules); }
void TLPreferencesWindowController::selectHotkeysTab() { selectTab(Tab::Hotkeys); }
void TLPreferencesWindowController::selectTemplatesTab() { selectTab(Tab::Templates); }

void TLPreferencesWindowController::selectTab(Tab tab) {
    // This relies on the enum values running from 0 to kTabCount - 1.
    auto index = static_cast<size_t>(tab);
    if (!panes_[index]) {
        std::unique_ptr<QWidget> made;
        auto& factories = paneFactories();
        // A registered but empty factory, or one returning null, falls back to the blank widget
        // below.
        if (auto it = factories.find(tab); it != factories.end() && it->second) made = it->second();
        if (!made) made = std::make_unique<QWidget>();
        made->setObjectName(QString::fromLatin1(identifierForTab(tab)) + QStringLiteral("Pane"));
        // Only combo boxes inside the pane at this moment get the filter.
        for (auto* combo : made->findChildren<QComboBox*>()) combo->installEventFilter(windowCommandsPassOn_);
        panes_[index] = made.get();
        // The stack takes ownership; panes_ keeps a plain pointer that stays valid while the stack
        // lives.
        stack_->addWidget(made.release());
    }
    stack_->setCurrentWidget(panes_[index]);
    // Checking the action keeps the toolbar in step when the tab is chosen by code; the exclusive
    // group unchecks the previous one.
    if (QAction* action = toolbar_->findChild<QAction*>(QString::fromLatin1(identifierForTab(tab))))
        action->setChecked(true);
    selected_ = tab;
}
