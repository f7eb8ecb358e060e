#pragma once
// Strict JSON reading and writing helpers shared by the record codecs of this area.
// Internal to src/protocol: includes the full JSON library.

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decode_error.h"

namespace vantorel::protocol::coding {

using Json = nlohmann::json;

[[noreturn]] void fail(std::string problem);
[[noreturn]] void failAt(const char* key, std::string problem);

// Scalar readers: exact JSON types only (a Boolean is never a number and a number never a Boolean).
std::string asString(const Json& v);
std::int64_t asInt64(const Json& v);
double asDouble(const Json& v);
bool asBool(const Json& v);

template <typename I>
I asInteger(const Json& v) {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    if constexpr (std::is_same_v<I, std::int64_t>) {
        return asInt64(v);
    } else if constexpr (std::is_same_v<I, std::uint32_t>) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(v.get<std::uint64_t>());
        }
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
            v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
            return static_cast<std::uint32_t>(v.get<std::int64_t>());
        }
        if (v.is_number_integer()) fail("integer out of range for 32-bit unsigned");
        fail("expected integer");
    } else {
        const std::int64_t wide = asInt64(v);
        if (wide < std::numeric_limits<I>::min() || wide > std::numeric_limits<I>::max()) {
            fail("integer out of range");
        }
        return static_cast<I>(wide);
    }
}

// Reads the keys of one JSON object. Missing keys and null count as absent for optional reads;
// a required key that is absent, or any present value of the wrong type, fails the record.
class ObjectReader {
public:
    explicit ObjectReader(const Json& value);

    // The value under key, or nullptr when missing or null.
    const Json* find(const char* key) const;
    const Json& need(const char* key) const;

    std::string string(const char* key) const { return at(key, asString); }
    std::optional<std::string> optString(const char* key) const { return optAt(key, asString); }
    std::int64_t int64(const char* key) const { return at(key, asInt64); }
    std::optional<std::int64_t> optInt64(const char* key) const { return optAt(key, asInt64); }
    double number(const char* key) const { return at(key, asDouble); }
    std::optional<double> optNumber(const char* key) const { return optAt(key, asDouble); }
    bool boolean(const char* key) const { return at(key, asBool); }
    std::optional<bool> optBoolean(const char* key) const { return optAt(key, asBool); }

    template <typename I>
    I integer(const char* key) const {
        return at(key, asInteger<I>);
    }
    template <typename I>
    std::optional<I> optInteger(const char* key) const {
        return optAt(key, asInteger<I>);
    }

    template <typename R>
    R record(const char* key) const {
        return at(key, readRecord<R>);
    }
    template <typename R>
    std::optional<R> optRecord(const char* key) const {
        return optAt(key, readRecord<R>);
    }
    template <typename R>
    std::vector<R> list(const char* key) const {
        return at(key, readList<R>);
    }
    template <typename R>
    std::optional<std::vector<R>> optList(const char* key) const {
        return optAt(key, readList<R>);
    }
    std::vector<std::string> stringList(const char* key) const { return list<std::string>(key); }
    std::optional<std::vector<std::string>> optStringList(const char* key) const {
        return optList<std::string>(key);
    }
    std::map<std::string, std::string> stringMap(const char* key) const { return at(key, readStringMap); }

    // Enumerations travel as their raw strings; any other string fails.
    template <typename E>
    E enumeration(const char* key, std::optional<E> (*parse)(std::string_view)) const {
        const Json& v = need(key);
        return convertEnum(key, v, parse);
    }
    template <typename E>
    std::optional<E> optEnumeration(const char* key, std::optional<E> (*parse)(std::string_view)) const {
        const Json* v = find(key);
        if (v == nullptr) return std::nullopt;
        return convertEnum(key, *v, parse);
    }

    template <typename R>
    static R readRecord(const Json& v) {
        R r{};
        from_json(v, r);
        return r;
    }
    template <typename R>
    static std::vector<R> readList(const Json& v) {
        if (!v.is_array()) fail("expected array");
        std::vector<R> out;
        out.reserve(v.size());
        std::size_t i = 0;
        for (const auto& element : v) {
            try {
                if constexpr (std::is_same_v<R, std::string>) {
                    out.push_back(asString(element));
                } else {
                    out.push_back(readRecord<R>(element));
                }
            } catch (DecodeFailure& f) {
                f.prependIndex(i);
                throw;
            }
            ++i;
        }
        return out;
    }
    static std::map<std::string, std::string> readStringMap(const Json& v);

private:
    template <typename F>
    auto at(const char* key, F&& convert) const -> decltype(convert(std::declval<const Json&>())) {
        const Json& v = need(key);
        try {
            return convert(v);
        } catch (DecodeFailure& f) {
            f.prependKey(key);
            throw;
        }
    }
    template <typename F>
    auto optAt(const char* key, F&& convert) const
        -> std::optional<decltype(convert(std::declval<const Json&>()))> {
        const Json* v = find(key);
        if (v == nullptr) return std::nullopt;
        try {
            return convert(*v);
        } catch (DecodeFailure& f) {
            f.prependKey(key);
            throw;
        }
    }
    template <typename E>
    static E convertEnum(const char* key, const Json& v, std::optional<E> (*parse)(std::string_view)) {
        if (!v.is_string()) failAt(key, "expected string");
        auto e = parse(v.get_ref<const std::string&>());
        if (!e) failAt(key, "unknown value \"" + v.get<std::string>().substr(0, 64) + "\"");
        return *e;
    }

    const Json& object_;
};

// Enumerations with string raw values kept in a table in case order.
template <typename E, std::size_t N>
std::optional<E> enumFromWire(const std::string_view (&names)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}
template <typename E, std::size_t N>
std::string_view enumWire(const std::string_view (&names)[N], E value) {
    return names[static_cast<std::size_t>(value)];
}

// Writers: absent optionals leave their key out.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

}  // namespace vantorel::protocol::coding
