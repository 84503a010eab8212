/*
 * Serializes one logged event as a single text line and gives events value equality and a hash.
 * The line holds the timestamp, the key and an optional payload, separated by tabs. appendLine
 * holds the format. appendEventData feeds it this event's fields into a caller's buffer, and
 * eventData does the same into a fresh Data.
 */
#include "sdk/tally/BBXEventLogEvent.h"

#include <charconv>
#include <functional>
#include <string_view>

BBXEventLogEvent::BBXEventLogEvent(uint64_t priority, uint64_t timestamp, std::string key,
                                   std::optional<foundation::Data> payload)
    : priority_(priority), timestamp_(timestamp), key_(std::move(key)), payload_(std::move(payload)) {}

namespace {

void appendNumber(std::string& out, uint64_t number) {
    // The largest uint64_t has twenty digits, so to_chars always fits in 24 bytes.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

}  // namespace

void BBXEventLogEvent::appendEventData(std::string& out) const {
    // The payload bytes are viewed in place as characters for the call rather than copied.
    appendLine(out, timestamp_, key_,
               payload_ ? std::optional<std::string_view>(
                              std::string_view(reinterpret_cast<const char*>(payload_->bytes()), payload_->length()))
                        : std::nullopt);
}

void BBXEventLogEvent::appendLine(std::string& out, uint64_t timestamp, std::string_view key,
                                  std::optional<std::string_view> payload) {
    // The 48 bytes cover the fixed parts: up to 20 timestamp digits, up to 20 size digits, three
    // tabs and the newline, which come to 44 at most.
    out.reserve(out.size() + 48 + key.size() + (payload ? payload->size() : 0));
    // The timestamp is written as a signed 64-bit number would be; every
    // millisecond time before the year 292 million is the same either way.
    appendNumber(out, timestamp);
    out += '\t';
    out += key;
    if (payload) {
        out += '\t';
        // The byte count goes first, because the raw payload may itself hold tabs or newlines.
        // Example: timestamp 1700, key "k" and payload "ab" give "1700\tk\t2\tab\n".
        appendNumber(out, payload->size());
        out += '\t';
        out += *payload;
    }
    out += '\n';
}

foundation::Data BBXEventLogEvent::eventData() const {
    std::string line;
    appendEventData(line);
    return foundation::Data(line.data(), line.size());
}

bool BBXEventLogEvent::isEqual(const BBXEventLogEvent& other) const {
    // payload_ is compared through std::optional, so two absent payloads are equal and an absent
    // payload never equals a present one.
    return priority_ == other.priority_ && timestamp_ == other.timestamp_ && key_ == other.key_ &&
           payload_ == other.payload_;
}

uint64_t BBXEventLogEvent::hash() const {
    uint64_t keyHash = std::hash<std::string>{}(key_);
    // An absent payload adds 0.
    uint64_t payloadHash = payload_ ? std::hash<std::string_view>{}(std::string_view(
                                          reinterpret_cast<const char*>(payload_->bytes()), payload_->length()))
                                    : 0;
    // Unsigned arithmetic wraps on overflow. Example: timestamp 10, priority 1, key hash 3 and no
    // payload give 20 + 1 + 12 + 0 = 33.
    return timestamp_ * 2 + priority_ + keyHash * 4 + payloadHash * 8;
}
