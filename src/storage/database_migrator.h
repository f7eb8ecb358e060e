#pragma once
// Named schema migrations, applied once each in registration order. Each one runs in its own
// transaction together with the record of its identifier, so it either completes and is
// recorded or leaves no trace.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite_database.h"

namespace vantorel::storage {

class DatabaseMigrator {
public:
    using Migration = std::function<void(Database&)>;

    // The bookkeeping table: one row per applied identifier.
    static constexpr const char* kTableName = "schema_migrations";

    // Throws std::invalid_argument for an identifier registered twice.
    void registerMigration(std::string identifier, Migration migration);

    // Applies every registered migration the file does not list yet. The first failure rolls
    // its own migration back, stops the run and propagates; earlier ones stay applied.
    void migrate(Database& db) const;
    // The same, stopping after the migration named upTo (which must be registered).
    void migrate(Database& db, std::string_view upTo) const;

    std::vector<std::string> identifiers() const;
    // Identifiers recorded in the file, in the order they were applied.
    static std::vector<std::string> appliedIdentifiers(Database& db);

private:
    struct Entry {
        std::string identifier;
        Migration migration;
    };
    void run(Database& db, size_t count) const;

    std::vector<Entry> migrations_;
};

}  // namespace vantorel::storage
