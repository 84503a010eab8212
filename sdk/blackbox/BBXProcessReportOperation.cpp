/*
 * Turns a crash report's record files into symbolicated companion files. main needs a report, a
 * resolver and a successful load of the report's binary-image list; it then hands each
 * symbolicatable content file to symbolicateFile. symbolicateFile reads the file's first threads
 * section into per-thread frame lists through threadArrayFromFile. It then starts symbolication,
 * demangling and serialization over that one shared array, in that order.
 */
#include "sdk/blackbox/BBXProcessReportOperation.h"

#include "sdk/blackbox/BBXDemangleOperation.h"
#include "sdk/blackbox/BBXFile.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXSerializeSymbolicatedFramesOperation.h"
#include "sdk/blackbox/BBXSymbolResolver.h"
#include "sdk/blackbox/BBXSymbolicationOperation.h"

BBXProcessReportOperation::BBXProcessReportOperation(std::shared_ptr<BBXInternalReport> report,
                                                     std::shared_ptr<BBXSymbolResolver> resolver)
    : report_(std::move(report)), symbolResolver_(std::move(resolver)) {}

std::string BBXProcessReportOperation::binaryImagePath() const {
    return report_ ? report_->binaryImagePath() : std::string();
}

void BBXProcessReportOperation::main() {
    // With a null report, a null resolver or an image list that fails to load, nothing is
    // symbolicated.
    if (!report_ || !symbolResolver_ || !symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
    report_->enumerateSymbolicatableFilesInContent(
        [this](const std::string& path) { symbolicateFile(path, symbolResolver_); });
}

std::shared_ptr<BBXThreadArray> BBXProcessReportOperation::threadArrayFromFile(const std::string& path) {
    // Only sections that carry a "threads" key survive, each reduced to that value; only the first
    // one is used below.
    auto sections = BBXFileReadSections(path.c_str(), false, [](const foundation::PlistValue& section) {
        const foundation::PlistValue* threads = section.get("threads");
        return threads ? std::optional<foundation::PlistValue>(*threads) : std::nullopt;
    });
    // An unreadable file or one with no threads section gives null, which symbolicateFile turns
    // into false. A first section that is not an array gives an empty, non-null array.
    if (!sections || sections->empty()) return nullptr;
    auto threadArray = std::make_shared<BBXThreadArray>();
    if (const auto* threads = sections->front().asArray()) {
        for (const auto& thread : *threads) {
            std::vector<std::shared_ptr<BBXStackFrame>> frames;
            const foundation::PlistValue* stack = thread.get("stacktrace");
            if (stack && stack->asArray()) {
                for (const auto& address : *stack->asArray()) {
                    // Addresses may be read back as integers or as reals, and both become frames.
                    // Any other value is skipped, so [4096, 4100.0, "x"] gives two frames.
                    if (auto integer = address.asInteger())
                        frames.push_back(BBXStackFrame::stackFrameWithAddress(static_cast<uint64_t>(*integer)));
                    else if (auto real = address.asReal())
                        frames.push_back(BBXStackFrame::stackFrameWithAddress(static_cast<uint64_t>(*real)));
                }
            }
            // A thread's first frame is where it stopped: the crashed thread's
            // fault or signal, a held thread's interruption. Only the recording
            // thread's made-up state starts at a return address, from the
            // recorder's call that takes it, which is never the last
            // instruction of its function, so its own address names it too.
            if (!frames.empty()) frames.front()->setProgramCounter(true);
            // A thread with no frames still gets an entry, so entries stay one per thread in the
            // file's order.
            threadArray->push_back(std::move(frames));
        }
    }
    return threadArray;
}

bool BBXProcessReportOperation::symbolicateFile(const std::string& path,
                                                const std::shared_ptr<BBXSymbolResolver>& resolver) {
    std::shared_ptr<BBXThreadArray> threadArray = threadArrayFromFile(path);
    if (!threadArray) return false;
    BBXSymbolicationOperation symbolication(threadArray, resolver);
    BBXDemangleOperation demangling(threadArray);
    // The output sits beside the input, so a/b.bbxrecord becomes a/b.bbxrecord.symbolicated.
    BBXSerializeSymbolicatedFramesOperation serialization(threadArray, path + ".symbolicated");
    symbolication.start();
    demangling.start();
    serialization.start();
    return true;
}
