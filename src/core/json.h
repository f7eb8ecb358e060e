#pragma once
// The one strict JSON reader and the one JSON writer of the agent.
//
// Reading: `parseObject` turns untrusted bytes into a read-only document whose top level is an
// object. It refuses, before anything else reads the data: more bytes than the caller's limit,
// nesting deeper than the caller's limit, text that is not UTF-8, and a member name given twice
// in one object (compared after unescaping and in Unicode normal form C), so two readers of one
// message can never see different values. Values are views into their Document.
//
// Writing: `Writer` appends compact JSON to a string in the order it is told; it fails (ok() is
// false) instead of writing a number JSON cannot carry (NaN, infinity) or text that is not UTF-8.
// Its pretty mode indents, sorts copied members and ends the text with one line feed.
//
// Editing: `Node` is an owned JSON value that can be changed in place (other programs' settings
// files are read into one, changed and written back); two nodes compare by deep equality of their
// values, numbers by numeric value (10 equals 10.0).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/expected.h"

namespace simdjson::dom {
class document;
}

namespace vantorel::core::json {

// The first and the last sizeof(Word) of `n` bytes (n at least that) are the same in both.
template <typename Word>
[[gnu::always_inline]] inline bool sameEnds(const char* a, const char* b, std::size_t n) noexcept {
    Word a1, b1, a2, b2;
    std::memcpy(&a1, a, sizeof a1);
    std::memcpy(&b1, b, sizeof b1);
    std::memcpy(&a2, a + n - sizeof a2, sizeof a2);
    std::memcpy(&b2, b + n - sizeof b2, sizeof b2);
    return a1 == b1 && a2 == b2;
}

// Member and field names are short: compared in place by whole words, without a call. The reader's
// own: its callers compare the names of members, record fields and wire values it has read.
[[gnu::always_inline]] inline bool sameName(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n > 32) return a == b;
    if (n > 16) {
        // The first 16 bytes and the last 16 overlap or meet when n is at most 32: the whole name.
        return sameEnds<std::uint64_t>(a.data(), b.data(), 16) &&
               sameEnds<std::uint64_t>(a.data() + n - 16, b.data() + n - 16, 16);
    }
    if (n >= 8) return sameEnds<std::uint64_t>(a.data(), b.data(), n);
    if (n >= 4) return sameEnds<std::uint32_t>(a.data(), b.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

enum class Type : std::uint8_t {
    null,
    boolean,
    integer,          // a whole number that fits 64-bit signed
    unsignedInteger,  // a whole number above the signed range that fits 64-bit unsigned
    number,           // written with a fraction or an exponent
    string,
    array,
    object,
};

class Value;

// One member of an object.
struct Member;

// A read-only view of one value inside a Document; cheap to copy. It reads the parser's tape (one
// 64-bit word per value, its kind in the top byte; containers hold the index just past their end,
// strings their offset in the string buffer, where a 32-bit length precedes the bytes; numbers
// take the next word) directly, so the accessors below compile to a few loads.
class Value {
public:
    Value() noexcept = default;

    // Kept beside the position: every reader asks for it, often more than once.
    Type type() const noexcept { return type_; }
    bool isNull() const noexcept { return type() == Type::null; }
    bool isBool() const noexcept { return type() == Type::boolean; }
    bool isString() const noexcept { return type() == Type::string; }
    bool isObject() const noexcept { return type() == Type::object; }
    bool isArray() const noexcept { return type() == Type::array; }
    // Any of the three number types.
    bool isNumber() const noexcept {
        return type_ == Type::integer || type_ == Type::unsignedInteger || type_ == Type::number;
    }

    // Preconditions: the matching type (otherwise false, 0 or empty; int64() of an unsigned value
    // and uint64() of a negative one are 0).
    bool boolean() const noexcept { return tape_ && kind() == 't'; }
    std::int64_t int64() const noexcept {
        if (type_ != Type::integer) return 0;
        return static_cast<std::int64_t>(tape_[index_ + 1]);
    }
    std::uint64_t uint64() const noexcept {
        if (type_ == Type::unsignedInteger) return tape_[index_ + 1];
        if (type_ == Type::integer && static_cast<std::int64_t>(tape_[index_ + 1]) >= 0) return tape_[index_ + 1];
        return 0;
    }
    // Any number type, widened to double.
    double number() const noexcept {
        switch (type_) {
            case Type::integer: return static_cast<double>(static_cast<std::int64_t>(tape_[index_ + 1]));
            case Type::unsignedInteger: return static_cast<double>(tape_[index_ + 1]);
            case Type::number: {
                double out;
                std::memcpy(&out, &tape_[index_ + 1], sizeof out);
                return out;
            }
            default: return 0.0;
        }
    }
    std::string_view string() const noexcept {
        if (type_ != Type::string) return {};
        return stringAt(tape_, strings_, index_);
    }

    // Objects: the member's value, or none when the name is absent (or this is not an object).
    std::optional<Value> find(std::string_view name) const noexcept;
    // Objects and arrays: number of members or elements; 0 for anything else.
    std::size_t size() const noexcept;

    class MemberIterator;
    class ElementIterator;
    struct MemberRange;
    struct ElementRange;
    // Precondition: isObject() / isArray() (otherwise an empty range).
    MemberRange members() const noexcept;
    ElementRange elements() const noexcept;

private:
    template <typename Range>
    Range childrenOf(Type kind) const noexcept;
    friend class Document;
    friend struct DocumentAccess;
    friend class MemberIterator;
    friend class ElementIterator;

    Value(const std::uint64_t* tape, const std::uint8_t* strings, std::uint32_t index) noexcept
        : tape_(tape), strings_(strings), index_(index), type_(typeOfKind(static_cast<char>(tape[index] >> 56))) {}
    // With the value's tape word already at hand.
    Value(const std::uint64_t* tape, const std::uint8_t* strings, std::uint32_t index, char kind) noexcept
        : tape_(tape), strings_(strings), index_(index), type_(typeOfKind(kind)) {}

    char kind() const noexcept { return static_cast<char>(tape_[index_] >> 56); }
    // By table rather than by switch: a jump per value costs more than the switch saves.
    static constexpr Type typeOfKind(char kind) noexcept { return kTypeOfKind[static_cast<unsigned char>(kind)]; }
    static constexpr std::array<Type, 256> kTypeOfKind = [] {
        std::array<Type, 256> types{};
        types['['] = Type::array;
        types['{'] = Type::object;
        types['l'] = Type::integer;
        types['u'] = Type::unsignedInteger;
        types['d'] = Type::number;
        types['"'] = Type::string;
        types['t'] = Type::boolean;
        types['f'] = Type::boolean;
        return types;
    }();
    static std::string_view stringAt(const std::uint64_t* tape, const std::uint8_t* strings, std::uint32_t index) noexcept {
        const std::uint8_t* at = strings + (tape[index] & 0x00FF'FFFF'FFFF'FFFFull);
        std::uint32_t length;
        std::memcpy(&length, at, sizeof length);
        return {reinterpret_cast<const char*>(at + sizeof length), length};
    }
    // The index just past the value at `index`.
    static std::uint32_t after(const std::uint64_t* tape, std::uint32_t index) noexcept {
        switch (static_cast<char>(tape[index] >> 56)) {
            case '{':
            case '[': return static_cast<std::uint32_t>(tape[index]);
            case 'l':
            case 'u':
            case 'd': return index + 2;
            default: return index + 1;
        }
    }

    const std::uint64_t* tape_ = nullptr;
    const std::uint8_t* strings_ = nullptr;
    std::uint32_t index_ = 0;
    Type type_ = Type::null;
};

struct Member {
    std::string_view name;
    Value value;
};

class Value::MemberIterator {
public:
    Member operator*() const noexcept {
        return Member{stringAt(tape_, strings_, index_), Value(tape_, strings_, index_ + 1)};
    }
    MemberIterator& operator++() noexcept {
        index_ = after(tape_, index_ + 1);
        return *this;
    }
    bool operator==(const MemberIterator& other) const noexcept { return index_ == other.index_; }

private:
    friend class Value;
    const std::uint64_t* tape_ = nullptr;
    const std::uint8_t* strings_ = nullptr;
    std::uint32_t index_ = 0;  // the member's name
};

class Value::ElementIterator {
public:
    Value operator*() const noexcept { return Value(tape_, strings_, index_); }
    ElementIterator& operator++() noexcept {
        index_ = after(tape_, index_);
        return *this;
    }
    bool operator==(const ElementIterator& other) const noexcept { return index_ == other.index_; }

private:
    friend class Value;
    const std::uint64_t* tape_ = nullptr;
    const std::uint8_t* strings_ = nullptr;
    std::uint32_t index_ = 0;
};

struct Value::MemberRange {
    MemberIterator first, last;
    MemberIterator begin() const noexcept { return first; }
    MemberIterator end() const noexcept { return last; }
};
struct Value::ElementRange {
    ElementIterator first, last;
    ElementIterator begin() const noexcept { return first; }
    ElementIterator end() const noexcept { return last; }
};

// The children of an object or array lie between its opening word and its closing one.
template <typename Range>
Range Value::childrenOf(Type kind) const noexcept {
    Range r;
    if (type_ != kind) return r;
    r.first.tape_ = r.last.tape_ = tape_;
    r.first.strings_ = r.last.strings_ = strings_;
    r.first.index_ = index_ + 1;
    r.last.index_ = static_cast<std::uint32_t>(tape_[index_]) - 1;  // the closing word
    return r;
}

inline Value::MemberRange Value::members() const noexcept { return childrenOf<MemberRange>(Type::object); }
inline Value::ElementRange Value::elements() const noexcept { return childrenOf<ElementRange>(Type::array); }

inline std::optional<Value> Value::find(std::string_view name) const noexcept {
    for (const Member m : members()) {
        if (m.name == name) return m.value;
    }
    return std::nullopt;
}

// A parsed document; owns the data every Value of it points into. Move-only.
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The top-level object.
    Value root() const noexcept;

private:
    friend struct DocumentAccess;
    Document();
    std::unique_ptr<simdjson::dom::document> doc_;
};

struct Limits {
    std::size_t maxBytes = 65'536;
    // Open objects and arrays at once, the top-level object included.
    std::size_t maxDepth = 256;
};

enum class ParseFailure {
    invalid,    // empty, over the size limit, not an object at the top, a name given twice, too deep
    malformed,  // not well-formed JSON text (including text that is not UTF-8)
};
// "invalid", "malformed".
std::string_view toString(ParseFailure failure);

// The parser reads up to this many bytes past the end of the text (never acting on them). Text with
// that many readable bytes after it (a ReadAheadText) is parsed where it lies; other text is copied first.
inline constexpr std::size_t kReadAhead = 64;

// Text followed by kReadAhead zero bytes the parser may read. Made only by withReadAhead and never
// changed afterwards, so the room after the text is carried with it (a copy has its own) and cannot
// be assumed of any other text.
class ReadAheadText {
public:
    std::string_view text() const { return {bytes_.data(), size()}; }
    operator std::string_view() const { return text(); }
    std::size_t size() const { return bytes_.size() < kReadAhead ? 0 : bytes_.size() - kReadAhead; }
    bool empty() const { return size() == 0; }
    friend bool operator==(const ReadAheadText& a, std::string_view b) { return a.text() == b; }

private:
    friend ReadAheadText withReadAhead(std::string_view text);
    // Tests fill the room with bytes that would read as more JSON.
    friend struct ReadAheadTextProbe;
    explicit ReadAheadText(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;  // the text, then the room
};

// A copy of the text with the room after it.
ReadAheadText withReadAhead(std::string_view text);

// The strict reader. A top-level list is `invalid`; any other top-level non-object is `malformed`.
Expected<Document, ParseFailure> parseObject(std::string_view bytes, const Limits& limits);

// The same, also picking members of the top-level object while their names are checked, so a
// caller that reads a few known members does not look for them again: picked[i] is the value of
// the member named names[i] (distinct ASCII names), or none when there is no such member.
// Meaningful only when the document is returned.
Expected<Document, ParseFailure> parseObject(std::string_view bytes, const Limits& limits,
                                             std::span<const std::string_view> names,
                                             std::span<std::optional<Value>> picked);
// The same, parsing the text where it lies.
Expected<Document, ParseFailure> parseObject(const ReadAheadText& text, const Limits& limits,
                                             std::span<const std::string_view> names,
                                             std::span<std::optional<Value>> picked);

struct WriterOptions {
    // Write "/" as "\/".
    bool escapeSlash = false;
    // Canonical forms: object members written by records and copied values in byte order of
    // their names, and doubles that hold a whole number within ±2^53 written as integers.
    bool canonical = false;
    // Pretty form: one member or element a line, indented by two spaces, "name": value, members
    // of copied values in byte order of their names, and a line feed after the top-level value.
    bool pretty = false;
};

class Writer {
public:
    explicit Writer(WriterOptions options = {});

    const WriterOptions& options() const { return options_; }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // A member name; the member's value follows.
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t v);
    void unsignedInteger(std::uint64_t v);
    void number(double v);
    void boolean(bool v);
    void null();
    // A copy of a parsed value (members sorted when canonical).
    void value(const Value& v);

    // False after any value JSON cannot carry.
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }
    // The text, or none when the writer failed.
    std::optional<std::string> result() &&;

private:
    void separate();
    void opened();
    void closing(bool empty);
    void ended();
    void quoted(std::string_view text);

    WriterOptions options_;
    std::string out_;
    bool needComma_ = false;
    bool ok_ = true;
    // Pretty form: open containers, and whether a member name was just written.
    std::size_t depth_ = 0;
    bool afterKey_ = false;
};

class Node;
bool operator==(const Node& a, const Node& b) noexcept;

// An owned, editable JSON value.
class Node {
public:
    using Array = std::vector<Node>;
    // Members in byte order of their names, as the pretty and canonical forms write them.
    using Object = std::map<std::string, Node, std::less<>>;

    Node() noexcept = default;  // null
    // Out of line: GCC 12 misreads the inlined moves of the recursive variant as uses of
    // uninitialised storage.
    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
    ~Node();
    Node(std::nullptr_t) noexcept {}
    Node(bool v) noexcept : v_(v) {}
    Node(int v) noexcept : v_(std::int64_t{v}) {}
    Node(std::int64_t v) noexcept : v_(v) {}
    Node(std::uint64_t v) noexcept : v_(v) {}
    Node(double v) noexcept : v_(v) {}
    Node(std::string v) : v_(std::move(v)) {}
    Node(std::string_view v) : v_(std::string(v)) {}
    Node(const char* v) : v_(std::string(v)) {}
    Node(Array v) : v_(std::move(v)) {}
    Node(Object v) : v_(std::move(v)) {}

    static Node emptyObject() { return Node(Object{}); }
    static Node emptyArray() { return Node(Array{}); }
    // A copy of a parsed value.
    static Node copyOf(const Value& v);
    // A top-level object read with the strict reader (see parseObject).
    static Expected<Node, ParseFailure> parse(std::string_view bytes, const Limits& limits);

    Type type() const noexcept;
    bool isNull() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
    bool isBool() const noexcept { return std::holds_alternative<bool>(v_); }
    bool isNumber() const noexcept;
    bool isString() const noexcept { return std::holds_alternative<std::string>(v_); }
    bool isArray() const noexcept { return std::holds_alternative<Array>(v_); }
    bool isObject() const noexcept { return std::holds_alternative<Object>(v_); }

    // Preconditions: the matching type.
    bool boolean() const { return std::get<bool>(v_); }
    const std::string& string() const { return std::get<std::string>(v_); }
    const Array& array() const { return std::get<Array>(v_); }
    Array& array() { return std::get<Array>(v_); }
    const Object& object() const { return std::get<Object>(v_); }
    Object& object() { return std::get<Object>(v_); }
    // Whole numbers only (none for a fraction or out of range).
    std::optional<std::int64_t> int64() const noexcept;

    // Objects: the member, or null when absent (or this is not an object).
    const Node* find(std::string_view name) const noexcept;
    Node* find(std::string_view name) noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
    // Objects: the member, created as null when absent. Precondition: isObject().
    Node& operator[](std::string_view name);
    // Objects: removes the member; false when it was absent.
    bool erase(std::string_view name);

    // Members in byte order of their names.
    void write(Writer& w) const;

    friend bool operator==(const Node& a, const Node& b) noexcept;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// Pretty text of a node (sorted members, "/" unescaped, final line feed), or none when it holds
// text that is not UTF-8 or a number JSON cannot carry.
std::optional<std::string> prettyText(const Node& node);

// Compact text of a parsed value in canonical form (see WriterOptions), or none.
std::optional<std::string> canonicalText(const Value& v, bool escapeSlash = false);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(std::string_view bytes) noexcept;

// The shortest text that reads back as exactly this finite double, with ".0" on whole numbers
// below 10^15 and an exponent ("1e+20", "1e-05") outside [10^-4, 10^15).
std::string formatDouble(double v);

}  // namespace vantorel::core::json
