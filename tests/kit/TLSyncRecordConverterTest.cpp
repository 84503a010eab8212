// The sync engine's record format on its own: records made in the zone it was
// given, and fetched records applied to the context of the call, unsaved.

#include "kit/TLSyncRecordConverter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLDatabaseManager.h"
#include "platform/store/Context.h"
#include "tests/kit/SyncTestStore.h"
#include "tests/support/TempHome.h"

namespace {

const std::string kClipping = "C-00000000-0000-4000-8000-000000000001";
const std::string kList = "L-00000000-0000-4000-8000-000000000001";

class TLSyncRecordConverterTest : public ::testing::Test {
protected:
    void SetUp() override {
        database_ = testsupport::openSyncTestStore(home_);
        ASSERT_TRUE(database_->persistentStoreCoordinator()->hasStore());
        context_ = database_->managedObjectContext();
        import_ = testsupport::importContextUnder(context_);
    }

    template <class T>
    std::vector<std::shared_ptr<T>> objects(store::Context& context, const char* entity) {
        std::vector<std::shared_ptr<T>> out;
        context.performBlockAndWait([&] {
            if (auto found = context.fetch(store::FetchRequest(entity)))
                for (const auto& object : found.value()) out.push_back(std::dynamic_pointer_cast<T>(object));
        });
        return out;
    }

    cloud::RecordZoneID zone_{"Second Zone"};
    std::vector<std::string> assetsDeleted_;
    TLSyncRecordConverter converter_{zone_, [this](const std::string& id) { assetsDeleted_.push_back(id); }};
    testsupport::TempHome home_;
    std::shared_ptr<TLDatabaseManager> database_;
    std::shared_ptr<store::Context> context_;
    std::shared_ptr<store::Context> import_;
};

TEST_F(TLSyncRecordConverterTest, RecordsAndTheirReferencesAreInTheZoneGiven) {
    auto list = std::static_pointer_cast<List>(context_->insertNewObject(List::kEntityName));
    list->setListID(kList);
    list->setName("Work");
    auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
    clipping->setClippingID(kClipping);
    clipping->setList(list);

    const auto listRecord = converter_.newRecordForList(*list);
    EXPECT_EQ(listRecord.recordID().zoneID.zoneName, "Second Zone");
    const auto clippingRecord = converter_.newRecordForClipping(*clipping);
    EXPECT_EQ(clippingRecord.recordID().zoneID.zoneName, "Second Zone");
    const auto reference = std::get<cloud::Reference>(*clippingRecord.objectForKey("list"));
    EXPECT_EQ(reference.recordID.recordName, kList);
    EXPECT_EQ(reference.recordID.zoneID.zoneName, "Second Zone");
}

TEST_F(TLSyncRecordConverterTest, ObjectValuesGoOnlyOnARecordOfTheirType) {
    auto list = std::static_pointer_cast<List>(context_->insertNewObject(List::kEntityName));
    list->setListID(kList);
    list->setName("Work");
    cloud::Record clippingRecord(Clipping::kEntityName, cloud::RecordID{kClipping, zone_});
    EXPECT_FALSE(converter_.putObjectValues(clippingRecord, *list));
    EXPECT_FALSE(clippingRecord.objectForKey("name").has_value());

    cloud::Record listRecord(List::kEntityName, cloud::RecordID{kList, zone_});
    ASSERT_TRUE(converter_.putObjectValues(listRecord, *list));
    EXPECT_EQ(std::get<std::string>(*listRecord.objectForKey("name")), "Work");
    const auto made = converter_.newRecordForObject(*list);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->recordType(), List::kEntityName);
}

TEST_F(TLSyncRecordConverterTest, FetchedRecordsReachTheContextGivenUnsaved) {
    cloud::Record record(Clipping::kEntityName, cloud::RecordID{kClipping, zone_});
    record.setObject("text", std::string("from another device"));
    record.setObject("list", cloud::Reference{cloud::RecordID{kList, zone_}, cloud::Reference::None});
    // Without a context nothing is applied, and nothing fails.
    converter_.applyChangedRecord(nullptr, record);
    EXPECT_TRUE(objects<Clipping>(*import_, Clipping::kEntityName).empty());

    converter_.applyChangedRecord(import_, record);
    auto clippings = objects<Clipping>(*import_, Clipping::kEntityName);
    ASSERT_EQ(clippings.size(), 1u);
    import_->performBlockAndWait([&] {
        EXPECT_EQ(clippings[0]->text(), "from another device");
        EXPECT_FALSE(clippings[0]->sync().value_or(true));
        ASSERT_TRUE(clippings[0]->list());
        // The list it names came as a placeholder, until its own record arrives.
        EXPECT_EQ(clippings[0]->list()->listID(), kList);
        EXPECT_TRUE(import_->hasChanges());
    });
    EXPECT_TRUE(objects<Clipping>(*context_, Clipping::kEntityName).empty());
}

TEST_F(TLSyncRecordConverterTest, UnusableNamesAreNeverApplied) {
    EXPECT_TRUE(TLSyncRecordConverter::isUsableRecordName(kList));
    EXPECT_FALSE(TLSyncRecordConverter::isUsableRecordName(""));
    EXPECT_FALSE(TLSyncRecordConverter::isUsableRecordName(std::string("L-a\0b", 5)));
    EXPECT_FALSE(TLSyncRecordConverter::isUsableRecordName(std::string(256, 'L')));

    const cloud::Record tooLong(List::kEntityName, cloud::RecordID{std::string(256, 'L'), zone_});
    converter_.applyListRecord(import_, tooLong);
    // A record of another type is not applied as a list.
    converter_.applyListRecord(import_, cloud::Record(Clipping::kEntityName, cloud::RecordID{kClipping, zone_}));
    EXPECT_TRUE(objects<List>(*import_, List::kEntityName).empty());
    EXPECT_TRUE(objects<Clipping>(*import_, Clipping::kEntityName).empty());
}

TEST_F(TLSyncRecordConverterTest, ADeletedClippingRecordTakesTheClippingsFilesAlong) {
    import_->performBlockAndWait([&] {
        auto clipping = std::static_pointer_cast<Clipping>(import_->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(kClipping);
        auto list = std::static_pointer_cast<List>(import_->insertNewObject(List::kEntityName));
        list->setListID(kList);
        converter_.deleteObject(import_, kClipping);
        converter_.deleteObject(import_, kList);
    });
    EXPECT_EQ(assetsDeleted_, std::vector<std::string>{kClipping});
    EXPECT_TRUE(objects<Clipping>(*import_, Clipping::kEntityName).empty());
    EXPECT_TRUE(objects<List>(*import_, List::kEntityName).empty());
}

// The newer-record rule for an edit not sent yet: the server dates a version
// as it saves it, so another device's version saved after the edit here was
// made is the newer one, whichever of the two edits was made first, and takes
// the clipping whole; a version saved before the edit leaves its values in
// place and marked, to go up over that version.
TEST_F(TLSyncRecordConverterTest, AnEditNotSentYetGivesWayOnlyToAVersionSavedAfterIt) {
    const cloud::RecordID id{kClipping, zone_};
    const foundation::Date made(1000), editedHere(2000);
    auto version = [&](const std::string& tag, foundation::Date saved,
                       std::map<std::string, cloud::FieldValue> fields) {
        return cloud::Record::stored(Clipping::kEntityName, id, std::move(fields), tag, made, saved);
    };
    std::shared_ptr<Clipping> clipping;
    import_->performBlockAndWait([&] {
        clipping = std::static_pointer_cast<Clipping>(import_->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(kClipping);
        clipping->setRecordSystemFields(version("first", made, {}).encodeSystemFields());
        // Edited here, offline: marked for upload.
        clipping->setText("edited here");
        clipping->setModifiedDate(editedHere);
        clipping->setSync(true);
    });
    const cloud::Reference inList{cloud::RecordID{kList, zone_}, cloud::Reference::None};

    // Saved elsewhere before the edit here.
    converter_.applyClippingRecord(import_, version("earlier", editedHere.addingTimeInterval(-1),
                                                    {{"text", std::string("original")}, {"list", inList}}));
    import_->performBlockAndWait([&] {
        EXPECT_EQ(clipping->text(), "edited here");
        EXPECT_EQ(clipping->list(), nullptr);
        EXPECT_EQ(clipping->modifiedDate(), editedHere);
        EXPECT_TRUE(clipping->sync().value_or(false));
        // The upload goes over the version seen, not into a conflict with it.
        auto fields = cloud::Record::withSystemFields(clipping->recordSystemFields().value_or(foundation::Data()));
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->recordChangeTag(), "earlier");
    });

    // Saved elsewhere after the edit here: the edit here gives way.
    const foundation::Date savedLater = editedHere.addingTimeInterval(1);
    converter_.applyClippingRecord(import_,
                                   version("later", savedLater, {{"text", std::string("original")}, {"list", inList}}));
    import_->performBlockAndWait([&] {
        EXPECT_EQ(clipping->text(), "original");
        ASSERT_TRUE(clipping->list());
        EXPECT_EQ(clipping->list()->listID(), kList);
        EXPECT_EQ(clipping->modifiedDate(), savedLater);
        EXPECT_FALSE(clipping->sync().value_or(true));
    });
}

}  // namespace
