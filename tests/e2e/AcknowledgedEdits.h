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
// shows that version), a deletion, the history trimmed by enough later
// captures, or the zone deleted and everything kept on one computer.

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
    // The zone was deleted with everything but one computer's own copy: what
    // was acknowledged before is replaced.
    void wiped();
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

    std::vector<Edit> edits_;
    std::optional<int64_t> historyLimit_;
};

}  // namespace e2e
