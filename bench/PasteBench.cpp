// The panel's copy, paste and drag, on the X server the benchmark runs in
// (scripts/bench gives it a private one), with openbox and a stock xterm:
//
//   paste_bench [--runs N]
//
// - pasteItems: from the call to the text arriving in a stock xterm that was
//   active before the panel (the paste script installed from the bundle),
//   beside what a user of that xterm does by hand: xclip writing the PRIMARY
//   selection, which the xterm's paste keys read, and then
//   `xdotool key shift+Insert` into the same xterm;
// - copying 10 selected rows of 100,000 (history limit 100,000): the main
//   thread's part of copyClipping, beside refetching the panel's rows with a
//   full model reset;
// - starting a drag of 25 rows: writeRowsForDrag;
// - a drop that reorders a list of 10,000: the list drop's acceptDrop, with its saves counted.
#include <unistd.h>

#include <QApplication>
#include <QMimeData>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "BenchXterm.h"
#include "ViewController/TLClippingsViewController.h"
#include "ViewController/TLClippingRowHeights.h"
#include "ViewController/TLClippingsListDrop.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteScript.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Animator.h"
#include "platform/desktop/FrontApplication.h"
#include "platform/desktop/MemoryPasteboard.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::ms;

// The folder name carries the process id, so two benchmarks running at once get separate homes.
// Each call rebuilds the same path instead of storing it.
fs::path home() { return fs::temp_directory_path() / ("paste-bench-" + std::to_string(::getpid())); }

// This must run before QApplication and before any store or settings are opened, because the
// variables set here decide where those look for their files. Removing the folder first makes
// every run start from an empty home.
void prepareHome() {
    fs::remove_all(home());
    // create_directories also makes every missing parent, so home and home/data come into being
    // together with data/Tavlo/Scripts.
    fs::create_directories(home() / "data/Tavlo/Scripts");
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home() / "cache").c_str(), 1);
}

// It makes three passes because each kind of work can queue more of the others. Events can post
// main-queue blocks, and those blocks can post events or start new row measurements. A null panel
// skips the row-height wait.
void settle(TLClippingsViewController* panel) {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        if (panel) panel->rowHeights().waitForMeasurements();
        dispatch::MainQueue::runUntilIdle();
    }
}

template <class Done>
bool runUntil(Done done, std::chrono::milliseconds limit) {
    // It returns false once the limit passes with done() still false, and true otherwise. done()
    // is tested before the deadline, so a condition that already holds returns true even with a
    // zero limit.
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // The 2 ms cap keeps each turn short, so done() and the deadline are checked often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        dispatch::MainQueue::runUntilIdle();
    }
    return true;
}

// It runs a command to completion, waiting at most 10 s. argv.front() is the program and the rest
// are its arguments, so argv must not be empty. The value returned is QProcess::exitCode, which
// has meaning only for a process that started and exited normally.
int run(const QStringList& argv) {
    QProcess process;
    process.start(argv.front(), argv.mid(1));
    process.waitForFinished(10000);
    return process.exitCode();
}

// Members are destroyed in reverse order of declaration: the clippings go first, then the context,
// and the database manager that made the context goes last.
struct Store {
    std::unique_ptr<TLDatabaseManager> database;
    std::shared_ptr<store::Context> context;
    std::vector<std::shared_ptr<Clipping>> clippings;
};

// n text clippings, newest first; in list when given, numbered in that order.
Store makeStore(const fs::path& folder, int n, bool inList) {
    Store s;
    s.database = std::make_unique<TLDatabaseManager>(
        TLDatabaseManager::Configuration{fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", folder, 200000});
    s.context = s.database->managedObjectContext();
    std::shared_ptr<List> list;
    if (inList) {
        // A list exists only when inList is set. Without it the clippings get no list and no
        // index.
        list = std::static_pointer_cast<List>(s.context->insertNewObject(List::kEntityName));
        list->setListID("L-bench");
        list->setName("Bench");
    }
    for (int i = 0; i < n; ++i) {
        auto clipping = std::static_pointer_cast<Clipping>(s.context->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(Clipping::makeClippingID());
        clipping->setText("clipping " + std::to_string(i) + " with a line of text to paste");
        // The date drops by one second per index, so clipping 0 is the newest. For n = 3 the dates
        // are 1.7e9, 1.7e9 - 1 and 1.7e9 - 2.
        auto date = foundation::Date(1.7e9 - i);
        clipping->setTavloDate(date);
        clipping->setAddDate(date);
        if (list) {
            clipping->setList(list);
            // The index follows the same newest-first order, so clipping i sits at position i of
            // the list.
            clipping->setIndex(i);
        }
        s.clippings.push_back(clipping);
        // For n = 100,000 this saves ten times inside the loop and once more below. For n = 40 or
        // 10,000 it saves once or twice.
        if ((i + 1) % 10000 == 0) (void)s.context->save();
    }
    (void)s.context->save();
    return s;
}

// It builds the panel over the store's context, shows it at 360 x 600 and settles it, so rows are
// laid out and measured before any clock starts.
std::unique_ptr<TLClippingsViewController>
makePanel(const Store& store, std::shared_ptr<TLPasteboardManager> manager,
          std::function<foundation::Result<void>(store::Context&)> save = {}) {
    TLClippingsViewController::Configuration configuration;
    configuration.context = store.context;
    // The panel is told there are no pasteboard clipping ids on every call.
    configuration.pasteboardClippingIDs = [] { return std::nullopt; };
    configuration.pasteboardManager = std::move(manager);
    configuration.saveContext = std::move(save);
    auto panel = std::make_unique<TLClippingsViewController>(configuration);
    panel->resize(360, 600);
    panel->show();
    settle(panel.get());
    return panel;
}

// The selection is cleared and then each row is added. Select | Rows adds the whole row without
// dropping earlier ones, and the last row given becomes current.
void select(TLClippingsViewController& panel, const std::vector<int>& rows) {
    auto* selection = panel.tableView()->selectionModel();
    selection->clearSelection();
    for (int row : rows)
        selection->setCurrentIndex(panel.tableView()->model()->index(row, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The general pasteboard lives only in memory, and writes go to the main queue. They therefore run
// as that queue is drained, for example in settle, and never touch the X server.
std::shared_ptr<TLPasteboardManager> memoryManager(const std::shared_ptr<store::Context>& context) {
    auto general = std::make_shared<TLMacPasteboard>();
    general->setPasteboard(std::make_shared<desktop::MemoryPasteboard>());
    TLPasteboardManager::Configuration configuration;
    configuration.generalPasteboard = general;
    configuration.managedObjectContext = context;
    configuration.writerQueue = dispatch::Queue::main();
    return std::make_shared<TLPasteboardManager>(std::move(configuration));
}

// --- Paste into xterm

void benchPaste(int runs) {
    // The && chain fails as soon as one tool is missing, so the whole paste benchmark is skipped
    // unless all four are on PATH.
    if (run({"sh", "-c", "command -v openbox && command -v xterm && command -v xdotool && command -v xclip"}) != 0) {
        std::printf("paste: needs openbox, xterm, xdotool and xclip; skipped\n");
        return;
    }
    QProcess openbox;
    openbox.start("openbox", {"--sm-disable"});
    // It polls until the root window carries _NET_SUPPORTING_WM_CHECK, the sign that a window
    // manager is running, for at most 10 s. The benchmark goes on after the limit either way.
    runUntil(
        [] {
            return run({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window"}) == 0;
        },
        std::chrono::seconds(10));
    // out is the file that the xterm's shell is expected to append its input to. The check below
    // reports when that file never appeared.
    const bench::Xterm xterm = bench::startStockXterm(home() / "out", {});
    const fs::path& out = xterm.out;
    const QString terminal = QString::fromStdString(xterm.window);
    if (!fs::exists(out)) std::printf("paste: the xterm's shell did not run the command that keeps its input\n");

    // The main bundle path points at the built bundle so the paste script can be installed from
    // it. It is cleared again at the end of this function.
    foundation::Bundle::setMainBundlePath(TAVLO_BUNDLE_DIR);
    (void)TLPasteScript::installPasteScript(foundation::Paths::applicationScripts());
    Store store = makeStore(home() / "data/paste", 40, false);
    TLPasteboardManager::Configuration configuration;
    // Unlike memoryManager, this manager uses the system pasteboard, the front-application tracker
    // and the clipboard reader, so pasteItems really reaches the X server and the xterm.
    configuration.generalPasteboard = TLMacPasteboard::generalPasteboard();
    configuration.managedObjectContext = store.context;
    configuration.frontApplication = desktop::FrontApplication::create();
    configuration.clipboardReader = TLMacPasteboard::generalClipboardReader();
    auto manager = std::make_shared<TLPasteboardManager>(std::move(configuration));
    auto panel = makePanel(store, manager);
    // The window id is given in decimal, the form that xdotool windowactivate takes.
    const QString panelWindow = QString::number(panel->window()->winId());
    // A missing or unreadable file counts as 0 bytes, so the waits keep polling instead of
    // throwing.
    auto size = [&] {
        std::error_code error;
        auto n = fs::file_size(out, error);
        return error ? uintmax_t(0) : n;
    };

    // The last n bytes the terminal wrote.
    auto tail = [&](size_t n) {
        std::ifstream in(out, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // When the file is shorter than n, the whole file is returned. That can only match the
        // text if the file holds exactly that text.
        return all.size() >= n ? all.substr(all.size() - n) : all;
    };
    std::vector<double> ours, peer;
    for (int i = 0; i < runs; ++i) {
        // Activating the xterm and then the panel leaves the xterm as the application that was
        // active just before the panel.
        run({"xdotool", "windowactivate", "--sync", terminal});
        run({"xdotool", "windowactivate", "--sync", panelWindow});
        runUntil([&] { return panel->isActiveWindow(); }, std::chrono::seconds(5));
        // The user clicks the row: a real event, so the program's clipboard
        // write carries a time later than xclip's last one.
        const int row = 1 + i % 8;
        const QRect rect = panel->tableView()->visualRect(panel->tableView()->model()->index(row, 0));
        const QPoint at = panel->tableView()->viewport()->mapToGlobal(rect.center());
        run({"xdotool", "mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
        // It waits until the click has made exactly that row the selection, so pasteItems pastes
        // the clicked clipping.
        runUntil(
            [&] {
                return panel->selectedClippings().size() == 1 &&
                       panel->selectedClippings().front() == panel->clippingAtRow(row);
            },
            std::chrono::seconds(5));
        const std::string text = panel->clippingAtRow(row)->text().value_or("");
        const uintmax_t before = size();
        auto start = Clock::now();
        panel->pasteItems();
        // A run counts only if, within 10 s, the file grew by at least the text's length and its
        // last bytes equal the text. Failed runs are dropped, which is why the report prints how
        // many runs counted.
        if (runUntil([&] { return size() >= before + text.size(); }, std::chrono::seconds(10)) &&
            tail(text.size()) == text)
            ours.push_back(ms(Clock::now() - start));
        settle(panel.get());

        // By hand, as the xterm pastes: the text offered as the PRIMARY
        // selection, then the xterm's paste keys, which read it.
        run({"xdotool", "windowactivate", "--sync", terminal});
        const uintmax_t peerBefore = size();
        start = Clock::now();
        QProcess xclip;
        // xclip -i reads the selection's text from standard input. Closing the write channel ends
        // that input, and the wait lasts at most 10 s.
        xclip.start("xclip", {"-selection", "primary", "-i"});
        xclip.write(text.data(), qint64(text.size()));
        xclip.closeWriteChannel();
        xclip.waitForFinished(10000);
        // shift+Insert is sent to the window that has focus, which is the xterm activated above.
        run({"xdotool", "key", "shift+Insert"});
        if (runUntil([&] { return size() >= peerBefore + text.size(); }, std::chrono::seconds(10)) &&
            tail(text.size()) == text)
            peer.push_back(ms(Clock::now() - start));
    }
    std::printf(
        "paste into a stock xterm (median of the %zu / %zu runs that pasted the right text): pasteItems %.1f ms; "
        "xclip -selection primary then xdotool key shift+Insert %.1f ms\n",
        ours.size(), peer.size(), median(ours), median(peer));
    // Teardown runs in reverse order of setup, and the bundle path is cleared so the later
    // benchmarks run without it.
    panel.reset();
    bench::stop(xterm.pid);
    openbox.kill();
    openbox.waitForFinished(5000);
    foundation::Bundle::setMainBundlePath({});
}

// --- Copy, drag and drop in long histories and lists

void benchCopyAndDrag(int runs) {
    // The history limit is set to 100,000, the same number of clippings the store below holds.
    foundation::UserDefaults::applicationGroup()->setInteger(100000, TLUserDefaultsClipboardSize);
    auto made = Clock::now();
    // The 100,000 clippings are written in eleven saves, as makeStore shows.
    Store store = makeStore(home() / "data/history", 100000, false);
    std::printf("(100,000 clippings stored in %.0f ms)\n", ms(Clock::now() - made));
    auto manager = memoryManager(store.context);
    auto panel = makePanel(store, manager);
    std::vector<double> copy, reset, drag;
    for (int i = 0; i < runs; ++i) {
        std::vector<int> rows;
        // Run i selects rows 10 + 97k + i for k = 0 to 9. For run 0 that is rows 10, 107, … 883.
        // Each run shifts all ten rows by one.
        for (int k = 0; k < 10; ++k) rows.push_back(10 + 97 * k + i);
        select(*panel, rows);
        auto start = Clock::now();
        // Only the work copyClipping does before it returns is timed. Anything it posts to the
        // main queue runs later in settle.
        panel->copyClipping();
        copy.push_back(ms(Clock::now() - start));
        settle(panel.get());
        start = Clock::now();
        // The comparison case refetches every row, which resets the whole model.
        panel->fetchClippings();
        reset.push_back(ms(Clock::now() - start));
        settle(panel.get());

        std::vector<int> dragged;
        // The drag covers rows 0 to 24, and the same rows are selected so the drag matches the
        // selection.
        for (int k = 0; k < 25; ++k) dragged.push_back(k);
        select(*panel, dragged);
        start = Clock::now();
        auto data = panel->writeRowsForDrag(dragged);
        drag.push_back(ms(Clock::now() - start));
        settle(panel.get());
    }
    std::printf("copy 10 selected rows of 100,000 (median): copyClipping %.2f ms; refetch with a full model reset "
                "%.2f ms\n",
                median(copy), median(reset));
    std::printf("start a drag of 25 rows (median): writeRowsForDrag %.2f ms\n", median(drag));
}

// It returns the maximum number of saves seen in any run, not their median.
void benchReorder(int runs) {
    Store store = makeStore(home() / "data/list", 10000, true);
    int saves = 0;
    auto manager = memoryManager(store.context);
    // The hook captures saves by reference and counts each save the panel asks for before saving.
    // The panel is local here, so it never outlives the counter.
    auto panel = makePanel(store, manager, [&](store::Context& context) {
        ++saves;
        return context.save();
    });
    // Every clipping of this store is in the one list, so the first clipping's list is that list.
    auto list = store.clippings.front()->list();
    panel->selectList(list);
    settle(panel.get());
    std::vector<double> times;
    std::vector<int> savesPer;
    for (int i = 0; i < runs; ++i) {
        // Two rows near the end, dropped above the first: every index changes.
        select(*panel, {9990 - i, 9995 - i});
        // saves is reset before each drop so that each entry of savesPer holds the count for that
        // drop alone.
        saves = 0;
        auto start = Clock::now();
        panel->listDrop().acceptDrop(0);
        times.push_back(ms(Clock::now() - start));
        savesPer.push_back(saves);
        settle(panel.get());
    }
    std::printf("reorder a list of 10,000 by a drop (median): acceptDrop %.1f ms, %d save(s) each\n", median(times),
                savesPer.empty() ? 0 : *std::max_element(savesPer.begin(), savesPer.end()));
}

}  // namespace

int main(int argc, char** argv) {
    // A trailing "--runs" with no value is ignored. A value that is not a number reads as 0 and
    // becomes 1, and "--runs 0" also gives 1.
    int runs = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    // The private home must exist before QApplication and the stores start, because they read the
    // environment set here.
    prepareHome();
    QApplication app(argc, argv);
    desktop::Animator::setInstant(true);
    benchPaste(runs);
    benchCopyAndDrag(runs);
    // The reorder runs half as many times, but at least three: 10 runs give 5, and 4 runs give 3.
    benchReorder(std::max(3, runs / 2));
    // This removes the whole private home, including every store and the installed script.
    fs::remove_all(home());
    return 0;
}
