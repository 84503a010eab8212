// What a crash handler can reach in the built program. From each handler's
// entry the program's own disassembly is walked through every function it
// calls or jumps to, ours or the standard library's code linked in; a call
// that leaves the program (through the PLT) must be one a signal handler may
// make, and a call through a pointer must be one of the few listed here,
// each with what it reaches. A heap call, a lock, stdio, a throw, or a call
// into Qt anywhere below a handler fails the test with the chain to it; the
// walk passes over only the few calls listed as on branches a crash never
// takes.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>


namespace {

// Where the crash path starts, by the start of the name objdump gives it.
const char* const kEntries[] = {
    // The fault entry the kernel runs for a fault or a fault signal sent.
    "crash::(anonymous namespace)::faultEntry(",
    // The handler it hands a signal on to, which records the crash.
    "BBXSignalHandler(",
    // A held thread parks in this while a crash is recorded.
    "crash::(anonymous namespace)::onSuspendSignal(",
    // The exception server, which records a fault while the others are held.
    "BBXMachExceptionServer(",
    // The recording itself, which the terminate handler and a reported
    // exception run after their own heap work is done.
    "BBXHandler(",
};

// Calls out of the program a signal handler may make: system calls and the C
// library's async-signal-safe functions, and what the compiler adds.
const std::set<std::string> kAllowedExternal = {
    "open",
    "open64",
    "openat",
    "close",
    "read",
    "write",
    "unlink",
    "fstat",
    "fstat64",
    "statfs",
    "statfs64",
    "lseek",
    "lseek64",
    "ftruncate",
    "ftruncate64",
    "readlink",
    "uname",
    "getrusage",
    "clock_gettime",
    "syscall",
    "getpid",
    "gettid",
    "_exit",
    "raise",
    "sigaction",
    "sigaltstack",
    "sigemptyset",
    "sigfillset",
    "sigaddset",
    "sigdelset",
    "sigismember",
    "pthread_sigmask",
    "sigprocmask",
    "socketpair",
    "send",
    "recv",
    "sendmsg",
    "recvmsg",
    "setsockopt",
    "process_vm_readv",
    // setjmp and longjmp of the recorder's recovery points
    "__sigsetjmp",
    "siglongjmp",
    "__longjmp_chk",
    // plain memory and string functions (safe since POSIX.1-2016), and errno
    "memset",
    "memcpy",
    "memmove",
    "memcmp",
    "memchr",
    "strlen",
    "strnlen",
    "strcmp",
    "strncmp",
    "strchr",
    "strrchr",
    "__errno_location",
    // SIGRTMIN, a number the C library keeps
    "__libc_current_sigrtmin",
    // asked only for the page size, which glibc answers from what the loader keeps
    "sysconf",
    // the stack protector's failure, which ends the process
    "__stack_chk_fail",
};

// Calls the walk does not follow, by the start of the caller's and the
// callee's names: each is on a branch the crash path never takes, because
// its files are opened unbuffered and never compose a whole line.
struct Untaken {
    const char* caller;
    const char* callee;
    const char* why;
};
const Untaken kUntaken[] = {
    {"BBXFileInitWithPathMode(", "malloc", "a buffered writer's buffer"},
    {"BBXFileCloseWithOffset(", "free", "a buffered writer's buffer"},
    {"(anonymous namespace)::put(", "std::__cxx11::basic_string<",
     "a whole-line write composes its line before its one write(2)"},
    {"(anonymous namespace)::put(", "std::__throw_length_error(", "the same line grown past a string's limit"},
};

bool untaken(const std::string& caller, const std::string& callee) {
    for (const Untaken& call : kUntaken)
        if (caller.rfind(call.caller, 0) == 0 && callee.rfind(call.callee, 0) == 0) return true;
    return false;
}

// Calls out of the program a sanitized build adds: the checks of its runtime,
// which call nothing that may block unless they report (and then end).
bool isSanitizerCheck(const std::string& name) {
    for (const char* prefix : {"__asan_", "__ubsan_handle_", "__sanitizer_", "__tsan_"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

// Functions whose calls through a pointer are known, by the start of the name,
// and what those calls reach.
const std::map<std::string, std::string> kIndirectCalls = {
    {"crash::(anonymous namespace)::deliver(",
     "the action held for the signal: BBXSignalHandler (an entry here), or the handler a library installed "
     "before the kit, which the kit gives the signal to as the kernel would have"},
    {"BBXHandler(", "the crash delegate's callback, set only for a delegate that asks for it (none in this program)"},
    {"BBXHandlerNotifyObserver(", "the crash observer's callback, set only by an observer (none in this program)"},
    {"BBXHandlerRunTestHook(", "a test's hook at the recording's phases, set only by the crash probe"},
    {"BBXFileFlush(", "write(2), or a test's write function set only by the crash probe"},
    {"(anonymous namespace)::put(", "write(2), or a test's write function set only by the crash probe"},
    {"(anonymous namespace)::writeBytes(", "write(2), or a test's write function set only by the crash probe"},
};

struct Function {
    std::string name;
    uint64_t start = 0;
    std::vector<uint64_t> targets;       // direct calls and jumps that leave it
    std::vector<std::string> externals;  // GOT calls, by symbol (PLT calls are targets)
    std::vector<std::string> indirect;   // calls and tail jumps through a pointer, as written
};

std::optional<uint64_t> hexNumber(std::string_view digits) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end == digits.data()) return std::nullopt;
    return value;
}

// "... # 3fd8 <write@GLIBC_2.2.5>" → "write".
std::optional<std::string> commentSymbol(std::string_view line) {
    size_t hash = line.find(" # ");
    if (hash == std::string_view::npos) return std::nullopt;
    size_t open = line.find('<', hash), at = line.find('@', hash);
    if (open == std::string_view::npos || at == std::string_view::npos || at < open) return std::nullopt;
    return std::string(line.substr(open + 1, at - open - 1));
}

// The functions of a program's executable sections by start, read from
// `objdump -d --no-show-raw-insn -C` as it writes (a sanitized program's
// listing runs to hundreds of megabytes): only headers, calls and jumps are
// looked at. A function reaches to the next one's start.
std::map<uint64_t, Function> disassemble(const std::string& program) {
    std::map<uint64_t, Function> functions;
    FILE* listing = popen(("objdump -d --no-show-raw-insn -C '" + program + "'").c_str(), "r");
    EXPECT_TRUE(listing);
    if (!listing) return functions;
    Function* current = nullptr;
    // The instruction before an indirect jump, when it is an add: a jump
    // table's adds the entry read from the table to the table's base in the
    // register jumped through ("add %rdx,%rax; jmp *%rax"), at every
    // optimisation level.
    std::string previousAdd;
    char* raw = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&raw, &capacity, listing)) > 0;) {
        std::string_view line(raw, static_cast<size_t>(length));
        if (line.back() == '\n') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line[0] != ' ') {
            // "0000000000401126 <name>:"
            size_t open = line.find(" <");
            if (open == std::string_view::npos || line.size() < open + 4 || line.substr(line.size() - 2) != ">:")
                continue;
            auto start = hexNumber(line.substr(0, open));
            if (!start) continue;
            Function& function = functions[*start];
            function.name = std::string(line.substr(open + 2, line.size() - open - 4));
            function.start = *start;
            current = &function;
            previousAdd.clear();
            continue;
        }
        // "  401130:\tcall   401126 <name>"
        size_t tab = line.find(":\t");
        if (!current || tab == std::string_view::npos) continue;
        std::string_view instruction = line.substr(tab + 2);
        for (std::string_view prefix : {"notrack ", "bnd "})
            if (instruction.substr(0, prefix.size()) == prefix) instruction.remove_prefix(prefix.size());
        const bool call = instruction.substr(0, 4) == "call";
        const bool jump = !instruction.empty() && instruction[0] == 'j';
        if (!call && !jump) {
            if (instruction.substr(0, 4) == "add ") previousAdd = std::string(instruction);
            else previousAdd.clear();
            continue;
        }
        size_t gap = instruction.find(' ');
        std::string_view operand = gap == std::string_view::npos ? std::string_view() : instruction.substr(gap);
        operand.remove_prefix(std::min(operand.find_first_not_of(' '), operand.size()));
        if (!operand.empty() && operand[0] == '*') {
            if (auto symbol = commentSymbol(instruction)) {
                current->externals.push_back(*symbol);
            } else {
                std::string into = "," + std::string(operand.substr(1));
                bool table = jump && into.substr(0, 3) == ",%r" && previousAdd.find(" %r") != std::string::npos &&
                             previousAdd.size() > into.size() &&
                             previousAdd.compare(previousAdd.size() - into.size(), into.size(), into) == 0;
                if (!table) current->indirect.push_back(std::string(instruction));
            }
        } else if (auto target = hexNumber(operand.substr(0, operand.find(' ')))) {
            current->targets.push_back(*target);
        }
        previousAdd.clear();
    }
    std::free(raw);
    EXPECT_EQ(pclose(listing), 0);
    return functions;
}

const Function* functionAt(const std::map<uint64_t, Function>& functions, uint64_t address) {
    auto after = functions.upper_bound(address);
    return after == functions.begin() ? nullptr : &std::prev(after)->second;
}

bool startsWithAny(const std::string& name, const char* const* prefixes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (name.rfind(prefixes[i], 0) == 0) return true;
    return false;
}

std::optional<std::string> indirectReason(const std::string& name) {
    for (const auto& [prefix, reason] : kIndirectCalls)
        if (name.rfind(prefix, 0) == 0) return reason;
    return std::nullopt;
}

// What the crash path reaches that it must not: each with the chain of
// calls to it from an entry. Answers the functions walked too.
struct Walk {
    std::set<std::string> refused;
    std::set<std::string> reached;
    std::set<std::string> entries;
};

Walk walkFromEntries(const std::map<uint64_t, Function>& functions) {
    Walk walk;
    std::map<uint64_t, uint64_t> cameFrom;  // function start → its caller's start
    std::vector<uint64_t> pending;
    for (const auto& [start, function] : functions) {
        if (!startsWithAny(function.name, kEntries, std::size(kEntries))) continue;
        walk.entries.insert(function.name);
        cameFrom[start] = start;
        pending.push_back(start);
    }
    auto chain = [&](uint64_t start) {
        std::vector<std::string> names;
        for (uint64_t at = start;; at = cameFrom[at]) {
            names.push_back(functions.at(at).name);
            if (cameFrom[at] == at) break;
        }
        std::string text;
        for (auto it = names.rbegin(); it != names.rend(); ++it) text += (text.empty() ? "" : "\n    → ") + *it;
        return text;
    };
    while (!pending.empty()) {
        uint64_t start = pending.back();
        pending.pop_back();
        const Function& function = functions.at(start);
        walk.reached.insert(function.name);
        // A PLT stub leaves the program: the call is to the name before "@plt".
        if (size_t plt = function.name.find("@plt"); plt != std::string::npos) {
            std::string external = function.name.substr(0, plt);
            if (!kAllowedExternal.count(external) && !isSanitizerCheck(external))
                walk.refused.insert(external + " called from\n    " + chain(start));
            continue;
        }
        for (const std::string& external : function.externals) {
            if (!kAllowedExternal.count(external) && !isSanitizerCheck(external))
                walk.refused.insert(external + " called from\n    " + chain(start));
        }
        if (!function.indirect.empty() && !indirectReason(function.name))
            walk.refused.insert("a call through a pointer (" + function.indirect.front() + ") in\n    " + chain(start));
        for (uint64_t target : function.targets) {
            const Function* callee = functionAt(functions, target);
            if (!callee) {
                walk.refused.insert("a call to no known function in\n    " + chain(start));
                continue;
            }
            if (callee->start == start || cameFrom.count(callee->start) || untaken(function.name, callee->name))
                continue;
            cameFrom[callee->start] = start;
            pending.push_back(callee->start);
        }
    }
    return walk;
}

TEST(CrashPathCallsTest, EveryCallACrashHandlerCanReachIsOneASignalHandlerMayMake) {
    auto functions = disassemble(TAVLO_PROGRAM);
    ASSERT_GT(functions.size(), 1000u);
    Walk walk = walkFromEntries(functions);
    EXPECT_EQ(walk.entries.size(), std::size(kEntries));
    // The walk went down into the recording: the unwinder and the writer.
    for (const char* below : {"BBXUnwindNextFrame(", "BBXProcessRecordAllThreads(", "BBXFileWriteKey("}) {
        EXPECT_TRUE(std::any_of(walk.reached.begin(), walk.reached.end(), [&](const std::string& name) {
            return name.rfind(below, 0) == 0;
        })) << below;
    }
    for (const auto& refused : walk.refused) ADD_FAILURE() << "the crash path reaches " << refused;
}

}  // namespace
