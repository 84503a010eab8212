// Compact unwind tables on byte fixtures: the first- and second-level
// lookups, the encodings of every mode, and the frameless permutations.
#include "sdk/blackbox/BBXCompactUnwind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sdk/blackbox/BBXDwarf.h"
#include "tests/sdk/blackbox/EhFrameBuilder.h"
#include "tests/sdk/blackbox/UnwindInfoBuilder.h"

namespace {

using blackboxtest::CompactEntry;
using blackboxtest::UnwindInfoBuilder;

// Pointers to test buffers serve as addresses, so the reader runs on real memory laid out like an
// image.
uint64_t address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// Mode values as they sit in the encoding's top byte; lower bits carry each mode's own fields,
// such as the stack field at bit 16 and the register count at bit 10 in the rows below.
constexpr uint32_t kFrame = 0x01000000;
constexpr uint32_t kFramelessImmediate = 0x02000000;
constexpr uint32_t kFramelessIndirect = 0x03000000;
constexpr uint32_t kDwarf = 0x04000000;

// An "image" of 0x4000 bytes with its table: page one (compressed) covers
// 0x1000-0x2000, page two (regular) 0x2000-0x3000.
struct CompactFixture {
    CompactFixture() : image(0x4000, 0) {
        // Two common encodings shared by every page: index 0 is kFrame and index 1 a frameless
        // encoding with stack field 2.
        UnwindInfoBuilder builder({kFrame, kFramelessImmediate | (2 << 16)});
        // Entries pair a page offset with an encoding index; indices 0 and 1 pick the common
        // encodings, and 2, 3 and 4 the page's own list, so the entry at 0x280 gets encoding 0 and
        // the one at 0x300 gets kFrame | 0x40.
        builder.addCompressedPage(0x1000, {{0x000, 0}, {0x100, 1}, {0x200, 2}, {0x280, 3}, {0x300, 4}},
                                  {kFrame | 0x10, 0, kFrame | 0x40});
        builder.addRegularPage(0x2000, {{0x2000, kFrame}});
        // The sentinel at 0x3000 ends the second page; PCs at or past it are not covered.
        builder.setEnd(0x3000);
        info = builder.build();
    }
    uint64_t load() const { return address(image.data()); }
    // Initializes a fresh context on every call, so a failed Init shows as a failed lookup.
    bool lookup(uint64_t pc, BBXCompactUnwindResult* result) {
        BBXCompactUnwindContext context;
        if (!BBXCompactUnwindInit(&context, address(info.data()), 0, load())) return false;
        return BBXCompactUnwindLookup(&context, pc, result);
    }
    std::vector<uint8_t> image;
    std::vector<uint8_t> info;
};

TEST(BBXCompactUnwindTest, LooksUpEncodingsAndFunctionRanges) {
    CompactFixture fixture;
    struct Row {
        const char* name;
        uint64_t offset;  // PC from the load address
        bool found;
        uint32_t encoding;
        uint64_t start;
        uint64_t end;
    };
    // Worked example: PC 0x1250 falls between the page's entries at 0x200 and 0x280, so it takes
    // index 2, kFrame | 0x10, and the range 0x1200 to 0x1280.
    const Row rows[] = {
        {"common encoding 0", 0x1050, true, kFrame, 0x1000, 0x1100},
        {"common encoding 1", 0x1100, true, kFramelessImmediate | (2 << 16), 0x1100, 0x1200},
        {"page encoding", 0x1250, true, kFrame | 0x10, 0x1200, 0x1280},
        {"encoding 0", 0x1290, false, 0, 0, 0},
        {"last entry ends at the next first-level entry", 0x1fff, true, kFrame | 0x40, 0x1300, 0x2000},
        {"regular page", 0x2050, false, 0, 0, 0},
        {"below the first entry", 0x0500, false, 0, 0, 0},
        {"past the sentinel", 0x3050, false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BBXCompactUnwindResult result;
        // A wrong found flag stops the row at once, since the field checks would mean nothing.
        ASSERT_EQ(fixture.lookup(fixture.load() + row.offset, &result), row.found);
        if (!row.found) continue;
        EXPECT_EQ(result.encoding, row.encoding);
        EXPECT_EQ(result.functionStart, fixture.load() + row.start);
        EXPECT_EQ(result.functionEnd, fixture.load() + row.end);
    }
    BBXCompactUnwindResult result;
    EXPECT_FALSE(fixture.lookup(fixture.load() - 1, &result));  // PC below the load address
}

TEST(BBXCompactUnwindTest, InitRefusesBadInputs) {
    CompactFixture fixture;
    BBXCompactUnwindContext context;
    // Each call changes one input of the working fixture: a null context, info address 0, then
    // load address 100.
    EXPECT_FALSE(BBXCompactUnwindInit(nullptr, address(fixture.info.data()), 0, fixture.load()));
    EXPECT_FALSE(BBXCompactUnwindInit(&context, 0, 0, fixture.load()));
    EXPECT_FALSE(BBXCompactUnwindInit(&context, address(fixture.info.data()), 0, 100));
    // Changing the first byte, the table's version, makes Init fail while everything else is
    // valid.
    fixture.info[0] = 2;  // version
    EXPECT_FALSE(BBXCompactUnwindInit(&context, address(fixture.info.data()), 0, fixture.load()));
}

// Every ordered choice of count registers among the six, encoded the way the
// linker writes it (the position of each among those still free, in mixed
// radix), must decode and remap back to itself.
TEST(BBXCompactUnwindTest, PermutationsDecodeLikeABruteForceReference) {
    // Row count holds the place values for that many registers; with count 3 the positions weigh
    // 20, 4 and 1. Example: registers 2, 1, 3 give 2 at position 1 among six free, 1 at position 0
    // among the five left, 3 at position 0 among the four left, so 1 × 20 = 20.
    const uint32_t radix[7][6] = {
        {}, {1}, {5, 1}, {20, 4, 1}, {60, 12, 3, 1}, {120, 24, 6, 2, 1}, {120, 24, 6, 2, 1, 0}};
    for (uint32_t count = 1; count <= 6; ++count) {
        SCOPED_TRACE(count);
        std::vector<uint32_t> registers = {1, 2, 3, 4, 5, 6};
        int checked = 0;
        do {
            // Each permutation of the six, cut to count, once per distinct prefix.
            if (!std::is_sorted(registers.begin() + count, registers.end())) continue;
            bool taken[7] = {};
            uint32_t permutation = 0;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t position = 0;
                // A register's position is the number of smaller registers not yet taken.
                for (uint32_t r = 1; r < registers[i]; ++r) position += taken[r] ? 0 : 1;
                taken[registers[i]] = true;
                permutation += position * radix[count][i];
            }
            uint32_t decoded[6] = {};
            uint32_t remapped[6] = {};
            ASSERT_TRUE(BBXCompactUnwindDecompressPermutation(count, permutation, decoded));
            ASSERT_TRUE(BBXCompactUnwindRemapRegisters(count, decoded, remapped));
            for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(remapped[i], registers[i]) << "permutation " << permutation;
            ++checked;
        } while (std::next_permutation(registers.begin(), registers.end()));
        // The expected counts are 6!/(6 − count)!: 6, 30, 120, 360, 720 and 720 for counts 1 to 6;
        // index 0 is not used.
        const int expected[7] = {1, 6, 30, 120, 360, 720, 720};
        EXPECT_EQ(checked, expected[count]);
    }
    uint32_t decoded[6] = {};
    uint32_t remapped[6] = {};
    ASSERT_TRUE(BBXCompactUnwindDecompressPermutation(3, 0, decoded));
    ASSERT_TRUE(BBXCompactUnwindRemapRegisters(3, decoded, remapped));
    EXPECT_EQ((std::vector<uint32_t>(remapped, remapped + 3)), (std::vector<uint32_t>{1, 2, 3}));  // rbx, r12, r13
    // A count above six is refused.
    EXPECT_FALSE(BBXCompactUnwindDecompressPermutation(7, 0, decoded));
}

TEST(BBXCompactUnwindTest, ComputesTheCallerForEveryMode) {
    // The function's code: its stack-adjusting instruction's immediate (0x18)
    // at offset 3, for the indirect mode.
    std::vector<uint8_t> function(16, 0x90);
    // The indirect row reads this value at offset 3; the other bytes of the function are 0x90
    // filler.
    uint32_t immediate = 0x18;
    std::memcpy(function.data() + 3, &immediate, 4);
    // Each stack word holds a distinct value, so an expected PC or FP names the slot it came from:
    // 0xa003 is stack[3].
    uint64_t stack[8] = {0xa000, 0xa001, 0xa002, 0xa003, 0xa004, 0xa005, 0xa006, 0xa007};
    // The frame record holds saved FP 0xf00d and then return address 0x5151; the frame-based row
    // expects rsp 16 bytes past its start.
    uint64_t frame[2] = {0xf00d, 0x5151};

    blackboxtest::EhFrameBuilder eh;
    blackboxtest::CIESpec absolute;  // the buffers may lie far apart
    // Pointer encoding 0 makes the FDE hold the function's absolute address.
    absolute.pointerEncoding = 0x00;
    eh.addFDE(eh.addCIE(absolute), address(function.data()), 16, {0x0e, 0x10});
    // The bytes depend on the address they will occupy, so the buffer is sized first and the
    // laid-out bytes are copied into it.
    std::vector<uint8_t> ehFrame(eh.size());
    std::vector<uint8_t> laidOut = eh.bytesAt(address(ehFrame.data()));
    std::copy(laidOut.begin(), laidOut.end(), ehFrame.begin());

    struct Row {
        const char* name;
        uint32_t encoding;
        bool ok;
        uint64_t pc;
        uint64_t sp;
        uint64_t fp;
    };
    uint64_t base = address(stack);
    // Worked example for count 3: stack field 4 gives 4 × 8 = 32 bytes, so the return address
    // comes from stack[3] = 0xa003 and rsp ends at base + 32. FP keeps 0x77, since rbx, r12 and
    // r13 are restored and rbp is not. The DWARF row carries the FDE offset in its low bits.
    const Row rows[] = {
        {"frame based", kFrame, true, 0x5151, address(frame) + 16, 0xf00d},
        // Three registers (rbx, r12, r13) below the return address, 32 bytes.
        {"frameless, count 3, permutation 0", kFramelessImmediate | (4 << 16) | (3 << 10), true, 0xa003, base + 32,
         0x77},
        // rbp alone (permutation 5 of count 1): read back into FP.
        {"frameless, rbp saved", kFramelessImmediate | (2 << 16) | (1 << 10) | 5, true, 0xa001, base + 16, 0xa000},
        // Indirect: 0x18 read at function + 3, plus 1 × 8: 32 bytes.
        {"frameless, indirect size", kFramelessIndirect | (3 << 16) | (1 << 13), true, 0xa003, base + 32, 0x77},
        {"count 7 refused", kFramelessImmediate | (4 << 16) | (7 << 10), false, 0, 0, 0},
        {"dwarf", kDwarf | static_cast<uint32_t>(eh.fdeOffset(0)), true, 0xa001, base + 16, 0x77},
        {"unknown mode", 0x05000000, false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BBXCompactUnwindContext context;
        context.ehFrame = address(ehFrame.data());
        BBXCompactUnwindResult result;
        result.encoding = row.encoding;
        result.functionStart = address(function.data());
        result.functionEnd = result.functionStart + 16;
        BBXThreadState state{};
        // The PC sits 8 bytes into the 16-byte function.
        state.rip = result.functionStart + 8;
        state.rsp = base;
        // Only the frame-based row gets a real frame pointer; for the others 0x77 is a marker that
        // must come back unchanged unless rbp is restored.
        state.rbp = row.encoding == kFrame ? address(frame) : 0x77;
        ASSERT_EQ(BBXCompactUnwindComputeRegisters(&context, &result, &state), row.ok);
        // A refused encoding leaves no registers to compare.
        if (!row.ok) continue;
        EXPECT_EQ(state.rip, row.pc);
        EXPECT_EQ(state.rsp, row.sp);
        EXPECT_EQ(state.rbp, row.fp);
    }
}

}  // namespace
