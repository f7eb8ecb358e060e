#include "core/record.h"

#include <algorithm>
#include <cmath>

#include "core/iso8601.h"
#include "core/json.h"

namespace vantorel::core {

RecordTableBase::RecordTableBase(std::vector<FieldInfo> fields, IntegerPolicy integers)
    : fields_(std::move(fields)) {
    for (FieldInfo& f : fields_) {
        if (f.integers == IntegerPolicy::unset) f.integers = integers;
    }
    canonicalOrder_.resize(fields_.size());
    for (std::size_t i = 0; i < fields_.size(); ++i) canonicalOrder_[i] = std::uint16_t(i);
    std::sort(canonicalOrder_.begin(), canonicalOrder_.end(),
              [this](std::uint16_t a, std::uint16_t b) { return fields_[a].name < fields_[b].name; });
}

int RecordTableBase::findAny(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (json::sameName(fields_[i].name, name)) return int(i);
    }
    return -1;
}

namespace {
// Fields per record that the reader keeps on the stack; larger tables use the heap.
constexpr std::size_t kStackFields = 48;
}  // namespace

void readObject(const RecordTableBase& table, const json::Value& value, void* record) {
    if (!value.isObject()) failDecode("expected object");
    const auto fields = table.fields();
    const std::size_t count = fields.size();
    // Members usually come in table order: each is read as it is met while they do. Fields are read
    // in table order either way, so the first failure is the same; from the first member out of
    // that order on, the members are gathered and the remaining fields read at the end.
    std::size_t next = 0;  // the fields before it are read
    auto member = value.members().begin();
    const auto last = value.members().end();
    for (; member != last; ++member) {
        const json::Member m = *member;
        const int i = table.find(m.name, next);
        if (i < 0) continue;
        if (std::size_t(i) != next) break;
        fields[next].read(fields[next], &m.value, record);
        ++next;
    }
    if (member == last) {
        for (; next < count; ++next) fields[next].read(fields[next], nullptr, record);
        return;
    }
    // Values are written before they are read (found[i]); their storage is left uninitialised.
    union Slot {
        Slot() {}
        json::Value value;
    };
    Slot stackValues[kStackFields];
    bool stackFound[kStackFields];
    std::vector<Slot> heapValues;
    std::vector<char> heapFound;
    Slot* values = stackValues;
    bool* found = stackFound;
    if (count > kStackFields) {
        heapValues.resize(count);
        heapFound.assign(count, 0);
        values = heapValues.data();
        found = reinterpret_cast<bool*>(heapFound.data());
    } else {
        std::fill(found, found + count, false);
    }
    std::size_t hint = next;
    for (; member != last; ++member) {
        const json::Member m = *member;
        const int i = table.find(m.name, hint);
        if (i < 0) continue;
        values[i].value = m.value;
        found[i] = true;
        hint = std::size_t(i) + 1;
    }
    for (std::size_t i = next; i < count; ++i) {
        fields[i].read(fields[i], found[i] ? &values[i].value : nullptr, record);
    }
}

void readFound(const RecordTableBase& table, std::span<const std::optional<json::Value>> values,
              void* record, std::size_t from) {
    const auto fields = table.fields();
    if (values.size() != fields.size()) failDecode("expected object");
    for (std::size_t i = from; i < fields.size(); ++i) fields[i].read(fields[i], values[i] ? &*values[i] : nullptr, record);
}

void writeObject(const RecordTableBase& table, json::Writer& writer, const void* record) {
    const auto fields = table.fields();
    writer.beginObject();
    if (writer.options().canonical) {
        for (std::uint16_t i : table.canonicalOrder()) fields[i].write(fields[i], writer, record);
    } else {
        for (const FieldInfo& f : fields) f.write(f, writer, record);
    }
    writer.endObject();
}

namespace record_detail {

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

std::string outOfRange(int bits, bool isSigned) {
    if (isSigned && bits == 64) return "integer out of range for 64-bit signed";
    if (!isSigned) return "integer out of range for " + std::to_string(bits) + "-bit unsigned";
    return "integer out of range";
}

// The value as an exact integer under the field's policy: a signed or an unsigned 64-bit number.
struct Whole {
    bool negative;
    std::uint64_t magnitude;  // |value|
};

Whole whole(const FieldInfo& f, const json::Value& v) {
    switch (v.type()) {
        case json::Type::integer: {
            const std::int64_t i = v.int64();
            if (i < 0) return {true, std::uint64_t(0) - std::uint64_t(i)};
            return {false, std::uint64_t(i)};
        }
        case json::Type::unsignedInteger:
            return {false, v.uint64()};
        case json::Type::number: {
            if (f.integers != IntegerPolicy::integralFloat) break;
            const double d = v.number();
            if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kTwoTo53) break;
            if (d < 0) return {true, std::uint64_t(-d)};
            return {false, std::uint64_t(d)};
        }
        default:
            break;
    }
    failDecode("expected integer");
}

}  // namespace

void read(const FieldInfo&, const json::Value& v, std::map<std::string, std::string>& out) {
    if (!v.isObject()) failDecode("expected object");
    out.clear();
    for (json::Member m : v.members()) {
        if (!m.value.isString()) failDecodeAt(m.name, "expected string");
        out.emplace(std::string(m.name), std::string(m.value.string()));
    }
}

std::int64_t readSigned(const FieldInfo& f, const json::Value& v, std::int64_t lo, std::int64_t hi, int bits) {
    const Whole w = whole(f, v);
    std::int64_t value;
    if (w.negative) {
        if (w.magnitude > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) failDecode(outOfRange(bits, true));
        value = w.magnitude == std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -std::int64_t(w.magnitude);
    } else {
        if (w.magnitude > std::uint64_t(std::numeric_limits<std::int64_t>::max())) failDecode(outOfRange(bits, true));
        value = std::int64_t(w.magnitude);
    }
    if (value < lo || value > hi) failDecode(outOfRange(bits, true));
    if (f.bounded && (value < f.min || value > f.max)) failDecode("integer out of range");
    return value;
}

std::uint64_t readUnsigned(const FieldInfo& f, const json::Value& v, std::uint64_t hi, int bits) {
    const Whole w = whole(f, v);
    if ((w.negative && w.magnitude != 0) || w.magnitude > hi) failDecode(outOfRange(bits, false));
    if (f.bounded && (f.min > 0 && w.magnitude < std::uint64_t(f.min))) failDecode("integer out of range");
    if (f.bounded && (f.max < 0 || w.magnitude > std::uint64_t(f.max))) failDecode("integer out of range");
    return w.magnitude;
}

std::size_t readEnum(const FieldInfo& f, const json::Value& v) {
    if (!v.isString()) failDecode("expected string");
    const std::string_view text = v.string();
    if (f.parseEnum != nullptr) {
        if (auto index = f.parseEnum(text)) return *index;
    } else {
        for (std::size_t i = 0; i < f.names.size(); ++i) {
            if (json::sameName(f.names[i], text)) return i;
        }
    }
    failDecode("unknown value \"" + std::string(text.substr(0, 64)) + "\"");
}

void expectArray(const json::Value& v) {
    if (!v.isArray()) failDecode("expected array");
}

void writeEnum(const FieldInfo& f, json::Writer& w, std::size_t index) {
    if (f.enumName != nullptr) {
        w.string(f.enumName(index));
    } else if (index < f.names.size()) {
        w.string(f.names[index]);
    } else {
        w.fail();
        w.null();
    }
}

void write(json::Writer& w, const std::map<std::string, std::string>& m) {
    w.beginObject();
    for (const auto& [key, value] : m) {
        w.key(key);
        w.string(value);
    }
    w.endObject();
}

Cell enumCell(const FieldInfo& f, std::size_t index) {
    if (f.enumName != nullptr) return Cell(std::string(f.enumName(index)));
    if (index < f.names.size()) return Cell(std::string(f.names[index]));
    failDecode("enumeration value without a name");
}

std::size_t enumFromCell(const FieldInfo& f, const Cell& c) {
    const std::string text = textFromCell(c);
    if (f.parseEnum != nullptr) {
        if (auto index = f.parseEnum(text)) return *index;
    } else {
        for (std::size_t i = 0; i < f.names.size(); ++i) {
            if (f.names[i] == text) return i;
        }
    }
    failDecode("unknown value \"" + text.substr(0, 64) + "\"");
}

Cell dateCell(std::int64_t millis) {
    auto text = formatDatabaseTimestamp(millis);
    if (!text) failDecode("date out of range");
    return Cell(std::move(*text));
}

std::int64_t integerFromCell(const FieldInfo& f, const Cell& c) {
    const auto* i = std::get_if<std::int64_t>(&c);
    if (i == nullptr) failDecode("expected integer");
    if (f.bounded && (*i < f.min || *i > f.max)) failDecode("integer out of range");
    return *i;
}

double realFromCell(const Cell& c) {
    if (const auto* d = std::get_if<double>(&c)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&c)) return double(*i);
    failDecode("expected real");
}

std::string textFromCell(const Cell& c) {
    const auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) failDecode("expected text");
    return *s;
}

bool booleanFromCell(const Cell& c) {
    const auto* i = std::get_if<std::int64_t>(&c);
    if (i == nullptr) failDecode("expected integer");
    return *i != 0;
}

std::int64_t dateFromCell(const Cell& c) {
    const auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) failDecode("expected date text");
    auto millis = parseDatabaseTimestamp(*s);
    if (!millis) failDecode("malformed date \"" + s->substr(0, 64) + "\"");
    return *millis;
}

}  // namespace record_detail

}  // namespace vantorel::core
