// The strict reader's limits and value views, and the writer's texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantorel::core::json {

// The room after a text, to fill.
struct ReadAheadTextProbe {
    static std::span<char> room(ReadAheadText& text) {
        return {text.bytes_.data() + text.size(), text.bytes_.size() - text.size()};
    }
};

namespace {

enum class Want { ok, invalid, malformed };

Want outcome(std::string_view bytes, Limits limits = {}) {
    auto r = parseObject(bytes, limits);
    if (r) return Want::ok;
    return r.error() == ParseFailure::invalid ? Want::invalid : Want::malformed;
}

TEST(JsonReader, LimitsAreTheCallers) {
    const Limits frame{2'097'152, 64};
    std::string big = R"({"k":")" + std::string(2'097'152 - 8, 'x') + "\"}";
    ASSERT_EQ(big.size(), 2'097'152u);
    EXPECT_EQ(outcome(big, frame), Want::ok);
    EXPECT_EQ(outcome(big + " ", frame), Want::invalid);
    EXPECT_EQ(outcome(big), Want::invalid);  // over the default 64 KiB

    const auto nest = [](size_t depth) {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
        s += "1";
        return s + std::string(depth, '}');
    };
    EXPECT_EQ(outcome(nest(64), frame), Want::ok);
    EXPECT_EQ(outcome(nest(65), frame), Want::invalid);
    // An empty innermost container counts like any other.
    const auto empty = [](size_t depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
    EXPECT_EQ(outcome(empty(64), frame), Want::ok);
    EXPECT_EQ(outcome(empty(65), frame), Want::invalid);
    // The same parser thread switches limits back and forth.
    EXPECT_EQ(outcome(nest(200)), Want::ok);
    EXPECT_EQ(outcome(nest(200), frame), Want::invalid);
}

TEST(JsonReader, RefusesWhatOtherReadersWouldBend) {
    const struct {
        const char* name;
        std::string bytes;
        Want want;
    } cases[] = {
        {"integer beyond 64 bits", R"({"n":18446744073709551616})", Want::malformed},
        {"number beyond double", R"({"n":1e400})", Want::malformed},
        {"byte order mark in front", "\xEF\xBB\xBF{}", Want::ok},
        {"byte order mark alone", "\xEF\xBB\xBF", Want::malformed},
        {"byte order mark inside", "{\xEF\xBB\xBF}", Want::malformed},
        {"lone surrogate escape", R"({"s":"\ud800"})", Want::malformed},
        {"overlong UTF-8", "{\"s\":\"\xC0\xAF\"}", Want::malformed},
        {"NUL in a string", std::string("{\"s\":\"a\0b\"}", 11), Want::malformed},
        {"duplicate among many", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,)"
                                 R"("m":13,"n":14,"o":15,"p":16,"q":17,"r":18,"a":19})",
         Want::invalid},
        {"many distinct names", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,)"
                                R"("m":13,"n":14,"o":15,"p":16,"q":17,"r":18,"s":19})",
         Want::ok},
        {"non-ASCII names that differ", "{\"\xC3\xA9\":1,\"\xC3\xA8\":2,\"e\":3}", Want::ok},
        // Names equal only in NFC, the accent ending a name of seven, eight and nine bytes.
        {"NFC duplicate, 7 bytes", "{\"abcde\xC3\xA9\":1,\"abcdee\xCC\x81\":2}", Want::invalid},
        {"NFC duplicate, 8 bytes", "{\"abcdef\xC3\xA9\":1,\"abcdefe\xCC\x81\":2}", Want::invalid},
        {"NFC duplicate, 9 bytes", "{\"p\":{\"abcdefg\xC3\xA9\":1,\"abcdefge\xCC\x81\":2}}", Want::invalid},
        {"NFC distinct, 8 bytes", "{\"abcdef\xC3\xA9\":1,\"abcdefe\":2}", Want::ok},
        {"duplicate inside a list element", R"({"l":[1,{"x":{"y":1,"y":1}}]})", Want::invalid},
        {"negative zero", R"({"n":-0})", Want::ok},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.want) << c.name;
}

TEST(JsonNames, EqualOnlyWhenEveryByteIs) {
    for (std::size_t n = 0; n <= 40; ++n) {
        std::string a(n, 'a');
        for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('A' + i % 26);
        EXPECT_TRUE(sameName(a, std::string(a))) << n;
        EXPECT_FALSE(sameName(a, a + "x")) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string b = a;
            b[i] = static_cast<char>(b[i] ^ 0x20);
            EXPECT_FALSE(sameName(a, b)) << n << " differing at " << i;
        }
    }
}

TEST(JsonReader, ValuesAndIterationKeepOrderAndTypes) {
    auto doc = parseObject(R"({"s":"a\"b\u00e9","i":-7,"u":9223372036854775808,"d":2.5,"t":true,
                             "n":null,"l":[1,"x",{}],"o":{"k":"v"}})",
                           {});
    ASSERT_TRUE(doc);
    const Value root = doc->root();
    EXPECT_EQ(root.size(), 8u);
    std::string names;
    for (Member m : root.members()) names += std::string(m.name) + ",";
    EXPECT_EQ(names, "s,i,u,d,t,n,l,o,");
    EXPECT_EQ(root.find("s")->string(), "a\"b\xC3\xA9");
    EXPECT_EQ(root.find("i")->int64(), -7);
    EXPECT_EQ(root.find("u")->type(), Type::unsignedInteger);
    EXPECT_EQ(root.find("u")->uint64(), 9223372036854775808ull);
    EXPECT_DOUBLE_EQ(root.find("d")->number(), 2.5);
    EXPECT_DOUBLE_EQ(root.find("i")->number(), -7.0);
    EXPECT_TRUE(root.find("t")->boolean());
    EXPECT_TRUE(root.find("n")->isNull());
    const Value list = *root.find("l");
    ASSERT_TRUE(list.isArray());
    std::vector<Type> types;
    for (Value e : list.elements()) types.push_back(e.type());
    EXPECT_EQ(types, (std::vector<Type>{Type::integer, Type::string, Type::object}));
    EXPECT_EQ(root.find("o")->find("k")->string(), "v");
    EXPECT_FALSE(root.find("s")->find("k"));
    // Documents move without invalidating their values' data.
    Document moved = std::move(*doc);
    EXPECT_EQ(moved.root().find("o")->find("k")->string(), "v");
}

// Picking top-level members while the names are checked must refuse exactly what the plain
// reader refuses, wherever the name given twice is and however it is spelt.
TEST(JsonReader, PickingMembersRefusesWhatThePlainReaderRefuses) {
    static constexpr std::string_view kNames[] = {"type", "K", "payload"};
    const struct {
        const char* name;
        std::string bytes;
        Want want;
        const char* pickedType;  // the string picked as "type", or null when none
    } cases[] = {
        {"picked name twice", R"({"type":"a","type":"b"})", Want::invalid, nullptr},
        {"picked name twice, once escaped", R"({"type":"a","\u0074ype":"b"})", Want::invalid, nullptr},
        {"picked name twice, once in another normal form", "{\"K\":1,\"\xE2\x84\xAA\":2}", Want::invalid, nullptr},
        {"picked name met only after unescaping", R"({"\u0074ype":"a","payload":{}})", Want::ok, "a"},
        {"other name twice", R"({"type":"a","x":1,"x":2})", Want::invalid, nullptr},
        {"other names equal in NFC", "{\"type\":\"a\",\"\xC3\xA9\":1,\"e\xCC\x81\":2}", Want::invalid, nullptr},
        {"twice deep in an unpicked member", R"({"type":"a","x":[{"y":{"z":1,"z":2}}]})", Want::invalid, nullptr},
        {"twice deep in a picked member", R"({"type":"a","payload":{"l":[{"q":1,"q":2}]}})", Want::invalid, nullptr},
        {"picked name again inside a member", R"({"type":"a","payload":{"type":"b","K":{"type":1}}})", Want::ok, "a"},
        {"non-ASCII names that differ", "{\"type\":\"a\",\"\xC3\xA9\":1,\"K\":2}", Want::ok, "a"},
        {"too deep under a picked member", R"({"type":"a","payload":[[[1]]]})", Want::invalid, nullptr},
        {"as deep as allowed", R"({"type":"a","payload":[[1]]})", Want::ok, "a"},
        {"nothing picked", R"({"other":1})", Want::ok, nullptr},
        {"not an object", R"(["type"])", Want::invalid, nullptr},
    };
    const Limits limits{1024, 3};
    for (const auto& c : cases) {
        std::optional<Value> picked[std::size(kNames)];
        auto doc = parseObject(c.bytes, limits, kNames, picked);
        const Want got = doc ? Want::ok : doc.error() == ParseFailure::invalid ? Want::invalid : Want::malformed;
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(outcome(c.bytes, limits), c.want) << c.name;
        if (!doc) continue;
        if (c.pickedType) {
            ASSERT_TRUE(picked[0]) << c.name;
            EXPECT_EQ(picked[0]->string(), c.pickedType) << c.name;
        } else {
            EXPECT_FALSE(picked[0]) << c.name;
        }
    }
}

TEST(JsonReader, TextParsedWhereItLiesEndsWhereItsLengthSays) {
    // Text with room after it is parsed in place: whatever the room holds must change nothing,
    // and text without enough room is still parsed (from a copy).
    const struct {
        const char* name;
        std::string text;
        Want want;
    } cases[] = {
        {"whole object", R"({"a":1})", Want::ok},
        {"number at the end of a list", R"({"a":[12)", Want::malformed},
        {"open string", R"({"a":"b)", Want::malformed},
        {"a name given twice", R"({"a":1,"a":2})", Want::invalid},
        {"cut in a name", R"({"a":1,"b)", Want::malformed},
    };
    constexpr std::string_view kRoom = R"(3],"a":2,"b":"c"}                                                    )";
    static_assert(kRoom.size() >= kReadAhead);
    std::optional<Value> picked[1];
    const std::string_view names[] = {"a"};
    for (const auto& c : cases) {
        ReadAheadText roomy = withReadAhead(c.text);
        const std::span<char> after = ReadAheadTextProbe::room(roomy);
        EXPECT_GE(after.size(), kReadAhead) << c.name;
        // The room holds text that would read as more of the object.
        std::copy(kRoom.begin(), kRoom.begin() + kReadAhead, after.begin());
        const std::string_view text = roomy;
        for (const size_t room : {kReadAhead, size_t{0}}) {
            auto doc = room > 0 ? parseObject(roomy, {}, names, picked) : parseObject(text, {}, names, picked);
            const Want got = doc ? Want::ok : doc.error() == ParseFailure::invalid ? Want::invalid : Want::malformed;
            EXPECT_EQ(got, c.want) << c.name << " with room " << room;
            if (doc) {
                ASSERT_TRUE(picked[0]);
                EXPECT_EQ(picked[0]->int64(), 1) << c.name;
                EXPECT_EQ(doc->root().size(), 1u) << c.name;
            }
        }
    }
}

TEST(JsonReader, DocumentsKeepTheirDataWhileOthersComeAndGo) {
    // Parsed documents are recycled on their thread; a live one must never share with a new one.
    std::vector<Document> live;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i) {
            auto doc = parseObject(R"({"n":)" + std::to_string(round * 10 + i) + R"(,"s":"text )" + std::to_string(i) + "\"}", {});
            ASSERT_TRUE(doc);
            live.push_back(std::move(*doc));
        }
        live.erase(live.begin(), live.begin() + 4);
    }
    std::vector<int64_t> numbers;
    for (const Document& d : live) numbers.push_back(d.root().find("n")->int64());
    EXPECT_EQ(numbers, (std::vector<int64_t>{20, 21, 22, 23, 24, 25}));
    EXPECT_EQ(live.back().root().find("s")->string(), "text 5");
}

TEST(JsonWriter, Texts) {
    Writer w;
    w.beginObject();
    w.key("s");
    w.string("q\"\\/\b\f\n\r\t\x01\x7f é");
    w.key("l");
    w.beginArray();
    w.integer(std::numeric_limits<int64_t>::min());
    w.unsignedInteger(std::numeric_limits<uint64_t>::max());
    w.boolean(false);
    w.null();
    w.beginObject();
    w.endObject();
    w.beginArray();
    w.endArray();
    w.endArray();
    w.key("d");
    w.number(1.0);
    w.endObject();
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.text(),
              "{\"s\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f \xC3\xA9\","
              "\"l\":[-9223372036854775808,18446744073709551615,false,null,{},[]],\"d\":1.0}");

    Writer slash(WriterOptions{.escapeSlash = true});
    slash.string("a/b");
    EXPECT_EQ(slash.text(), R"("a\/b")");
}

TEST(JsonWriter, FailsOnWhatJsonCannotCarry) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Writer w;
        w.number(bad);
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(std::move(w).result());
    }
    for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "abc\xE2\x82"}) {
        Writer w;
        w.string(bad);
        EXPECT_FALSE(w.ok()) << bad;
        Writer k;
        k.key(bad);
        EXPECT_FALSE(k.ok()) << bad;
    }
}

TEST(JsonWriter, DoublesReadBackExactlyInTheAgentsForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},       {-0.0, "-0.0"},       {1.0, "1.0"},         {-2.0, "-2.0"},
        {0.5, "0.5"},       {93.5, "93.5"},       {0.1, "0.1"},         {0.0001, "0.0001"},
        {0.00001, "1e-05"}, {1e14, "100000000000000.0"}, {1e15, "1e+15"}, {1.5e20, "1.5e+20"},
        {123456.789, "123456.789"}, {0.6134259259259259, "0.6134259259259259"},
        {1e-300, "1e-300"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDouble(c.value), c.text);
        auto doc = parseObject(std::string(R"({"d":)") + formatDouble(c.value) + "}", {});
        ASSERT_TRUE(doc) << c.text;
        const double back = doc->root().find("d")->number();
        EXPECT_EQ(back, c.value) << c.text;
        EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
    }
}

TEST(JsonWriter, CanonicalCopiesSortNamesAndWholeDoubles) {
    auto doc = parseObject(R"({"b":{"z":1.0,"a":[2.5,3.0,{"y":null,"x":"/"}]},"a":9007199254740993.0,"B":-0.0})", {});
    ASSERT_TRUE(doc);
    EXPECT_EQ(canonicalText(doc->root()), R"({"B":0,"a":9007199254740992,"b":{"a":[2.5,3,{"x":"/","y":null}],"z":1}})");
    EXPECT_EQ(canonicalText(doc->root(), true),
              R"({"B":0,"a":9007199254740992,"b":{"a":[2.5,3,{"x":"\/","y":null}],"z":1}})");
}

TEST(JsonWriter, PrettyFormSortsIndentsAndEndsWithALineFeed) {
    auto doc = parseObject(R"({"url":"https://x/mcp","b":{"z":10.0,"a":[1,{}]},"a":[],"e":{}})", {});
    ASSERT_TRUE(doc);
    const std::string expected =
        "{\n"
        "  \"a\": [],\n"
        "  \"b\": {\n"
        "    \"a\": [\n"
        "      1,\n"
        "      {}\n"
        "    ],\n"
        "    \"z\": 10.0\n"
        "  },\n"
        "  \"e\": {},\n"
        "  \"url\": \"https://x/mcp\"\n"
        "}\n";
    Writer w(WriterOptions{.pretty = true});
    w.value(doc->root());
    EXPECT_EQ(std::move(w).result(), expected);
    // The same text from an editable copy; a scalar alone also ends its line.
    EXPECT_EQ(prettyText(Node::copyOf(doc->root())), expected);
    EXPECT_EQ(prettyText(Node("a/b")), "\"a/b\"\n");
    EXPECT_FALSE(prettyText(Node(std::nan(""))));
}

TEST(JsonNode, DeepEqualityComparesNumbersByValue) {
    const auto node = [](std::string_view text) {
        auto parsed = Node::parse(text, Limits{});
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : Node();
    };
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"({"t":10})", R"({"t":10.0})", true},
        {R"({"t":10})", R"({"t":1e1})", true},
        {R"({"t":10})", R"({"t":10.5})", false},
        {R"({"t":-0.0})", R"({"t":0})", true},
        {R"({"t":18446744073709551615})", R"({"t":18446744073709551615})", true},
        {R"({"t":9223372036854775807})", R"({"t":9223372036854775808.0})", false},
        {R"({"t":9223372036854775808})", R"({"t":9223372036854775808.0})", true},
        {R"({"t":-1})", R"({"t":18446744073709551615})", false},
        {R"({"t":1})", R"({"t":true})", false},
        {R"({"t":"1"})", R"({"t":1})", false},
        {R"({"t":null})", R"({})", false},
        {R"({"a":1,"b":[1,2]})", R"({"b":[1.0,2.0],"a":1.0})", true},
        {R"({"b":[1,2]})", R"({"b":[2,1]})", false},
        {R"({"b":[1,2]})", R"({"b":[1,2,2]})", false},
        {R"({"o":{"x":{"y":[{"z":2}]}}})", R"({"o":{"x":{"y":[{"z":2.0}]}}})", true},
        {R"({"o":{"x":1}})", R"({"o":{"x":1,"y":1}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node(c.a) == node(c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(node(c.b) == node(c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(JsonNode, EditsInPlaceAndWritesWhatItHolds) {
    auto parsed = Node::parse(R"({"hooks":{"Stop":[{"x":1}]},"keep":"/a/b","n":2.5})", Limits{});
    ASSERT_TRUE(parsed);
    Node root = *parsed;
    const Node before = root;
    root["hooks"]["Stop"].array().push_back(Node::emptyObject());
    root["new"] = Node(std::uint64_t{18446744073709551615u});
    EXPECT_TRUE(root.erase("n"));
    EXPECT_FALSE(root.erase("n"));
    EXPECT_FALSE(root == before);
    EXPECT_EQ(root.find("hooks")->find("Stop")->array().size(), 2u);
    EXPECT_EQ(root.find("absent"), nullptr);
    EXPECT_EQ(Node(3.0).int64(), 3);
    EXPECT_EQ(Node(3.5).int64(), std::nullopt);
    Writer compact;
    root.write(compact);
    EXPECT_EQ(compact.text(), R"({"hooks":{"Stop":[{"x":1},{}]},"keep":"/a/b","new":18446744073709551615})");
    // Refusals of the strict reader carry over.
    EXPECT_FALSE(Node::parse(R"({"a":1,"a":2})", Limits{}));
    EXPECT_FALSE(Node::parse("[]", Limits{}));
}

}  // namespace
}  // namespace vantorel::core::json
