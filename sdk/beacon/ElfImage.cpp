/*
 * Reads identity, function symbols and unwind-table locations from ELF images, either as raw file
 * bytes or as images the dynamic loader has mapped into this process. File-byte readers check the
 * ident bytes for class and byte order, bounds-check each table with fits, then read fields at
 * fixed offsets through load16, macho::load32 and macho::load64 with a swap flag. In-memory
 * readers walk dl_iterate_phdr records instead and read native-order headers directly. Both paths
 * hand PT_NOTE segments to findBuildID, and both map the ELF machine to a CPU type and
 * architecture name through identityFor. Symbol lookup has two steps:
 * elfFunctionSymbolsFromFile(Bytes) builds a list of functions sorted by image-relative start, and
 * elfFunctionSymbolContaining searches that list.
 */
#include "sdk/beacon/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "sdk/beacon/BCNMachO.h"
#include "sdk/beacon/BCNMachOBytes.h"
#include "sdk/beacon/BCNUUID.h"

namespace beacon {

namespace {

using macho::fits;

// Build-ids are copied into a buffer of this size, so longer ids are cut to their first 16 bytes
// and shorter ones are zero-padded.
constexpr size_t kUUIDLength = 16;
// The terminator is part of the memcmp, so a name of exactly "GNU" with namesz 4 matches and a
// longer or unterminated name does not.
constexpr char kGNUNoteName[] = "GNU";  // with its NUL, 4 bytes

// Reads an unaligned 16-bit field through memcpy, byte-swapping it when the file's byte order
// differs from the host's.
uint16_t load16(const uint8_t* p, bool swapped) {
    uint16_t value;
    std::memcpy(&value, p, sizeof value);
    return swapped ? __builtin_bswap16(value) : value;
}

// Rounds up to a multiple of alignment: alignUp(5, 4) is 8 and alignUp(8, 4) stays 8. Alignment
// must be nonzero, which findBuildID ensures by forcing 4 or 8.
uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Finds the GNU build-id among the notes of one note segment. Notes are
// padded to the segment's alignment (4, or 8 for some 64-bit segments).
std::optional<std::vector<uint8_t>> findBuildID(const uint8_t* notes, uint64_t size, uint64_t alignment, bool swapped) {
    // Any other p_align, including 0 or 1, is treated as 4, so alignUp never divides by zero.
    if (alignment != 8) alignment = 4;
    uint64_t offset = 0;
    // Each note starts with a 12-byte header holding the name size, the descriptor size and the
    // type.
    while (fits(offset, 12, size)) {
        uint32_t nameSize = macho::load32(notes + offset, swapped);
        uint32_t descSize = macho::load32(notes + offset + 4, swapped);
        uint32_t type = macho::load32(notes + offset + 8, swapped);
        uint64_t nameStart = offset + 12;
        // With alignment 4, a note at offset 0 with namesz 4 and descsz 20 has its name at 12, its
        // descriptor at 16, and the next note at 36.
        uint64_t descStart = nameStart + alignUp(nameSize, alignment);
        // A name or descriptor that runs past the segment ends the whole scan with no result
        // rather than reading beyond it.
        if (!fits(nameStart, nameSize, size) || !fits(descStart, descSize, size)) return std::nullopt;
        // Type, exact name length, name bytes and a nonempty descriptor must all match; every
        // other note is stepped over.
        if (type == NT_GNU_BUILD_ID && nameSize == sizeof kGNUNoteName &&
            std::memcmp(notes + nameStart, kGNUNoteName, sizeof kGNUNoteName) == 0 && descSize > 0) {
            return std::vector<uint8_t>(notes + descStart, notes + descStart + descSize);
        }
        offset = descStart + alignUp(descSize, alignment);
    }
    return std::nullopt;
}

// Fills in the machine, CPU type and architecture name, and leaves buildID empty for the caller. A
// machine unknown to cpuTypeForElfMachine gets the default CPUType.
ElfIdentity identityFor(uint16_t machine) {
    ElfIdentity identity;
    identity.machine = machine;
    identity.cpu = cpuTypeForElfMachine(machine);
    // Only the CPU pair is set for the name lookup; the slice's first field is null.
    BCNMachOSlice slice{nullptr, identity.cpu.cputype, identity.cpu.cpusubtype};
    identity.architecture = BCNMachOSliceGetArchitectureName(&slice);
    return identity;
}

// The loader's view of one image: where it sits and its program headers.
struct ImageRecord {
    // Null when no PT_LOAD segment maps file offset 0 (see headerOf).
    const ElfW(Ehdr) * header = nullptr;
    // Load bias, added to each p_vaddr to get a runtime address.
    ElfW(Addr) bias = 0;
    const ElfW(Phdr) * programHeaders = nullptr;
    ElfW(Half) programHeaderCount = 0;
    const char* name = nullptr;
    // True only for the first image that dl_iterate_phdr reports.
    bool isMainProgram = false;
};

// The ELF header sits at the start of the segment mapped from file offset 0.
const ElfW(Ehdr) * headerOf(const dl_phdr_info* info) {
    // The header's runtime address is the offset-0 load segment's p_vaddr plus the load bias.
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && segment.p_offset == 0)
            return reinterpret_cast<const ElfW(Ehdr)*>(info->dlpi_addr + segment.p_vaddr);
    }
    return nullptr;
}

// Calls visit for each loaded image, the main program first, until it
// returns true. Returns whether it did.
template <class Visit>
bool forEachImage(Visit&& visit) {
    // State lives on this stack frame and reaches the captureless callback through the void*
    // argument, because dl_iterate_phdr takes a plain function pointer and a capturing lambda
    // cannot convert to one.
    struct State {
        Visit* visit;
        bool first = true;
    } state{&visit};
    int stopped = dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* state = static_cast<State*>(data);
            ImageRecord record{headerOf(info),   info->dlpi_addr, info->dlpi_phdr,
                               info->dlpi_phnum, info->dlpi_name, state->first};
            // Cleared after the first callback, so only the first image reported is marked as the
            // main program.
            state->first = false;
            // A nonzero return stops dl_iterate_phdr and becomes its return value, which lets the
            // visitor end the walk early.
            return (*state->visit)(record) ? 1 : 0;
        },
        &state);
    return stopped != 0;
}

// Returns a copy of the matching record. With mainProgram true, header is ignored. Otherwise a
// record matches only if its header pointer equals header, so images whose header was not located
// never match.
std::optional<ImageRecord> imageRecord(const void* header, bool mainProgram) {
    std::optional<ImageRecord> found;
    forEachImage([&](const ImageRecord& record) {
        if (mainProgram ? record.isMainProgram : (record.header && record.header == header)) {
            found = record;
            return true;
        }
        return false;
    });
    return found;
}

// Returns an empty string when readlink fails or gives no bytes. One byte of the buffer is held
// back from readlink.
std::string mainProgramPath() {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<size_t>(length));
}

LoadedImage loadedImage(const ImageRecord& record) {
    LoadedImage image;
    image.header = record.header;
    image.isMainProgram = record.isMainProgram;
    // The main program's path comes from /proc/self/exe rather than dlpi_name. Other images use
    // dlpi_name, or an empty string when it is null.
    image.path = record.isMainProgram ? mainProgramPath() : std::string(record.name ? record.name : "");
    return image;
}

// Reads one pointer of the eh_frame_hdr encoding; only the forms linkers
// write (absolute, or relative to the field or to the header).
std::optional<uintptr_t> readEncodedPointer(const uint8_t* field, uint8_t encoding, const uint8_t* sectionStart) {
    uintptr_t value = 0;
    // The low four bits choose the field's width and sign: pointer-sized, 4-byte unsigned or
    // signed, or 8-byte unsigned or signed. Signed values are sign-extended into uintptr_t.
    switch (encoding & 0x0f) {
    case 0x00: {
        uintptr_t v;
        std::memcpy(&v, field, sizeof v);
        value = v;
        break;
    }
    case 0x03: {
        uint32_t v;
        std::memcpy(&v, field, sizeof v);
        value = v;
        break;
    }
    case 0x0b: {
        int32_t v;
        std::memcpy(&v, field, sizeof v);
        value = static_cast<uintptr_t>(intptr_t(v));
        break;
    }
    case 0x04: {
        uint64_t v;
        std::memcpy(&v, field, sizeof v);
        value = static_cast<uintptr_t>(v);
        break;
    }
    case 0x0c: {
        int64_t v;
        std::memcpy(&v, field, sizeof v);
        value = static_cast<uintptr_t>(v);
        break;
    }
    // Any other form returns nullopt.
    default: return std::nullopt;
    }
    // These bits choose the base: none, the address of the field itself, or sectionStart. The
    // addition wraps as unsigned, so a negative relative offset points backwards.
    switch (encoding & 0x70) {
    case 0x00: return value;
    case 0x10: return reinterpret_cast<uintptr_t>(field) + value;
    case 0x30: return reinterpret_cast<uintptr_t>(sectionStart) + value;
    default: return std::nullopt;
    }
}

}  // namespace

// Maps an ELF e_machine value to the CPUType pair that the Mach-O naming helpers take. Any machine
// not listed returns a default-constructed CPUType.
CPUType cpuTypeForElfMachine(uint16_t machine) {
    switch (machine) {
    case EM_X86_64: return {0x01000007, 3};
    case EM_386: return {7, 3};
    case EM_AARCH64: return {0x0100000c, 0};
    case EM_ARM: return {12, 9};
    case EM_PPC: return {18, 0};
    case EM_PPC64: return {0x01000012, 0};
    default: return {};
    }
}

// Chosen at compile time from the target architecture. Any target not listed, including PowerPC,
// returns the empty CPUType.
CPUType localCPUType() {
#if defined(__x86_64__)
    return cpuTypeForElfMachine(EM_X86_64);
#elif defined(__aarch64__)
    return cpuTypeForElfMachine(EM_AARCH64);
#elif defined(__i386__)
    return cpuTypeForElfMachine(EM_386);
#elif defined(__arm__)
    return cpuTypeForElfMachine(EM_ARM);
#else
    return {};
#endif
}

// Returns nullopt when there is no build-id. A 20-byte id keeps its first 16 bytes; an 8-byte id
// fills the first half and the rest stays zero.
std::optional<std::string> ElfIdentity::uuidString() const {
    if (buildID.empty()) return std::nullopt;
    uint8_t uuid[kUUIDLength] = {};
    std::memcpy(uuid, buildID.data(), std::min(buildID.size(), kUUIDLength));
    return BCNUUIDHexStringFromBytes(uuid);
}

// Returns nullopt only when the identification bytes or the header are invalid. A missing or
// out-of-range program header table still yields the machine identity, with an empty buildID.
std::optional<ElfIdentity> elfIdentityFromFileBytes(const void* bytes, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p || size < EI_NIDENT || std::memcmp(p, ELFMAG, SELFMAG) != 0) return std::nullopt;
    const bool is64 = p[EI_CLASS] == ELFCLASS64;
    if (!is64 && p[EI_CLASS] != ELFCLASS32) return std::nullopt;
    if (p[EI_DATA] != ELFDATA2LSB && p[EI_DATA] != ELFDATA2MSB) return std::nullopt;
    // True when the file's byte order and the host's differ, for example a big-endian file read on
    // a little-endian host.
    const bool swapped = (p[EI_DATA] == ELFDATA2LSB) != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    // Needed before reading the fixed-offset header fields below, such as e_machine at byte 18.
    if (size < (is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return std::nullopt;

    ElfIdentity identity = identityFor(load16(p + 18, swapped));
    // e_phoff sits at 32 as 8 bytes in 64-bit files and at 28 as 4 bytes in 32-bit ones.
    // e_phentsize and e_phnum follow at 54/56 or 42/44.
    const uint64_t tableOffset = is64 ? macho::load64(p + 32, swapped) : macho::load32(p + 28, swapped);
    const uint16_t entrySize = load16(p + (is64 ? 54 : 42), swapped);
    const uint16_t entryCount = load16(p + (is64 ? 56 : 44), swapped);
    const uint64_t minimumEntry = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // The product is computed in 64 bits, so entrySize times entryCount (at most 65535 × 65535)
    // cannot wrap before fits checks it.
    if (entryCount == 0 || entrySize < minimumEntry || !fits(tableOffset, uint64_t(entrySize) * entryCount, size))
        return identity;

    for (uint16_t i = 0; i < entryCount; ++i) {
        const uint8_t* entry = p + tableOffset + uint64_t(i) * entrySize;
        // p_type is the first word in both program header layouts. The other fields sit at
        // different offsets because Elf64_Phdr moves p_flags forward.
        if (macho::load32(entry, swapped) != PT_NOTE) continue;
        uint64_t offset = is64 ? macho::load64(entry + 8, swapped) : macho::load32(entry + 4, swapped);
        uint64_t length = is64 ? macho::load64(entry + 32, swapped) : macho::load32(entry + 16, swapped);
        uint64_t alignment = is64 ? macho::load64(entry + 48, swapped) : macho::load32(entry + 28, swapped);
        // A note segment outside the buffer is skipped, not fatal. The first segment that holds a
        // build-id wins.
        if (!fits(offset, length, size)) continue;
        if (auto buildID = findBuildID(p + offset, length, alignment, swapped)) {
            identity.buildID = std::move(*buildID);
            break;
        }
    }
    return identity;
}

namespace {

// The identity of a loaded image from its headers and notes in memory.
std::optional<ElfIdentity> loadedIdentity(const std::optional<ImageRecord>& record) {
    // A missing record, or a record without a located header, gives nullopt.
    if (!record || !record->header) return std::nullopt;
    ElfIdentity identity = identityFor(record->header->e_machine);
    for (ElfW(Half) i = 0; i < record->programHeaderCount; ++i) {
        const ElfW(Phdr)& segment = record->programHeaders[i];
        if (segment.p_type != PT_NOTE) continue;
        const auto* notes = reinterpret_cast<const uint8_t*>(record->bias + segment.p_vaddr);
        // Notes are read from mapped memory, so they are in host order (swapped false), and
        // p_memsz bounds the scan.
        if (auto buildID = findBuildID(notes, segment.p_memsz, segment.p_align, false)) {
            identity.buildID = std::move(*buildID);
            break;
        }
    }
    return identity;
}

}  // namespace

// Each call walks the loaded images again through dl_iterate_phdr; nothing is cached.
std::optional<ElfIdentity> runningProgramIdentity() { return loadedIdentity(imageRecord(nullptr, true)); }

std::optional<ElfIdentity> loadedImageIdentity(const void* header) {
    if (!header) return std::nullopt;
    return loadedIdentity(imageRecord(header, false));
}

std::optional<LoadedImage> mainProgramImage() {
    std::optional<ImageRecord> record = imageRecord(nullptr, true);
    // Also fails when the main program's ELF header could not be located. A header match in
    // loadedImageWithHeader already implies that a header exists.
    if (!record || !record->header) return std::nullopt;
    return loadedImage(*record);
}

std::optional<LoadedImage> loadedImageWithHeader(const void* header) {
    if (!header) return std::nullopt;
    std::optional<ImageRecord> record = imageRecord(header, false);
    if (!record) return std::nullopt;
    return loadedImage(*record);
}

// Returns the runtime address of .eh_frame named by the image's PT_GNU_EH_FRAME header. Returns
// null when the image or the segment is missing or the encoding is unsupported.
const void* loadedImageEhFrame(const void* header) {
    if (!header) return nullptr;
    std::optional<ImageRecord> record = imageRecord(header, false);
    if (!record) return nullptr;
    for (ElfW(Half) i = 0; i < record->programHeaderCount; ++i) {
        const ElfW(Phdr)& segment = record->programHeaders[i];
        // The segment must hold the 4-byte preamble plus one pointer-sized field. Shorter segments
        // are skipped.
        if (segment.p_type != PT_GNU_EH_FRAME || segment.p_memsz < 4 + sizeof(uintptr_t)) continue;
        const auto* table = reinterpret_cast<const uint8_t*>(record->bias + segment.p_vaddr);
        // version 1, then the encoding of the pointer to .eh_frame that follows.
        if (table[0] != 1 || table[1] == 0xff) return nullptr;
        std::optional<uintptr_t> frames = readEncodedPointer(table + 4, table[1], table);
        // Only the first large-enough PT_GNU_EH_FRAME segment is used, whether or not its pointer
        // decodes.
        return frames ? reinterpret_cast<const void*>(*frames) : nullptr;
    }
    return nullptr;
}

namespace {

// The fields of the ELF headers this reader needs, in either class and byte order.
struct ElfLayout {
    bool is64 = false;
    bool swapped = false;
    // Reads an address-sized field: 8 bytes in ELFCLASS64 and 4 in ELFCLASS32, zero-extended to 64
    // bits.
    uint64_t word(const uint8_t* p) const { return is64 ? macho::load64(p, swapped) : macho::load32(p, swapped); }
};

struct SectionHeader {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint64_t entrySize = 0;
};

// sh_type is at 4 in both classes. The later fields shift because 64-bit files widen sh_flags,
// sh_addr, sh_offset and sh_size.
SectionHeader sectionAt(const ElfLayout& layout, const uint8_t* entry) {
    SectionHeader section;
    section.type = macho::load32(entry + 4, layout.swapped);
    if (layout.is64) {
        section.offset = macho::load64(entry + 24, layout.swapped);
        section.size = macho::load64(entry + 32, layout.swapped);
        section.link = macho::load32(entry + 40, layout.swapped);
        section.entrySize = macho::load64(entry + 56, layout.swapped);
    } else {
        section.offset = macho::load32(entry + 16, layout.swapped);
        section.size = macho::load32(entry + 20, layout.swapped);
        section.link = macho::load32(entry + 24, layout.swapped);
        section.entrySize = macho::load32(entry + 36, layout.swapped);
    }
    return section;
}

// The virtual address the ELF header is mapped at: the offset-0 load segment's.
std::optional<uint64_t> headerAddress(const ElfLayout& layout, const uint8_t* p, uint64_t size) {
    // Symbol values are virtual addresses, and subtracting this base turns them into image
    // offsets. With base 0x400000, a symbol at 0x401230 gets start 0x1230.
    const uint64_t tableOffset = layout.word(p + (layout.is64 ? 32 : 28));
    const uint16_t entrySize = load16(p + (layout.is64 ? 54 : 42), layout.swapped);
    const uint16_t entryCount = load16(p + (layout.is64 ? 56 : 44), layout.swapped);
    const uint64_t minimumEntry = layout.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    // Unlike elfIdentityFromFileBytes, zero entries pass this check and then find no segment, so
    // the result is nullopt.
    if (entrySize < minimumEntry || !fits(tableOffset, uint64_t(entrySize) * entryCount, size)) return std::nullopt;
    for (uint16_t i = 0; i < entryCount; ++i) {
        const uint8_t* entry = p + tableOffset + uint64_t(i) * entrySize;
        if (macho::load32(entry, layout.swapped) != PT_LOAD) continue;
        uint64_t offset =
            layout.is64 ? macho::load64(entry + 8, layout.swapped) : macho::load32(entry + 4, layout.swapped);
        uint64_t address =
            layout.is64 ? macho::load64(entry + 16, layout.swapped) : macho::load32(entry + 8, layout.swapped);
        // The first PT_LOAD with p_offset 0 wins.
        if (offset == 0) return address;
    }
    return std::nullopt;
}

}  // namespace

// Returns nullopt when there is no usable symbol table, string table or offset-0 load segment. An
// empty vector means the tables were found but held no named, defined functions.
std::optional<std::vector<ElfFunctionSymbol>> elfFunctionSymbolsFromFileBytes(const void* bytes, uint64_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    if (!p || size < EI_NIDENT || std::memcmp(p, ELFMAG, SELFMAG) != 0) return std::nullopt;
    ElfLayout layout;
    layout.is64 = p[EI_CLASS] == ELFCLASS64;
    if (!layout.is64 && p[EI_CLASS] != ELFCLASS32) return std::nullopt;
    if (p[EI_DATA] != ELFDATA2LSB && p[EI_DATA] != ELFDATA2MSB) return std::nullopt;
    layout.swapped = (p[EI_DATA] == ELFDATA2LSB) != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (size < (layout.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return std::nullopt;
    std::optional<uint64_t> base = headerAddress(layout, p, size);
    if (!base) return std::nullopt;

    // e_shoff is at 40 or 32. e_shentsize and e_shnum are at 58/60 or 46/48.
    const uint64_t tableOffset = layout.word(p + (layout.is64 ? 40 : 32));
    const uint16_t entrySize = load16(p + (layout.is64 ? 58 : 46), layout.swapped);
    const uint16_t entryCount = load16(p + (layout.is64 ? 60 : 48), layout.swapped);
    const uint64_t minimumEntry = layout.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (entrySize < minimumEntry || !fits(tableOffset, uint64_t(entrySize) * entryCount, size)) return std::nullopt;
    auto section = [&](uint32_t index) { return sectionAt(layout, p + tableOffset + uint64_t(index) * entrySize); };

    std::optional<SectionHeader> table;
    // SHT_SYMTAB is tried before SHT_DYNSYM, and for each type the first section found is taken.
    for (uint32_t wanted : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)}) {
        for (uint16_t i = 0; i < entryCount && !table; ++i)
            if (section(i).type == wanted) table = section(i);
        if (table) break;
    }
    const uint64_t symbolSize = layout.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    // The symbol table's sh_link names its string table. It must be an existing section index, and
    // each entry must be at least one full symbol wide.
    if (!table || table->link >= entryCount || table->entrySize < symbolSize || !fits(table->offset, table->size, size))
        return std::nullopt;
    SectionHeader names = section(table->link);
    if (names.type != SHT_STRTAB || !fits(names.offset, names.size, size)) return std::nullopt;

    std::vector<ElfFunctionSymbol> symbols;
    const uint8_t* strings = p + names.offset;
    // Stepping by the table's own entry size allows padded entries while only the first symbolSize
    // bytes of each are read. A partial entry at the end is ignored.
    for (uint64_t at = 0; at + symbolSize <= table->size; at += table->entrySize) {
        const uint8_t* entry = p + table->offset + at;
        uint32_t nameOffset = macho::load32(entry, layout.swapped);
        // Elf64_Sym puts name, info, other and shndx before value and size; Elf32_Sym puts value
        // and size first. That is why the offsets differ.
        uint8_t info = layout.is64 ? entry[4] : entry[12];
        uint16_t sectionIndex = load16(entry + (layout.is64 ? 6 : 14), layout.swapped);
        uint64_t value =
            layout.is64 ? macho::load64(entry + 8, layout.swapped) : macho::load32(entry + 4, layout.swapped);
        uint64_t length =
            layout.is64 ? macho::load64(entry + 16, layout.swapped) : macho::load32(entry + 8, layout.swapped);
        uint8_t type = info & 0xf;
        // Keeps defined functions and ifuncs at or above the base, so subtracting the base below
        // cannot underflow.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sectionIndex == SHN_UNDEF || value < *base) continue;
        if (nameOffset >= names.size) continue;
        const auto* name = reinterpret_cast<const char*>(strings + nameOffset);
        size_t nameLength = strnlen(name, names.size - nameOffset);
        // Rejects empty names and names with no NUL before the end of the string table.
        if (nameLength == 0 || nameOffset + nameLength >= names.size) continue;
        // start becomes image-relative. size is kept as recorded and may be 0.
        symbols.push_back(ElfFunctionSymbol{value - *base, length, std::string(name, nameLength)});
    }
    // Sorting by start is what the upper_bound in elfFunctionSymbolContaining relies on. The
    // stable sort keeps symbols that share a start in table order.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const ElfFunctionSymbol& a, const ElfFunctionSymbol& b) { return a.start < b.start; });
    return symbols;
}

// Maps the whole file read-only and unmaps it before returning, so the names must already be
// copied into std::string. Closing the descriptor right after mmap does not end the mapping.
std::optional<std::vector<ElfFunctionSymbol>> elfFunctionSymbolsFromFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // Empty and non-regular files are rejected before mmap, which cannot map zero bytes.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    auto size = static_cast<uint64_t>(status.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    auto symbols = elfFunctionSymbolsFromFileBytes(mapped, size);
    ::munmap(mapped, size);
    return symbols;
}

// Expects symbols sorted by start, as elfFunctionSymbolsFromFileBytes returns them. Returns a
// pointer into symbols that stays valid while the vector is unchanged, or null when no symbol
// covers offset.
const ElfFunctionSymbol* elfFunctionSymbolContaining(const std::vector<ElfFunctionSymbol>& symbols, uint64_t offset) {
    // The last symbol starting at or before offset, and the ones before it
    // that start at the same place (aliases of one function).
    auto after = std::upper_bound(symbols.begin(), symbols.end(), offset,
                                  [](uint64_t value, const ElfFunctionSymbol& symbol) { return value < symbol.start; });
    const ElfFunctionSymbol* found = nullptr;
    for (auto it = after; it != symbols.begin();) {
        --it;
        // upper_bound guarantees start <= offset, so this tests the half-open range [start,
        // start+size). Start 0x1000 with size 0x20 covers 0x1000 through 0x101f, and a zero-size
        // symbol never matches.
        if (offset < it->start + it->size) {
            found = &*it;
            break;
        }
        // A symbol further back may still hold offset when symbols nest; stop
        // once no earlier one could (sizes are bounded by the next start in
        // practice, so a few steps suffice).
        if (after - it > 16) break;
    }
    return found;
}

}  // namespace beacon
