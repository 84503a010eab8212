/*
 * Decides whether the devices and the zone agree by turning each device's dump and the tool's zone
 * dump into the same map of "Type id" to field texts, then comparing the maps. converged calls
 * problems once a second until a deadline. problems first has each device fetch (unless only
 * watching) and go idle, then checks what each device reports of itself. Only when no device
 * reports a problem, or on the last look, does it dump the zone and compare every device's records
 * against it, along with the acknowledged edits when they are set. Both sides turn dates into
 * whole milliseconds so they compare as equal text, and records set aside for a device or for
 * "zone" are removed before any comparison.
 */
#include "ConvergenceChecker.h"

#include <cmath>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include "AcknowledgedEdits.h"
#include "CloudAccount.h"
#include "DeviceProcess.h"

namespace e2e {

using foundation::PlistValue;

namespace {

// The fields each record type carries, as the devices' attributes are named.
const std::vector<std::string> kClippingFields = {
    "addDate", "tavloDate", "index",      "items",           "text",      "url",        "urlName",
    "image",   "color",     "deviceName", "pasteboardIndex", "urlSource", "tavloStyle", "tavloTemplate"};
// Device dates arrive as real seconds and are turned into milliseconds. Every other clipping field
// goes through scalar.
const std::set<std::string> kDateFields = {"addDate", "tavloDate"};

// Whole values print without a fraction, so 3.0 gives "3". The 9e15 bound keeps the cast within
// the range where a double holds every integer exactly. Other values get 17 significant digits, so
// distinct doubles print distinctly.
std::string number(double value) {
    if (std::floor(value) == value && std::fabs(value) < 9e15) return std::to_string(static_cast<int64_t>(value));
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

// Dates to whole milliseconds, the server's own grain.
std::string milliseconds(double seconds) { return std::to_string(std::llround(seconds * 1000.0)); }

// Reads "Y-M-DTh:m:s.msZ" as UTC: "1970-01-01T00:00:01.250Z" gives 1 * 1000 + 250 = "1250". Any
// other shape gives nothing, and fromServer then leaves the field out.
std::optional<std::string> isoMilliseconds(const std::string& text) {
    tm parts{};
    int ms = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7)
        return std::nullopt;
    // tm counts years from 1900 and months from 0.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return std::to_string(static_cast<int64_t>(timegm(&parts)) * 1000 + ms);
}

// A scalar as text; nothing for null.
std::optional<std::string> scalar(const PlistValue& value) {
    // Strings pass unchanged, Booleans become "1" or "0", and numbers go through number. Any other
    // kind of value (a dictionary or an array) becomes "?".
    if (value.isNull()) return std::nullopt;
    if (const auto* text = value.asString()) return *text;
    // Only a value of Boolean type takes this branch; anything else asReal can read falls through
    // to number.
    if (auto b = value.asBoolean(); b && value.type() == PlistValue::Type::Boolean) return std::string(*b ? "1" : "0");
    if (auto real = value.asReal()) return number(*real);
    return std::string("?");
}

// Gives null when the value is not a dictionary or lacks the key, so callers can chain lookups and
// test once.
const PlistValue* member(const PlistValue& value, const std::string& key) {
    const auto* d = value.asDictionary();
    if (!d) return nullptr;
    auto found = d->find(key);
    return found == d->end() ? nullptr : &found->second;
}

// A missing or null value gives an empty string, so an entry without an id is still keyed "Type ".
std::string text(const PlistValue* value) {
    if (!value) return {};
    auto s = scalar(*value);
    return s ? *s : std::string();
}

}  // namespace

// The fields kept depend on the type. A List keeps its name. A Clipping keeps the listed fields
// that are present and not null, plus its list from the entry itself. An Asset keeps its filename,
// its clipping and its file hash.
ConvergenceChecker::Records ConvergenceChecker::fromDevice(const std::vector<PlistValue>& dump) {
    Records out;
    for (const auto& entry : dump) {
        const std::string type = text(member(entry, "type"));
        const PlistValue* fields = member(entry, "fields");
        if (!fields) continue;
        // The record is created before the type is tested, so an entry of any other type still
        // counts as present with no fields.
        auto& record = out[type + " " + text(member(entry, "id"))];
        if (type == "List") {
            if (auto name = member(*fields, "name"); name && scalar(*name)) record["name"] = *scalar(*name);
        } else if (type == "Clipping") {
            for (const auto& key : kClippingFields) {
                const PlistValue* value = member(*fields, key);
                if (!value || value->isNull()) continue;
                if (kDateFields.count(key) && value->asReal()) record[key] = milliseconds(*value->asReal());
                else if (auto s = scalar(*value)) record[key] = *s;
            }
            // The list comes from the entry, not from its fields, and is kept only when non-empty.
            if (auto list = text(member(entry, "list")); !list.empty()) record["list"] = list;
        } else if (type == "Asset") {
            if (auto name = text(member(*fields, "filename")); !name.empty()) record["filename"] = name;
            if (auto clipping = text(member(entry, "clipping")); !clipping.empty()) {
                record["clippingID"] = clipping;
                // Kept under both names, each compared with the zone's field of that name.
                record["clipping"] = clipping;
            }
            // Stored as "data" because fromServer reduces the zone's asset field to its sha256.
            if (auto hash = text(member(entry, "sha256")); !hash.empty()) record["data"] = hash;
        }
    }
    return out;
}

// Zone records are keyed "type name". A date becomes milliseconds, a reference becomes its text,
// an asset becomes its sha256 and a scalar becomes its text. Anything else becomes "(unreadable)",
// which differs from any device value.
ConvergenceChecker::Records ConvergenceChecker::fromServer(const std::vector<PlistValue>& dump) {
    Records out;
    for (const auto& entry : dump) {
        const std::string type = text(member(entry, "type"));
        const PlistValue* fields = member(entry, "fields");
        // Created before the fields are checked, so a zone record without fields still counts as
        // present.
        auto& record = out[type + " " + text(member(entry, "name"))];
        if (!fields || !fields->asDictionary()) continue;
        for (const auto& [key, value] : *fields->asDictionary()) {
            if (const PlistValue* date = member(value, "date")) {
                // A date that does not parse leaves the field absent.
                if (auto ms = isoMilliseconds(text(date))) record[key] = *ms;
            } else if (const PlistValue* reference = member(value, "reference")) {
                record[key] = text(reference);
            } else if (const PlistValue* asset = member(value, "asset")) {
                record[key] = text(member(*asset, "sha256"));
            } else if (auto s = scalar(value)) {
                record[key] = *s;
            } else {
                record[key] = "(unreadable)";
            }
        }
    }
    return out;
}

// Walks the sorted union of record names. A record missing from one side gives one "only on" line.
// Otherwise the union of field keys is compared, with values quoted and an absent field shown as
// (none), so an empty value differs from a missing one. For example, a zone text of "a" against a
// device without text gives: Clipping X text: zone "a", dev (none).
std::string ConvergenceChecker::difference(const Records& expected, const std::string& expectedName,
                                           const Records& actual, const std::string& actualName) {
    std::ostringstream out;
    std::set<std::string> names;
    for (const auto& [name, fields] : expected) names.insert(name);
    for (const auto& [name, fields] : actual) names.insert(name);
    for (const auto& name : names) {
        auto e = expected.find(name);
        auto a = actual.find(name);
        if (e == expected.end()) {
            out << "  " << name << ": only on " << actualName << "\n";
            continue;
        }
        if (a == actual.end()) {
            out << "  " << name << ": only on " << expectedName << "\n";
            continue;
        }
        std::set<std::string> keys;
        for (const auto& [key, value] : e->second) keys.insert(key);
        for (const auto& [key, value] : a->second) keys.insert(key);
        for (const auto& key : keys) {
            auto ev = e->second.find(key);
            auto av = a->second.find(key);
            const std::string left = ev == e->second.end() ? "(none)" : "\"" + ev->second + "\"";
            const std::string right = av == a->second.end() ? "(none)" : "\"" + av->second + "\"";
            if (left != right)
                out << "  " << name << " " << key << ": " << expectedName << " " << left << ", " << actualName << " "
                    << right << "\n";
        }
    }
    return out.str();
}

// The empty set is static, so the returned reference outlives the call. An entry of setAside_
// stays valid until setAside is called again for that device.
const std::set<std::string>& ConvergenceChecker::asideOf(const std::string& device) const {
    static const std::set<std::string> kNone;
    auto found = setAside_.find(device);
    return found == setAside_.end() ? kNone : found->second;
}

std::string ConvergenceChecker::problems(const CloudAccount& account, const std::vector<DeviceProcess*>& devices,
                                         bool whole) const {
    std::ostringstream out;
    for (auto* device : devices) {
        // run always answers at least one line, so back() is valid even when the device is gone.
        if (!watchOnly_)
            if (auto fetched = device->run("fetch"); fetched.back() != "ok")
                out << device->name() << ": fetch answered \"" << fetched.back() << "\"\n";
        if (auto idle = device->idle(); !idle) out << idle.message() << "\n";
    }
    // What each device says of itself first: a record still to upload, a
    // deletion still to send, a change token behind the zone's.
    std::map<const DeviceProcess*, Records> stores;  // each device's records, those set aside left out
    // A record still marked for sync, an answer to pending that is missing, not an array or not
    // empty, or a token that is not exactly 0 behind with a change of 0 or more is each reported
    // as a problem.
    for (auto* device : devices) {
        auto dump = device->dump();
        if (!dump) {
            out << device->name() << ": no dump\n";
            continue;
        }
        const auto& aside = asideOf(device->name());
        for (const auto& entry : *dump)
            if (const PlistValue* sync = member(entry, "sync");
                sync && sync->asBoolean().value_or(false) &&
                !aside.count(text(member(entry, "type")) + " " + text(member(entry, "id"))))
                out << device->name() << ": " << text(member(entry, "type")) << " " << text(member(entry, "id"))
                    << " still marked for upload\n";
        // The command is run a second time only to show its raw answer in the report.
        auto pending = device->query("pending");
        if (!pending || !pending->asArray() || !pending->asArray()->empty())
            out << device->name() << ": deletions pending: " << device->run("pending").front() << "\n";
        auto token = device->query("token");
        const PlistValue* behind = token ? member(*token, "behind") : nullptr;
        const PlistValue* change = token ? member(*token, "change") : nullptr;
        // Missing numbers default to -1, so an absent behind or change fails the test.
        if (!behind || !change || behind->asInteger().value_or(-1) != 0 || change->asInteger().value_or(-1) < 0)
            out << device->name() << ": change token not at the zone's last change: " << device->run("token").front()
                << "\n";
        // Records set aside are dropped here, before any comparison with the zone.
        Records records = fromDevice(*dump);
        for (const auto& name : aside) records.erase(name);
        stores.emplace(device, std::move(records));
    }
    // A device still busy differs from the zone anyway. The zone's dump runs
    // the tool, a process of its own, which is most of what a look costs: it
    // waits for the devices, unless this is the last look, whose report
    // says everything.
    if (!whole && !out.str().empty()) return out.str();

    auto zone = account.dump();
    // The report is not empty, so converged keeps trying.
    if (!zone) return out.str() + "the zone could not be dumped";
    Records server = fromServer(*zone);
    for (const auto& name : asideOf("zone")) server.erase(name);
    for (auto* device : devices) {
        auto store = stores.find(device);
        // A device with no dump has no store; it was reported above.
        if (store == stores.end()) continue;
        const Records& records = store->second;
        // The zone is the expected side, so "only on zone" means the device lacks the record.
        if (auto diff = difference(server, "zone", records, device->name()); !diff.empty())
            out << device->name() << " differs from the zone:\n" << diff;
        if (edits_)
            if (auto lost = edits_->missing(records, device->name()); !lost.empty())
                out << "acknowledged edits neither on " << device->name() << " nor replaced:\n" << lost;
    }
    return out.str();
}

::testing::AssertionResult ConvergenceChecker::converged(const CloudAccount& account,
                                                         const std::vector<DeviceProcess*>& devices,
                                                         std::chrono::seconds limit) const {
    // last is taken before each look, so the first look at or after the deadline is whole, and its
    // report is the one given in the failure.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string found;
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= deadline;
        found = problems(account, devices, last);
        if (found.empty()) return ::testing::AssertionSuccess();
        if (last) break;
        // With a 60 s limit there are about 60 looks, fewer when the looks themselves take time.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto failure = ::testing::AssertionFailure();
    failure << "scenario \"" << scenario_ << "\", seed " << seed_ << ": not converged after " << limit.count() << " s\n"
            << found;
    // Each device adds its last 30 transcript lines.
    for (auto* device : devices) failure << device->transcript(30);
    return failure;
}

}  // namespace e2e
