/*
 * Compares the model a store was written with against the current model and builds a plan. The
 * plan holds SQL statements to run in order, plus the names of entities whose indexes or search
 * tables must be rebuilt. Entities that are gone lose their tables and new ones get theirs
 * created. For kept entities, removed columns are dropped, added ones are added, and a property
 * that turns large, or stops being large, gains or loses its key column. A change of kind, type or
 * destination, or a store from a newer version, is refused as incompatible.
 */
#include "platform/store/Migration.h"

#include "platform/store/Database.h"
#include "platform/store/Schema.h"
#include "platform/store/StoreError.h"

namespace store {

namespace {

foundation::Error incompatible(const std::string& why) {
    return makeError(ErrorCode::IncompatibleModel, "The store cannot be migrated to the current model: " + why);
}

std::string searchableColumns(const Entity& e) {
    // Joins searchable property names in order, such as "title,body,". Adding, removing or
    // reordering searchable properties changes the text.
    std::string out;
    for (const Property& p : e.properties())
        if (p.searchable) out += p.name + ",";
    return out;
}

}  // namespace

foundation::Result<MigrationPlan> Migration::plan(const Model& stored, const Model& current) {
    // Only a newer stored version is refused. An equal or older version goes on to the comparison.
    if (stored.version() > current.version())
        return incompatible("it was written by a newer model (version " + std::to_string(stored.version()) + ")");
    MigrationPlan plan;
    for (const Entity& old : stored.entities())
        if (!current.entity(old.name())) {
            plan.statements.push_back("DROP TABLE IF EXISTS " + Schema::table(old));
            plan.statements.push_back("DROP TABLE IF EXISTS " + Schema::searchTable(old));
        }
    for (const Entity& entity : current.entities()) {
        const Entity* old = stored.entity(entity.name());
        if (!old) {
            for (auto& s : Schema::createTable(entity)) plan.statements.push_back(s);
            // A new entity's table starts empty, yet it is still listed for reindexing. It is
            // listed for search only if it has a search index.
            plan.reindexedEntities.insert(entity.name());
            if (entity.hasSearchIndex()) plan.researchedEntities.insert(entity.name());
            continue;
        }
        const std::string table = Schema::table(entity);
        for (const Property& was : old->properties()) {
            // A property the entity still has, or one without a column, is left alone.
            if (entity.property(was.name) || !was.hasColumn()) continue;
            plan.statements.push_back("ALTER TABLE " + table + " DROP COLUMN " + Schema::column(was));
            // A large property also has a key column, which is dropped with it.
            if (was.large) plan.statements.push_back("ALTER TABLE " + table + " DROP COLUMN " + Schema::keyColumn(was));
        }
        for (const Property& p : entity.properties()) {
            const Property* was = old->property(p.name);
            const std::string where = entity.name() + "." + p.name;
            if (!was) {
                if (!p.hasColumn()) continue;
                plan.statements.push_back("ALTER TABLE " + table + " ADD COLUMN " + Schema::column(p) + " " +
                                          Schema::columnType(p));
                // A new large property gets its key column too. Existing rows leave it null, since
                // no fill is planned here.
                if (p.large)
                    plan.statements.push_back("ALTER TABLE " + table + " ADD COLUMN " + Schema::keyColumn(p) +
                                              " INTEGER");
                continue;
            }
            if (was->kind != p.kind) return incompatible(where + " changed its kind");
            if (p.isAttribute()) {
                if (was->type != p.type) return incompatible(where + " changed its type");
                if (was->large != p.large) {
                    if (p.large) {
                        plan.statements.push_back("ALTER TABLE " + table + " ADD COLUMN " + Schema::keyColumn(p) +
                                                  " INTEGER");
                        // Fills the new key column from the existing values. tl_key is an SQL
                        // function that the connection running the plan has to provide.
                        plan.statements.push_back("UPDATE " + table + " SET " + Schema::keyColumn(p) + " = tl_key(" +
                                                  Schema::column(p) + ")");
                    } else {
                        plan.statements.push_back("ALTER TABLE " + table + " DROP COLUMN " + Schema::keyColumn(p));
                    }
                }
            } else if (was->destination != p.destination) {
                return incompatible(where + " changed its destination");
            }
        }
        // Every kept entity is listed for reindexing, whether or not its columns changed.
        plan.reindexedEntities.insert(entity.name());
        if (searchableColumns(*old) != searchableColumns(entity)) {
            // A search table whose searchable columns changed is dropped. It is rebuilt only if
            // the entity still has a search index.
            plan.statements.push_back("DROP TABLE IF EXISTS " + Schema::searchTable(entity));
            if (entity.hasSearchIndex()) plan.researchedEntities.insert(entity.name());
        }
    }
    return plan;
}

}  // namespace store
