/*
 * Feeds one arbitrary byte buffer through the Mach-O slice, load-command and section readers and
 * the ELF identity reader. A byte, flag or size from each result is folded into a volatile sink so
 * the reads cannot be optimized away. Each slice is enumerated, and each of its load commands goes
 * to the reader the switch pairs with its number. The last byte of __text is then touched, so a
 * section size that overruns the buffer shows under a sanitizer.
 */
#include "tests/sdk/beacon/MachOFuzz.h"

#include "sdk/beacon/BCNMachO.h"
#include "sdk/beacon/ElfImage.h"

namespace beacontest {

void exerciseReaders(const uint8_t* data, size_t size) {
    volatile size_t sink = 0;
    BCNMachOEnumerateSlices(data, size, [&](BCNMachOSlice slice) {
        sink = sink + *BCNMachOSliceGetArchitectureName(&slice);
        BCNMachOSliceEnumerateLoadCommands(&slice, [&](uint32_t cmd, uint32_t, const void* command) {
            switch (cmd) {
            case 27: sink = sink + BCNMachOUUIDString(BCNMachOUUIDCommandGetUUID(command))->size(); break;
            case 36:
            case 37: {
                BCNMachOVersion version = BCNMachOVersionMinCommandGetMinimumVersion(command);
                BCNMachOVersion sdk = BCNMachOVersionMinCommandGetSDKVersion(command);
                sink = sink + version.major + sdk.minor;
                break;
            }
            case 0x21:
            case 0x2c: sink = sink + BCNMachOEncryptionCommandIsEncrypted(command); break;
            case 0x0c:
            case 0x0d:
                if (const char* name = BCNMachODylibCommandGetName(command)) sink = sink + name[0];
                break;
            // Any command number not listed above is still read as a segment command, so the
            // segment reader sees the other kinds of command body too.
            default: sink = sink + BCNMachOSegmentCommandGetInfo(command).vmSize; break;
            }
        });
        BCNMachOSection section;
        if (BCNMachOSliceGetSectionInfo(&slice, "__TEXT", "__eh_frame", &section)) sink = sink + section.size;
        const void* bytes = nullptr;
        // The size > 0 check keeps section.size - 1 from wrapping to the largest size_t on an
        // empty section.
        if (BCNMachOSliceGetSectionData(&slice, "__TEXT", "__text", &bytes) &&
            BCNMachOSliceGetSectionInfo(&slice, "__TEXT", "__text", &section) && section.size > 0)
            sink = sink + static_cast<const uint8_t*>(bytes)[section.size - 1];
    });
    // The ELF reader runs on the same bytes whatever the Mach-O readers made of them.
    if (auto identity = beacon::elfIdentityFromFileBytes(data, size)) sink = sink + identity->buildID.size();
    (void)sink;
}

}  // namespace beacontest
