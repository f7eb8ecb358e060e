#include "core/json.h"

#include <simdjson.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace vantorel::core::json {

namespace dom = simdjson::dom;

static_assert(simdjson::internal::JSON_VALUE_MASK == 0x00FF'FFFF'FFFF'FFFFull);


// ---- Value ----

struct DocumentAccess {
    static Document make() { return Document(); }
    static dom::document& doc(Document& d) { return *d.doc_; }
    // The value at that place on the tape.
    static Value value(const dom::document& doc, size_t index) {
        return Value(doc.tape.get(), doc.string_buf.get(), std::uint32_t(index));
    }
    static Value value(const std::uint64_t* tape, const std::uint8_t* strings, size_t index, char kind) {
        return Value(tape, strings, std::uint32_t(index), kind);
    }
};

std::size_t Value::size() const noexcept {
    if (type_ != Type::object && type_ != Type::array) return 0;
    const auto count = std::size_t((tape_[index_] >> 32) & simdjson::internal::JSON_COUNT_MASK);
    if (count < simdjson::internal::JSON_COUNT_MASK) return count;
    // The count saturates: walk the rest.
    std::size_t n = 0;
    if (type_ == Type::object) {
        for (auto it = members().begin(), end = members().end(); it != end; ++it) ++n;
    } else {
        for (auto it = elements().begin(), end = elements().end(); it != end; ++it) ++n;
    }
    return n;
}

// ---- Document ----



namespace {
// Parsed documents return here when they die, so the next parse on this thread reuses their tape
// and string buffers instead of allocating three blocks per message. Only small ones are kept.
constexpr std::size_t kPooledDocuments = 4;
constexpr std::size_t kPooledCapacity = 64 * 1024;
// Set once this thread's pool is gone: documents that die later (thread exit) just free.
thread_local bool documentPoolGone = false;
struct DocumentPool {
    ~DocumentPool() { documentPoolGone = true; }
    std::array<std::unique_ptr<dom::document>, kPooledDocuments> free;
    size_t count = 0;
};
thread_local DocumentPool documentPool;
}  // namespace

Document::Document() {
    auto& pool = documentPool;
    if (!documentPoolGone && pool.count > 0) {
        doc_ = std::move(pool.free[--pool.count]);
    } else {
        doc_ = std::make_unique<dom::document>();
    }
}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&& other) noexcept {
    Document old(std::move(*this));
    doc_ = std::move(other.doc_);
    return *this;
}
Document::~Document() {
    if (!doc_ || documentPoolGone) return;
    auto& pool = documentPool;
    if (pool.count < kPooledDocuments && doc_->capacity() <= kPooledCapacity) pool.free[pool.count++] = std::move(doc_);
}

Value Document::root() const noexcept { return DocumentAccess::value(*doc_, 1); }

// ---- Reading ----

namespace {

bool isAscii(std::string_view s) {
    // Eight bytes at a time: names are checked on every object of every frame.
    std::uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        any |= word;
    }
    for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
    return (any & 0x8080808080808080ull) == 0;
}

// Canonically equivalent spellings of a name compare equal in NFC.
std::string normalisedName(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(name);
    icu::UnicodeString normalised =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size()))), status);
    if (U_FAILURE(status)) return std::string(name);
    std::string out;
    normalised.toUTF8String(out);
    return out;
}

// Whether two of these names are equal (already unescaped, and in NFC where that matters).
bool anyEqual(const std::string_view* names, size_t count) {
    if (count <= 8) {
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = i + 1; j < count; ++j) {
                if (sameName(names[i], names[j])) return true;
            }
        }
        return false;
    }
    thread_local std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes;
    hashes.clear();
    for (size_t i = 0; i < count; ++i) hashes.emplace_back(std::hash<std::string_view>{}(names[i]), std::uint32_t(i));
    std::sort(hashes.begin(), hashes.end());
    for (size_t i = 1; i < count; ++i) {
        if (hashes[i].first == hashes[i - 1].first && names[hashes[i].second] == names[hashes[i - 1].second]) return true;
        // Equal hashes of different names: compare every name of the run.
        if (hashes[i].first == hashes[i - 1].first) {
            for (size_t j = i - 1; j-- > 0 && hashes[j].first == hashes[i].first;) {
                if (names[hashes[i].second] == names[hashes[j].second]) return true;
            }
        }
    }
    return false;
}

// The refusal walk: one pass along the parsed tape (simdjson's flat record of the document, each
// value in document order, member names already unescaped), visiting every member of every object
// and every element of every array. Each object's names are gathered on the way and compared once
// its members are done; the members of the top-level object named by the caller are picked on the
// way instead. `depth` counts the open containers; the parser's own count also counts an innermost
// scalar.
class RefusalWalk {
public:
    explicit RefusalWalk(size_t maxDepth) : maxDepth_(maxDepth), names_(namesOfThisThread()), open_(openOfThisThread()) {
        names_.clear();
    }

    // True when the document (an object at the top) is refused. A picked name seen again is a name
    // given twice; the others' names are compared as in any object.
    bool refused(const dom::document& doc, std::span<const std::string_view> names,
                 std::span<std::optional<Value>> picked) {
        const uint64_t* tape = doc.tape.get();
        const uint8_t* strings = doc.string_buf.get();
        const size_t end = size_t(uint32_t(tape[1]));  // just past the top-level object
        if (open_.size() < maxDepth_ + 1) open_.resize(maxDepth_ + 1);
        Open* const open = open_.data();  // not resized below
        size_t depth = 0;
        bool inObject = false;  // the word at i is a member name or the object's end
        size_t hint = 0;
        for (size_t i = 1; i < end;) {
            uint64_t word = tape[i];
            auto type = static_cast<char>(word >> 56);
            if (inObject && type != '}') {
                // A member: its name, then its value in the same step.
                const size_t at = size_t(word & simdjson::internal::JSON_VALUE_MASK);
                uint32_t length;
                std::memcpy(&length, strings + at, sizeof length);
                const std::string_view key(reinterpret_cast<const char*>(strings + at + sizeof length), length);
                word = tape[++i];
                type = static_cast<char>(word >> 56);
                const size_t p = depth == 1 ? pick(key, names, hint) : names.size();
                if (p < names.size()) {
                    if (picked[p]) return true;
                    picked[p] = DocumentAccess::value(tape, strings, i, type);
                    hint = p + 1;
                } else {
                    names_.push_back(key);
                    if (open[depth].ascii && !isAsciiName(key)) open[depth].ascii = false;
                }
                // The value is stepped over (or opened) below.
            }
            switch (type) {
                case '{':
                case '[':
                    if (++depth > maxDepth_) return true;
                    open[depth] = Open{names_.size(), type == '{', true};
                    inObject = type == '{';
                    ++i;
                    continue;
                case '}':
                    if (depth == 1 && !open[1].ascii) {
                        // A picked name may equal another name only in NFC: compare them all together.
                        for (size_t k = 0; k < names.size(); ++k) {
                            if (picked[k]) names_.push_back(names[k]);
                        }
                    }
                    if (twiceAbove(open[depth].base, open[depth].ascii)) return true;
                    [[fallthrough]];
                case ']':
                    --depth;
                    ++i;
                    inObject = depth > 0 && open[depth].object;
                    continue;
                case 'l':
                case 'u':
                case 'd':
                    i += 2;
                    continue;
                default:
                    ++i;
                    continue;
            }
        }
        return false;
    }

private:
    struct Open {
        size_t base;  // where this object's names start on the list
        bool object;
        bool ascii;  // every name so far is ASCII
    };

    // A name in the parser's string buffer: a short one is read as one word, as the buffer holds
    // its closing zero and at least a padding's worth of bytes after its last string.
    static bool isAsciiName(std::string_view name) {
        static_assert(simdjson::SIMDJSON_PADDING >= 8);
        if (name.size() > 8) return isAscii(name);
        std::uint64_t word;
        std::memcpy(&word, name.data(), 8);
        const std::uint64_t kept = name.size() == 8 ? ~0ull : (1ull << (8 * name.size())) - 1;
        return (word & kept & 0x8080808080808080ull) == 0;
    }

    static std::vector<std::string_view>& namesOfThisThread() {
        thread_local std::vector<std::string_view> names;
        return names;
    }
    static std::vector<Open>& openOfThisThread() {
        thread_local std::vector<Open> open;
        return open;
    }
    // The index of `key` in `names` (tried from `hint` first, as members usually come in the
    // caller's order), or names.size().
    static size_t pick(std::string_view key, std::span<const std::string_view> names, size_t hint) {
        if (hint < names.size() && sameName(names[hint], key)) return hint;
        for (size_t i = 0; i < names.size(); ++i) {
            if (sameName(names[i], key)) return i;
        }
        return names.size();
    }

    // Whether a name above `base` on the list is given twice; takes them off the list.
    bool twiceAbove(size_t base, bool ascii) {
        const size_t count = names_.size() - base;
        if (count < 2) {
            names_.resize(base);
            return false;
        }
        bool twice = false;
        if (ascii) {
            twice = anyEqual(names_.data() + base, count);
        } else {
            // Canonically equivalent spellings of a name compare equal in NFC.
            std::vector<std::string> normalised;
            normalised.reserve(count);
            std::vector<std::string_view> compared(names_.begin() + std::ptrdiff_t(base), names_.end());
            for (auto& name : compared) {
                if (!isAscii(name)) {
                    normalised.push_back(normalisedName(name));
                    name = normalised.back();
                }
            }
            twice = anyEqual(compared.data(), count);
        }
        names_.resize(base);
        return twice;
    }

    size_t maxDepth_;
    std::vector<std::string_view>& names_;
    std::vector<Open>& open_;
};

struct ParserSlot {
    dom::parser parser;
    size_t depth = 0;
    std::unique_ptr<char[]> padded;
    size_t paddedCapacity = 0;
};

}  // namespace

std::string_view toString(ParseFailure failure) {
    return failure == ParseFailure::malformed ? "malformed" : "invalid";
}

namespace {

// Size, parse, depth, UTF-8, numbers and an object at the top; the names are left to the walk.
Expected<Document, ParseFailure> parseTree(std::string_view bytes, const Limits& limits,
                                          size_t readableAfter) {
    if (bytes.empty() || bytes.size() > limits.maxBytes) return unexpected(ParseFailure::invalid);
    // A UTF-8 byte order mark in front is tolerated, as readers of JSON text commonly do.
    if (bytes.size() >= 3 && bytes[0] == '\xEF' && bytes[1] == '\xBB' && bytes[2] == '\xBF') bytes.remove_prefix(3);
    if (bytes.empty()) return unexpected(ParseFailure::malformed);
    thread_local ParserSlot slot;
    if (slot.depth != limits.maxDepth || slot.parser.capacity() < bytes.size()) {
        const size_t capacity = std::max(bytes.size(), std::max<size_t>(slot.parser.capacity(), 4096));
        if (slot.parser.allocate(capacity, limits.maxDepth + 1) != simdjson::SUCCESS) {
            slot.depth = 0;
            return unexpected(ParseFailure::invalid);
        }
        slot.depth = limits.maxDepth;
    }
    // The parser reads a little past the end: text without that room is parsed from a padded copy.
    const char* text = bytes.data();
    if (readableAfter < simdjson::SIMDJSON_PADDING) {
        const size_t needed = bytes.size() + simdjson::SIMDJSON_PADDING;
        if (slot.paddedCapacity < needed) {
            slot.padded = std::make_unique<char[]>(needed);
            slot.paddedCapacity = needed;
        }
        std::memcpy(slot.padded.get(), bytes.data(), bytes.size());
        std::memset(slot.padded.get() + bytes.size(), 0, simdjson::SIMDJSON_PADDING);
        text = slot.padded.get();
    }

    Document document = DocumentAccess::make();
    const auto error = slot.parser
                           .parse_into_document(DocumentAccess::doc(document), reinterpret_cast<const uint8_t*>(text),
                                                bytes.size(), /*realloc_if_needed=*/false)
                           .error();
    if (error == simdjson::DEPTH_ERROR) return unexpected(ParseFailure::invalid);
    if (error != simdjson::SUCCESS) return unexpected(ParseFailure::malformed);
    const dom::element root = DocumentAccess::doc(document).root();
    if (root.type() == dom::element_type::ARRAY) return unexpected(ParseFailure::invalid);
    if (root.type() != dom::element_type::OBJECT) return unexpected(ParseFailure::malformed);
    return document;
}

}  // namespace

static_assert(kReadAhead >= simdjson::SIMDJSON_PADDING);

ReadAheadText withReadAhead(std::string_view text) {
    std::string bytes(text.size() + kReadAhead, '\0');
    std::memcpy(bytes.data(), text.data(), text.size());
    return ReadAheadText(std::move(bytes));
}

Expected<Document, ParseFailure> parseObject(std::string_view bytes, const Limits& limits) {
    auto document = parseTree(bytes, limits, 0);
    if (document && RefusalWalk(limits.maxDepth).refused(DocumentAccess::doc(*document), {}, {}))
        return unexpected(ParseFailure::invalid);
    return document;
}

namespace {

Expected<Document, ParseFailure> parsePicking(std::string_view bytes, const Limits& limits,
                                                           std::span<const std::string_view> names,
                                                           std::span<std::optional<Value>> picked,
                                                           std::size_t readableAfter) {
    for (auto& p : picked) p.reset();
    if (picked.size() < names.size()) return unexpected(ParseFailure::invalid);
    auto document = parseTree(bytes, limits, readableAfter);
    if (document && RefusalWalk(limits.maxDepth).refused(DocumentAccess::doc(*document), names, picked))
        return unexpected(ParseFailure::invalid);
    return document;
}

}  // namespace

Expected<Document, ParseFailure> parseObject(std::string_view bytes, const Limits& limits,
                                             std::span<const std::string_view> names,
                                             std::span<std::optional<Value>> picked) {
    return parsePicking(bytes, limits, names, picked, 0);
}

Expected<Document, ParseFailure> parseObject(const ReadAheadText& text, const Limits& limits,
                                             std::span<const std::string_view> names,
                                             std::span<std::optional<Value>> picked) {
    return parsePicking(text.text(), limits, names, picked, kReadAhead);
}

// ---- Writing ----

bool isUtf8(std::string_view bytes) noexcept { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string formatDouble(double v) {
    // Shortest round-trip digits, then laid out as the agent has always written them.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, size_t(r.ptr - buf));
    std::string out;
    if (!sci.empty() && sci[0] == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    if (digits == "0") return out + "0.0";
    // value = 0.d1d2...dk × 10^n
    const int k = int(digits.size());
    const int n = exponent + 1;
    if (k <= n && n <= 15) {
        out += digits;
        out.append(size_t(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out += digits.substr(0, size_t(n));
        out += '.';
        out += digits.substr(size_t(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(size_t(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        const int shown = n - 1;
        out += shown < 0 ? '-' : '+';
        const int magnitude = shown < 0 ? -shown : shown;
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
    return out;
}

Writer::Writer(WriterOptions options) : options_(options) { out_.reserve(256); }

void Writer::separate() {
    if (afterKey_) {
        // A member's value follows its name on the same line.
        afterKey_ = false;
        return;
    }
    if (needComma_) out_ += ',';
    if (options_.pretty && depth_ > 0) {
        out_ += '\n';
        out_.append(depth_ * 2, ' ');
    }
}

void Writer::opened() {
    needComma_ = false;
    ++depth_;
}

void Writer::closing(bool empty) {
    if (depth_ > 0) --depth_;
    if (options_.pretty && !empty) {
        out_ += '\n';
        out_.append(depth_ * 2, ' ');
    }
}

void Writer::ended() {
    needComma_ = true;
    if (options_.pretty && depth_ == 0) out_ += '\n';
}

void Writer::beginObject() {
    separate();
    out_ += '{';
    opened();
}

void Writer::endObject() {
    closing(!needComma_);
    out_ += '}';
    ended();
}

void Writer::beginArray() {
    separate();
    out_ += '[';
    opened();
}

void Writer::endArray() {
    closing(!needComma_);
    out_ += ']';
    ended();
}
void Writer::quoted(std::string_view text) {
    if (!isUtf8(text)) {
        ok_ = false;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool plain = c >= 0x20 && c != '"' && c != '\\' && !(c == '/' && options_.escapeSlash);
        if (plain) continue;
        out_.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '/': out_ += "\\/"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                out_ += "\\u00";
                out_ += kHex[c >> 4];
                out_ += kHex[c & 0xF];
        }
    }
    out_.append(text.data() + run, text.size() - run);
    out_ += '"';
}

void Writer::key(std::string_view name) {
    separate();
    quoted(name);
    out_ += options_.pretty ? ": " : ":";
    needComma_ = false;
    afterKey_ = true;
}

void Writer::string(std::string_view text) {
    separate();
    quoted(text);
    ended();
}

void Writer::integer(std::int64_t v) {
    separate();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, size_t(r.ptr - buf));
    ended();
}

void Writer::unsignedInteger(std::uint64_t v) {
    separate();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, size_t(r.ptr - buf));
    ended();
}

void Writer::number(double v) {
    if (!std::isfinite(v)) {
        ok_ = false;
        separate();
        out_ += "null";
        ended();
        return;
    }
    if (options_.canonical && std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) {
        integer(static_cast<std::int64_t>(v));
        return;
    }
    separate();
    out_ += formatDouble(v);
    ended();
}

void Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
    ended();
}

void Writer::null() {
    separate();
    out_ += "null";
    ended();
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Type::null: null(); break;
        case Type::boolean: boolean(v.boolean()); break;
        case Type::integer: integer(v.int64()); break;
        case Type::unsignedInteger: unsignedInteger(v.uint64()); break;
        case Type::number: number(v.number()); break;
        case Type::string: string(v.string()); break;
        case Type::array:
            beginArray();
            for (Value e : v.elements()) value(e);
            endArray();
            break;
        case Type::object: {
            beginObject();
            if (options_.canonical || options_.pretty) {
                std::vector<Member> members;
                members.reserve(v.size());
                for (Member m : v.members()) members.push_back(m);
                std::sort(members.begin(), members.end(),
                          [](const Member& a, const Member& b) { return a.name < b.name; });
                for (const Member& m : members) {
                    key(m.name);
                    value(m.value);
                }
            } else {
                for (Member m : v.members()) {
                    key(m.name);
                    value(m.value);
                }
            }
            endObject();
            break;
        }
    }
}

std::optional<std::string> Writer::result() && {
    if (!ok_) return std::nullopt;
    return std::move(out_);
}

std::optional<std::string> canonicalText(const Value& v, bool escapeSlash) {
    Writer w(WriterOptions{.escapeSlash = escapeSlash, .canonical = true});
    w.value(v);
    return std::move(w).result();
}

// ---- Node ----

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

bool sameNumber(std::int64_t a, double b) {
    if (!std::isfinite(b) || std::trunc(b) != b || b < -kTwoTo63 || b >= kTwoTo63) return false;
    return static_cast<std::int64_t>(b) == a;
}

bool sameNumber(std::uint64_t a, double b) {
    if (!std::isfinite(b) || std::trunc(b) != b || b < 0 || b >= kTwoTo64) return false;
    return static_cast<std::uint64_t>(b) == a;
}

bool sameNumber(std::int64_t a, std::uint64_t b) { return a >= 0 && static_cast<std::uint64_t>(a) == b; }

}  // namespace

Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

Node Node::copyOf(const Value& v) {
    switch (v.type()) {
        case Type::null: return Node();
        case Type::boolean: return Node(v.boolean());
        case Type::integer: return Node(v.int64());
        case Type::unsignedInteger: return Node(v.uint64());
        case Type::number: return Node(v.number());
        case Type::string: return Node(v.string());
        case Type::array: {
            Array out;
            out.reserve(v.size());
            for (Value e : v.elements()) out.push_back(copyOf(e));
            return Node(std::move(out));
        }
        case Type::object: {
            Object out;
            for (Member m : v.members()) out.emplace(std::string(m.name), copyOf(m.value));
            return Node(std::move(out));
        }
    }
    return Node();
}

Expected<Node, ParseFailure> Node::parse(std::string_view bytes, const Limits& limits) {
    auto document = parseObject(bytes, limits);
    if (!document) return unexpected(document.error());
    return copyOf(document->root());
}

Type Node::type() const noexcept {
    switch (v_.index()) {
        case 0: return Type::null;
        case 1: return Type::boolean;
        case 2: return Type::integer;
        case 3: return Type::unsignedInteger;
        case 4: return Type::number;
        case 5: return Type::string;
        case 6: return Type::array;
        default: return Type::object;
    }
}

bool Node::isNumber() const noexcept {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_) ||
           std::holds_alternative<double>(v_);
}

std::optional<std::int64_t> Node::int64() const noexcept {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
        if (*u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(*u);
        return std::nullopt;
    }
    if (const auto* d = std::get_if<double>(&v_)) {
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kTwoTo63 && *d < kTwoTo63)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

const Node* Node::find(std::string_view name) const noexcept {
    const auto* o = std::get_if<Object>(&v_);
    if (!o) return nullptr;
    const auto it = o->find(name);
    return it == o->end() ? nullptr : &it->second;
}

Node* Node::find(std::string_view name) noexcept {
    auto* o = std::get_if<Object>(&v_);
    if (!o) return nullptr;
    const auto it = o->find(name);
    return it == o->end() ? nullptr : &it->second;
}

Node& Node::operator[](std::string_view name) {
    Object& o = std::get<Object>(v_);
    const auto it = o.find(name);
    if (it != o.end()) return it->second;
    return o.emplace(std::string(name), Node()).first->second;
}

bool Node::erase(std::string_view name) {
    auto* o = std::get_if<Object>(&v_);
    if (!o) return false;
    const auto it = o->find(name);
    if (it == o->end()) return false;
    o->erase(it);
    return true;
}

void Node::write(Writer& w) const {
    switch (v_.index()) {
        case 0: w.null(); break;
        case 1: w.boolean(std::get<bool>(v_)); break;
        case 2: w.integer(std::get<std::int64_t>(v_)); break;
        case 3: w.unsignedInteger(std::get<std::uint64_t>(v_)); break;
        case 4: w.number(std::get<double>(v_)); break;
        case 5: w.string(std::get<std::string>(v_)); break;
        case 6:
            w.beginArray();
            for (const Node& e : std::get<Array>(v_)) e.write(w);
            w.endArray();
            break;
        default:
            w.beginObject();
            for (const auto& [name, member] : std::get<Object>(v_)) {
                w.key(name);
                member.write(w);
            }
            w.endObject();
    }
}

bool operator==(const Node& a, const Node& b) noexcept {
    if (a.isNumber() && b.isNumber()) {
        const auto& x = a.v_;
        const auto& y = b.v_;
        if (x.index() == y.index()) return x == y;
        if (const auto* i = std::get_if<std::int64_t>(&x)) {
            if (const auto* u = std::get_if<std::uint64_t>(&y)) return sameNumber(*i, *u);
            return sameNumber(*i, std::get<double>(y));
        }
        if (const auto* u = std::get_if<std::uint64_t>(&x)) {
            if (const auto* i = std::get_if<std::int64_t>(&y)) return sameNumber(*i, *u);
            return sameNumber(*u, std::get<double>(y));
        }
        const double d = std::get<double>(x);
        if (const auto* i = std::get_if<std::int64_t>(&y)) return sameNumber(*i, d);
        return sameNumber(std::get<std::uint64_t>(y), d);
    }
    if (a.v_.index() != b.v_.index()) return false;
    // Arrays and objects compare their elements with this same operator.
    return a.v_ == b.v_;
}

std::optional<std::string> prettyText(const Node& node) {
    Writer w(WriterOptions{.escapeSlash = false, .canonical = false, .pretty = true});
    node.write(w);
    return std::move(w).result();
}

}  // namespace vantorel::core::json
