#pragma once
// The store the sync engine's part tests work on: the program's model in the
// temporary home's data folder, and a private-queue context under its main
// context, as the engine's import context is.

#include <filesystem>
#include <memory>

#include "kit/TLDatabaseManager.h"
#include "platform/store/Context.h"
#include "tests/support/TempHome.h"

namespace testsupport {

inline std::shared_ptr<TLDatabaseManager> openSyncTestStore(const TempHome& home) {
    return std::make_shared<TLDatabaseManager>(TLDatabaseManager::Configuration{
        std::filesystem::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", home.dataHome() / "Tavlo", 200});
}

inline std::shared_ptr<store::Context> importContextUnder(const std::shared_ptr<store::Context>& main) {
    auto importer = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    importer->performBlockAndWait([&] { importer->setParentContext(main); });
    return importer;
}

}  // namespace testsupport
