/*
 * Runs one sync_device program as a child process with its own HOME and XDG folders, and talks to
 * it line by line through its input. run writes a command and reads lines until a final one ("ok",
 * "idle" or "error...") or the timeout, keeping every command and answer in a transcript. ok,
 * idle, dump and query read their answers through run; pasteboard reads its single line itself.
 * When an AcknowledgedEdits is set, each command answered "ok" is noted there with the objects it
 * saved or deleted. start must come first: without a process every command answers "no answer".
 */
#include "DeviceProcess.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "AcknowledgedEdits.h"
#include "platform/foundation/JSON.h"

namespace e2e {

namespace fs = std::filesystem;
using foundation::PlistValue;

namespace {

// The "error" prefix lets "error <reason>" end an answer.
bool isFinal(const std::string& line) { return line == "ok" || line == "idle" || line.rfind("error", 0) == 0; }

// The words of a command: its name and then each argument, the last one
// running to the line's end (the text of copy, the name of list).
std::vector<std::string> words(const std::string& command, size_t count) {
    // Splits on single spaces into at most count words, the last taking the rest of the line:
    // words("edit ABC new text", 3) gives {"edit", "ABC", "new text"}. A command with no space
    // gives one word.
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() + 1 < count) {
        const size_t space = command.find(' ', at);
        if (space == std::string::npos) break;
        out.push_back(command.substr(at, space - at));
        at = space + 1;
    }
    out.push_back(command.substr(at));
    return out;
}

// Notes what an acknowledged command saved or deleted, with the values it
// gave: the answer names the object ("saved Clipping ID").
void note(AcknowledgedEdits& edits, const std::string& device, const std::string& command,
          const std::vector<std::string>& answer) {
    const auto name = words(command, 2).front();
    std::map<std::string, std::string> values;
    // "copy hello world" notes the text "hello world".
    if (name == "copy") values["text"] = words(command, 2).back();
    if (name == "list") values["name"] = words(command, 2).back();
    // edit and move need an identifier and a value, so a command with fewer words notes nothing.
    if (const auto args = words(command, 3); name == "edit" && args.size() == 3) values["text"] = args[2];
    if (const auto args = words(command, 3); name == "move" && args.size() == 3) values["list"] = args[2];
    // The value goes through atoll, so a value that is not a number limits the history to 0.
    if (const auto args = words(command, 3);
        name == "set" && args.size() == 3 && args[1] == "TLUserDefaultsClipboardSize")
        edits.limitHistory(std::atoll(args[2].c_str()));
    // The prefix lengths are 6 for "saved " and 8 for "deleted "; what is left is the object's
    // name.
    for (const auto& line : answer) {
        if (line.rfind("saved ", 0) == 0) edits.saved(device, line.substr(6), values);
        if (line.rfind("deleted ", 0) == 0) edits.deleted(device, line.substr(8));
    }
}

}  // namespace

DeviceProcess::DeviceProcess(std::string name, fs::path home) : name_(std::move(name)), home_(std::move(home)) {
    // create_directories also succeeds when the folders already exist, so a home can be reused
    // across processes.
    for (const char* folder : {"data", "config", "cache"}) fs::create_directories(home_ / folder);
}

DeviceProcess::~DeviceProcess() {
    if (running()) quit();
}

fs::path DeviceProcess::assetFolder(const std::string& clippingID) const {
    return dataHome() / "Tavlo" / "assets" / clippingID;
}

std::map<std::string, std::string> homeEnvironment(const std::filesystem::path& home) {
    return {{"HOME", home.string()},
            {"PGSSLROOTCERT", (home / ".postgresql" / "root.crt").string()},
            {"PGPASSFILE", (home / ".pgpass").string()}};
}

std::map<std::string, std::string> DeviceProcess::environment() const {
    // insert does not replace keys already present; the XDG keys do not clash with those of
    // homeEnvironment.
    auto environment = homeEnvironment(home_);
    environment.insert({{"XDG_DATA_HOME", dataHome().string()},
                        {"XDG_CONFIG_HOME", configHome().string()},
                        {"XDG_CACHE_HOME", (home_ / "cache").string()},
                        // A retry the server names no time for comes after
                        // 5 s, not the product's 30 (a server's Retry-After still wins).
                        {"TAVLO_SYNC_RETRY_DELAY", "5"}});
    return environment;
}

// The first line of the file; empty when the file does not exist yet.
std::string DeviceProcess::deviceID() const {
    std::ifstream in(dataHome() / "Tavlo" / "CloudDevice");
    std::string id;
    std::getline(in, id);
    return id;
}

::testing::AssertionResult DeviceProcess::start(const std::vector<std::string>& options) {
    // The objects each edit saved are named, for the notes of acknowledged edits.
    std::vector<std::string> argv{TAVLO_SYNC_DEVICE, "--name-saved"};
    argv.insert(argv.end(), options.begin(), options.end());
    // The input is a pipe so that run can write commands into it.
    process_ = testsupport::ChildProcess::start(argv, environment(), testsupport::ChildProcess::Input::Pipe);
    if (!process_) return ::testing::AssertionFailure() << name_ << ": sync_device did not start";
    transcript_.push_back("(started)");
    return ::testing::AssertionSuccess();
}

bool DeviceProcess::running() const { return process_ && process_->running(); }

std::vector<std::string> DeviceProcess::run(const std::string& command, std::chrono::seconds timeout) {
    std::vector<std::string> lines;
    transcript_.push_back("> " + command);
    // Without a process, or when the write fails, the answer is the single line "no answer".
    if (!process_ || !process_->writeInput(command + "\n")) {
        lines.push_back("no answer");
        transcript_.push_back("(not running)");
        return lines;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is recomputed for every line, so a whole answer shares one timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = left.count() > 0 ? process_->readLine(left) : std::nullopt;
        if (!line) {
            lines.push_back("no answer");
            break;
        }
        lines.push_back(*line);
        if (isFinal(*line)) break;
    }
    // Only an answer ending in "ok" is noted, and only when edits are being noted.
    if (edits_ && lines.back() == "ok") note(*edits_, name_, command, lines);
    // A dump is long; the transcript keeps its size.
    if (lines.size() > 4) transcript_.push_back("(" + std::to_string(lines.size() - 1) + " lines)");
    else
        for (size_t i = 0; i + 1 < lines.size(); ++i) transcript_.push_back(lines[i]);
    // Answers longer than four lines are kept as a count of the lines before the last: a 10-line
    // dump becomes "(9 lines)" followed by "ok".
    transcript_.push_back(lines.back());
    return lines;
}

::testing::AssertionResult DeviceProcess::ok(const std::string& command, std::chrono::seconds timeout) {
    auto lines = run(command, timeout);
    // The idle command ends with "idle", not "ok".
    const std::string expected = command == "idle" ? "idle" : "ok";
    if (lines.back() == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name_ << ": \"" << command << "\" answered \"" << lines.back() << "\"\n"
                                         << transcript();
}

::testing::AssertionResult DeviceProcess::idle(std::chrono::seconds timeout) { return ok("idle", timeout); }

// Every line before the final "ok" must be JSON; a single unreadable line makes the whole dump
// nothing.
std::optional<std::vector<PlistValue>> DeviceProcess::dump() {
    auto lines = run("dump");
    if (lines.back() != "ok") return std::nullopt;
    std::vector<PlistValue> out;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        auto value = foundation::JSON::read(lines[i]);
        if (!value) return std::nullopt;
        out.push_back(value.value());
    }
    return out;
}

// Gives the first clipping found with exactly that text; entries without a fields dictionary are
// passed over.
std::string DeviceProcess::clippingWithText(const std::string& text) {
    auto entries = dump();
    if (!entries) return {};
    for (const auto& entry : *entries) {
        const auto* d = entry.asDictionary();
        if (!d || !d->count("fields") || !d->at("fields").asDictionary()) continue;
        const auto* type = d->at("type").asString();
        const auto& fields = *d->at("fields").asDictionary();
        if (type && *type == "Clipping" && fields.count("text") && fields.at("text").asString() &&
            *fields.at("text").asString() == text)
            return *d->at("id").asString();
    }
    return {};
}

// This does not go through run, since the answer is one line with no final marker.
std::optional<std::string> DeviceProcess::pasteboard() {
    // Answered on one line of its own, "pasteboard " and the text escaped.
    transcript_.push_back("> pasteboard");
    if (!process_ || !process_->writeInput("pasteboard\n")) return std::nullopt;
    auto line = process_->readLine(std::chrono::seconds(30));
    transcript_.push_back(line.value_or("no answer"));
    const std::string prefix = "pasteboard ";
    if (!line || line->rfind(prefix, 0) != 0) return std::nullopt;
    std::string text;
    for (size_t i = prefix.size(); i < line->size(); ++i) {
        // A backslash followed by n becomes a newline, and a backslash before any other character
        // keeps that character: "pasteboard a\nb" gives "a", a newline, "b". A lone trailing
        // backslash stays as it is.
        if ((*line)[i] == '\\' && i + 1 < line->size()) {
            text += (*line)[++i] == 'n' ? '\n' : (*line)[i];
        } else {
            text += (*line)[i];
        }
    }
    return text;
}

std::optional<PlistValue> DeviceProcess::query(const std::string& command) {
    auto lines = run(command);
    // The answer must be exactly one value line followed by "ok".
    if (lines.size() != 2 || lines.back() != "ok") return std::nullopt;
    // A single value is read inside an array, as the reader takes documents only.
    auto value = foundation::JSON::read("[" + lines[0] + "]");
    if (!value || !value.value().asArray() || value.value().asArray()->size() != 1) return std::nullopt;
    return value.value().asArray()->at(0);
}

// After SIGKILL it waits up to 10 s for the process to end.
void DeviceProcess::kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait(std::chrono::seconds(10));
    transcript_.push_back("(killed)");
}

bool DeviceProcess::quit() {
    if (!process_) return false;
    process_->writeInput("quit\n");
    // Closing the input as well lets the program see the end of its input after quit.
    process_->closeInput();
    auto status = process_->wait(std::chrono::seconds(30));
    transcript_.push_back("(quit: " + (status ? std::to_string(*status) : std::string("still running")) + ")");
    if (!status) process_->signal(SIGKILL);
    // A process still running after 30 s is killed, and its empty status is not equal to 0, so
    // quit returns false.
    return status == 0;
}

std::string DeviceProcess::transcript(size_t lastLines) const {
    std::ostringstream out;
    out << "device " << name_ << " (" << home_.string() << "):\n";
    // With fewer entries than lastLines, the whole transcript is shown.
    const size_t first = transcript_.size() > lastLines ? transcript_.size() - lastLines : 0;
    for (size_t i = first; i < transcript_.size(); ++i) out << "  " << transcript_[i] << "\n";
    return out.str();
}

}  // namespace e2e
