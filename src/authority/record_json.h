#pragma once
// Strict readers for the members of the authority's JSON records. Each throws
// RecordDecodingError naming the member.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace vantorel::authority::record_json {

const nlohmann::json& member(const nlohmann::json& object, const char* key);
std::string stringMember(const nlohmann::json& object, const char* key);
// An exact 64-bit integer. A float is taken only when it has no fraction and lies where a
// double is exact, so no rounded value slips through.
int64_t integerMember(const nlohmann::json& object, const char* key);
// Absent or null reads as none.
std::optional<std::string> optionalStringMember(const nlohmann::json& object, const char* key);
const nlohmann::json& objectValue(const nlohmann::json& value, const char* what);
nlohmann::json nullable(const std::optional<std::string>& value);

}  // namespace vantorel::authority::record_json
