/*
 * Reads the recorded image list and resolves addresses against it. The "load" entries with a
 * numeric base and size are kept sorted by base; updateStackFrame finds the one holding an
 * address, matches its "uuid" to an image loaded now, moves the address onto that image, and names
 * it through dladdr or, failing that, through the image's ELF symbol table, cached per load base.
 * Until loadBinaryImagesFromFile succeeds, every lookup finds no image.
 */
#include "sdk/blackbox/BBXSymbolResolver.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "platform/foundation/Format.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/blackbox/BBXFile.h"

namespace {

// Accepts an integer or a real (converted by cast); null or any other kind gives nullopt, which is
// how entries without a usable base or size are filtered out.
std::optional<uint64_t> number(const foundation::PlistValue* value) {
    if (!value) return std::nullopt;
    if (auto integer = value->asInteger()) return static_cast<uint64_t>(*integer);
    if (auto real = value->asReal()) return static_cast<uint64_t>(*real);
    return std::nullopt;
}

}  // namespace

bool BBXSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
    if (path.empty()) return false;
    auto sections = BBXFileReadSections(path.c_str(), false);
    if (!sections || sections->empty()) {
        foundation::systemLog(
            foundation::format("[Blackbox:Crash:SymbolResolver] failed to read binary image file %@", path));
        return false;
    }
    // Cleared only after the read succeeds, so a failed load keeps the previous list.
    binaryImages_.clear();
    for (const auto& section : *sections) {
        const foundation::PlistValue* load = section.get("load");
        if (!load || !load->asDictionary()) continue;
        // Skipping these entries is what lets the sort and loadedBinaryImageForPC dereference
        // number(...) unchecked.
        if (!number(load->get("base")) || !number(load->get("size"))) continue;
        binaryImages_.push_back(*load);
    }
    // Stable, so images recorded at the same base keep file order and the first one wins the
    // linear scan.
    std::stable_sort(binaryImages_.begin(), binaryImages_.end(),
                     [](const foundation::PlistValue& a, const foundation::PlistValue& b) {
                         return *number(a.get("base")) < *number(b.get("base"));
                     });
    return true;
}

const foundation::PlistValue* BBXSymbolResolver::loadedBinaryImageForPC(uint64_t address) const {
    for (const auto& image : binaryImages_) {
        uint64_t base = *number(image.get("base"));
        uint64_t size = *number(image.get("size"));
        // For example, base 0x1000 and size 0x100 hold 0x1000 through 0x10ff.
        if (base <= address && address - base < size) return &image;
    }
    return nullptr;
}

bool BBXSymbolResolver::fillInImageDetails(BBXBinaryImageDetails* details,
                                           const std::optional<std::string>& uuid) const {
    if (!details || !uuid) return false;
    return BBXBinaryImageFindImageForUUID(uuid->c_str(), details);
}

std::shared_ptr<BBXStackFrame> BBXSymbolResolver::frameForAddress(uint64_t address) {
    auto frame = BBXStackFrame::stackFrameWithAddress(address);
    return updateStackFrame(*frame) ? frame : nullptr;
}

bool BBXSymbolResolver::updateStackFrame(BBXStackFrame& frame) {
    uint64_t address = frame.address();
    if (address == 0) return false;
    const foundation::PlistValue* recorded = loadedBinaryImageForPC(address);
    if (!recorded) return false;
    const foundation::PlistValue* uuid = recorded->get("uuid");
    BBXBinaryImageDetails image;
    if (!uuid || !uuid->asString() || !fillInImageDetails(&image, *uuid->asString())) return false;

    // For example, recorded base 0x7f0000000000, address 0x7f0000001234 and current base
    // 0x7f5500000000 give 0x7f5500001234.
    uintptr_t here = image.node.base + (address - *number(recorded->get("base")));
    const foundation::PlistValue* path = recorded->get("path");
    if (path && path->asString()) frame.setLibrary(std::filesystem::path(*path->asString()).filename().string());
    // Only the lookup uses here - 1; the offset below is taken from here itself.
    std::optional<Symbol> symbol = symbolContaining(frame.isProgramCounter() ? here : here - 1, image);
    if (!symbol) return false;
    frame.setSymbol(symbol->name);
    frame.setOffset(here - symbol->start);
    return true;
}

std::optional<BBXSymbolResolver::Symbol> BBXSymbolResolver::symbolContaining(uintptr_t address,
                                                                             const BBXBinaryImageDetails& image) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(address), &info) != 0 && info.dli_sname && info.dli_saddr)
        return Symbol{info.dli_sname, reinterpret_cast<uintptr_t>(info.dli_saddr)};
    const auto* table = symbolTable(image.node.base);
    // Table starts are relative to the image base, so an address below it cannot match.
    if (!table || address < image.node.base) return std::nullopt;
    const beacon::ElfFunctionSymbol* found = beacon::elfFunctionSymbolContaining(*table, address - image.node.base);
    if (!found) return std::nullopt;
    return Symbol{found->name, static_cast<uintptr_t>(image.node.base + found->start)};
}

// A failed load is cached as nullopt too, so an image without readable symbols is not reopened for
// every frame; returned pointers stay valid for the resolver's life.
const std::vector<beacon::ElfFunctionSymbol>* BBXSymbolResolver::symbolTable(uintptr_t header) {
    auto cached = symbolTables_.find(header);
    if (cached == symbolTables_.end()) {
        std::optional<std::vector<beacon::ElfFunctionSymbol>> symbols;
        if (auto loaded = beacon::loadedImageWithHeader(reinterpret_cast<const void*>(header)))
            symbols = beacon::elfFunctionSymbolsFromFile(loaded->path);
        cached = symbolTables_.emplace(header, std::move(symbols)).first;
    }
    return cached->second ? &*cached->second : nullptr;
}
