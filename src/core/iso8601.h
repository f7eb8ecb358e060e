#pragma once
// ISO-8601 texts in UTC and their strict parsers. Times are milliseconds since 1970.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::core {

// The writers take the instants of years 0000 to 9999 (the four-digit years every parser here
// reads back) and answer none for any other.
inline constexpr int64_t kEarliestWritableMillis = -62'167'219'200'000;  // 0000-01-01T00:00:00.000Z
inline constexpr int64_t kLatestWritableMillis = 253'402'300'799'999;    // 9999-12-31T23:59:59.999Z

// "2026-12-16T04:18:37Z" (milliseconds dropped, rounding down).
std::optional<std::string> formatIso8601Seconds(int64_t millis);
// "2026-12-16T04:18:37.123Z"
std::optional<std::string> formatIso8601Millis(int64_t millis);
// "2026-12-16 04:18:37.123" (UTC, the local database's form)
std::optional<std::string> formatDatabaseTimestamp(int64_t millis);

// The parsers read only instants the writers take: one that an offset moves before year 0000 or
// after 9999 is refused.
// "yyyy-MM-ddTHH:mm:ssZ" or with a "+hh:mm"/"-hh:mm" offset; no fraction.
std::optional<int64_t> parseIso8601Seconds(std::string_view text);
// As above with a fraction of 1 to 9 digits after the seconds (kept to milliseconds).
std::optional<int64_t> parseIso8601Millis(std::string_view text);
// Either form.
std::optional<int64_t> parseIso8601(std::string_view text);
// "yyyy-MM-dd HH:mm:ss.SSS", exactly.
std::optional<int64_t> parseDatabaseTimestamp(std::string_view text);

}  // namespace vantorel::core
