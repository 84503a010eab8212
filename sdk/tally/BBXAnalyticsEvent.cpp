/*
 * Builds analytics events whose payload is the JSON form of a values dictionary with "eventId" set
 * to the event's identifier. initWithPriority encodes the values through encodePayload, then hands
 * the bytes to the protected constructor, so an event exists only when encoding succeeded.
 * initWithTallyEvent fixes priority 2 and takes the key and dictionary from a Tally event.
 * appendTallyEventLine writes the payload text straight into a caller's buffer by merging the
 * Tally event's sorted metadata with three overriding keys, then emits one line through
 * appendLine. description renders the identifier, key and values for logging.
 */
#include "sdk/tally/BBXAnalyticsEvent.h"

#include <iterator>

#include "platform/foundation/Format.h"
#include "platform/foundation/JSON.h"
#include "sdk/tally/BBXTallyEvent.h"
#include "sdk/tally/TallyLog.h"

using foundation::PlistValue;

// Reached only from initWithPriority after encoding succeeded, so the payload bytes and the stored
// values always describe the same dictionary.
BBXAnalyticsEvent::BBXAnalyticsEvent(uint64_t priority, uint64_t timestamp, std::string key, foundation::Data payload,
                                     std::string eventIdentifier, Dictionary payloadValues)
    : BBXEventLogEvent(priority, timestamp, std::move(key), std::move(payload)),
      eventIdentifier_(std::move(eventIdentifier)), payloadValues_(std::move(payloadValues)) {}

namespace {

// Shared by both encoding paths so every JSON failure gives the same message.
void logEncodingFailure(const foundation::Error& error) {
    tally::debugLog(foundation::format(
        "[Blackbox:Tally] BBXAnalyticsEvent unable to JSON-encode payloadValueDictionary {error: %@}", error));
}

}  // namespace

std::optional<foundation::Data> BBXAnalyticsEvent::encodePayload(Dictionary& payloadValues,
                                                                 const std::string& eventIdentifier) {
    // The values are encoded in place, with "eventId" set for the encoding only:
    // they come back as they were, without a copy.
    PlistValue payload(std::move(payloadValues));
    Dictionary& values = *payload.asDictionary();
    std::optional<PlistValue> given;
    // A caller's own "eventId" is held aside so it can be restored; e.g. values {a:1, eventId:"x"}
    // with identifier "E" encode as {a:1, eventId:"E"} and come back as {a:1, eventId:"x"}.
    if (auto existing = values.find("eventId"); existing != values.end()) given = std::move(existing->second);
    values["eventId"] = eventIdentifier;
    auto json = foundation::JSON::write(payload);
    // Restoring happens before the result is checked, so the caller gets its values back even when
    // encoding failed.
    if (given) values["eventId"] = std::move(*given);
    else values.erase("eventId");
    // values refers into payload, so the dictionary is moved back out only after the write and
    // restore are done.
    payloadValues = std::move(values);
    if (!json.ok()) {
        logEncodingFailure(json.error());
        return std::nullopt;
    }
    return foundation::Data::fromString(json.value());
}

// payloadValues is passed by reference to encodePayload, which returns it unchanged, and only then
// is moved into the event; the result is null when encoding fails. The constructor is protected,
// hence new rather than make_shared.
std::shared_ptr<BBXAnalyticsEvent> BBXAnalyticsEvent::initWithPriority(uint64_t priority, uint64_t timestamp,
                                                                       std::string key, std::string eventIdentifier,
                                                                       Dictionary payloadValues) {
    auto payload = encodePayload(payloadValues, eventIdentifier);
    if (!payload) return nullptr;
    return std::shared_ptr<BBXAnalyticsEvent>(new BBXAnalyticsEvent(priority, timestamp, std::move(key),
                                                                    std::move(*payload), std::move(eventIdentifier),
                                                                    std::move(payloadValues)));
}

std::shared_ptr<BBXAnalyticsEvent> BBXAnalyticsEvent::initWithTallyEvent(const BBXTallyEvent& event, uint64_t timestamp,
                                                                         std::string eventIdentifier) {
    return initWithPriority(2, timestamp, event.key(), std::move(eventIdentifier), event.payloadDictionary());
}

bool BBXAnalyticsEvent::appendTallyEventLine(std::string& out, std::string& payload, const BBXTallyEvent& event,
                                             uint64_t timestamp, const std::string& eventIdentifier) {
    // The dictionary initWithTallyEvent encodes, key by key in its (sorted)
    // order: the metadata, with the two attribute dictionaries and "eventId"
    // set over it. Those three keys are in sorted order here.
    struct Set {
        std::string_view key;
        const Dictionary* dictionary;
        const std::string* text;
    };
    // The merge below depends on these entries staying in ascending key order; a new override key
    // must be inserted at its sorted place.
    const Set set[] = {{"custom_attributes", &event.customAttributes(), nullptr},
                       {"eventId", nullptr, &eventIdentifier},
                       {"predefined_attributes", &event.predefinedAttributes(), nullptr}};
    // The scratch buffer is cleared so it can be reused across calls without leftover text.
    payload.clear();
    payload += '{';
    bool first = true;
    // Writes a comma before every key except the first, then the quoted key and a colon.
    auto addKey = [&](std::string_view key) {
        if (!first) payload += ',';
        first = false;
        foundation::JSON::appendQuoted(payload, key);
        payload += ':';
    };
    auto metadata = event.metadata().begin();
    const auto metadataEnd = event.metadata().end();
    // The loop makes one pass per override entry plus a final pass with next at the end, which
    // flushes the remaining metadata; that pass must not read next.
    for (const Set* next = std::begin(set);; ++next) {
        const bool last = next == std::end(set);
        // Emits metadata keys that sort before the current override key. With metadata keys a,
        // eventId, z: the first pass writes a, the second stops at eventId, and the last pass
        // writes z, giving a, custom_attributes, eventId, predefined_attributes, z.
        for (; metadata != metadataEnd && (last || std::string_view(metadata->first) < next->key); ++metadata) {
            addKey(metadata->first);
            // A failing value returns at once; payload is left partial, but out is untouched.
            if (auto error = foundation::JSON::appendValue(payload, metadata->second)) {
                logEncodingFailure(*error);
                return false;
            }
        }
        if (last) break;
        // A metadata key equal to the override key is skipped so the override's value is the only
        // one written.
        if (metadata != metadataEnd && metadata->first == next->key) ++metadata;  // set over
        addKey(next->key);
        if (next->text) {
            foundation::JSON::appendQuoted(payload, *next->text);
        } else if (auto error = foundation::JSON::appendValue(payload, *next->dictionary)) {
            logEncodingFailure(*error);
            return false;
        }
    }
    payload += '}';
    // out is only appended to here, after the whole payload encoded, so a false return leaves it
    // unchanged.
    appendLine(out, timestamp, event.key(), payload);
    return true;
}

// The values are shown without "eventId", which appears only as id.
std::string BBXAnalyticsEvent::description() const {
    return foundation::format("%@ {id=%@, key=%@, stringPayloadValueDict=%@}", "BBXAnalyticsEvent", eventIdentifier_,
                              key(), PlistValue(payloadValues_).description());
}
