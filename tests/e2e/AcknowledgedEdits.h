#pragma once
// The edits the devices acknowledged, in the order they acknowledged them: a
// device's answer that it saved a clipping or a list (with the values the
// edit gave it) or deleted a clipping, or a test's note that a running
// program saved one. Once the devices have converged, each edit shows in
// every store, or a later one replaced it: a later edit of the same value on
// the same device, an edit of it on the other device (which of two devices'
// edits wins is the newer-record rule's, checked by the rows that make
// them; a record goes up whole, so a later edit of another of its values on
// the other device may carry an older one of this, and so may an earlier
// one that reached the server only after this edit was made, when the store
// shows that version), a deletion, or the history trimmed by enough later
// captures. A deletion holds unless the record came back with a device that
// held it while away from the zone of the moment (see away).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

class AcknowledgedEdits {
public:
    // "Type name" to the record's fields, each as text, as the checker reads a store.
    using Records = std::map<std::string, std::map<std::string, std::string>>;

    // device saved record ("Clipping ID", "List ID"), giving it these values:
    // "text", "name", or "list" (the name of the list it was put in).
    void saved(const std::string& device, const std::string& record, std::map<std::string, std::string> values = {});
    void deleted(const std::string& device, const std::string& record);
    // The device left the zone of the moment holding every record saved
    // before: quit while the zone was deleted and made again, or stopped
    // while every device moved to another account. Its return merges its
    // history into the zone, as any switch-on does, so a deletion made
    // elsewhere until it is back of a record it held may be undone by it.
    void away(const std::string& device);
    // The device syncs with the zone of the moment again: its return's
    // reconcile is done.
    void back(const std::string& device);
    // A device keeps at most size clippings: a capture may be trimmed once
    // size more were made after it.
    void limitHistory(int64_t size);

    // One line for each acknowledged edit that the records of store do not
    // show and that nothing later replaced; empty when there is none.
    std::string missing(const Records& records, const std::string& store) const;

private:
    struct Edit {
        size_t step = 0;
        std::string device;
        std::string record;
        bool deleted = false;
        std::map<std::string, std::string> values;
    };
    static std::string describe(const Edit& edit);

    // A device away from the zone between two points in the edits: after
    // the edit numbered from, until the edit numbered to.
    struct Absence {
        std::string device;
        size_t from = 0;
        size_t to = 0;
    };
    // Whether a device away when the deletion was made held the record.
    bool mayReturn(const Edit& deletion, const Edit& made) const;

    std::vector<Edit> edits_;
    std::vector<Absence> absences_;
    std::optional<int64_t> historyLimit_;
};

}  // namespace e2e
