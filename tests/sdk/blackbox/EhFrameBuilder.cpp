/*
 * Builds .eh_frame bytes and an .eh_frame_hdr search table for unwinder tests. CIEs and FDEs are
 * collected by addCIE and addFDE and are only laid out when bytesAt or headerAt is given a load
 * address, because pc-relative fields depend on where each record lands. addFDE takes an index
 * that addCIE returned, so a CIE is added before the FDEs that use it. cieBytes and fdeBytes each
 * lay out one record with the LEB128 and encoded-pointer helpers. size and fdeOffset lay the
 * section out again at a fixed base, since record sizes never depend on the address.
 */
#include "tests/sdk/blackbox/EhFrameBuilder.h"

#include <algorithm>
#include <cstring>

namespace blackboxtest {

namespace {

// Appends value's raw bytes in the host's byte order.
template <typename T>
void appendFixed(UnwindBytes& bytes, T value) {
    size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Pads a record to a multiple of 8 with DW_CFA_nop and sets its length.
void finishRecord(UnwindBytes& record) {
    while (record.size() % 8 != 0) record.push_back(0);
    // The length excludes its own four bytes: a 21-byte record is padded to 24 and gets length 20.
    uint32_t length = static_cast<uint32_t>(record.size() - 4);
    std::memcpy(record.data(), &length, 4);
}

}  // namespace

// Unsigned LEB128, seven bits per byte with the low group first and the high bit set on all but
// the last byte: 300 becomes 0xAC 0x02, and zero still writes one byte.
void appendULEB(UnwindBytes& bytes, uint64_t value) {
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        bytes.push_back(value ? byte | 0x80 : byte);
    } while (value);
}

// Signed LEB128 relies on an arithmetic right shift and stops once the rest is all sign bits
// matching bit 6 of the last byte: -2 is the single byte 0x7E, but 64 needs 0xC0 0x00.
void appendSLEB(UnwindBytes& bytes, int64_t value) {
    bool more = true;
    while (more) {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        more = !((value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40)));
        bytes.push_back(more ? byte | 0x80 : byte);
    }
}

void appendEncoded(UnwindBytes& bytes, uint8_t encoding, uint64_t value, uint64_t address) {
    // A high nibble of 0x10 makes the value relative to address, the position where this field
    // itself is written.
    if ((encoding & 0x70) == 0x10) value -= address;
    // Only the low nibble sets the width: 2 and 10 write two bytes, 3 and 11 write four, and
    // anything else writes eight.
    switch (encoding & 0x0f) {
    case 0x2:
    case 0xa: appendFixed(bytes, static_cast<uint16_t>(value)); break;
    case 0x3:
    case 0xb: appendFixed(bytes, static_cast<uint32_t>(value)); break;
    default: appendFixed(bytes, value); break;
    }
}

int EhFrameBuilder::addCIE(const CIESpec& cie) {
    cies_.push_back(cie);
    return static_cast<int>(cies_.size() - 1);
}

void EhFrameBuilder::addFDE(int cie, uint64_t start, uint64_t range, const UnwindBytes& instructions) {
    fdes_.push_back({cie, start, range, instructions});
}

// The first four bytes are the length, filled in by finishRecord; the next four are the zero ID
// that marks the record as a CIE.
UnwindBytes EhFrameBuilder::cieBytes(const CIESpec& cie, uint64_t address) const {
    UnwindBytes record(4, 0);
    appendFixed<uint32_t>(record, 0);
    record.push_back(cie.version);
    record.insert(record.end(), cie.augmentation.begin(), cie.augmentation.end());
    record.push_back(0);
    appendULEB(record, cie.codeAlignment);
    appendSLEB(record, cie.dataAlignment);
    // Version 1 stores the return-address register as one byte; later versions use ULEB128.
    if (cie.version == 1) record.push_back(cie.returnAddressRegister);
    else appendULEB(record, cie.returnAddressRegister);
    if (!cie.augmentation.empty() && cie.augmentation[0] == 'z') {
        UnwindBytes data;
        size_t dataStart = record.size() + 1;  // one-byte length below
        for (char letter : cie.augmentation.substr(1)) {
            if (letter == 'R') data.push_back(cie.pointerEncoding);
            if (letter == 'L') data.push_back(cie.lsdaEncoding);
            if (letter == 'P') {
                data.push_back(cie.personalityEncoding);
                // The personality is encoded relative to its own position, which assumes the
                // ULEB128 length prefix is one byte, so the augmentation data must stay under 128
                // bytes.
                appendEncoded(data, cie.personalityEncoding, cie.personality, address + dataStart + data.size());
            }
        }
        appendULEB(record, data.size());
        record.insert(record.end(), data.begin(), data.end());
    }
    record.insert(record.end(), cie.instructions.begin(), cie.instructions.end());
    finishRecord(record);
    return record;
}

UnwindBytes EhFrameBuilder::fdeBytes(const FDE& fde, uint64_t address, uint64_t cieAddress) const {
    const CIESpec& cie = cies_[fde.cie];
    // Without an R in the augmentation, the addresses use encoding 0, which is eight absolute
    // bytes.
    uint8_t encoding = cie.augmentation.find('R') != std::string::npos ? cie.pointerEncoding : 0;
    UnwindBytes record(4, 0);
    // The CIE pointer is the distance back from this field, at address + 4, to the CIE's start.
    appendFixed<uint32_t>(record, static_cast<uint32_t>(address + 4 - cieAddress));
    appendEncoded(record, encoding, fde.start, address + record.size());
    // The range keeps only the width nibble, so it is never made pc-relative.
    appendEncoded(record, encoding & 0x0f, fde.range, address + record.size());
    if (!cie.augmentation.empty() && cie.augmentation[0] == 'z') {
        UnwindBytes lsda;  // no language-specific data: a null pointer
        // Only a z augmentation has a data block; with L it holds a zero LSDA pointer, otherwise
        // it is empty.
        if (cie.augmentation.find('L') != std::string::npos) appendEncoded(lsda, cie.lsdaEncoding & 0x0f, 0, 0);
        appendULEB(record, lsda.size());
        record.insert(record.end(), lsda.begin(), lsda.end());
    }
    record.insert(record.end(), fde.instructions.begin(), fde.instructions.end());
    finishRecord(record);
    return record;
}

// Record sizes don't depend on the address, so any base gives the right size.
size_t EhFrameBuilder::size() const { return bytesAt(0x100000).size(); }

// All CIEs come first, then the FDEs in insertion order, then the terminator; address must be
// where the bytes will be loaded, since pc-relative fields are computed from it.
UnwindBytes EhFrameBuilder::bytesAt(uint64_t address) const {
    UnwindBytes section;
    std::vector<uint64_t> cieAddresses;
    for (const CIESpec& cie : cies_) {
        cieAddresses.push_back(address + section.size());
        UnwindBytes record = cieBytes(cie, address + section.size());
        section.insert(section.end(), record.begin(), record.end());
    }
    for (const FDE& fde : fdes_) {
        // fde.cie must be an index that addCIE returned; it selects the CIE address recorded
        // above.
        UnwindBytes record = fdeBytes(fde, address + section.size(), cieAddresses[fde.cie]);
        section.insert(section.end(), record.begin(), record.end());
    }
    appendFixed<uint32_t>(section, 0);  // the terminator
    return section;
}

uint64_t EhFrameBuilder::fdeOffset(size_t index) const {
    uint64_t offset = 0;
    for (const CIESpec& cie : cies_) offset += cieBytes(cie, 0x100000 + offset).size();
    // The CIE address passed here changes only a field's value, never its size.
    for (size_t i = 0; i < index; ++i) offset += fdeBytes(fdes_[i], 0x100000 + offset, 0x100000).size();
    return offset;
}

UnwindBytes EhFrameBuilder::headerAt(uint64_t header, uint64_t ehFrame) const {
    // Version 1, then the encodings of the eh_frame pointer, the FDE count and the table entries,
    // in the order the .eh_frame_hdr format lays them out.
    UnwindBytes bytes = {1, 0x1b, 0x03, 0x3b};
    appendEncoded(bytes, 0x1b, ehFrame, header + 4);
    appendFixed<uint32_t>(bytes, static_cast<uint32_t>(fdes_.size()));
    std::vector<std::pair<uint64_t, uint64_t>> table;
    for (size_t i = 0; i < fdes_.size(); ++i) table.emplace_back(fdes_[i].start, ehFrame + fdeOffset(i));
    // The table is sorted by function start, and each entry stores the start and the FDE address
    // as signed 32-bit offsets from the header.
    std::sort(table.begin(), table.end());
    for (auto [start, fde] : table) {
        appendFixed<int32_t>(bytes, static_cast<int32_t>(start - header));
        appendFixed<int32_t>(bytes, static_cast<int32_t>(fde - header));
    }
    return bytes;
}

}  // namespace blackboxtest
