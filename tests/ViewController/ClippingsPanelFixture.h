/*
 * Gives each panel test a store opened from the model in the source tree under a temporary home, a
 * virtual clock, an emptied row-height cache and a fake notification centre, and builds the panel
 * only when a test calls makePanel. Tests insert clippings and lists with add, addImage and
 * makeList. A test may call useMemoryClipboard first, because makePanel copies panelConfiguration_
 * at the moment it runs. Tests then compare shown() with expected(). drain waits out the panel's
 * measuring and thumbnail work, advance moves the virtual clock and runs the main queue, and
 * TearDown releases the panel before the context and database.
 */
#pragma once
// The clippings panel over a store in a temporary home, on Qt's offscreen
// platform with the virtual clock: the fixture the panel's tests share.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ViewController/TLClippingsViewController.h"
#include "ViewController/TLClippingRowHeights.h"
#include "ViewController/TLClippingThumbnails.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "tests/support/FakeUserNotificationCenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"
#include "views/TLCellHeightCache.h"

namespace panelTest {

namespace fs = std::filesystem;
using Panel = TLClippingsViewController;

class ClippingsPanelTest : public ::testing::Test {
protected:
    // Clears heights an earlier test cached, so row heights come only from this test's
    // measurements.
    void SetUp() override {
        dispatch::Clock::useVirtualTime(1000);
        TLCellHeightCache::sharedCache().setCachedHeights(foundation::PlistValue::Dictionary{});
        openStore();
    }
    void TearDown() override {
        // Pending measurements are drained while the panel still exists, and the panel goes before
        // the context and database it reads. The last main-queue run takes whatever those releases
        // left queued, before the clock goes back to real time.
        if (panel_) drain();
        panel_.reset();
        context_.reset();
        database_.reset();
        dispatch::MainQueue::runUntilIdle();
        dispatch::Clock::useRealTime();
    }

    void openStore() {
        // An ASSERT inside a void helper only returns from the helper, so SetUp carries on even
        // when no context came back.
        database_ = std::make_unique<TLDatabaseManager>(TLDatabaseManager::Configuration{
            fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", home_.dataHome() / "Tavlo", 100});
        context_ = database_->managedObjectContext();
        ASSERT_TRUE(context_);
    }

    // A clipping copied `age` seconds before the clock's now.
    std::shared_ptr<Clipping> add(const std::string& text, double age, const std::shared_ptr<List>& list = nullptr,
                                  bool save = true) {
        // Both dates come from the fixed 1.7e9, not from the virtual clock: age 30 gives
        // 1699999970, and a larger age gives an older clipping. An empty text leaves the text
        // unset, and save false leaves the insert unsaved for the caller to finish.
        auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(Clipping::makeClippingID());
        if (!text.empty()) clipping->setText(text);
        auto date = foundation::Date(1.7e9 - age);
        clipping->setTavloDate(date);
        clipping->setAddDate(date);
        if (list) clipping->setList(list);
        if (save) {
            EXPECT_TRUE(context_->save().ok());
        }
        return clipping;
    }
    std::shared_ptr<Clipping> addImage(const std::string& type, double age) {
        // Inserted unsaved so that the image and the new clipping reach the store in one save.
        auto clipping = add("", age, nullptr, false);
        clipping->setImage(type);
        EXPECT_TRUE(context_->save().ok());
        return clipping;
    }
    std::shared_ptr<List> makeList(const std::string& name) {
        // The identifier is built from the name, so two lists given the same name get the same
        // identifier.
        auto list = std::static_pointer_cast<List>(context_->insertNewObject(List::kEntityName));
        list->setListID("L-" + name);
        list->setName(name);
        EXPECT_TRUE(context_->save().ok());
        return list;
    }
    static fs::path assetFolder(const Clipping& clipping) {
        auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(clipping.clippingID());
        EXPECT_TRUE(folder);
        // Creates the folder and any missing parents, so a test can write assets into it.
        fs::create_directories(folder->filePath());
        return folder->filePath();
    }

    Panel& makePanel(int width = 360, int height = 600) {
        // What a test sets in panelConfiguration_ (a pasteboard manager, a save) is kept.
        Panel::Configuration configuration = panelConfiguration_;
        configuration.context = context_;
        // Read each time the panel asks, so a test can change pasteboardIDs_ after the panel is
        // made; it holds nullopt until a test sets it.
        configuration.pasteboardClippingIDs = [this] { return pasteboardIDs_; };
        // Replaces the configuration's save only when a test set saveContext_.
        if (saveContext_) configuration.saveContext = saveContext_;
        panel_ = std::make_unique<Panel>(configuration);
        // The desktop's notifications stay in the test.
        panel_->setUserNotificationCenter([center = notifications_] { return center; });
        panel_->resize(width, height);
        panel_->show();
        // The panel's first measurements and thumbnails are done before the test touches it.
        drain();
        return *panel_;
    }
    // A pasteboard manager over a clipboard in memory, writing its copies on
    // the main queue and telling the front application given; the panel made
    // next uses both.
    void useMemoryClipboard(std::shared_ptr<desktop::FrontApplication> front) {
        memory_ = std::make_shared<desktop::MemoryPasteboard>();
        general_ = std::make_shared<TLMacPasteboard>();
        general_->setPasteboard(memory_);
        TLPasteboardManager::Configuration configuration;
        configuration.generalPasteboard = general_;
        configuration.managedObjectContext = context_;
        configuration.frontApplication = front;
        // Copies are written by work on the main queue, so they land only when the main queue
        // runs, as advance makes it do.
        configuration.writerQueue = dispatch::Queue::main();
        manager_ = std::make_shared<TLPasteboardManager>(std::move(configuration));
        // Only a panel made after this call gets the manager and front application; a panel
        // already made keeps its configuration.
        panelConfiguration_.pasteboardManager = manager_;
        panelConfiguration_.frontApplication = std::move(front);
    }
    // Runs the measuring and thumbnail queues and what they hand back, until quiet.
    void drain() {
        // Repeats until waitUntilQuiet reports quiet. The empty sync returns once the thumbnail
        // work queued ahead of it has run. With no panel, the lambda does nothing.
        EXPECT_TRUE(testsupport::waitUntilQuiet([this] {
            if (!panel_) return;
            panel_->rowHeights().waitForMeasurements();
            panel_->thumbnails().queue()->sync([] {});
        }));
    }
    void advance(double seconds) {
        dispatch::Clock::advance(seconds);
        dispatch::MainQueue::runUntilIdle();
    }

    // The clippings the panel shows, by identifier.
    std::vector<std::string> shown() const {
        std::vector<std::string> ids;
        // Rows come from the table's model; a clipping with no identifier shows as an empty
        // string.
        for (int row = 0; row < panel_->tableView()->model()->rowCount(); ++row)
            ids.push_back(panel_->clippingAtRow(row)->clippingID().value_or(""));
        return ids;
    }
    // The first rows the fetch holds, capped as the panel caps them.
    std::vector<std::string> expected() {
        std::vector<std::string> ids;
        auto& controller = panel_->clippingsController();
        // numberOfRows caps the count, so fetched clippings past the cap are left out.
        int64_t rows = panel_->numberOfRows();
        for (int64_t i = 0; i < rows; ++i)
            ids.push_back(
                std::static_pointer_cast<Clipping>(controller.objectAtIndex(uint64_t(i)))->clippingID().value_or(""));
        return ids;
    }
    // The footer label's text colour, as its palette holds it.
    QColor footerColor() const { return panel_->footerLabel()->palette().color(QPalette::WindowText); }

    testsupport::TempHome home_;
    std::shared_ptr<testsupport::FakeUserNotificationCenter> notifications_ =
        std::make_shared<testsupport::FakeUserNotificationCenter>();
    std::unique_ptr<TLDatabaseManager> database_;
    std::shared_ptr<store::Context> context_;
    std::unique_ptr<Panel> panel_;
    std::optional<std::vector<std::string>> pasteboardIDs_;
    Panel::Configuration panelConfiguration_;
    std::function<foundation::Result<void>(store::Context&)> saveContext_;
    std::shared_ptr<desktop::MemoryPasteboard> memory_;
    std::shared_ptr<TLMacPasteboard> general_;
    std::shared_ptr<TLPasteboardManager> manager_;
};

}  // namespace panelTest
