#pragma once
// What the effect journals of the authority folder ("power-pmset.sqlite",
// "power-observations.sqlite") share: the folder test against the power lock, the file that is
// created and checked under the held lock before SQLite opens it, and the row counts of the head
// consistency rules.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace vantorel::storage {
class Database;
}

namespace vantorel::authority {
class NativePowerReservation;
}

namespace vantorel::power::effect_journal {

// `directory` with links resolved and standardised; none unless it is the reservation's folder.
std::optional<std::filesystem::path> reservedDirectory(const std::filesystem::path& directory,
                                                       const authority::NativePowerReservation& reservation);

// Run inside the reservation's withHeld: creates the file when missing (exclusive, no link
// followed, mode 0600), requires a regular file of the user without group or other bits and with
// one link, and opens the database on it (3.0 s busy wait, foreign keys on), checking that the
// connection is on the file that was checked. Null when the file is not as required; the
// database's own errors pass through.
std::unique_ptr<storage::Database> openCheckedDatabase(const std::filesystem::path& path);

// The single integer of a "SELECT count(*) ..." statement; none when it gives none.
std::optional<int64_t> countOf(storage::Database& db, std::string_view sql);

}  // namespace vantorel::power::effect_journal
