// The detail popover and the merge sheet over a store in a private home, on
// Qt's offscreen platform:
//
//   popover_bench [--runs N]
//
// - a 10 MB text (lines of 80 characters) from the popover made to its text
//   painted and to the whole text in the view, with the main thread's longest
//   block meanwhile (the longest gap between two turns of the event loop, the
//   opening itself included); beside QPlainTextEdit::setPlainText of the same
//   text in a plain window, shown and painted;
// - a 4000 x 3000 JPEG from the popover made to its image painted;
// - link detection over the first 100,000 characters of a text with a link
//   every 400 characters;
// - merging 25 clippings, each with an asset file, on the main thread (the
//   save and the files' removal included);
// - a 5,000-frame GIF playing in the popover for 5 s: resident memory after
//   the first second and at the end.
// Each figure is the median of the runs (5 unless given).
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ViewController/TLClippingItemViewController.h"
#include "ViewController/TLClippingPopoverViewController.h"
#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLDatabaseManager.h"
#include "platform/desktop/Popover.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/store/Context.h"
#include "views/TLMergeWindowController.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// It converts any steady_clock duration to fractional milliseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident memory now, in KiB.
long residentKiB() {
    // The VmRSS line reports the resident set in kB. atol skips the spaces after "VmRSS:" and
    // stops at " kB". The function returns 0 when no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A GIF of frames 1 x 1 pixel frames, 10 ms each, looping.
std::string animatedGIF(int frames) {
    // Each piece is given an explicit length because the bytes contain zeros, which would
    // otherwise end the literal early.
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff", 19);
    gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    // Each frame adds 8 + 10 + 5 = 23 bytes. 5,000 frames make 115,000 bytes, plus the 38-byte
    // header and the final byte, for 115,039 in all.
    for (int i = 0; i < frames; ++i) {
        gif += std::string("\x21\xf9\x04\x00\x01\x00\x00\x00", 8);
        gif += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        // Consecutive frames alternate between two payloads by the parity of i.
        gif += std::string(i % 2 ? "\x02\x02\x44\x01\x00" : "\x02\x02\x4c\x01\x00", 5);
    }
    return gif + ";";
}

// The vector is taken by value so that sorting leaves the caller's vector unchanged. For an even
// count this returns the upper middle, so of 4 values it returns the third smallest. An empty
// vector gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// It returns the home path so main can remove it at the end, after everything that uses it has
// been destroyed.
fs::path prepareHome() {
    fs::path home = fs::temp_directory_path() / ("popover-bench-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "data");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    return home;
}

// Records the longest gap between two turns of the event loop while it runs.
class BlockMeter : public QObject {
public:
    // A zero-interval QTimer fires once the event loop has handled its pending events. Each
    // timeout therefore marks one turn of the loop, and the time since the previous timeout is how
    // long the loop was held up.
    BlockMeter() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            auto now = Clock::now();
            longest_ = std::max(longest_, ms(now - last_));
            last_ = now;
        });
    }
    // It must be called before the work to be measured. It clears the previous maximum and counts
    // from now.
    void start() {
        longest_ = 0;
        last_ = Clock::now();
        timer_.start();
    }
    // Counts the time since the last turn, as the current block ends.
    double stop() {
        // For example, if the longest gap so far is 20 ms and the last turn was 30 ms ago, stop
        // returns 30.
        longest_ = std::max(longest_, ms(Clock::now() - last_));
        timer_.stop();
        return longest_;
    }

private:
    QTimer timer_;
    // last_ is the time of the most recent turn, or of start() before the first turn.
    Clock::time_point last_;
    // longest_ is in milliseconds.
    double longest_ = 0;
};

// Turns the event loop until done or 60 s.
void runUntil(const std::function<bool()>& done) {
    // After 60 s it returns whether or not done() holds, and callers get no sign of which
    // happened.
    auto end = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < end) {
        // The 5 ms cap keeps each turn short, so done() and the deadline are checked often.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        dispatch::MainQueue::runUntilIdle();
    }
}

// Notes the first paint of a widget.
class PaintWatch : public QObject {
public:
    // The filter is attached to the widget itself, so it sees the widget's paint events before the
    // widget handles them.
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    bool painted = false;
    Clock::time_point at;

protected:
    // It returns false so every paint still reaches the widget. Only the time of the first paint
    // is kept.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            at = Clock::now();
        }
        return false;
    }
};

struct Opened {
    // All three values are milliseconds measured from just before the popover or editor is built.
    double painted = 0, whole = 0, longestBlock = 0;
};

// The meter and the clock start before the popover and controller exist, so building them,
// setClipping and viewDidLoad all count in both times and in the longest block.
Opened openPopover(const std::shared_ptr<Clipping>& clipping, QWidget& anchor) {
    BlockMeter meter;
    meter.start();
    const auto start = Clock::now();
    desktop::Popover popover;
    auto* controller = new TLClippingPopoverViewController;
    controller->setMaxWidth(1200);
    controller->setClipping(clipping);
    controller->setPopover(&popover);
    controller->viewDidLoad();
    popover.setContentView(controller);
    popover.setContentSize(controller->preferredContentSize());
    popover.setDidShow([controller](desktop::Popover& p) { controller->popoverDidShow(p); });
    TLClippingItemViewController* item = controller->stackViewControllers().front();
    // A text clipping is watched through its text view's viewport. Any other clipping is watched
    // through its image view.
    QWidget* body = item->textView() ? item->textView()->viewport() : static_cast<QWidget*>(item->imageView());
    PaintWatch watch(body);
    popover.showRelativeToRect(anchor.rect(), &anchor, desktop::Popover::Edge::MaxX);
    runUntil([&] { return watch.painted; });
    Opened opened;
    opened.painted = ms(watch.at - start);
    // whole runs until the item stops filling, so it includes the time to first paint as well.
    runUntil([&] { return !item->isFilling(); });
    opened.whole = ms(Clock::now() - start);
    // The meter stops only after filling ends, so the longest block covers both the opening and
    // the filling.
    opened.longestBlock = meter.stop();
    popover.close();
    return opened;
}

// This is the comparison case: setPlainText loads the whole text before show, so the first paint
// already has all of it and whole is set equal to painted.
Opened openPlainTextEdit(const QString& text) {
    BlockMeter meter;
    meter.start();
    const auto start = Clock::now();
    QPlainTextEdit edit;
    edit.resize(1200, 1000);
    PaintWatch watch(edit.viewport());
    edit.setPlainText(text);
    edit.show();
    runUntil([&] { return watch.painted; });
    Opened opened;
    opened.painted = ms(watch.at - start);
    opened.whole = opened.painted;
    opened.longestBlock = meter.stop();
    return opened;
}

std::string jpeg(int w, int h) {
    // Every pixel's colour depends on its position, so the image is not a flat colour. For w =
    // 4000, x = 3999 gives a red value of 255 × 3999 / 4000 = 254 in integer arithmetic.
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) line[x] = qRgb(x * 255 / w, y * 255 / h, (x ^ y) & 255);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The image is encoded in memory at JPEG quality 90, and the bytes are returned for writing as
    // the clipping's asset.
    image.save(&buffer, "JPEG", 90);
    return bytes.toStdString();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    const fs::path home = prepareHome();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QT_QPA_PLATFORM is set before QApplication is built, because the platform is chosen when
    // QApplication starts.
    QApplication application(argc, argv);
    {
        // This inner block ends before remove_all, so the database, the widgets and the popovers
        // are destroyed before their files are removed.
        TLDatabaseManager database(TLDatabaseManager::Configuration{fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd",
                                                                    home / "data/Tavlo", 100});
        auto context = database.managedObjectContext();
        // make inserts a clipping with a fresh id and optional text. Nothing is written until
        // context->save.
        auto make = [&](std::optional<std::string> text) {
            auto clipping = std::static_pointer_cast<Clipping>(context->insertNewObject(Clipping::kEntityName));
            clipping->setClippingID(Clipping::makeClippingID());
            clipping->setText(std::move(text));
            return clipping;
        };
        QWidget anchor;
        anchor.setGeometry(100, 100, 300, 600);
        anchor.show();

        std::string big;
        // 10u << 20 is 10,485,760 bytes. The loop stops at the first size at or above that,
        // overshooting by less than one line.
        while (big.size() < 10u << 20)
            big += "A line of a long text, eighty characters long, no more and no less here.....\n";
        auto text = make(big);
        auto photo = make(std::nullopt);
        photo->setImage("public.jpeg");
        {
            // The asset folder is derived from the clipping's id. The JPEG is written to it before
            // the save, and the temporary ofstream flushes and closes at the end of the statement.
            fs::path folder = NSFileManagerExtras::URLForClippingAssetsWithID(photo->clippingID())->filePath();
            fs::create_directories(folder);
            std::ofstream(folder / "0.public.jpeg", std::ios::binary) << jpeg(4000, 3000);
        }
        (void)context->save();

        std::vector<double> painted, whole, blocks, peerPainted, peerBlocks, photoPainted;
        const QString bigText = QString::fromStdString(big);
        // Each run opens the text popover, then the plain editor, then the photo popover, reusing
        // the same two clippings every time.
        for (int run = 0; run < runs; ++run) {
            Opened popover = openPopover(text, anchor);
            painted.push_back(popover.painted);
            whole.push_back(popover.whole);
            blocks.push_back(popover.longestBlock);
            Opened peer = openPlainTextEdit(bigText);
            peerPainted.push_back(peer.painted);
            peerBlocks.push_back(peer.longestBlock);
            photoPainted.push_back(openPopover(photo, anchor).painted);
            // Objects given deleteLater are deleted now, before the next run starts.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        std::printf("10 MB text, popover: painted %.1f ms, whole text in %.1f ms, longest block %.1f ms\n",
                    median(painted), median(whole), median(blocks));
        std::printf("10 MB text, QPlainTextEdit::setPlainText: painted %.1f ms, longest block %.1f ms\n",
                    median(peerPainted), median(peerBlocks));
        std::printf("4000 x 3000 JPEG, popover: painted %.1f ms\n", median(photoPainted));

        QString links;
        // 75 copies of "word " give 375 characters, and the link with its space adds 22, so each
        // repeat is 397 characters. If kLinkDetectionLength is 100,000, the loop stops after 252
        // repeats, at 100,044 characters.
        const QString words = QStringLiteral("word ").repeated(75);
        while (links.size() < TLClippingItemViewController::kLinkDetectionLength)
            links += words + QStringLiteral("https://example.com/p ");
        std::vector<double> detect;
        size_t found = 0;
        // At least 20 runs are made, even when --runs is smaller.
        for (int run = 0; run < std::max(runs, 20); ++run) {
            auto start = Clock::now();
            // found keeps the count from the last run, which the report prints.
            found = TLClippingItemViewController::detectLinks(links).size();
            detect.push_back(ms(Clock::now() - start));
        }
        std::printf("link detection, first 100,000 characters (%zu links): %.2f ms\n", found, median(detect));

        std::vector<double> merges;
        // Each run builds 25 fresh clippings, each with a one-file asset folder and an Asset row,
        // and saves them. Only mergeClippings is timed.
        for (int run = 0; run < runs; ++run) {
            std::vector<std::shared_ptr<Clipping>> clippings;
            for (int i = 0; i < 25; ++i) {
                auto clipping = make("clipping " + std::to_string(i) + " of the merge, a line of text");
                fs::path folder = NSFileManagerExtras::URLForClippingAssetsWithID(clipping->clippingID())->filePath();
                fs::create_directories(folder);
                std::ofstream(folder / "0.public.rtf") << "{\\rtf1 clipping}";
                auto asset = std::static_pointer_cast<Asset>(context->insertNewObject(Asset::kEntityName));
                // The asset id is built from the clipping's id and the file name. The dereference
                // relies on make having set that id.
                asset->setAssetID(Asset::makeAssetID(*clipping->clippingID(), "0.public.rtf"));
                asset->setFilename("0.public.rtf");
                asset->setClipping(clipping);
                clippings.push_back(clipping);
            }
            (void)context->save();
            TLMergeWindowController::Configuration configuration;
            configuration.context = context;
            TLMergeWindowController sheet(configuration);
            sheet.setSelectedClippings(clippings);
            // windowDidLoad is called directly, before the merge, without the sheet ever being
            // shown.
            sheet.windowDidLoad();
            auto start = Clock::now();
            sheet.mergeClippings();
            merges.push_back(ms(Clock::now() - start));
        }
        std::printf("merging 25 clippings, main thread: %.1f ms\n", median(merges));

        auto gif = make(std::nullopt);
        gif->setImage("com.compuserve.gif");
        {
            fs::path folder = NSFileManagerExtras::URLForClippingAssetsWithID(gif->clippingID())->filePath();
            fs::create_directories(folder);
            std::ofstream(folder / "0.com.compuserve.gif", std::ios::binary) << animatedGIF(5000);
        }
        (void)context->save();
        // This popover gets no maximum width and no did-show handler, unlike openPopover. It is
        // only left open so the movie plays.
        desktop::Popover popover;
        auto* controller = new TLClippingPopoverViewController;
        controller->setClipping(gif);
        controller->setPopover(&popover);
        controller->viewDidLoad();
        popover.setContentView(controller);
        popover.setContentSize(controller->preferredContentSize());
        popover.showRelativeToRect(anchor.rect(), &anchor, desktop::Popover::Edge::MaxX);
        // playFor turns the event loop for the given number of seconds so the movie keeps
        // advancing.
        auto playFor = [](double seconds) {
            auto end = Clock::now() + std::chrono::duration<double>(seconds);
            runUntil([&] { return Clock::now() > end; });
        };
        playFor(1);
        // The first sample is taken after 1 s and the second after 4 s more. The frame numbers
        // show how far the movie has played at each point.
        const long early = residentKiB();
        const int earlyFrame = controller->stackViewControllers().front()->movie()->currentFrameNumber();
        playFor(4);
        std::printf("5,000-frame GIF: resident %.1f MiB after 1 s (frame %d), %.1f MiB after 5 s (frame %d)\n",
                    early / 1024.0, earlyFrame, residentKiB() / 1024.0,
                    controller->stackViewControllers().front()->movie()->currentFrameNumber());
        popover.close();
    }
    fs::remove_all(home);
    return 0;
}
