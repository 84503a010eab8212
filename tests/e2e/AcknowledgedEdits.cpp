#include "AcknowledgedEdits.h"

#include <limits>
#include <sstream>

namespace e2e {

void AcknowledgedEdits::saved(const std::string& device, const std::string& record,
                              std::map<std::string, std::string> values) {
    edits_.push_back({edits_.size() + 1, device, record, false, std::move(values)});
}

void AcknowledgedEdits::deleted(const std::string& device, const std::string& record) {
    edits_.push_back({edits_.size() + 1, device, record, true, {}});
}

void AcknowledgedEdits::away(const std::string& device) {
    absences_.push_back({device, edits_.size(), std::numeric_limits<size_t>::max()});
}

void AcknowledgedEdits::back(const std::string& device) {
    for (auto& absence : absences_)
        if (absence.device == device && absence.to == std::numeric_limits<size_t>::max()) absence.to = edits_.size();
}

bool AcknowledgedEdits::mayReturn(const Edit& deletion, const Edit& made) const {
    for (const auto& absence : absences_)
        if (absence.device != deletion.device && made.step <= absence.from && deletion.step > absence.from &&
            deletion.step <= absence.to)
            return true;
    return false;
}

void AcknowledgedEdits::limitHistory(int64_t size) {
    if (size > 0 && (!historyLimit_ || size < *historyLimit_)) historyLimit_ = size;
}

std::string AcknowledgedEdits::describe(const Edit& edit) {
    std::ostringstream out;
    out << edit.record;
    for (const auto& [key, value] : edit.values) out << " " << key << " \"" << value << "\"";
    out << (edit.deleted ? " deleted" : " saved") << " by " << edit.device << " (edit " << edit.step << ")";
    return out.str();
}

std::string AcknowledgedEdits::missing(const Records& records, const std::string& store) const {
    std::ostringstream out;
    // Each record's edits in the order acknowledged, and the clippings in the order first saved.
    std::map<std::string, std::vector<const Edit*>> byRecord;
    std::vector<std::string> captures;
    for (const auto& edit : edits_) {
        auto& edits = byRecord[edit.record];
        if (edits.empty() && edit.record.rfind("Clipping ", 0) == 0) captures.push_back(edit.record);
        edits.push_back(&edit);
    }
    auto capturesAfter = [&](const std::string& record) {
        size_t at = 0;
        while (at < captures.size() && captures[at] != record) ++at;
        return static_cast<int64_t>(captures.size() - at) - 1;
    };
    auto field = [](const std::map<std::string, std::string>& fields, const std::string& key) {
        auto found = fields.find(key);
        return found == fields.end() ? std::string("(none)") : found->second;
    };
    for (const auto& record : byRecord) {
        // Named, not bound: the lambdas below use them, and a structured
        // binding cannot be captured by every compiler the build takes.
        const std::string& name = record.first;
        const auto& edits = record.second;
        const Edit* deletion = nullptr;
        for (const auto* edit : edits)
            if (edit->deleted) deletion = edit;
        auto found = records.find(name);
        if (found == records.end()) {
            if (deletion) continue;
            if (historyLimit_ && capturesAfter(name) >= *historyLimit_) continue;  // trimmed
            out << "  " << describe(*edits.back()) << ": not in " << store << ", and never deleted\n";
            continue;
        }
        if (deletion) {
            // Edited on another device that had not seen the deletion: the edit brings it back.
            bool revived = false;
            for (size_t i = 1; i < edits.size(); ++i)
                revived = revived || (!edits[i]->deleted && edits[i]->device != deletion->device);
            if (!revived && !mayReturn(*deletion, *edits.front()))
                out << "  " << describe(*deletion) << ": still in " << store << "\n";
        }
        // Each field holds the latest value one of the devices gave it: a
        // device's later edit replaces its earlier ones, any edit replaces
        // the value the record was made with (the device that edits has seen
        // it), and of two devices' edits the newer-record rule decides (the
        // rows that make them check which).
        std::map<std::string, std::map<std::string, const Edit*>> latest;  // field, device: edit
        const Edit* made = edits.front();
        for (const auto* edit : edits)
            for (const auto& [key, value] : edit->values) {
                auto& byDevice = latest[key];
                if (auto first = byDevice.find(made->device); first != byDevice.end() && first->second == made)
                    byDevice.erase(first);
                byDevice[edit->device] = edit;
            }
        // A field as the store shows it; a list by its name.
        auto actualOf = [&](const std::string& key) {
            std::string actual = field(found->second, key);
            if (key == "list") {
                auto list = records.find("List " + actual);
                actual = list == records.end() ? "(none)" : field(list->second, "name");
            }
            return actual;
        };
        // Whether the store shows every value the edit gave that no later
        // edit gave again: the record is that edit's version.
        auto prevails = [&](const Edit& edit) {
            for (const auto& [key, value] : edit.values) {
                bool givenAgain = false;
                for (const auto* later : edits)
                    givenAgain = givenAgain || (later->step > edit.step && later->values.count(key));
                if (!givenAgain && actualOf(key) != value) return false;
            }
            return true;
        };
        // Whether the field holds a value it had before the edit: one an
        // earlier edit gave, or none when the record was made without one.
        auto heldBefore = [&](const Edit& edit, const std::string& key, const std::string& actual) {
            if (actual == "(none)" && !made->values.count(key)) return true;
            for (const auto* earlier : edits)
                if (earlier->step < edit.step && earlier->values.count(key) && earlier->values.at(key) == actual)
                    return true;
            return false;
        };
        // A record goes up whole: another device's later edit of any of its
        // fields carries that device's value of this one, and may win. So may
        // its earlier edit, when that had not reached the server yet as this
        // one was made (both devices offline, or its upload still on its
        // way): the newer-record rule weighs the date of the local edit
        // against the server's date of the version fetched, and the server
        // dates a version when it saves it, so the version that gets there
        // first is the newer one on the other device, whichever edit was made
        // first (a conflict's re-save with the local values may still win
        // instead, when it goes up before that version is fetched). The
        // checker cannot see when an edit went up; that version winning
        // shows in the store: its values, and in this field an older value.
        auto replacedWhole = [&](const Edit& edit, const std::string& key, const std::string& actual) {
            for (const auto* other : edits) {
                if (other->device == edit.device) continue;
                if (other->step > edit.step) return true;
                if (other->step < edit.step && other != made && !other->deleted && !other->values.empty() &&
                    prevails(*other) && heldBefore(edit, key, actual))
                    return true;
            }
            return false;
        };
        for (const auto& [key, byDevice] : latest) {
            const std::string actual = actualOf(key);
            bool shown = false;
            for (const auto& [device, edit] : byDevice) shown = shown || edit->values.at(key) == actual;
            if (shown) continue;
            for (const auto& [device, edit] : byDevice)
                if (!replacedWhole(*edit, key, actual))
                    out << "  " << describe(*edit) << ": " << store << " has " << key << " \"" << actual << "\"\n";
        }
    }
    return out.str();
}

}  // namespace e2e
