/*
 * Keeps the fetched objects in the fetch request's sort order and turns each objects-did-change
 * notification of the context into delegate reports. The handler runs four passes in order:
 * deletions, updates, a re-sort of moved objects, then inserts. All passes work on fetchedObjects_
 * and sortKeys_, which must stay parallel: the same length and the same index order. Positions
 * finds objects while removals happen, place() merges new positions in one back-to-front pass, and
 * lowerBound/upperBound binary-search using lazily read keys. performFetch must run before the
 * array holds anything.
 */
#include "kit/FRFetchedResultsController.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "platform/store/Comparison.h"

using store::ManagedObject;

namespace {

// An updated object whose sort keys changed, with its index before the re-sort.
struct FRFetchedResultsUpdate {
    std::shared_ptr<ManagedObject> object;
    // The index found during the update pass; the Move report gives it as the old index.
    uint64_t originalIndex = 0;
};

// Past this many look-ups in one notification, one pass over the array that
// records every object's index beats scanning the array for each of them.
constexpr size_t kLinearLookups = 16;

// The largest size_t, used only inside this file by Positions; it is distinct from the header's
// kNotFound.
constexpr size_t kAbsent = static_cast<size_t>(-1);

}  // namespace

// Finds objects in the array while one notification removes some of them. Small
// notifications scan the array; large ones index it once and correct the
// recorded indexes by the removals since.
class FRFetchedResultsController::Positions {
public:
    // With 16 look-ups or fewer nothing is recorded and find scans. Otherwise one pass records
    // each object's index: 3 deletes plus 20 updates make 23, so indexing is used.
    Positions(const Objects& objects, size_t lookups) : objects_(objects) {
        if (lookups <= kLinearLookups) return;
        indexed_ = true;
        original_.reserve(objects.size());
        for (size_t i = 0; i < objects.size(); ++i) original_.emplace(objects[i].get(), i);
    }

    // The object's index now, kAbsent when it is not in the array.
    size_t find(const ManagedObject* object) const {
        // Scanning the live array sees removals already made by removeAt, so nothing needs
        // correcting.
        if (!indexed_) {
            for (size_t i = 0; i < objects_.size(); ++i)
                if (objects_[i].get() == object) return i;
            return kAbsent;
        }
        auto it = original_.find(object);
        if (it == original_.end()) return kAbsent;
        // Subtracts the removals below the recorded index. With original index 10 and removed {2,
        // 5, 12}, the bound lands on 12, two removals lie below, and the answer is 8.
        auto below = std::lower_bound(removed_.begin(), removed_.end(), it->second);
        if (below != removed_.end() && *below == it->second) return kAbsent;
        return it->second - static_cast<size_t>(below - removed_.begin());
    }
    // Call before the object leaves the array.
    void willRemove(const ManagedObject* object) {
        // In scanning mode nothing is recorded, because the scan already sees the shorter array.
        if (!indexed_) return;
        auto it = original_.find(object);
        if (it == original_.end()) return;
        // Inserting at upper_bound keeps removed_ ascending, which find and contains rely on for
        // their binary searches.
        removed_.insert(std::upper_bound(removed_.begin(), removed_.end(), it->second), it->second);
    }
    // Membership only: still right after the array was re-sorted.
    bool contains(const ManagedObject* object) const {
        // Indexed find assumes only removals since construction, so after the re-sort in step 3
        // only this membership test stays correct.
        if (!indexed_) return find(object) != kAbsent;
        auto it = original_.find(object);
        return it != original_.end() && !std::binary_search(removed_.begin(), removed_.end(), it->second);
    }

private:
    // Refers to the controller's fetchedObjects_, so a Positions must not outlive the notification
    // it was built for.
    const Objects& objects_;
    bool indexed_ = false;
    std::unordered_map<const ManagedObject*, size_t> original_;
    std::vector<size_t> removed_;  // original indexes, ascending
};

// The lambda captures this, so each notification from this context calls the handler on this
// controller; the registration is held in observer_ for the controller's lifetime.
FRFetchedResultsController::FRFetchedResultsController(std::shared_ptr<store::Context> managedObjectContext,
                                                       std::shared_ptr<const store::FetchRequest> fetchRequest)
    : managedObjectContext_(std::move(managedObjectContext)), fetchRequest_(std::move(fetchRequest)) {
    auto& center = foundation::NotificationCenter::defaultCenter();
    observer_ = foundation::ObserverRegistration(
        center,
        center.addObserver(store::Context::kObjectsDidChangeNotification, managedObjectContext_.get(),
                           [this](const foundation::Notification& n) { managedObjectContextObjectsDidChange(n); }));
}

FRFetchedResultsController::~FRFetchedResultsController() = default;

// The implements* answers are cached here, so a delegate whose answers change needs setDelegate
// again; a null delegate turns all three flags off.
void FRFetchedResultsController::setDelegate(FRFetchedResultsControllerDelegate* delegate) {
    delegate_ = delegate;
    delegateWillChange_ = delegate && delegate->implementsControllerWillChangeContent();
    delegateDidChangeObject_ = delegate && delegate->implementsControllerDidChangeObject();
    delegateDidChange_ = delegate && delegate->implementsControllerDidChangeContent();
}

bool FRFetchedResultsController::performFetch(foundation::Error* error) {
    if (!fetchRequest_) return false;
    // Cleared before fetching, so a missing context or a failed fetch leaves the array empty.
    fetchedObjects_.clear();
    if (!managedObjectContext_) {
        if (error) *error = foundation::Error("FRFetchedResultsController", 1, "No managed object context");
    } else if (auto result = managedObjectContext_->fetch(*fetchRequest_)) {
        fetchedObjects_ = std::move(result.value());
    } else if (error) {
        *error = result.error();
    }
    // One empty entry per object means no keys have been read yet; this keeps sortKeys_ the same
    // length as fetchedObjects_.
    sortKeys_.assign(fetchedObjects_.size(), {});
    return true;
}

// kNotFound is far past any real count, so it also yields null.
std::shared_ptr<ManagedObject> FRFetchedResultsController::objectAtIndex(uint64_t index) const {
    return index < fetchedObjects_.size() ? fetchedObjects_[index] : nullptr;
}

FRFetchedResultsController::Objects
FRFetchedResultsController::objectsAtIndexes(const std::vector<uint64_t>& indexes) const {
    Objects objects;
    for (uint64_t index : indexes)
        if (index < fetchedObjects_.size()) objects.push_back(fetchedObjects_[index]);
    return objects;
}

// Matches by pointer identity in a linear scan.
uint64_t FRFetchedResultsController::indexOfObject(const ManagedObject* object) const {
    for (size_t i = 0; i < fetchedObjects_.size(); ++i)
        if (fetchedObjects_[i].get() == object) return i;
    return kNotFound;
}

void FRFetchedResultsController::report(const std::shared_ptr<ManagedObject>& object, uint64_t index,
                                        FRFetchedResultsChangeType type, uint64_t newIndex) {
    // willChangeSent_ is reset at the start of each notification, so will-change goes out once,
    // before that notification's first report. The flag is set even without a will-change
    // delegate, so did-change still depends on whether any report was made.
    if (!willChangeSent_) {
        willChangeSent_ = true;
        if (delegateWillChange_) delegate_->controllerWillChangeContent(*this);
    }
    if (delegateDidChangeObject_) delegate_->controller(*this, object, index, type, newIndex);
}

// Holds one value per sort descriptor in descriptor order, so compareKeys can index both vectors
// by descriptor position.
FRFetchedResultsController::SortKeys FRFetchedResultsController::sortKeysOf(const ManagedObject& object) const {
    SortKeys keys;
    keys.reserve(fetchRequest_->sortDescriptors.size());
    for (const auto& s : fetchRequest_->sortDescriptors) keys.push_back(object.valueForKey(s.key));
    return keys;
}

const FRFetchedResultsController::SortKeys& FRFetchedResultsController::keysAt(size_t index) {
    SortKeys& keys = sortKeys_[index];
    // An empty vector stands for keys not yet read. keysAt is reached only through the binary
    // searches, which run only when sort descriptors exist.
    if (keys.empty()) keys = sortKeysOf(*fetchedObjects_[index]);
    return keys;
}

// The first differing key decides, and a descending descriptor flips its sign. With (date
// descending, title ascending), equal dates and titles "a" and "b" give -1, so "a" sorts first.
int FRFetchedResultsController::compareKeys(const SortKeys& a, const SortKeys& b) const {
    const auto& sorts = fetchRequest_->sortDescriptors;
    for (size_t i = 0; i < sorts.size(); ++i) {
        int c = store::orderValues(a[i], b[i]);
        if (c != 0) return sorts[i].ascending ? c : -c;
    }
    return 0;
}

// Both bounds need the array sorted. For keys [1, 2, 2, 3] and a key of 2, lowerBound gives 1, the
// start of the tie run, and upperBound gives 3, just past it.
size_t FRFetchedResultsController::lowerBound(const SortKeys& keys) {
    size_t lo = 0, hi = fetchedObjects_.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (compareKeys(keysAt(mid), keys) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

size_t FRFetchedResultsController::upperBound(const SortKeys& keys) {
    size_t lo = 0, hi = fetchedObjects_.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (compareKeys(keysAt(mid), keys) <= 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Erases from both arrays together to keep them parallel.
void FRFetchedResultsController::removeAt(size_t index) {
    fetchedObjects_.erase(fetchedObjects_.begin() + static_cast<std::ptrdiff_t>(index));
    sortKeys_.erase(sortKeys_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<size_t> FRFetchedResultsController::place(std::vector<Placement>& placements) {
    std::vector<size_t> byPosition(placements.size());
    for (size_t i = 0; i < byPosition.size(); ++i) byPosition[i] = i;
    // Orders the placements by base, then by keys, then by order, which gives each one its rank
    // among all placements.
    std::sort(byPosition.begin(), byPosition.end(), [&](size_t a, size_t b) {
        const Placement& pa = placements[a];
        const Placement& pb = placements[b];
        if (pa.base != pb.base) return pa.base < pb.base;
        int c = compareKeys(pa.keys, pb.keys);
        return c != 0 ? c < 0 : pa.order < pb.order;
    });
    // Widen the array and fill it from the back, so each object that stays moves
    // once whatever the number of placements.
    const size_t staying = fetchedObjects_.size();
    fetchedObjects_.resize(staying + placements.size());
    sortKeys_.resize(staying + placements.size());
    std::vector<size_t> finalIndex(placements.size());
    size_t from = staying;  // objects [0, from) are not moved yet
    size_t to = fetchedObjects_.size();
    // Counts rank down from size-1 to 0 without unsigned underflow. Trace: staying [A, B, C] with
    // P0 at base 1 and P1 at base 3 gives [A, P0, B, C, P1]. Objects below the smallest base are
    // never touched, because from equals to there.
    for (size_t rank = byPosition.size(); rank-- > 0;) {
        Placement& p = placements[byPosition[rank]];
        while (from > p.base) {
            --from, --to;
            fetchedObjects_[to] = std::move(fetchedObjects_[from]);
            sortKeys_[to] = std::move(sortKeys_[from]);
        }
        --to;
        // The placement's object is moved out, so callers must take objects from their own lists,
        // not from placements.
        fetchedObjects_[to] = std::move(p.object);
        sortKeys_[to] = std::move(p.keys);
        finalIndex[byPosition[rank]] = to;
    }
    return finalIndex;
}

void FRFetchedResultsController::managedObjectContextObjectsDidChange(const foundation::Notification& notification) {
    if (!fetchRequest_) return;
    // A static empty list stands in for any missing key, so the code below needs no null checks.
    static const Objects kNone;
    const Objects* found = notification.info<Objects>(store::Context::kInsertedObjectsKey);
    const Objects& inserted = found ? *found : kNone;
    found = notification.info<Objects>(store::Context::kUpdatedObjectsKey);
    const Objects& updated = found ? *found : kNone;
    found = notification.info<Objects>(store::Context::kDeletedObjectsKey);
    const Objects& deleted = found ? *found : kNone;

    const store::FetchRequest& request = *fetchRequest_;
    const auto& predicate = request.predicate;
    const bool sorted = !request.sortDescriptors.empty();
    willChangeSent_ = false;
    Objects insertList;
    std::vector<FRFetchedResultsUpdate> moveList;
    // Compares the exact entity name only.
    auto belongs = [&request](const ManagedObject& o) { return o.entity().name() == request.entityName; };
    // A request without a predicate matches every object of the entity.
    auto matches = [&predicate](const ManagedObject& o) { return !predicate || predicate->evaluate(o); };
    // The three list sizes together give an upper bound on the look-ups.
    Positions positions(fetchedObjects_, deleted.size() + updated.size() + inserted.size());

    // 1. Deletions.
    for (const auto& object : deleted) {
        if (!belongs(*object)) continue;
        size_t index = positions.find(object.get());
        if (index == kAbsent) continue;
        positions.willRemove(object.get());
        removeAt(index);
        // Each index is taken after the earlier removals. Deleting the objects at 2 and 5, in that
        // order, reports 2 and then 4.
        report(object, index, FRFetchedResultsChangeType::Delete, kNotFound);
    }

    // 2. Updates: leaving, entering, changing in place, or moving.
    for (const auto& object : updated) {
        if (!belongs(*object)) continue;
        const bool match = matches(*object);
        size_t index = positions.find(object.get());
        // An updated object that stops matching leaves the array the same way a deletion does.
        if (!match && index != kAbsent) {
            positions.willRemove(object.get());
            removeAt(index);
            report(object, index, FRFetchedResultsChangeType::Delete, kNotFound);
        } else if (match && index == kAbsent) {
            // Objects that start to match join insertList ahead of inserted objects and are placed
            // in step 4.
            insertList.push_back(object);
        } else if (match) {
            // Only sort keys that changed in this event force a move. Without sort descriptors an
            // updated object always reports Update in place.
            bool sortKeyChanged = false;
            if (sorted) {
                const auto changed = object->changedKeysForCurrentEvent();
                for (const auto& s : request.sortDescriptors)
                    sortKeyChanged =
                        sortKeyChanged || std::find(changed.begin(), changed.end(), s.key) != changed.end();
            }
            if (sortKeyChanged) moveList.push_back({object, index});
            else report(object, index, FRFetchedResultsChangeType::Update, index);
        }
    }

    // 3. Moves: a stable re-sort, done by taking the moved objects out and
    // putting each back where a stable sort of the whole array would put it.
    if (!moveList.empty() && sorted) {
        struct Moved {
            size_t index;   // in the array as it is now
            size_t update;  // in moveList
        };
        std::vector<Moved> moved;
        // Indexes are looked up again because later updates in step 2 may have removed earlier
        // objects. Sorting them ascending lets the compaction below match them in one pass.
        for (size_t u = 0; u < moveList.size(); ++u) moved.push_back({positions.find(moveList[u].object.get()), u});
        std::sort(moved.begin(), moved.end(), [](const Moved& a, const Moved& b) { return a.index < b.index; });
        // Close the gaps, keeping the order of the objects that stay.
        size_t write = 0, next = 0;
        // Given [A, B, C, D] with moved indexes {1, 3}, this writes A then C and leaves [A, C].
        for (size_t read = 0; read < fetchedObjects_.size(); ++read) {
            if (next < moved.size() && moved[next].index == read) {
                ++next;
                continue;
            }
            if (write != read) {
                fetchedObjects_[write] = std::move(fetchedObjects_[read]);
                sortKeys_[write] = std::move(sortKeys_[read]);
            }
            ++write;
        }
        fetchedObjects_.resize(write);
        sortKeys_.resize(write);
        std::vector<Placement> placements;
        for (size_t rank = 0; rank < moved.size(); ++rank) {
            const auto& object = moveList[moved[rank].update].object;
            // order is the old index, so moved objects that share a base and keys keep their old
            // relative order.
            Placement p{object, sortKeysOf(*object), 0, moved[rank].index};
            // A stable sort keeps the moved object after the tying objects that
            // stood before it and before those that stood after it: the
            // objects that stood before it are the first (index - rank) ones.
            size_t before = moved[rank].index - rank;
            // Clamping into its own tie run keeps its old spot only among equal keys. With staying
            // keys [1, 2, 2, 5] and new keys 4, both bounds are 3, so the base is 3. lowerBound
            // never exceeds upperBound, as std::clamp requires.
            p.base = std::clamp(before, lowerBound(p.keys), upperBound(p.keys));
            placements.push_back(std::move(p));
        }
        std::vector<size_t> newIndex = place(placements);
        std::vector<size_t> order(moved.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Moves are reported in ascending new index, each with its old index from step 2.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return newIndex[a] < newIndex[b]; });
        for (size_t i : order) {
            const auto& update = moveList[moved[i].update];
            report(update.object, update.originalIndex, FRFetchedResultsChangeType::Move, newIndex[i]);
        }
    }

    // 4. Inserts, after the updated objects that started to match. An object
    // that a fetch already found (one made before its insert was processed) is
    // not added twice.
    for (const auto& object : inserted)
        if (belongs(*object) && matches(*object) && !positions.contains(object.get())) insertList.push_back(object);
    // Membership uses contains because step 3 may have re-sorted the array, which leaves indexed
    // find unreliable.
    if (!insertList.empty()) {
        if (sorted) {
            std::vector<Placement> placements;
            for (size_t i = 0; i < insertList.size(); ++i) {
                // order follows insertList, so among ties the objects that entered through updates
                // go before new inserts.
                Placement p{insertList[i], sortKeysOf(*insertList[i]), 0, i};
                p.base = upperBound(p.keys);  // after every object it ties with
                placements.push_back(std::move(p));
            }
            // Reports follow insertList order, not index order; each new index is the final one.
            std::vector<size_t> newIndex = place(placements);
            for (size_t i = 0; i < insertList.size(); ++i)
                report(insertList[i], kNotFound, FRFetchedResultsChangeType::Insert, newIndex[i]);
        } else {
            // Without sort descriptors, new objects are appended in list order with empty key
            // entries.
            const size_t first = fetchedObjects_.size();
            for (const auto& object : insertList) {
                fetchedObjects_.push_back(object);
                sortKeys_.emplace_back();
            }
            for (size_t i = first; i < fetchedObjects_.size(); ++i)
                report(fetchedObjects_[i], kNotFound, FRFetchedResultsChangeType::Insert, i);
        }
    }

    // Did-change follows only a notification that produced at least one report.
    if (willChangeSent_ && delegateDidChange_) delegate_->controllerDidChangeContent(*this);
}
