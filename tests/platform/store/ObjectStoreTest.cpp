/*
 * Exercises one context over the SQLite store at a time: values of each attribute type surviving a
 * reopen, relationships and their delete rules, faulting, saves that write only changed columns,
 * failed saves, fetches with and without pending changes, sort ties, distinct dictionaries and
 * their counts, upkeep of the text search, rollback and refresh, and one instance per object. Most
 * tests write with one context and then check the file through a newContext or a fresh
 * coordinator. The fixture's insertClipping and fetchOne set the three clipping fields every test
 * relies on and look up a single object by predicate.
 */
#include <gtest/gtest.h>

#include <functional>

#include "StoreFixture.h"
#include "platform/store/StoreError.h"

using namespace store;

namespace {

// A model with one entity, Thing, that has one attribute of each type; "big" is a string marked
// large.
const char* kTypesModel = R"({"name": "Types", "version": 1, "entities": [{"name": "Thing", "attributes": [
    {"name": "s", "type": "string"}, {"name": "i", "type": "integer"}, {"name": "d", "type": "double"},
    {"name": "b", "type": "boolean"}, {"name": "t", "type": "date"}, {"name": "x", "type": "binary"},
    {"name": "big", "type": "string", "large": true}, {"name": "index", "type": "integer"}]}]})";

class ObjectStoreTest : public storetest::StoreTest {
protected:
    // Unlike the context fixture's version, the date is required here.
    std::shared_ptr<ManagedObject> insertClipping(Context& context, const std::string& id, double date,
                                                  const std::string& text = "text") {
        auto c = context.insertNewObject("Clipping");
        c->setValueForKey("clippingID", Value(id));
        c->setValueForKey("tavloDate", Value::date(date));
        c->setValueForKey("text", Value(text));
        return c;
    }
    // Returns the object only when exactly one matches; it returns nullptr for none or several,
    // and a failed fetch also records a test failure.
    std::shared_ptr<ManagedObject> fetchOne(Context& context, const std::string& entity, const std::string& format,
                                            const Value& arg) {
        FetchRequest request(entity);
        request.predicate = Predicate::withFormat(format, arg).value();
        auto found = context.fetch(request);
        EXPECT_TRUE(found.ok());
        return found.ok() && found.value().size() == 1 ? found.value()[0] : nullptr;
    }
};

TEST_F(ObjectStoreTest, EveryAttributeTypeRoundTripsWithNilApartFromZeroAndFalse) {
    auto model = Model::fromJSON(kTypesModel);
    ASSERT_TRUE(model.ok());
    struct Row {
        const char* name;
        std::vector<Value> values;  // s i d b t x big index
    };
    // The nil row leaves all eight values at their default, and the zero row holds empty or zero
    // values of the right kinds, so a round trip must keep the two rows apart.
    const Row rows[] = {
        {"nil", std::vector<Value>(8)},
        {"zero",
         {Value(""), Value(0), Value(0.0), Value(false), Value::date(0), Value(Value::Bytes{}), Value(""), Value(0)}},
        {"values",
         {Value("Zürich ✓"), Value(int64_t(-9007199254740993)), Value(2.5), Value(true), Value::date(1.7e9 + 0.25),
          Value(Value::Bytes{0, 255, 7}), Value(std::string(100000, 'x')), Value(42)}},
    };
    const char* keys[] = {"s", "i", "d", "b", "t", "x", "big", "index"};
    {
        Context context(openCoordinator(model.value()));
        for (const Row& row : rows) {
            auto o = context.insertNewObject("Thing");
            for (size_t k = 0; k < 8; ++k) EXPECT_TRUE(o->setValueForKey(keys[k], row.values[k]));
        }
        ASSERT_TRUE(context.save().ok());
    }
    Context context(openCoordinator(model.value()));
    auto all = context.fetch(FetchRequest("Thing"));
    ASSERT_TRUE(all.ok());
    // The rows are compared by index, so the fetch must return them in the order they were
    // inserted.
    ASSERT_EQ(all.value().size(), 3u);
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(rows[r].name);
        for (size_t k = 0; k < 8; ++k) {
            Value v = all.value()[r]->valueForKey(keys[k]);
            // The kind is checked separately so that nil coming back as zero, or zero as nil,
            // fails even where the values might compare alike.
            EXPECT_EQ(v.kind(), rows[r].values[k].kind()) << keys[k];
            EXPECT_TRUE(v == rows[r].values[k]) << keys[k] << " " << v.description();
        }
    }
    // A value of the wrong kind is refused and changes nothing.
    EXPECT_FALSE(all.value()[2]->setValueForKey("t", Value(5)));
    EXPECT_FALSE(all.value()[2]->setValueForKey("s", Value(5)));
    // Neither refused set marked anything as changed.
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ObjectStoreTest, RelationshipsStayConsistentAfterReopening) {
    {
        auto context = newContext();
        auto list = context->insertNewObject("List");
        list->setValueForKey("listID", Value("L-A"));
        auto other = context->insertNewObject("List");
        other->setValueForKey("listID", Value("L-B"));
        for (int i = 0; i < 3; ++i) {
            auto c = insertClipping(*context, "C" + std::to_string(i), i);
            // Adding to the to-many also sets the inverse, which the checks after reopening read
            // through "list" and "clipping".
            list->addObjectForKey("clippings", c);
            for (int a = 0; a < 2; ++a) {
                auto asset = context->insertNewObject("Asset");
                asset->setValueForKey("assetID", Value("C" + std::to_string(i) + "." + std::to_string(a)));
                c->addObjectForKey("assets", asset);
            }
        }
        EXPECT_EQ(list->objectsForKey("clippings").size(), 3u);  // unsaved members count
        ASSERT_TRUE(context->save().ok());
    }
    auto context = newContext();
    auto list = fetchOne(*context, "List", "listID == %@", Value("L-A"));
    auto other = fetchOne(*context, "List", "listID == %@", Value("L-B"));
    ASSERT_TRUE(list && other);
    auto members = list->objectsForKey("clippings");
    EXPECT_EQ(idsOf(members), (std::set<std::string>{"C0", "C1", "C2"}));
    for (const auto& c : members) {
        EXPECT_EQ(c->objectForKey("list"), list);
        auto assets = c->objectsForKey("assets");
        ASSERT_EQ(assets.size(), 2u);
        for (const auto& a : assets) EXPECT_EQ(a->objectForKey("clipping"), c);
    }
    // Moving a clipping marks both lists as changed in "clippings".
    members[0]->setObjectForKey("list", other);
    EXPECT_TRUE(list->hasChangedKey("clippings"));
    EXPECT_TRUE(other->hasChangedKey("clippings"));
    // Deleting a clipping cascades to its assets; deleting a list nullifies its members.
    context->deleteObject(members[1]);
    context->deleteObject(list);
    context->processPendingChanges();
    // The list is deleted outright; its members are only nullified, so C0, moved to L-B, and C2
    // both survive.
    EXPECT_EQ(context->deletedObjects().size(), 4u);  // the clipping, its two assets, the list
    ASSERT_TRUE(context->save().ok());

    auto reopened = newContext();
    // Six assets minus C1's two leave 4; three clippings minus C1 leave 2.
    EXPECT_EQ(reopened->count(FetchRequest("Asset")).value(), 4);
    EXPECT_EQ(reopened->count(FetchRequest("Clipping")).value(), 2);
    auto moved = fetchOne(*reopened, "Clipping", "clippingID == %@", Value("C0"));
    auto orphan = fetchOne(*reopened, "Clipping", "clippingID == %@", Value("C2"));
    ASSERT_TRUE(moved && orphan);
    EXPECT_EQ(moved->objectForKey("list")->valueForKey("listID").string(), "L-B");
    // C2 belonged to the deleted L-A, so its list is now empty while its assets remain.
    EXPECT_EQ(orphan->objectForKey("list"), nullptr);
    EXPECT_EQ(orphan->objectsForKey("assets").size(), 2u);
}

TEST_F(ObjectStoreTest, FetchedObjectsAreFaultsUntilAPropertyIsRead) {
    {
        auto context = newContext();
        // Each text is 5000 copies of one letter, 'a' for C0 up to 'e' for C4.
        for (int i = 0; i < 5; ++i) insertClipping(*context, "C" + std::to_string(i), i, std::string(5000, 'a' + i));
        ASSERT_TRUE(context->save().ok());
    }
    auto context = newContext();
    FetchRequest request("Clipping");
    // The sort is by descending date, so objects[0] is C4, whose text is all 'e'.
    request.sortDescriptors = {{"tavloDate", false}};
    auto objects = context->fetch(request).value();
    ASSERT_EQ(objects.size(), 5u);
    for (const auto& o : objects) EXPECT_TRUE(o->isFault());
    EXPECT_EQ(objects[0]->valueForKey("tavloDate"), Value::date(4));  // loaded by the fetch
    EXPECT_TRUE(objects[0]->isFault());
    // Reading a property the fetch did not load fires the fault for that object only; objects[1]
    // stays a fault.
    EXPECT_EQ(objects[0]->valueForKey("text").string(), std::string(5000, 'e'));
    EXPECT_FALSE(objects[0]->isFault());
    EXPECT_TRUE(objects[1]->isFault());
    request.returnsObjectsAsFaults = false;
    auto full = newContext()->fetch(request).value();
    // With returnsObjectsAsFaults off, a fresh context's fetch returns fully loaded objects.
    EXPECT_FALSE(full[3]->isFault());
}

TEST_F(ObjectStoreTest, ASaveWritesOnlyTheChangedColumns) {
    {
        auto context = newContext();
        insertClipping(*context, "C1", 1, "first");
        ASSERT_TRUE(context->save().ok());
    }
    auto coordinator = openCoordinator();
    // Two contexts share one coordinator, so each holds its own snapshot of C1.
    Context a(coordinator), b(coordinator);
    auto inA = fetchOne(a, "Clipping", "clippingID == %@", Value("C1"));
    auto inB = fetchOne(b, "Clipping", "clippingID == %@", Value("C1"));
    ASSERT_TRUE(inA && inB);
    (void)inB->valueForKey("text");  // B holds the old text
    inA->setValueForKey("text", Value("changed by A"));
    ASSERT_TRUE(a.save().ok());
    inB->setValueForKey("url", Value("https://b.example"));
    // Only "url" is changed in B, though B still holds the old text.
    EXPECT_EQ(inB->changedKeys(), std::vector<std::string>{"url"});
    // B writes only the url column, so A's saved text survives, as the check at 799 confirms.
    ASSERT_TRUE(b.save().ok());
    auto check = newContext();
    auto fresh = fetchOne(*check, "Clipping", "clippingID == %@", Value("C1"));
    EXPECT_EQ(fresh->valueForKey("text").string(), "changed by A");
    EXPECT_EQ(fresh->valueForKey("url").string(), "https://b.example");
}

TEST_F(ObjectStoreTest, AFailedSaveWritesNothingAndKeepsTheChanges) {
    auto coordinator = openCoordinator();
    auto rival = openCoordinator();  // hands out the same next key
    Context context(coordinator), other(rival);
    insertClipping(other, "rival", 1);
    insertClipping(context, "first", 1);  // collides with the rival's key
    insertClipping(context, "second", 2);
    ASSERT_TRUE(other.save().ok());
    auto saved = context.save();
    ASSERT_FALSE(saved.ok());
    // The key collision fails with a Constraint error, and both insertions stay pending in the
    // context.
    EXPECT_TRUE(isStoreError(saved.error(), ErrorCode::Constraint));
    EXPECT_EQ(context.insertedObjects().size(), 2u);
    auto check = newContext();
    // Only the rival's row is in the file: "second" did not collide, yet it was not written
    // either.
    EXPECT_EQ(idsOf(check->fetch(FetchRequest("Clipping")).value()), std::set<std::string>{"rival"});
}

TEST_F(ObjectStoreTest, FetchesSeeUnsavedChangesUnlessAskedNotTo) {
    auto context = newContext();
    for (int i = 0; i < 6; ++i) insertClipping(*context, "C" + std::to_string(i), i);
    ASSERT_TRUE(context->save().ok());
    FetchRequest request("Clipping");
    request.predicate = Predicate::withFormat("text != nil").value();
    request.sortDescriptors = {{"tavloDate", false}};
    // Descending dates give C5 to C0; the offset skips C5 and the limit keeps C4, C3 and C2.
    request.fetchOffset = 1;
    request.fetchLimit = 3;
    EXPECT_EQ(idsOf(context->fetch(request).value()), (std::set<std::string>{"C4", "C3", "C2"}));

    insertClipping(*context, "new", 10);
    auto c4 = fetchOne(*context, "Clipping", "clippingID == %@", Value("C4"));
    c4->setValueForKey("text", Value());  // no longer matches
    context->deleteObject(fetchOne(*context, "Clipping", "clippingID == %@", Value("C3")));
    // With pending changes, "new" (date 10) leads and is skipped by the offset, C4 no longer
    // matches and C3 is deleted, which leaves C5, C2 and C1.
    auto pending = context->fetch(request).value();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0]->valueForKey("clippingID").string(), "C5");
    EXPECT_EQ(pending[1]->valueForKey("clippingID").string(), "C2");
    EXPECT_EQ(pending[2]->valueForKey("clippingID").string(), "C1");
    // count applies the same offset and limit, so it gives 3.
    EXPECT_EQ(context->count(request).value(), 3);

    request.includesPendingChanges = false;
    // Only stored rows count here: C5 is skipped, and C4 leads again despite its unsaved nil text.
    auto stored = context->fetch(request).value();
    EXPECT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]->valueForKey("clippingID").string(), "C4");
}

TEST_F(ObjectStoreTest, SortsTiesByKeyAndGivesDistinctDictionaries) {
    auto context = newContext();
    for (int i = 0; i < 4; ++i) {
        // Rows 0 and 1 are both "dup", and rows 2 and 3 are C2 and C3; all share date 5 while
        // pasteboardIndex runs 3, 2, 1, 0.
        auto c = insertClipping(*context, i < 2 ? "dup" : "C" + std::to_string(i), 5);
        c->setValueForKey("pasteboardIndex", Value(3 - i));
    }
    ASSERT_TRUE(context->save().ok());
    FetchRequest request("Clipping");
    request.sortDescriptors = {{"tavloDate", false}};
    auto ids = newContext()->fetchObjectIDs(request).value();
    ASSERT_EQ(ids.size(), 4u);
    // The dates are all equal, so ties fall back to ascending primary key, which is the insertion
    // order.
    EXPECT_TRUE(ids[0].pk < ids[1].pk && ids[1].pk < ids[2].pk && ids[2].pk < ids[3].pk);
    request.sortDescriptors = {{"tavloDate", false}, {"pasteboardIndex", true}};
    auto sorted = newContext()->fetchObjectIDs(request).value();
    // The ascending pasteboardIndex breaks the tie, putting the last insertion, which has index 0,
    // first.
    EXPECT_EQ(sorted[0], ids[3]);

    FetchRequest distinct("Clipping");
    distinct.propertiesToFetch = {"clippingID"};
    distinct.returnsDistinctResults = true;
    // Asking for distinct values of clippingID collapses the two "dup" rows into one, which leaves
    // three dictionaries.
    auto rows = newContext()->fetchDictionaries(distinct);
    ASSERT_TRUE(rows.ok());
    std::set<std::string> values;
    for (const auto& row : rows.value()) values.insert(row.at("clippingID").string());
    EXPECT_EQ(rows.value().size(), 3u);
    EXPECT_EQ(values, (std::set<std::string>{"dup", "C2", "C3"}));
}

// A count of distinct results counts what fetchDictionaries answers, from the
// store alone or with unsaved changes taking part.
TEST_F(ObjectStoreTest, ACountOfDistinctResultsCountsTheDictionaries) {
    auto context = newContext();
    for (const char* id : {"dup", "dup", "C2", "C3"}) insertClipping(*context, id, 1);
    ASSERT_TRUE(context->save().ok());
    FetchRequest distinct("Clipping");
    distinct.propertiesToFetch = {"clippingID"};
    distinct.returnsDistinctResults = true;
    FetchRequest some = distinct;
    some.predicate = Predicate::withFormat("clippingID != %@", Value("C3")).value();
    FetchRequest unknown = distinct;
    // Asking for a property the entity lacks makes count fail, as the last check shows.
    unknown.propertiesToFetch = {"nothing"};
    struct Case {
        const char* name;
        const FetchRequest& request;
        std::function<void(Context&)> change;
        int64_t expected;
    };
    // Stored rows give dup, C2 and C3; the predicate drops C3, leaving 2; an unsaved C4 adds a
    // value, giving 4; an unsaved second C2 adds none, staying at 3.
    const Case cases[] = {
        {"stored", distinct, {}, 3},
        {"stored, with a predicate", some, {}, 2},
        {"an unsaved new identifier", distinct, [this](Context& c) { insertClipping(c, "C4", 2); }, 4},
        {"an unsaved twin", distinct, [this](Context& c) { insertClipping(c, "C2", 2); }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = newContext();
        // Each change is made in a fresh reader and left unsaved, so only that case sees it.
        if (c.change) c.change(*reader);
        auto dictionaries = reader->fetchDictionaries(c.request);
        ASSERT_TRUE(dictionaries.ok());
        EXPECT_EQ(static_cast<int64_t>(dictionaries.value().size()), c.expected);
        // valueOr(-1) turns a failed count into a number that cannot match any expected count.
        EXPECT_EQ(reader->count(c.request).valueOr(-1), c.expected);
    }
    EXPECT_FALSE(newContext()->count(unknown).ok());
}

TEST_F(ObjectStoreTest, TheSearchIndexFollowsEditsAndDeletions) {
    auto context = newContext();
    auto a = insertClipping(*context, "A", 1, "alpha beta");
    auto b = insertClipping(*context, "B", 2, "gamma");
    ASSERT_TRUE(context->save().ok());
    auto search = [&](const char* needle) {
        FetchRequest request("Clipping");
        request.predicate = Predicate::withFormat("text contains[cd] %@", Value(needle)).value();
        return idsOf(newContext()->fetch(request).value());
    };
    EXPECT_EQ(search("BETA"), std::set<std::string>{"A"});
    a->setValueForKey("text", Value("delta"));
    // Both the edit and the deletion must reach the search entries in the same save.
    context->deleteObject(b);
    ASSERT_TRUE(context->save().ok());
    EXPECT_TRUE(search("beta").empty());
    EXPECT_TRUE(search("gamma").empty());
    // "ELT" falls inside "delta", so the search matches substrings and not only whole words.
    EXPECT_EQ(search("ELT"), std::set<std::string>{"A"});
}

TEST_F(ObjectStoreTest, ManyDeletionsInOneSaveLeaveNoRowNorSearchEntry) {
    // More deletions than one chunk of keys, spread over the table, with
    // survivors between them.
    auto context = newContext();
    std::vector<std::shared_ptr<ManagedObject>> clippings;
    std::set<std::string> survivors;
    // Multiples of 7 survive, 58 of the 400 clippings, and the other 342 are deleted in the single
    // save below.
    for (int i = 0; i < 400; ++i) {
        std::string id = "C" + std::to_string(i);
        clippings.push_back(insertClipping(*context, id, i, "common word" + std::to_string(i)));
        if (i % 7 == 0) survivors.insert(id);
    }
    ASSERT_TRUE(context->save().ok());
    for (int i = 0; i < 400; ++i)
        if (i % 7 != 0) context->deleteObject(clippings[static_cast<size_t>(i)]);
    ASSERT_TRUE(context->save().ok());
    auto fetch = [&](const char* format, const char* needle) {
        FetchRequest request("Clipping");
        if (format) request.predicate = Predicate::withFormat(format, Value(needle)).value();
        return idsOf(newContext()->fetch(request).value());
    };
    EXPECT_EQ(fetch(nullptr, ""), survivors);
    EXPECT_EQ(fetch("text contains[cd] %@", "COMMON"), survivors);  // the full-text index
    EXPECT_EQ(fetch("text contains[cd] %@", "co"), survivors);      // the folded copies, scanned
    // 398 is not a multiple of 7, so C398 is gone along with its text.
    EXPECT_TRUE(fetch("text contains[cd] %@", "word398").empty());
    // The word14 prefix also matches word140 to word149; of these only C140 and C147 are multiples
    // of 7, and C14 itself survives too.
    EXPECT_EQ(fetch("text contains[cd] %@", "word14"), (std::set<std::string>{"C14", "C140", "C147"}));
}

TEST_F(ObjectStoreTest, RollbackForgetsAndRefreshTurnsBackIntoAFault) {
    auto context = newContext();
    auto kept = insertClipping(*context, "kept", 1);
    ASSERT_TRUE(context->save().ok());
    kept->setValueForKey("text", Value("edited"));
    auto dropped = insertClipping(*context, "dropped", 2);
    // Rollback discards both the unsaved edit and the unsaved insertion.
    context->rollback();
    EXPECT_FALSE(context->hasChanges());
    // The dropped insertion no longer belongs to any context.
    EXPECT_EQ(dropped->managedObjectContext(), nullptr);
    EXPECT_EQ(kept->valueForKey("text").string(), "text");
    // Refreshing without merging turns the saved object back into a fault, and the count shows
    // only it stored.
    context->refreshObject(kept, false);
    EXPECT_TRUE(kept->isFault());
    EXPECT_EQ(context->count(FetchRequest("Clipping")).value(), 1);
}

TEST_F(ObjectStoreTest, OneInstancePerObjectAcrossManyFetches) {
    auto context = newContext();
    for (int i = 0; i < 3000; ++i) insertClipping(*context, "C" + std::to_string(i), i);
    ASSERT_TRUE(context->save().ok());
    FetchRequest request("Clipping");
    request.sortDescriptors = {{"tavloDate", false}};
    std::vector<std::shared_ptr<ManagedObject>> kept;
    {
        auto first = context->fetch(request).value();
        ASSERT_EQ(first.size(), 3000u);
        // Every seventh object is kept; at the end of the block the rest lose their last holder.
        for (size_t i = 0; i < first.size(); i += 7) kept.push_back(first[i]);
    }  // the others are dropped and unregistered
    auto again = context->fetch(request).value();
    // A second fetch hands back the very same instances, at the same positions, for the objects
    // still held.
    for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(again[k * 7], kept[k]);
    // kept[0] is first[0], the clipping with the latest date, C2999.
    kept[0]->setValueForKey("text", Value("edited"));
    kept.clear();
    again.clear();
    // An object with unsaved changes stays registered though nobody holds it.
    auto edited = context->fetch(request).value()[0];
    EXPECT_EQ(edited->valueForKey("text").string(), "edited");
    EXPECT_TRUE(edited->isUpdated());
}

}  // namespace
