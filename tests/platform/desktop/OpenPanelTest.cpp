// The open panel: a real file dialog set up as asked and answered by hand, and
// the driver that answers panels in tests, on the main queue.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QSplitter>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <fstream>

#include "platform/desktop/OpenPanel.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using desktop::OpenPanel;

// Clears the driver so no later test answers with this one's lambda, then runs the main queue so
// pending completions finish while the test's objects still exist.
class OpenPanelTest : public ::testing::Test {
protected:
    void TearDown() override {
        OpenPanel::setDriver(nullptr);
        testsupport::runMainQueue(8);
    }
    // A fresh temporary home per test, used as the root for every folder and file the tests
    // create.
    testsupport::TempHome home_;
};

// Two files match the pattern, and multiple selection is on, so both can be chosen at once.
TEST_F(OpenPanelTest, ADialogShowsAsSetUpAndItsChoiceReachesTheCompletionAfterItCloses) {
    fs::path folder = home_.root() / "apps";
    fs::create_directories(folder);
    std::ofstream(folder / "a.desktop") << "x";
    std::ofstream(folder / "b.desktop") << "x";
    QWidget window;
    window.show();
    OpenPanel panel;
    panel.setAllowsMultipleSelection(true);
    panel.setDirectoryURL(folder);
    panel.setAllowedFilePatterns({"*.desktop"});
    panel.setSidebarURLs({folder, home_.root()});
    panel.setPrompt("Add");
    std::vector<int> responses;
    // Beginning with a window shows a real dialog; a null window is only used with a driver,
    // below.
    panel.beginSheetModalForWindow(&window, [&](int response) { responses.push_back(response); });
    auto* dialog = qobject_cast<QFileDialog*>(panel.dialog());
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(panel.isShowing());
    // Multiple selection of files maps to ExistingFiles mode.
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->directory().absolutePath().toStdString(), folder.string());
    EXPECT_EQ(dialog->sidebarUrls().size(), 2);
    // Wide enough to read the folders' names.
    auto* splitter = dialog->findChild<QSplitter*>(QStringLiteral("splitter"));
    ASSERT_TRUE(splitter);
    // The splitter's first pane is the sidebar; at least 150 pixels keeps folder names readable.
    EXPECT_GE(splitter->sizes().value(0), 150) << splitter->sizes().value(0);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Add");
    EXPECT_TRUE(dialog->windowModality() == Qt::WindowModal);

    // Quoted, space-separated names select both files in a single call.
    dialog->selectFile(QStringLiteral("\"a.desktop\" \"b.desktop\""));
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_TRUE(responses.empty()) << "never inside the dialog's own call";
    // The completion is queued and runs only once the main queue is run.
    testsupport::runMainQueue(8);
    ASSERT_EQ(responses, std::vector<int>{OpenPanel::kOK});
    // Chosen files come back as full paths in selection order.
    EXPECT_EQ(panel.URLs(), (OpenPanel::Paths{folder / "a.desktop", folder / "b.desktop"}));
    EXPECT_FALSE(panel.isShowing());
}

// With files off and folders on, the dialog must list folders only and use the message as its
// title.
TEST_F(OpenPanelTest, AFolderChooserShowsFoldersOnlyAndACancelChoosesNothing) {
    QWidget window;
    OpenPanel panel;
    panel.setCanChooseFiles(false);
    panel.setCanChooseDirectories(true);
    panel.setDirectoryURL(home_.root());
    panel.setMessage("Please select the folder x");
    std::vector<int> responses;
    panel.beginSheetModalForWindow(&window, [&](int response) { responses.push_back(response); });
    auto* dialog = qobject_cast<QFileDialog*>(panel.dialog());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->windowTitle(), "Please select the folder x");
    // Rejecting must reach the completion as kCancel and leave URLs empty.
    dialog->reject();
    testsupport::runMainQueue(8);
    EXPECT_EQ(responses, std::vector<int>{OpenPanel::kCancel});
    EXPECT_TRUE(panel.URLs().empty());
}

// The driver stands in for a dialog. It records each panel's prompt and answers with a path under
// the panel's folder, or nullopt for a cancel once the cancel flag is set.
TEST_F(OpenPanelTest, TheDriverSeesThePanelAndAnswersOnTheMainQueueAndAPanelMayBeginAgainFromItsCompletion) {
    std::vector<std::string> prompts;
    bool cancel = false;
    OpenPanel::setDriver([&](const OpenPanel& panel) -> std::optional<OpenPanel::Paths> {
        prompts.push_back(panel.prompt());
        if (cancel) return std::nullopt;
        return OpenPanel::Paths{panel.directoryURL() / "chosen"};
    });
    OpenPanel panel;
    panel.setPrompt("Install Script");
    panel.setDirectoryURL("/somewhere");
    std::vector<int> responses;
    // The first completion sets the cancel flag and begins the same panel again, so the second
    // answer is kCancel. This shows a panel can restart from inside its own completion.
    std::function<void(int)> completion = [&](int response) {
        responses.push_back(response);
        if (responses.size() == 1) {
            EXPECT_EQ(panel.URLs(), OpenPanel::Paths{"/somewhere/chosen"});
            cancel = true;
            panel.beginSheetModalForWindow(nullptr, completion);
        }
    };
    panel.beginSheetModalForWindow(nullptr, completion);
    EXPECT_TRUE(responses.empty());
    // With a driver set, no dialog is created at all.
    EXPECT_EQ(panel.dialog(), nullptr) << "nothing is shown";
    testsupport::runMainQueue(8);
    EXPECT_EQ(responses, (std::vector<int>{OpenPanel::kOK, OpenPanel::kCancel}));
    EXPECT_EQ(prompts.size(), 2u);
    EXPECT_EQ(OpenPanel::panelsBegun(), 2);
}

// The panel is destroyed inside the block before the main queue runs, so its queued answer must
// find no completion to call.
TEST_F(OpenPanelTest, APanelThatGoesBeforeItsAnswerRunsNoCompletion) {
    OpenPanel::setDriver([](const OpenPanel&) { return std::optional<OpenPanel::Paths>(OpenPanel::Paths{"/x"}); });
    bool ran = false;
    {
        OpenPanel panel;
        panel.beginSheetModalForWindow(nullptr, [&](int) { ran = true; });
    }
    testsupport::runMainQueue(8);
    EXPECT_FALSE(ran);
}

}  // namespace
