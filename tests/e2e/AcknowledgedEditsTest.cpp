// The acknowledged edits held against a converged store: what is lost is
// named, what a later edit, a deletion or a trim replaced is not, and a
// deletion holds unless a device away with the record may bring it back.

#include "tests/e2e/AcknowledgedEdits.h"

#include <gtest/gtest.h>

#include <functional>

namespace e2e {
namespace {

using Records = AcknowledgedEdits::Records;

// One scenario: the edits replayed on a fresh AcknowledgedEdits, the store handed to missing, and
// the exact text expected back. That text has one line per reported edit, each starting with two
// spaces and ending in a newline.
struct Case {
    const char* name;
    std::function<void(AcknowledgedEdits&)> edits;
    Records store;
    std::string missing;  // empty: nothing missing
};

// The clipping every case uses. withText builds a store holding only it, with one text value.
const std::string kClip = "Clipping C-1";
Records withText(const std::string& text) { return {{kClip, {{"text", text}}}}; }

TEST(AcknowledgedEdits, LostEditsAreNamedAndReplacedOnesAreNot) {
    // The "edit" numbers in the expected lines count saved and deleted calls from 1, while
    // limitHistory, away and back add none. So this is edit 1 even after limitHistory(2), and a
    // deletion right after away("C") is edit 2.
    auto made = [](AcknowledgedEdits& e) { e.saved("A", kClip, {{"text", "x"}}); };
    const std::vector<Case> cases = {
        {"a capture kept", made, withText("x"), ""},
        {"a capture lost", made, {}, "  Clipping C-1 text \"x\" saved by A (edit 1): not in B, and never deleted\n"},
        {"a capture deleted", [&](AcknowledgedEdits& e) { made(e), e.deleted("B", kClip); }, {}, ""},
        {"a deleted capture still there", [&](AcknowledgedEdits& e) { made(e), e.deleted("A", kClip); }, withText("x"),
         "  Clipping C-1 deleted by A (edit 2): still in B\n"},
        {"a deletion undone by the other device's edit",
         [&](AcknowledgedEdits& e) {
             // A's deletion (edit 3) comes after B's text edit (edit 2), yet a store showing B's y
             // is accepted. Between two devices' edits the check leaves the winner to the
             // newer-record rule.
             made(e), e.saved("B", kClip, {{"text", "y"}}), e.deleted("A", kClip);
         },
         withText("y"), ""},
        {"an edit lost",
         [&](AcknowledgedEdits& e) {
             // A store at x, A's earlier value, does not cover B's later y. The line names B's
             // edit 2 and quotes what the store has.
             made(e), e.saved("B", kClip, {{"text", "y"}});
         },
         withText("x"), "  Clipping C-1 text \"y\" saved by B (edit 2): B has text \"x\"\n"},
        {"an edit replaced by the same device's later one",
         [&](AcknowledgedEdits& e) {
             // A's later z replaces its own y, so a store at z reports nothing.
             made(e), e.saved("A", kClip, {{"text", "y"}}), e.saved("A", kClip, {{"text", "z"}});
         },
         withText("z"), ""},
        {"the earlier of the same device's edits",
         [&](AcknowledgedEdits& e) {
             // Same edits as the case before, but the store keeps A's replaced y. The line is
             // about the latest edit, z (edit 3), not about y.
             made(e), e.saved("A", kClip, {{"text", "y"}}), e.saved("A", kClip, {{"text", "z"}});
         },
         withText("y"), "  Clipping C-1 text \"z\" saved by A (edit 3): B has text \"y\"\n"},
        {"either of two devices' edits",
         [&](AcknowledgedEdits& e) {
             // A store at A's y, with B's later z not shown, is accepted: either device's version
             // may be the newer record.
             made(e), e.saved("A", kClip, {{"text", "y"}}), e.saved("B", kClip, {{"text", "z"}});
         },
         withText("y"), ""},
        {"a move carried off by the other device's later edit of the text",
         [&](AcknowledgedEdits& e) {
             // B's text edit sent the clipping up whole with no list, so A's move to Work (edit 3)
             // is replaced, though the store has no list value.
             made(e), e.saved("A", "List L-1", {{"name", "Work"}}), e.saved("A", kClip, {{"list", "Work"}}),
                 e.saved("B", kClip, {{"text", "y"}});
         },
         {{kClip, {{"text", "y"}}}, {"List L-1", {{"name", "Work"}}}},
         ""},
        {"the list it was put in",
         [&](AcknowledgedEdits& e) {
             // The store names the list by its ID, L-1. The empty result shows the check matches
             // it through the List L-1 record, whose name is Work.
             made(e), e.saved("A", "List L-1", {{"name", "Work"}}), e.saved("A", kClip, {{"list", "Work"}});
         },
         {{kClip, {{"text", "x"}, {"list", "L-1"}}}, {"List L-1", {{"name", "Work"}}}},
         ""},
        {"a move lost",
         [&](AcknowledgedEdits& e) {
             // With no list value in the store, the line shows "(none)" as what B has.
             made(e), e.saved("A", "List L-1", {{"name", "Work"}}), e.saved("A", kClip, {{"list", "Work"}});
         },
         {{kClip, {{"text", "x"}}}, {"List L-1", {{"name", "Work"}}}},
         "  Clipping C-1 list \"Work\" saved by A (edit 3): B has list \"(none)\"\n"},
        // B's edit, made first, reached the server after A's move (both
        // offline): its version is the newer by the server's date and takes
        // the clipping whole, out of the list.
        {"a move carried off by the other device's earlier edit sent after it",
         [&](AcknowledgedEdits& e) {
             // B's edit 3 came before A's move, edit 4, yet a store at B's y with no list is
             // accepted: an earlier edit of the other device may still take the record whole.
             made(e), e.saved("A", "List L-1", {{"name", "Work"}}), e.saved("B", kClip, {{"text", "y"}}),
                 e.saved("A", kClip, {{"list", "Work"}});
         },
         {{kClip, {{"text", "y"}}}, {"List L-1", {{"name", "Work"}}}},
         ""},
        {"a text edit carried off by the other device's earlier move sent after it",
         [&](AcknowledgedEdits& e) {
             // The mirror of the case before: B's move (edit 3) carried text x with it, so a store
             // at x in L-1 covers A's later y.
             made(e), e.saved("A", "List L-1", {{"name", "Work"}}), e.saved("B", kClip, {{"list", "Work"}}),
                 e.saved("A", kClip, {{"text", "y"}});
         },
         {{kClip, {{"text", "x"}, {"list", "L-1"}}}, {"List L-1", {{"name", "Work"}}}},
         ""},
        {"a move lost while the other device's earlier edit is not shown either",
         [&](AcknowledgedEdits& e) {
             // The same edits, but the store shows neither B's y nor A's Work. No later version
             // explains it, so the move, edit 4, is reported.
             made(e), e.saved("A", "List L-1", {{"name", "Work"}}), e.saved("B", kClip, {{"text", "y"}}),
                 e.saved("A", kClip, {{"list", "Work"}});
         },
         {{kClip, {{"text", "x"}}}, {"List L-1", {{"name", "Work"}}}},
         "  Clipping C-1 list \"Work\" saved by A (edit 4): B has list \"(none)\"\n"},
        {"an edit replaced by a value it never had",
         [&](AcknowledgedEdits& e) {
             // No edit gave z, so nothing can have replaced A's y, and it is reported even though
             // B's earlier move is shown.
             made(e), e.saved("B", kClip, {{"list", "Work"}}), e.saved("A", kClip, {{"text", "y"}});
         },
         {{kClip, {{"text", "z"}, {"list", "L-1"}}}, {"List L-1", {{"name", "Work"}}}},
         "  Clipping C-1 text \"y\" saved by A (edit 3): B has text \"z\"\n"},
        {"trimmed by enough later captures",
         [&](AcknowledgedEdits& e) {
             // With a limit of 2, C-2 and C-3 are two captures after C-1, enough for its trim. The
             // next case has only C-2 and reports C-1.
             e.limitHistory(2), made(e), e.saved("A", "Clipping C-2"), e.saved("A", "Clipping C-3");
         },
         {{"Clipping C-2", {}}, {"Clipping C-3", {}}},
         ""},
        {"gone with too few later captures",
         [&](AcknowledgedEdits& e) { e.limitHistory(2), made(e), e.saved("A", "Clipping C-2"); },
         {{"Clipping C-2", {}}},
         "  Clipping C-1 text \"x\" saved by A (edit 1): not in B, and never deleted\n"},
        {"a deletion undone by a device away that held the record",
         [&](AcknowledgedEdits& e) { made(e), e.away("C"), e.deleted("A", kClip), e.back("C"); }, withText("x"), ""},
        {"a deletion made once the device was back",
         [&](AcknowledgedEdits& e) { made(e), e.away("C"), e.back("C"), e.deleted("A", kClip); }, withText("x"),
         "  Clipping C-1 deleted by A (edit 2): still in B\n"},
        {"a deletion of a record saved while the device was away",
         [&](AcknowledgedEdits& e) { e.away("C"), made(e), e.deleted("A", kClip), e.back("C"); }, withText("x"),
         "  Clipping C-1 deleted by A (edit 2): still in B\n"},
    };
    // Each case gets its own AcknowledgedEdits, so neither edit numbers nor a history limit carry
    // over. The store is named B, the name every expected line uses, and c.name labels a failing
    // case.
    for (const auto& c : cases) {
        AcknowledgedEdits edits;
        c.edits(edits);
        EXPECT_EQ(edits.missing(c.store, "B"), c.missing) << c.name;
    }
}

}  // namespace
}  // namespace e2e
