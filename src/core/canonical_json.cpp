#include "core/canonical_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vantorel::core {

namespace {

void writeString(std::string& out, const std::string& s, const CanonicalJsonOptions& options) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '/':
            if (options.escapeSlash) out += "\\/";
            else out += '/';
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

void write(std::string& out, const nlohmann::json& v, const CanonicalJsonOptions& options) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case T::number_float: {
        double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) {
            out += std::to_string(int64_t(d));
        } else {
            out += v.dump();
        }
        break;
    }
    case T::string: writeString(out, v.get_ref<const std::string&>(), options); break;
    case T::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write(out, e, options);
        }
        out += ']';
        break;
    }
    case T::object: {
        // nlohmann::json keeps object members in a std::map: already sorted by bytes.
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            writeString(out, it.key(), options);
            out += ':';
            write(out, it.value(), options);
        }
        out += '}';
        break;
    }
    case T::binary:
    case T::discarded: out += "null"; break;
    }
}

}  // namespace

std::string canonicalJson(const nlohmann::json& value, CanonicalJsonOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

}  // namespace vantorel::core
