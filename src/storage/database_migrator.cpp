#include "storage/database_migrator.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vantorel::storage {

namespace {

void ensureBookkeeping(Database& db) {
    db.executeScript("CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
}

}  // namespace

void DatabaseMigrator::registerMigration(std::string identifier, Migration migration) {
    const bool taken = std::any_of(migrations_.begin(), migrations_.end(),
                                   [&](const Entry& e) { return e.identifier == identifier; });
    if (taken) throw std::invalid_argument("migration registered twice: " + identifier);
    migrations_.push_back({std::move(identifier), std::move(migration)});
}

void DatabaseMigrator::migrate(Database& db) const { run(db, migrations_.size()); }

void DatabaseMigrator::migrate(Database& db, std::string_view upTo) const {
    const auto it = std::find_if(migrations_.begin(), migrations_.end(),
                                 [&](const Entry& e) { return e.identifier == upTo; });
    if (it == migrations_.end()) throw std::invalid_argument("unknown migration: " + std::string(upTo));
    run(db, static_cast<size_t>(it - migrations_.begin()) + 1);
}

std::vector<std::string> DatabaseMigrator::identifiers() const {
    std::vector<std::string> ids;
    for (const auto& e : migrations_) ids.push_back(e.identifier);
    return ids;
}

std::vector<std::string> DatabaseMigrator::appliedIdentifiers(Database& db) {
    std::vector<std::string> ids;
    if (!db.tableExists(kTableName)) return ids;
    for (const auto& row : db.query("SELECT identifier FROM schema_migrations ORDER BY rowid")) {
        ids.push_back(row.text("identifier"));
    }
    return ids;
}

void DatabaseMigrator::run(Database& db, size_t count) const {
    ensureBookkeeping(db);
    const auto applied = appliedIdentifiers(db);
    const std::set<std::string> done(applied.begin(), applied.end());
    for (size_t i = 0; i < count; ++i) {
        const Entry& entry = migrations_[i];
        if (done.count(entry.identifier)) continue;
        db.writeImmediate([&](Database& tx) {
            entry.migration(tx);
            tx.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", {entry.identifier});
        });
    }
}

}  // namespace vantorel::storage
