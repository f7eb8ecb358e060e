#pragma once
// Records declared once: one field table per record type drives its JSON reader and writer and,
// for rows, its column values. A field names its member; the member's C++ type gives the kind:
//
//   bool, std::string, std::string_view (read as a view into the parsed document), double, integers (range from the type, narrowed by .range()), enumerations
//   (wire names from .wireNames() or .wireForms<parse, name>()), records with their own table,
//   std::vector<T>, std::map<std::string, std::string>, and std::optional<T> of any of these.
//
// Reading (strict): the value must be an object; every key a record does not declare is ignored;
// a required field that is missing or null, or any present value of the wrong JSON type, fails the
// record with a DecodeFailure whose path names the value ("payload.apps[1].pid: expected integer");
// optional fields read a missing key and null alike as absent. Integers are exact unless a field
// (or its table) accepts an integral float within ±2^53.
// Writing: fields in table order (byte order of names when canonical), absent optionals left out
// or written as null where the field says so.
// Cells (rows): scalars only; Booleans as 0/1, enumerations as their names, dates (.date()) as the
// database's "yyyy-MM-dd HH:mm:ss.SSS" text, absent optionals as NULL.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/decode_error.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/record_decl.h"

namespace vantorel::core {

enum class IntegerPolicy : std::uint8_t {
    unset,          // the table's policy
    exact,          // a JSON integer only
    integralFloat,  // also a number with no fraction within ±2^53
};

// One column value of a row.
using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;

struct FieldInfo;

namespace record_detail {
using ReadFn = void (*)(const FieldInfo&, const json::Value* value, void* record);
using WriteFn = void (*)(const FieldInfo&, json::Writer&, const void* record);
using CellReadFn = void (*)(const FieldInfo&, const Cell&, void* record);
using CellWriteFn = Cell (*)(const FieldInfo&, const void* record);
using EnumParseFn = std::optional<std::size_t> (*)(std::string_view);
using EnumNameFn = std::string_view (*)(std::size_t);
}  // namespace record_detail

// A field without its record type; the codecs work on these.
struct FieldInfo {
    std::string_view name;
    IntegerPolicy integers = IntegerPolicy::unset;
    bool nullWhenAbsent = false;     // write null instead of leaving an absent optional out
    bool defaultWhenAbsent = false;  // a missing or null value keeps the member's default
    bool date = false;               // cells: milliseconds since 1970 as the database's date text
    bool bounded = false;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::span<const std::string_view> names;  // enumeration wire names in case order
    record_detail::EnumParseFn parseEnum = nullptr;
    record_detail::EnumNameFn enumName = nullptr;

    record_detail::ReadFn read = nullptr;
    record_detail::WriteFn write = nullptr;
    record_detail::CellReadFn cellRead = nullptr;    // null for lists and nested records
    record_detail::CellWriteFn cellWrite = nullptr;  // null for lists and nested records
};

class RecordTableBase {
public:
    RecordTableBase(std::vector<FieldInfo> fields, IntegerPolicy integers);

    std::span<const FieldInfo> fields() const { return fields_; }
    // Index of the field with that wire name, or -1; `hint` is tried first.
    int find(std::string_view name, std::size_t hint) const noexcept {
        if (hint < fields_.size() && json::sameName(fields_[hint].name, name)) return int(hint);
        return findAny(name);
    }
    // Field indexes in byte order of their names.
    std::span<const std::uint16_t> canonicalOrder() const { return canonicalOrder_; }

private:
    int findAny(std::string_view name) const noexcept;

    std::vector<FieldInfo> fields_;
    std::vector<std::uint16_t> canonicalOrder_;
};

// The generic codecs (record.cpp).
void readObject(const RecordTableBase& table, const json::Value& value, void* record);
// Reads the fields from values already found by name, one per field in table order (none: absent);
// the fields before `from` are left as the record has them.
void readFound(const RecordTableBase& table, std::span<const std::optional<json::Value>> values, void* record,
               std::size_t from = 0);
void writeObject(const RecordTableBase& table, json::Writer& writer, const void* record);

namespace record_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <auto M>
struct MemberOf;
template <typename R, typename T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

// Scalar readers and writers (record.cpp). Each throws DecodeFailure with the problem only; the
// field adds its name.
// The scalars are read in place: a frame's fields are mostly these.
inline void read(const FieldInfo&, const json::Value& v, bool& out) {
    if (!v.isBool()) failDecode("expected boolean");
    out = v.boolean();
}
inline void read(const FieldInfo&, const json::Value& v, std::string& out) {
    if (!v.isString()) failDecode("expected string");
    const std::string_view text = v.string();
    // Made afresh and moved in, rather than assigned through the general replace: in one step at
    // its size when there is no room, and within the string itself when it is short.
    if (out.capacity() < text.size() || text.size() < 16) {
        out = std::string(text);
    } else {
        out.assign(text);
    }
}
inline void read(const FieldInfo&, const json::Value& v, std::string_view& out) {
    if (!v.isString()) failDecode("expected string");
    out = v.string();
}
inline void read(const FieldInfo&, const json::Value& v, double& out) {
    if (!v.isNumber()) failDecode("expected number");
    out = v.number();
}
void read(const FieldInfo& f, const json::Value& v, std::map<std::string, std::string>& out);
std::int64_t readSigned(const FieldInfo& f, const json::Value& v, std::int64_t lo, std::int64_t hi, int bits);
std::uint64_t readUnsigned(const FieldInfo& f, const json::Value& v, std::uint64_t hi, int bits);
std::size_t readEnum(const FieldInfo& f, const json::Value& v);
void expectArray(const json::Value& v);
void writeEnum(const FieldInfo& f, json::Writer& w, std::size_t index);
void write(json::Writer& w, const std::map<std::string, std::string>& m);

Cell enumCell(const FieldInfo& f, std::size_t index);
std::size_t enumFromCell(const FieldInfo& f, const Cell& c);
Cell dateCell(std::int64_t millis);
std::int64_t integerFromCell(const FieldInfo& f, const Cell& c);
double realFromCell(const Cell& c);
std::string textFromCell(const Cell& c);
bool booleanFromCell(const Cell& c);
std::int64_t dateFromCell(const Cell& c);

template <typename T>
void readValue(const FieldInfo& f, const json::Value& v, T& out) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                  std::is_same_v<T, double> || std::is_same_v<T, std::map<std::string, std::string>>) {
        read(f, v, out);
    } else if constexpr (std::is_enum_v<T>) {
        out = static_cast<T>(readEnum(f, v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        out = static_cast<T>(readSigned(f, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                        int(sizeof(T) * 8)));
    } else if constexpr (std::is_integral_v<T>) {
        out = static_cast<T>(readUnsigned(f, v, std::numeric_limits<T>::max(), int(sizeof(T) * 8)));
    } else if constexpr (IsVector<T>::value) {
        expectArray(v);
        out.clear();
        out.reserve(v.size());
        std::size_t i = 0;
        for (json::Value element : v.elements()) {
            try {
                readValue(f, element, out.emplace_back());
            } catch (DecodeFailure& failure) {
                failure.prependIndex(i);
                throw;
            }
            ++i;
        }
    } else {
        readObject(recordTable(RecordTag<T>{}), v, &out);
    }
}

template <typename T>
void writeValue(const FieldInfo& f, json::Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        w.string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(v);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        write(w, v);
    } else if constexpr (std::is_enum_v<T>) {
        writeEnum(f, w, static_cast<std::size_t>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.integer(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.unsignedInteger(v);
    } else if constexpr (IsVector<T>::value) {
        w.beginArray();
        for (const auto& element : v) writeValue(f, w, element);
        w.endArray();
    } else {
        writeObject(recordTable(RecordTag<T>{}), w, &v);
    }
}

template <typename T>
constexpr bool kIsCellScalar = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>;

template <typename T>
Cell toCell(const FieldInfo& f, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return Cell(std::int64_t{v ? 1 : 0});
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Cell(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return Cell(double(v));
    } else if constexpr (std::is_enum_v<T>) {
        return enumCell(f, static_cast<std::size_t>(v));
    } else {
        if (f.date) return dateCell(std::int64_t(v));
        return Cell(std::int64_t(v));
    }
}

template <typename T>
T fromCell(const FieldInfo& f, const Cell& c) {
    if constexpr (std::is_same_v<T, bool>) {
        return booleanFromCell(c);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return textFromCell(c);
    } else if constexpr (std::is_floating_point_v<T>) {
        return T(realFromCell(c));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(enumFromCell(f, c));
    } else {
        if (f.date) return T(dateFromCell(c));
        return T(integerFromCell(f, c));
    }
}

template <auto M>
void readField(const FieldInfo& f, const json::Value* v, void* record) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    T& member = static_cast<R*>(record)->*M;
    if constexpr (IsOptional<T>::value) {
        if (v == nullptr || v->isNull()) {
            if (!f.defaultWhenAbsent) member.reset();
            return;
        }
        try {
            readValue(f, *v, member.emplace());
        } catch (DecodeFailure& failure) {
            member.reset();
            failure.prependKey(std::string(f.name));
            throw;
        }
    } else {
        if (v == nullptr || v->isNull()) {
            if (f.defaultWhenAbsent) return;
            failDecodeAt(f.name, v == nullptr ? "missing required key" : "null for required key");
        }
        try {
            readValue(f, *v, member);
        } catch (DecodeFailure& failure) {
            failure.prependKey(std::string(f.name));
            throw;
        }
    }
}

template <auto M>
void writeField(const FieldInfo& f, json::Writer& w, const void* record) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    const T& member = static_cast<const R*>(record)->*M;
    if constexpr (IsOptional<T>::value) {
        if (!member) {
            if (f.nullWhenAbsent) {
                w.key(f.name);
                w.null();
            }
            return;
        }
        w.key(f.name);
        writeValue(f, w, *member);
    } else {
        w.key(f.name);
        writeValue(f, w, member);
    }
}

template <auto M>
Cell writeCell(const FieldInfo& f, const void* record) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    const T& member = static_cast<const R*>(record)->*M;
    if constexpr (IsOptional<T>::value) {
        if (!member) return Cell();
        return toCell(f, *member);
    } else {
        return toCell(f, member);
    }
}

template <auto M>
void readCell(const FieldInfo& f, const Cell& c, void* record) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    T& member = static_cast<R*>(record)->*M;
    try {
        if constexpr (IsOptional<T>::value) {
            if (std::holds_alternative<std::monostate>(c)) {
                member.reset();
                return;
            }
            member = fromCell<typename T::value_type>(f, c);
        } else {
            if (std::holds_alternative<std::monostate>(c)) failDecode("NULL for a required column");
            member = fromCell<T>(f, c);
        }
    } catch (DecodeFailure& failure) {
        failure.prependKey(std::string(f.name));
        throw;
    }
}

template <typename T>
struct Unwrapped {
    using Type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    using Type = T;
};

template <auto Parse, auto Name>
std::optional<std::size_t> parseThunk(std::string_view text) {
    auto e = Parse(text);
    if (!e) return std::nullopt;
    return static_cast<std::size_t>(*e);
}
template <auto Parse, auto Name>
std::string_view nameThunk(std::size_t index) {
    using E = typename std::remove_cvref_t<decltype(*Parse(std::string_view()))>;
    return Name(static_cast<E>(index));
}

}  // namespace record_detail

// A field of record R; built by VT_FIELD and adjusted with the chained options below.
template <typename R>
struct Field : FieldInfo {
    // Integers outside [lo, hi] fail with "integer out of range".
    Field range(std::int64_t lo, std::int64_t hi) const {
        Field f = *this;
        f.bounded = true;
        f.min = lo;
        f.max = hi;
        return f;
    }
    Field integralFloat() const {
        Field f = *this;
        f.integers = IntegerPolicy::integralFloat;
        return f;
    }
    Field exactInteger() const {
        Field f = *this;
        f.integers = IntegerPolicy::exact;
        return f;
    }
    Field writeNullWhenAbsent() const {
        Field f = *this;
        f.nullWhenAbsent = true;
        return f;
    }
    Field orDefault() const {
        Field f = *this;
        f.defaultWhenAbsent = true;
        return f;
    }
    Field asDate() const {
        Field f = *this;
        f.date = true;
        return f;
    }
    template <std::size_t N>
    Field wireNames(const std::string_view (&table)[N]) const {
        Field f = *this;
        f.names = std::span<const std::string_view>(table, N);
        return f;
    }
    Field wireNames(std::span<const std::string_view> table) const {
        Field f = *this;
        f.names = table;
        return f;
    }
    // For large enumerations with their own fast conversions.
    template <auto Parse, auto Name>
    Field wireForms() const {
        Field f = *this;
        f.parseEnum = &record_detail::parseThunk<Parse, Name>;
        f.enumName = &record_detail::nameThunk<Parse, Name>;
        return f;
    }
};

template <auto M>
Field<typename record_detail::MemberOf<M>::Record> field(std::string_view name) {
    using T = typename record_detail::MemberOf<M>::Type;
    using Scalar = typename record_detail::Unwrapped<T>::Type;
    Field<typename record_detail::MemberOf<M>::Record> f;
    f.name = name;
    f.read = &record_detail::readField<M>;
    f.write = &record_detail::writeField<M>;
    if constexpr (record_detail::kIsCellScalar<Scalar>) {
        f.cellRead = &record_detail::readCell<M>;
        f.cellWrite = &record_detail::writeCell<M>;
    }
    return f;
}

template <typename R>
class RecordTable : public RecordTableBase {
public:
    RecordTable(std::initializer_list<Field<R>> fields, IntegerPolicy integers = IntegerPolicy::exact)
        : RecordTableBase(std::vector<FieldInfo>(fields.begin(), fields.end()), integers) {}
};

// ---- Using a record's table ----

template <typename R>
const RecordTable<R>& tableOf() {
    return recordTable(RecordTag<R>{});
}

// Throws DecodeFailure.
template <typename R>
void readRecord(const json::Value& v, R& out) {
    readObject(tableOf<R>(), v, &out);
}

template <typename R>
Expected<R, DecodeError> decodeRecord(const json::Value& v) {
    R out{};
    try {
        readObject(tableOf<R>(), v, &out);
    } catch (const DecodeFailure& f) {
        return unexpected(f.error());
    }
    return out;
}

// As decodeRecord, from the members of an object already picked by name, one per field in table
// order (none: absent); the object's other members are ignored as decodeRecord ignores them. The
// fields before `from` keep their values in `out`.
template <typename R>
Expected<R, DecodeError> decodeFound(std::span<const std::optional<json::Value>> values, R out = {},
                                     std::size_t from = 0) {
    try {
        readFound(tableOf<R>(), values, &out, from);
    } catch (const DecodeFailure& f) {
        return unexpected(f.error());
    }
    return out;
}

// Parses with the strict reader, then decodes. A parse failure is {"", "not valid JSON"} or
// {"", "refused"} (size, depth, duplicate name, top level not an object).
template <typename R>
Expected<R, DecodeError> decodeRecordText(std::string_view text, const json::Limits& limits) {
    auto document = json::parseObject(text, limits);
    if (!document) {
        return unexpected(DecodeError{"", document.error() == json::ParseFailure::malformed ? "not valid JSON"
                                                                                            : "refused"});
    }
    return decodeRecord<R>(document->root());
}

template <typename R>
void writeRecord(json::Writer& w, const R& v) {
    writeObject(tableOf<R>(), w, &v);
}

// Compact text, or none when a value cannot be written (NaN, text that is not UTF-8).
template <typename R>
std::optional<std::string> encodeRecord(const R& v, json::WriterOptions options = {}) {
    json::Writer w(options);
    writeObject(tableOf<R>(), w, &v);
    return std::move(w).result();
}

}  // namespace vantorel::core

// The field for member `member` of `Type`, its wire name the member's name.
#define VT_FIELD(Type, member) ::vantorel::core::field<&Type::member>(#member)
// The same with another wire name (for members named like C++ keywords, or columns).
#define VT_FIELD_AS(Type, member, wire) ::vantorel::core::field<&Type::member>(wire)

// Defines the one table of Type: VT_RECORD_TABLE(Type, VT_FIELD(Type, a), VT_FIELD(Type, b)).
#define VT_RECORD_TABLE(Type, ...)                                                          \
    const ::vantorel::core::RecordTable<Type>& recordTable(::vantorel::core::RecordTag<Type>) { \
        static const ::vantorel::core::RecordTable<Type> table{__VA_ARGS__};                 \
        return table;                                                                       \
    }
// As above, with the table's integer policy.
#define VT_RECORD_TABLE_WITH(Type, policy, ...)                                             \
    const ::vantorel::core::RecordTable<Type>& recordTable(::vantorel::core::RecordTag<Type>) { \
        static const ::vantorel::core::RecordTable<Type> table({__VA_ARGS__}, policy);       \
        return table;                                                                       \
    }
