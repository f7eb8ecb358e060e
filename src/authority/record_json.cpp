#include "authority/record_json.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "authority/authority_errors.h"

namespace vantorel::authority::record_json {

using nlohmann::json;

const json& member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw RecordDecodingError(std::string("missing member \"") + key + "\"");
    return *it;
}

std::string stringMember(const json& object, const char* key) {
    const json& v = member(object, key);
    if (!v.is_string()) throw RecordDecodingError(std::string("member \"") + key + "\" is not a string");
    return v.get<std::string>();
}

int64_t integerMember(const json& object, const char* key) {
    const json& v = member(object, key);
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
            return static_cast<int64_t>(d);
        }
    }
    throw RecordDecodingError(std::string("member \"") + key + "\" is not a 64-bit integer");
}

std::optional<std::string> optionalStringMember(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw RecordDecodingError(std::string("member \"") + key + "\" is not a string");
    return it->get<std::string>();
}

const json& objectValue(const json& v, const char* what) {
    if (!v.is_object()) throw RecordDecodingError(std::string(what) + " is not an object");
    return v;
}

json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace vantorel::authority::record_json
