/*
 * Reads Mach-O images in place, with bounds checks on every read. BCNMachOEnumerateSlices splits a
 * fat file into slices using its big-endian entry table, or hands over a thin header as a single
 * slice. walkLoadCommands steps through a thin header's commands and stops at the first one that
 * is too short or reaches past the area; both command enumeration and the section lookup go
 * through it. The per-command accessors get only a pointer to one command, so each one guesses the
 * byte order from the command word. Each one also bounds its reads by the smaller of the two
 * readings of cmdsize. Nothing is cached: every call reads the header again.
 */
#include "sdk/beacon/BCNMachO.h"

#include <algorithm>
#include <cstring>

#include "platform/foundation/Format.h"
#include "sdk/beacon/BCNMachOBytes.h"
#include "sdk/beacon/BCNUUID.h"

using beacon::macho::fits;
using beacon::macho::load32;
using beacon::macho::load64;
using beacon::macho::loadBig32;
using beacon::macho::readThinHeader;
using beacon::macho::ThinHeader;

namespace {

// A fat entry is 20 bytes. cputype, cpusubtype, offset and size are read from its first 16 bytes,
// and the last four are not read.
constexpr uint32_t kFatHeaderSize = 8;
constexpr uint32_t kFatEntrySize = 20;
constexpr uint32_t kLoadCommandMinimum = 8;

constexpr uint32_t kSegment32CommandSize = 56;
constexpr uint32_t kSegment64CommandSize = 72;
constexpr uint32_t kSection32Size = 68;
constexpr uint32_t kSection64Size = 80;
constexpr uint32_t kMachOObjectFile = 1;  // MH_OBJECT: one unnamed segment holds every section

constexpr uint32_t kEncryptionInfo = 0x21;
constexpr uint32_t kEncryptionInfo64 = 0x2c;
constexpr uint32_t kVersionMinTVOS = 0x2f;
constexpr uint32_t kVersionMinWatchOS = 0x30;
// The kinds below that carry this bit match only when it is set, because isDylibCommand compares
// the whole command word.
constexpr uint32_t kRequiredByLoader = 0x80000000;
constexpr uint32_t kDylibCommands[] = {
    0x0c,                      // LC_LOAD_DYLIB
    0x0d,                      // LC_ID_DYLIB
    0x18 | kRequiredByLoader,  // LC_LOAD_WEAK_DYLIB
    0x1f | kRequiredByLoader,  // LC_REEXPORT_DYLIB
    0x20,                      // LC_LAZY_LOAD_DYLIB
    0x23 | kRequiredByLoader,  // LC_LOAD_UPWARD_DYLIB
};

bool isDylibCommand(uint32_t cmd) {
    for (uint32_t known : kDylibCommands)
        if (cmd == known) return true;
    return false;
}

bool isVersionMinCommand(uint32_t cmd) {
    return cmd == kBCNMachOLoadCommandVersionMinMacOSX || cmd == kBCNMachOLoadCommandVersionMinIPhoneOS ||
           cmd == kVersionMinTVOS || cmd == kVersionMinWatchOS;
}

// The fixed part of a command of this kind, which the accessors read. A
// command shorter than that is malformed and ends the walk.
uint32_t minimumCommandSize(uint32_t cmd) {
    // A UUID command is 8 bytes of cmd and cmdsize plus its 16 UUID bytes, which gives 24.
    switch (cmd) {
    case kBCNMachOLoadCommandSegment: return kSegment32CommandSize;
    case kBCNMachOLoadCommandSegment64: return kSegment64CommandSize;
    case kBCNMachOLoadCommandUUID: return 24;
    case kEncryptionInfo: return 20;
    case kEncryptionInfo64: return 24;
    default: break;
    }
    // Version-min commands hold the packed minimum and SDK words at offsets 8 and 12, so they need
    // 16 bytes.
    if (isVersionMinCommand(cmd)) return 16;
    if (isDylibCommand(cmd)) return 24;
    return kLoadCommandMinimum;
}

// Whether a command's fields are byte-swapped: its command word reads as one
// of the expected kinds only after swapping.
bool commandIsSwapped(const uint8_t* command, bool (*isKind)(uint32_t)) {
    uint32_t raw = load32(command, false);
    // For example, a segment command in an opposite-order file reads 0x19000000 raw, which is no
    // kind, and 0x19 (LC_SEGMENT_64) once swapped, so it counts as swapped. A word that matches
    // both ways, or neither way, counts as unswapped.
    return !isKind(raw) && isKind(__builtin_bswap32(raw));
}

// Whether the command is at least length bytes long, read in either byte
// order. The walk guarantees its own reading of cmdsize; an accessor that
// guesses the order from the command word alone may guess otherwise, and the
// smaller of the two readings is within the walk's.
uint32_t readableCommandSize(const uint8_t* command) {
    uint32_t size = load32(command + 4, false);
    // For example, a cmdsize of 72 stored in the other byte order reads 0x48000000 raw and 72
    // swapped. The minimum, 72, is the reading the walk checked, whichever order the file uses.
    return std::min(size, __builtin_bswap32(size));
}

bool commandHolds(const uint8_t* command, uint32_t length) { return readableCommandSize(command) >= length; }

// Walks the load commands of a whole thin header. The commands' area is the
// header's own size of commands, cut to the slice's bytes.
template <class Visit>
void walkLoadCommands(const uint8_t* header, uint64_t size, const ThinHeader& thin, Visit&& visit) {
    uint64_t area = thin.commandBytes;
    // size is at least headerSize here, because readThinHeader checked it, so the subtraction
    // cannot wrap. An unknown size leaves only the header's own size of commands as the bound.
    if (size != kBCNMachOUnknownSize) area = std::min<uint64_t>(area, size - thin.headerSize);
    const uint8_t* commands = header + thin.headerSize;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < thin.commandCount; ++i) {
        // Eight bytes are needed for cmd and cmdsize before either one is read.
        if (!fits(offset, kLoadCommandMinimum, area)) return;
        uint32_t cmd = load32(commands + offset, thin.swapped);
        uint32_t cmdsize = load32(commands + offset + 4, thin.swapped);
        // Every minimum is at least 8, so a zero cmdsize ends the walk instead of visiting the
        // same offset again on each remaining count.
        if (cmdsize < minimumCommandSize(cmd) || !fits(offset, cmdsize, area)) return;
        visit(cmd, cmdsize, commands + offset);
        // offset is 64-bit and each cmdsize fit inside area, so the running sum never exceeds
        // area.
        offset += cmdsize;
    }
}

bool nameEquals(const uint8_t* field, const char* name) {
    // strncmp stops at 16 bytes or at the first NUL, so a full 16-byte name field needs no
    // terminator.
    return std::strncmp(reinterpret_cast<const char*>(field), name, 16) == 0;
}

}  // namespace

void BCNMachOEnumerateSlices(const void* header, uint64_t size, const BCNMachOSliceBlock& block) {
    // Four bytes are needed to read the magic.
    if (!header || !block || size < 4) return;
    const auto* bytes = static_cast<const uint8_t*>(header);
    uint32_t magic = load32(bytes, false);
    // The fat magic is accepted in either byte order, but the entries are always read big-endian.
    if (magic != kBCNMachOFatMagic && magic != __builtin_bswap32(kBCNMachOFatMagic)) {
        // A header that is not a whole Mach-O header still gives one slice, with zero cputype and
        // cpusubtype.
        BCNMachOSlice slice{header, 0, 0, size};
        ThinHeader thin;
        if (readThinHeader(header, size, &thin)) {
            slice.cputype = thin.cputype;
            slice.cpusubtype = thin.cpusubtype;
        }
        block(slice);
        return;
    }
    // The fat header and its entries are big-endian on disk, whatever the host.
    if (size < kFatHeaderSize) return;
    uint32_t count = loadBig32(bytes + 4);
    // The product is taken in 64 bits so a huge count cannot wrap. Three entries need 8 + 60 = 68
    // bytes.
    if (!fits(kFatHeaderSize, uint64_t(count) * kFatEntrySize, size)) return;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = bytes + kFatHeaderSize + uint64_t(i) * kFatEntrySize;
        uint32_t offset = loadBig32(entry + 8);
        uint32_t length = loadBig32(entry + 12);
        // A bad entry is skipped, and the entries after it are still given.
        if (!fits(offset, length, size)) continue;
        ThinHeader thin;
        if (!readThinHeader(bytes + offset, length, &thin)) continue;
        // The slice's cputype and cpusubtype come from the fat entry, not the thin header, and its
        // size is the entry's length.
        block(BCNMachOSlice{bytes + offset, static_cast<int32_t>(loadBig32(entry)),
                            static_cast<int32_t>(loadBig32(entry + 4)), length});
    }
}

void BCNMachOEnumerateSlices(const void* header, const BCNMachOSliceBlock& block) {
    // The walks are then bounded only by the header's own command count and size of commands.
    BCNMachOEnumerateSlices(header, kBCNMachOUnknownSize, block);
}

void BCNMachOSliceEnumerateLoadCommands(BCNMachOSlice* slice, const BCNMachOLoadCommandBlock& block) {
    ThinHeader thin;
    if (!slice || !block || !readThinHeader(slice->header, slice->size, &thin)) return;
    // The header's cputype and cpusubtype replace whatever the slice carried, such as a fat
    // entry's values.
    slice->cputype = thin.cputype;
    slice->cpusubtype = thin.cpusubtype;
    walkLoadCommands(static_cast<const uint8_t*>(slice->header), slice->size, thin,
                     [&](uint32_t cmd, uint32_t cmdsize, const uint8_t* command) { block(cmd, cmdsize, command); });
}

const void* BCNMachOSliceGetHeader(const BCNMachOSlice* slice) { return slice ? slice->header : nullptr; }

bool BCNMachOSliceIs64Bit(const BCNMachOSlice* slice) { return slice && (slice->cputype & kBCNMachOCPUArchABI64) != 0; }

bool BCNMachOSliceGetSectionInfo(const BCNMachOSlice* slice, const char* segmentName, const char* sectionName,
                                 BCNMachOSection* section) {
    ThinHeader thin;
    if (!slice || !segmentName || !sectionName || !readThinHeader(slice->header, slice->size, &thin)) return false;
    // The choice is made by the slice's cputype flag rather than the header's magic, so a slice
    // with a zero cputype is searched as 32-bit.
    const bool is64 = BCNMachOSliceIs64Bit(slice);
    const uint32_t segmentKind = is64 ? kBCNMachOLoadCommandSegment64 : kBCNMachOLoadCommandSegment;
    const uint32_t headerSize = is64 ? kSegment64CommandSize : kSegment32CommandSize;
    const uint32_t entrySize = is64 ? kSection64Size : kSection32Size;
    bool found = false;
    walkLoadCommands(static_cast<const uint8_t*>(slice->header), slice->size, thin,
                     [&](uint32_t cmd, uint32_t cmdsize, const uint8_t* command) {
                         // The walk cannot be stopped early, so after the first match every later
                         // command is passed over here.
                         if (found || cmd != segmentKind) return;
                         // Object files hold their sections in one unnamed segment, so for them
                         // the segment name is checked only per section, below.
                         if (thin.filetype != kMachOObjectFile && !nameEquals(command + 8, segmentName)) return;
                         // The section count is the word 8 bytes before the end of the fixed part:
                         // offset 48 of a 56-byte LC_SEGMENT, or 64 of a 72-byte LC_SEGMENT_64.
                         uint32_t count = load32(command + headerSize - 8, thin.swapped);
                         // If the sections reach past cmdsize, this segment is skipped and the
                         // walk goes on to the next command.
                         if (!fits(headerSize, uint64_t(count) * entrySize, cmdsize)) return;
                         for (uint32_t i = 0; i < count; ++i) {
                             const uint8_t* entry = command + headerSize + uint64_t(i) * entrySize;
                             if (!nameEquals(entry, sectionName) || !nameEquals(entry + 16, segmentName)) continue;
                             if (section) {
                                 if (is64) {
                                     // A 64-bit section holds its address at 32, its size at 40
                                     // and its file offset at 48.
                                     section->address = load64(entry + 32, thin.swapped);
                                     section->size = load64(entry + 40, thin.swapped);
                                     section->offset = load32(entry + 48, thin.swapped);
                                 } else {
                                     // A 32-bit section holds its 32-bit address and size at 32
                                     // and 36, and its file offset at 40.
                                     section->address = load32(entry + 32, thin.swapped);
                                     section->size = load32(entry + 36, thin.swapped);
                                     section->offset = load32(entry + 40, thin.swapped);
                                 }
                             }
                             found = true;
                             return;
                         }
                     });
    return found;
}

bool BCNMachOSliceGetSectionData(const BCNMachOSlice* slice, const char* segmentName, const char* sectionName,
                                 const void** data) {
    BCNMachOSection section;
    if (!BCNMachOSliceGetSectionInfo(slice, segmentName, sectionName, &section)) return false;
    // For a loaded image the size is unknown, so this check passes unless offset plus size would
    // exceed 2^64 - 1.
    if (!fits(section.offset, section.size, slice->size)) return false;
    if (data) *data = static_cast<const uint8_t*>(slice->header) + section.offset;
    return true;
}

const uint8_t* BCNMachOUUIDCommandGetUUID(const void* command) {
    // The 16 UUID bytes follow cmd and cmdsize, at offset 8.
    if (!command || !commandHolds(static_cast<const uint8_t*>(command), 24)) return nullptr;
    return static_cast<const uint8_t*>(command) + 8;
}

const char* BCNMachODylibCommandGetName(const void* command) {
    if (!command || !commandHolds(static_cast<const uint8_t*>(command), 24)) return nullptr;
    const auto* bytes = static_cast<const uint8_t*>(command);
    bool swapped = commandIsSwapped(bytes, isDylibCommand);
    uint32_t cmdsize = readableCommandSize(bytes);
    // The name offset counts from the start of the command.
    uint32_t nameOffset = load32(bytes + 8, swapped);
    if (nameOffset >= cmdsize) return nullptr;
    // The name must start inside the command and find its NUL there. For example, an offset of 24
    // in a 32-byte command leaves 8 bytes to search.
    if (!std::memchr(bytes + nameOffset, '\0', cmdsize - nameOffset)) return nullptr;
    return reinterpret_cast<const char*>(bytes + nameOffset);
}

bool BCNMachOEncryptionCommandIsEncrypted(const void* command) {
    if (!command || !commandHolds(static_cast<const uint8_t*>(command), 20)) return false;
    const auto* bytes = static_cast<const uint8_t*>(command);
    auto isEncryption = [](uint32_t cmd) { return cmd == kEncryptionInfo || cmd == kEncryptionInfo64; };
    // Reads the cryptid word at offset 16; a nonzero value means encrypted.
    return load32(bytes + 16, commandIsSwapped(bytes, isEncryption)) != 0;
}

BCNMachOVersion BCNMachOVersionMinCommandGetMinimumVersion(const void* command) {
    if (!command || !commandHolds(static_cast<const uint8_t*>(command), 16)) return {};
    const auto* bytes = static_cast<const uint8_t*>(command);
    uint32_t word = load32(bytes + 8, commandIsSwapped(bytes, isVersionMinCommand));
    // The word packs major.minor.patch as 16, 8 and 8 bits, so 0x000A0F02 gives 10.15.2.
    return BCNMachOVersion{word >> 16, (word >> 8) & 0xff, word & 0xff};
}

BCNMachOVersion BCNMachOVersionMinCommandGetSDKVersion(const void* command) {
    if (!command || !commandHolds(static_cast<const uint8_t*>(command), 16)) return {};
    const auto* bytes = static_cast<const uint8_t*>(command);
    // Uses the same packing, read from the SDK word at offset 12.
    uint32_t word = load32(bytes + 12, commandIsSwapped(bytes, isVersionMinCommand));
    return BCNMachOVersion{word >> 16, (word >> 8) & 0xff, word & 0xff};
}

BCNMachOSegment BCNMachOSegmentCommandGetInfo(const void* command) {
    BCNMachOSegment segment;
    if (!command) return segment;
    const auto* bytes = static_cast<const uint8_t*>(command);
    auto isSegment = [](uint32_t cmd) {
        return cmd == kBCNMachOLoadCommandSegment || cmd == kBCNMachOLoadCommandSegment64;
    };
    // The byte order is guessed before cmd is read, so cmd below is in host order.
    bool swapped = commandIsSwapped(bytes, isSegment);
    uint32_t cmd = load32(bytes, swapped);
    // Anything that is not a segment, or is shorter than its kind's fixed part, gives the all-zero
    // segment.
    if (!isSegment(cmd) ||
        !commandHolds(bytes, cmd == kBCNMachOLoadCommandSegment64 ? kSegment64CommandSize : kSegment32CommandSize))
        return segment;
    // The 16 name bytes are copied exactly as they are.
    std::memcpy(segment.name, bytes + 8, sizeof segment.name);
    if (cmd == kBCNMachOLoadCommandSegment64) {
        segment.vmAddress = load64(bytes + 24, swapped);
        segment.vmSize = load64(bytes + 32, swapped);
    } else {
        segment.vmAddress = load32(bytes + 24, swapped);
        segment.vmSize = load32(bytes + 28, swapped);
    }
    return segment;
}

std::optional<std::string> BCNMachOUUIDString(const uint8_t* uuid) {
    if (!uuid) return std::nullopt;
    return BCNUUIDHexStringFromBytes(uuid);
}

std::optional<std::string> BCNMachOVersionString(const BCNMachOVersion* version) {
    if (!version) return std::nullopt;
    // %u matches the uint32_t fields.
    return foundation::format("%u.%u.%u", version->major, version->minor, version->patch);
}
