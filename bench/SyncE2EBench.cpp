// Two devices end to end, each a process of its own, on the embedded store
// and on PostgreSQL (a server the benchmark starts as the tests do), in one run:
//
// - BM_FirstFullSync/0 (embedded), /1 (PostgreSQL): device A has saved 10,000
//   clippings, 1,000 of them with a PNG asset of 100 KB (distinct bytes); B is
//   a fresh sync_device process in a home of its own on the same account,
//   timed from its "sync on" to its idle after the launch pass (every record
//   fetched, applied and saved, the token at the zone's last change).
// - BM_PlainLibpqInsert/10000/1000: the floor, the same rows and bytes in one
//   transaction through plain libpq.
// - BM_CopyToOtherProgramsClipboard/0, /1: the real programs, two Tavlo
//   processes each with its own X server, session bus and folders, sync and
//   clipboard sync on in their settings files, the account chosen with
//   tavlo-cloud use; each of 50 copies timed from xclip on A's display to the
//   text on B's clipboard (xclip -o on B's display, polled); median_ms, p95_ms.
// - BM_SaveBurst/0 (embedded), /1 (PostgreSQL), /2 (sync off): 10,000 saves
//   through the scripting interface to one real program, back to back; how
//   long until the store and the server hold them all, until the program is
//   quiet, and its threads. The second argument is the count: the 10,000 are
//   the figure of record, the 1,000 (BM_SaveBurst/0/1000/...) a few minutes'
//   look while working on it.
// - BM_SaveBurstDuringAnOutage/0 (embedded), /1 (PostgreSQL), /2 (sync off):
//   4,000 saves while the server is away, each thousand timed, then how long
//   after its return the zone holds them all.
// - BM_CaptureAtAHundredASecond/0 (embedded), /1 (PostgreSQL), /2 (sync off):
//   1,000 texts copied with xclip at 100 a second on one real program's
//   display; how many it captured.
//
//   build/bench/bench/sync_e2e_bench
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <filesystem>
#include <map>
#include <string>

#include "BenchMain.h"
#include "SyncBenchAccount.h"
#include "kit/TLUserDefaultsKeys.h"
#include "tests/e2e/RealProgram.h"

namespace {

namespace fs = std::filesystem;

constexpr int kClippings = 10000;
constexpr int kAssets = 1000;

fs::path scratch() {
    static const fs::path folder = [] {
        char pattern[] = "/tmp/tavlo-sync-e2e-bench-XXXXXX";
        return fs::path(::mkdtemp(pattern));
    }();
    return folder;
}

// An account on the back-end that A has filled.
cloud::Configuration filledAccount(bool onPostgres) {
    cloud::Configuration configuration;
    configuration.account = "bench";
    if (onPostgres) {
        if (!syncbench::postgres() || !syncbench::postgres()->createDatabase("sync_e2e_bench")) std::abort();
        configuration.backend = cloud::Configuration::kPostgreSQLBackend;
        configuration.connection = syncbench::postgres()->connection("sync_e2e_bench");
    } else {
        configuration.folder = scratch() / "cloud";
    }
    syncbench::fillZone(configuration, kClippings, kAssets, scratch() / "upload");
    return configuration;
}

void BM_FirstFullSync(benchmark::State& state) {
    const bool onPostgres = state.range(0) == 1;
    const cloud::Configuration configuration = filledAccount(onPostgres);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        syncbench::OtherDevice b(configuration,
                                 scratch() / ("b-" + std::to_string(onPostgres) + "-" + std::to_string(++run)));
        state.ResumeTiming();
        for (const char* command : {"sync on", "start"})
            if (b.send(command) != "ok") return state.SkipWithError((std::string("B refused ") + command).c_str());
        if (b.send("idle", std::chrono::seconds(600)) != "idle") return state.SkipWithError("B never went idle");
        state.PauseTiming();
        // Every clipping and asset arrived, and the token stands at the zone's last change.
        std::string token = b.send("token");
        if (b.next(std::chrono::seconds(30)) != "ok" || token.find("\"behind\":0") == std::string::npos)
            state.SkipWithError(("B's token is behind: " + token).c_str());
        int clippings = 0, assets = 0;
        for (std::string line = b.send("dump", std::chrono::seconds(60));; line = b.next(std::chrono::seconds(60))) {
            if (line == "ok" || line.rfind("error", 0) == 0) break;
            if (line.find("\"type\":\"Clipping\"") != std::string::npos) ++clippings;
            if (line.find("\"type\":\"Asset\"") != std::string::npos) ++assets;
        }
        state.counters["clippings"] = clippings;
        state.counters["assets"] = assets;
        if (clippings != kClippings || assets != kAssets) state.SkipWithError("not every record arrived");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * (kClippings + kAssets));
}
BENCHMARK(BM_FirstFullSync)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLibpqInsert(benchmark::State& state) {
    syncbench::plainLibpqInsert(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_PlainLibpqInsert)
    ->Args({kClippings, kAssets})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The account of configuration chosen for device with tavlo-cloud use, and the
// settings file a user who switched sync on (or left it off) has; the failure, or null.
const char* prepareRealDevice(const e2e::DeviceProcess& device, const cloud::Configuration& configuration, bool syncOn,
                              int64_t historySize = 0) {
    std::vector<std::string> use = {TAVLO_CLOUD_TOOL, "use"};
    if (configuration.backend == cloud::Configuration::kPostgreSQLBackend)
        use.insert(use.end(), {"postgresql", configuration.connection});
    else use.insert(use.end(), {"embedded", configuration.folder.string()});
    use.insert(use.end(), {"--account", configuration.account});
    if (testsupport::runCommand(use, std::chrono::seconds(30), device.environment()).status != 0)
        return "tavlo-cloud use failed";
    using foundation::PlistValue;
    std::map<std::string, PlistValue> settings = {{TLUserDefaultsInitialized, PlistValue(true)},
                                                  {TLUserDefaultsCaptureClipboard, PlistValue(true)},
                                                  {TLUserDefaultsSyncEnabled, PlistValue(syncOn)},
                                                  {TLUserDefaultsHideWindowOnLaunchKey, PlistValue(true)}};
    if (historySize > 0) settings[TLUserDefaultsClipboardSize] = PlistValue(historySize);
    if (!e2e::writeSettings(device.configHome(), "group.com.tavlo.Tavlo", settings))
        return "the settings were not written";
    return nullptr;
}

// The zone the devices sync in, made through the account's tool as a device.
bool addZone(const e2e::DeviceProcess& device) {
    return testsupport::runCommand({TAVLO_CLOUD_TOOL, "zone", "add", "Tavlo Zone"}, std::chrono::seconds(30),
                                   device.environment())
               .status == 0;
}

// Watches the program for a second: true when it spent under a twentieth of a core.
bool spentAQuietSecond(const e2e::RealProgram& program) {
    const long long before = program.processorTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return program.processorTicks() - before < sysconf(_SC_CLK_TCK) / 20;
}

// An empty account for the real programs: a database of its own on the
// benchmark's PostgreSQL server, or a folder under root.
cloud::Configuration emptyAccount(bool onPostgres, const fs::path& root, const std::string& database) {
    cloud::Configuration configuration;
    configuration.account = "bench";
    if (onPostgres) {
        if (!syncbench::postgres() || !syncbench::postgres()->createDatabase(database)) std::abort();
        configuration.backend = cloud::Configuration::kPostgreSQLBackend;
        configuration.connection = syncbench::postgres()->connection(database);
    } else {
        configuration.folder = root / "cloud";
    }
    return configuration;
}

void BM_CopyToOtherProgramsClipboard(benchmark::State& state) {
    const bool onPostgres = state.range(0) == 1;
    const fs::path root = scratch() / (onPostgres ? "real-pg" : "real-embedded");
    const cloud::Configuration configuration = emptyAccount(onPostgres, root, "sync_e2e_bench_real");
    e2e::DeviceProcess a("A", root / "A"), b("B", root / "B");
    for (auto* device : {&a, &b})
        if (const char* failed = prepareRealDevice(*device, configuration, true)) return state.SkipWithError(failed);
    if (!addZone(a)) return state.SkipWithError("the zone was not made");
    e2e::RealProgram programA(a), programB(b);
    if (!programA.start() || !programB.start()) return state.SkipWithError("Tavlo did not start");
    // Clipboard sync switched on in the running programs, as the Sync pane does.
    for (auto* program : {&programA, &programB})
        if (!program->set({{TLUserDefaultsClipboardSync, foundation::PlistValue(true)},
                           {TLUserDefaultsShowClipboardSyncPushNotifications, foundation::PlistValue(false)}}))
            return state.SkipWithError("the settings were not written");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto arrives = [&](const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (programB.clipboard() != text)
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    };
    // A first copy settles both programs' tokens and subscriptions.
    if (!programA.copyText("warming up") || !arrives("warming up", std::chrono::seconds(90)))
        return state.SkipWithError("the first copy never arrived");

    std::vector<double> latencies;
    int copies = 0;
    for (auto _ : state) {
        const std::string text = "copy number " + std::to_string(++copies);
        const auto started = std::chrono::steady_clock::now();
        if (!programA.copyText(text)) return state.SkipWithError("xclip failed");
        if (!arrives(text, std::chrono::seconds(30)))
            return state.SkipWithError(("not on B within 30 s: " + text).c_str());
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        // Copies never overlap: B settles first.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.ResumeTiming();
    }
    syncbench::reportLatencies(state, std::move(latencies));
}
BENCHMARK(BM_CopyToOtherProgramsClipboard)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Clipping records of the zone, as the tool dumps it for device.
long long clippingsOnServer(const e2e::DeviceProcess& device) {
    const auto dump = testsupport::runCommand({TAVLO_CLOUD_TOOL, "dump", "Tavlo Zone"}, std::chrono::seconds(120),
                                              device.environment());
    long long records = 0;
    for (size_t at = 0; (at = dump.output.find("\"type\":\"Clipping\"", at)) != std::string::npos; ++at) ++records;
    return records;
}

// One real program on device, the account of configuration chosen, its launch
// pass and a first save over (with sync on, on the server too) and the program
// quiet: the failure, or null.
const char* startSettled(e2e::RealProgram& program, const e2e::DeviceProcess& device,
                         const cloud::Configuration& configuration, bool syncOn, int64_t historySize) {
    if (const char* failed = prepareRealDevice(device, configuration, syncOn, historySize)) return failed;
    if (!addZone(device)) return "the zone was not made";
    if (!program.start()) return "Tavlo did not start";
    if (program.saveThroughScripting(1, [](size_t) { return "before the burst"; }).unanswered)
        return "Save was not answered";
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !(syncOn ? clippingsOnServer(device) == 1 : true) || !spentAQuietSecond(program);)
        if (std::chrono::steady_clock::now() > end) return "Tavlo never settled after its launch";
    return nullptr;
}

// A script's burst of saves through the scripting interface, each sent over one
// bus connection as soon as the one before is answered, to one real program:
// /0 sync on (embedded), /1 sync on (PostgreSQL), /2 sync off. Timed from the
// first call to the last reply; the counters say how long the store and the
// server took to hold every save, how soon after the last reply the program
// fell quiet (the first second under a twentieth of a core), and its threads
// at rest before and at most during the burst.
void BM_SaveBurst(benchmark::State& state) {
    const int burstSize = static_cast<int>(state.range(1));
    const bool syncOn = state.range(0) != 2, onPostgres = state.range(0) == 1;
    const fs::path root = scratch() / ("burst-" + std::to_string(state.range(0)) + "-" + std::to_string(burstSize));
    const cloud::Configuration configuration =
        emptyAccount(onPostgres, root, "sync_e2e_bench_burst_" + std::to_string(burstSize));
    e2e::DeviceProcess a("A", root / "A");
    e2e::RealProgram program(a);
    if (const char* failed = startSettled(program, a, configuration, syncOn, 2 * burstSize))
        return state.SkipWithError(failed);
    auto count = [&](const std::string& sql) { return std::atoll(program.query(sql).c_str()); };
    auto onServer = [&] { return clippingsOnServer(a); };
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const size_t usual = program.threads();

    size_t peak = usual;
    e2e::RealProgram::Saves saves;
    for (auto _ : state) {
        saves = program.saveThroughScripting(
            burstSize, [](size_t i) { return "burst " + std::to_string(i); },
            [&](size_t i) {
                if (i % 100 == 0) peak = std::max(peak, program.threads());
            });
    }
    const auto lastReply = Clock::now();
    const std::string burst = "SELECT count(*) FROM Clipping WHERE text LIKE 'burst %'";
    while (count(burst) < burstSize && Clock::now() - lastReply < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.counters["stored"] = static_cast<double>(count(burst));
    state.counters["stored_s"] = seconds(Clock::now() - lastReply);
    if (syncOn) {
        long long up = 0;
        while ((up = onServer()) < burstSize + 1 && Clock::now() - lastReply < std::chrono::seconds(600))
            std::this_thread::sleep_for(std::chrono::seconds(1));
        state.counters["on_server"] = static_cast<double>(up - 1);
        state.counters["on_server_s"] = seconds(Clock::now() - lastReply);
    }
    while (program.pid() && !spentAQuietSecond(program) && Clock::now() - lastReply < std::chrono::seconds(900)) {}
    state.counters["quiet_s"] = seconds(Clock::now() - lastReply);
    state.counters["threads_usual"] = static_cast<double>(usual);
    state.counters["threads_peak"] = static_cast<double>(peak);
    state.counters["threads_after"] = static_cast<double>(program.threads());
    state.counters["unanswered"] = saves.unanswered;
    syncbench::reportLatencies(state, std::move(saves.replyMs));
    if (!program.pid()) state.SkipWithError("Tavlo ended during the burst");
}
BENCHMARK(BM_SaveBurst)
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Args({2, 10000})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same burst while the server is away: /0 sync on with every operation of
// the embedded store failing (fault rules, as a store that cannot be reached),
// /1 sync on with the PostgreSQL server stopped, /2 sync off; 4,000 saves, each
// thousand timed (k1_s .. k4_s). Once the server is back, on_server_s says how
// long until the zone held every save.
void BM_SaveBurstDuringAnOutage(benchmark::State& state) {
    constexpr int kBurst = 4000;
    const bool syncOn = state.range(0) != 2, onPostgres = state.range(0) == 1;
    const fs::path root = scratch() / ("outage-" + std::to_string(state.range(0)));
    const cloud::Configuration configuration = emptyAccount(onPostgres, root, "sync_e2e_bench_outage");
    e2e::DeviceProcess a("A", root / "A");
    e2e::RealProgram program(a);
    if (const char* failed = startSettled(program, a, configuration, syncOn, 2 * kBurst))
        return state.SkipWithError(failed);
    auto tool = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {TAVLO_CLOUD_TOOL};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return testsupport::runCommand(command, std::chrono::seconds(120), a.environment());
    };
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    if (syncOn && onPostgres && !syncbench::postgres()->stop()) return state.SkipWithError("the server did not stop");
    if (syncOn && !onPostgres)
        for (const char* operation :
             {"modify", "fetch", "fetch-changes", "fetch-zone", "fetch-subscriptions", "modify-subscriptions"})
            if (tool({"fault", "add", operation, "4"}).status != 0) return state.SkipWithError("no fault rule");
    std::vector<Clock::time_point> marks;
    e2e::RealProgram::Saves saves;
    for (auto _ : state) {
        marks = {Clock::now()};
        saves = program.saveThroughScripting(
            kBurst, [](size_t i) { return "outage " + std::to_string(i); },
            [&](size_t i) {
                if ((i + 1) % 1000 == 0) marks.push_back(Clock::now());
            });
    }
    for (size_t k = 1; k < marks.size(); ++k)
        state.counters["k" + std::to_string(k) + "_s"] = seconds(marks[k] - marks[k - 1]);
    state.counters["unanswered"] = saves.unanswered;
    syncbench::reportLatencies(state, std::move(saves.replyMs));
    if (!syncOn) return;
    if (onPostgres && !syncbench::postgres()->start()) return state.SkipWithError("the server did not start again");
    if (!onPostgres && tool({"fault", "clear"}).status != 0) return state.SkipWithError("the fault rules stayed");
    const auto back = Clock::now();
    long long up = 0;
    while ((up = clippingsOnServer(a)) < kBurst + 1 && Clock::now() - back < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["on_server"] = static_cast<double>(up - 1);
    state.counters["on_server_s"] = seconds(Clock::now() - back);
    if (!program.pid()) state.SkipWithError("Tavlo ended during the burst");
}
BENCHMARK(BM_SaveBurstDuringAnOutage)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Another program copying at 100 texts a second on one real program's
// display, each copy a new text on the clipboard (xclip, started at its slot
// of a 10 ms grid and left to run), 1,000 of them: how many the program
// captured once it fell quiet, with sync on (/0 embedded, /1 PostgreSQL) and
// off (/2). Time is the copying's, from the first xclip to the last.
void BM_CaptureAtAHundredASecond(benchmark::State& state) {
    constexpr int kCopies = 1000;
    const bool syncOn = state.range(0) != 2, onPostgres = state.range(0) == 1;
    const fs::path root = scratch() / ("pace-" + std::to_string(state.range(0)));
    const cloud::Configuration configuration = emptyAccount(onPostgres, root, "sync_e2e_bench_pace");
    e2e::DeviceProcess a("A", root / "A");
    if (const char* failed = prepareRealDevice(a, configuration, syncOn, 2 * kCopies))
        return state.SkipWithError(failed);
    if (!addZone(a)) return state.SkipWithError("the zone was not made");
    e2e::RealProgram program(a);
    if (!program.start()) return state.SkipWithError("Tavlo did not start");
    const std::string sql = "SELECT count(*) FROM Clipping WHERE text LIKE 'copy at pace %'";
    auto captured = [&] { return std::atoll(program.query(sql).c_str()); };
    using Clock = std::chrono::steady_clock;
    // The launch pass over, and a first copy taken.
    if (!program.copyText("before the copies")) return state.SkipWithError("xclip failed");
    for (const auto end = Clock::now() + std::chrono::seconds(120); !spentAQuietSecond(program);)
        if (Clock::now() > end) return state.SkipWithError("Tavlo never settled after its launch");
    for (auto _ : state) {
        const auto start = Clock::now();
        std::vector<std::thread> copies;
        for (int i = 0; i < kCopies; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            copies.emplace_back([&program, i] { program.copyText("copy at pace " + std::to_string(i)); });
            // Each copy's process is over well within a second.
            if (copies.size() >= 100) {
                copies.front().join();
                copies.erase(copies.begin());
            }
        }
        for (auto& copy : copies) copy.join();
    }
    const auto last = Clock::now();
    while (program.pid() && !spentAQuietSecond(program) && Clock::now() - last < std::chrono::seconds(300)) {}
    state.counters["captured"] = static_cast<double>(captured());
    state.counters["copies"] = kCopies;
    if (!program.pid()) state.SkipWithError("Tavlo ended during the copies");
}
BENCHMARK(BM_CaptureAtAHundredASecond)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::runBenchmarksThenRemove(argc, argv, scratch()); }
