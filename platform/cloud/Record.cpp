/*
 * Record holds a record type, a RecordID, a map of fields and the system fields the store assigns:
 * a change tag and creation and modification dates. setObject edits the field map and remembers
 * every edited key in changedKeys_. encodeSystemFields writes the ID, type, tag and dates into one
 * sealed byte string, and withSystemFields reads that string back into a record that has no
 * fields. stored builds a record as the store holds it, fields and dates included.
 */
#include "Record.h"

#include <cmath>

#include "ByteCodec.h"
#include "platform/foundation/UUID.h"

namespace cloud {

namespace {

constexpr const char* kSystemFieldsMark = "TLSF";
constexpr uint8_t kSystemFieldsVersion = 1;
// Names of 300 bytes and more are stored; this only bounds a damaged input.
constexpr size_t kMaxNameBytes = 4096;
// Room for five names at the limit, each with its 4-byte length, plus two dates of 9 bytes each (a
// flag byte and a double): 5 × 4100 + 18 = 20518 bytes.
constexpr size_t kMaxSystemFieldsBody = 5 * (kMaxNameBytes + 4) + 2 * 9;

// A missing date still writes both parts, as flag 0 and 0 seconds, so each date takes the same
// room either way.
void putDate(std::string& out, const std::optional<foundation::Date>& date) {
    ByteCodec::putU8(out, date ? 1 : 0);
    ByteCodec::putDouble(out, date ? date->timeIntervalSince1970() : 0);
}

// The outer optional is empty when the input is damaged: a part is missing, the flag is not 0 or
// 1, or the seconds are NaN or infinite. The inner optional is empty for a date that was stored as
// missing.
std::optional<std::optional<foundation::Date>> getDate(std::string_view& in) {
    auto present = ByteCodec::getU8(in);
    auto seconds = ByteCodec::getDouble(in);
    if (!present || !seconds || *present > 1 || !std::isfinite(*seconds)) return std::nullopt;
    return *present ? std::optional(foundation::Date(*seconds)) : std::nullopt;
}

}  // namespace

// The record name is a fresh random UUID in the default zone, and the owner name is left to the
// zone ID's default.
Record::Record(std::string recordType)
    : recordType_(std::move(recordType)), recordID_{foundation::UUID::random().string(), {kDefaultZoneName}} {}

Record::Record(std::string recordType, RecordID recordID)
    : recordType_(std::move(recordType)), recordID_(std::move(recordID)) {}

std::optional<FieldValue> Record::objectForKey(const std::string& key) const {
    auto it = fields_.find(key);
    if (it == fields_.end()) return std::nullopt;
    return it->second;
}

// An empty value removes the field. The key is marked as changed either way, even when it had no
// field before.
void Record::setObject(const std::string& key, std::optional<FieldValue> value) {
    if (value) fields_[key] = std::move(*value);
    else fields_.erase(key);
    changedKeys_.insert(key);
}

// The order of the parts here must match the order withSystemFields reads them in.
foundation::Data Record::encodeSystemFields() const {
    std::string body;
    ByteCodec::putBytes(body, recordID_.recordName);
    ByteCodec::putBytes(body, recordID_.zoneID.zoneName);
    ByteCodec::putBytes(body, recordID_.zoneID.ownerName);
    ByteCodec::putBytes(body, recordType_);
    ByteCodec::putBytes(body, changeTag_);
    putDate(body, creationDate_);
    putDate(body, modificationDate_);
    const std::string sealed = ByteCodec::seal(kSystemFieldsMark, kSystemFieldsVersion, body);
    return foundation::Data(sealed.data(), sealed.size());
}

std::optional<Record> Record::withSystemFields(const foundation::Data& bytes) {
    auto body = ByteCodec::unseal(kSystemFieldsMark, kSystemFieldsVersion,
                                  {reinterpret_cast<const char*>(bytes.bytes()), bytes.length()}, kMaxSystemFieldsBody);
    // A wrong mark or version, or a body past kMaxSystemFieldsBody, yields no record.
    if (!body) return std::nullopt;
    std::string_view in = *body;
    auto name = ByteCodec::getBytes(in, kMaxNameBytes);
    auto zone = ByteCodec::getBytes(in, kMaxNameBytes);
    auto owner = ByteCodec::getBytes(in, kMaxNameBytes);
    auto type = ByteCodec::getBytes(in, kMaxNameBytes);
    auto tag = ByteCodec::getBytes(in, kMaxNameBytes);
    auto created = getDate(in);
    auto modified = getDate(in);
    // Bytes left over after the last date also reject the input, not only missing parts.
    if (!name || !zone || !owner || !type || !tag || !created || !modified || !in.empty()) return std::nullopt;
    // The record comes back with no fields and no changed keys.
    Record record(std::move(*type), RecordID{std::move(*name), {std::move(*zone), std::move(*owner)}});
    record.changeTag_ = std::move(*tag);
    record.creationDate_ = *created;
    record.modificationDate_ = *modified;
    return record;
}

Record Record::stored(std::string recordType, RecordID recordID, std::map<std::string, FieldValue> fields,
                      std::string changeTag, foundation::Date created, foundation::Date modified) {
    Record record(std::move(recordType), std::move(recordID));
    record.fields_ = std::move(fields);
    record.changeTag_ = std::move(changeTag);
    record.creationDate_ = created;
    record.modificationDate_ = modified;
    return record;
}

// For example, 1500 milliseconds become a date 1.5 seconds after 1970.
foundation::Date Record::dateFromMilliseconds(int64_t milliseconds) {
    return foundation::Date(static_cast<double>(milliseconds) / 1000.0);
}

}  // namespace cloud
