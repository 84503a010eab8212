#pragma once
// The fixture of the sync engine's part tests (the change fetch, the uploader,
// the reconciler): the program's store in a temporary home, a host over its
// main context and an import context under it, as the engine has them, that
// keeps the operations a part gives it, and the record format of the host's
// zone. A test's own fixture names the zone and builds its part from host_
// and converter_.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/TLDatabaseManager.h"
#include "kit/TLSyncRecordConverter.h"
#include "tests/kit/FakeSyncHost.h"
#include "tests/kit/SyncTestStore.h"
#include "tests/support/TempHome.h"

namespace testsupport {

class SyncPartFixture : public ::testing::Test {
protected:
    explicit SyncPartFixture(const std::string& zone) : host_(zone), converter_({zone}, [](const std::string&) {}) {}

    void SetUp() override {
        database_ = openSyncTestStore(home_);
        ASSERT_TRUE(database_->persistentStoreCoordinator()->hasStore());
        host_.main = database_->managedObjectContext();
        host_.importer = importContextUnder(host_.main);
    }
    // The kept operations' blocks hold their busy tokens until they go.
    void TearDown() override { host_.dropOperations(); }

    TempHome home_;
    std::shared_ptr<TLDatabaseManager> database_;
    FakeSyncHost host_;
    TLSyncRecordConverter converter_;
};

}  // namespace testsupport
