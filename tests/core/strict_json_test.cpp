#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <string>

using vantorel::core::NativeRemoteInput;
using Failure = NativeRemoteInput::Failure;

namespace {

enum class Want { ok, invalid, malformed };

Want outcome(std::string_view bytes) {
    auto r = NativeRemoteInput::validatedObject(bytes);
    if (r) return Want::ok;
    return r.error() == Failure::invalid ? Want::invalid : Want::malformed;
}

std::string sized(size_t total) {
    // {"k":"xxxx…"} padded to exactly `total` bytes
    std::string s = R"({"k":")";
    s += std::string(total - s.size() - 2, 'x');
    s += "\"}";
    return s;
}

TEST(StrictJson, Cases) {
    const struct {
        const char* name;
        std::string bytes;
        Want want;
    } cases[] = {
        {"empty", "", Want::invalid},
        {"exactly 64 KiB", sized(65'536), Want::ok},
        {"one byte over", sized(65'537), Want::invalid},
        {"top-level list", "[1,2]", Want::invalid},
        {"top-level number", "42", Want::malformed},
        {"top-level string", "\"x\"", Want::malformed},
        {"trailing comma", R"({"a":1,})", Want::malformed},
        {"comment", R"({"a":1 /* c */})", Want::malformed},
        {"trailing garbage", R"({"a":1} x)", Want::malformed},
        {"plain object", R"({"a":1,"b":[true,null,{"c":"d"}]})", Want::ok},
        {"duplicate", R"({"a":1,"a":2})", Want::invalid},
        {"duplicate with spaces before colon", "{\"a\" \t\r\n: 1, \"a\"\n:2}", Want::invalid},
        {"duplicate via escape", R"({"ab":1,"\u0061b":2})", Want::invalid},
        {"duplicate via escaped solidus", R"({"a/b":1,"a\/b":2})", Want::invalid},
        {"duplicate canonically equivalent", "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}", Want::invalid},
        {"same name outer and inner", R"({"a":{"a":{"a":1}}})", Want::ok},
        {"same name in list elements", R"({"l":[{"a":1},{"a":2}]})", Want::ok},
        {"braces and quotes inside strings", R"({"a":"{[:\"}]","b":"\\"})", Want::ok},
        {"deep duplicate", R"({"x":[{"y":{"z":[{"q":1,"q":2}]}}]})", Want::invalid},
        {"invalid UTF-8", "{\"a\":\"\xff\"}", Want::malformed},
        {"UTF-16 input", std::string("\xff\xfe{\0\"\0a\0\"\0:\0001\0}\0", 16), Want::malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.want) << c.name;
}

TEST(StrictJson, KeepsValuesAndTypes) {
    using vantorel::core::json::Type;
    auto r = NativeRemoteInput::validatedObject(R"({"b":true,"n":1,"u":18446744073709551615,"d":1.5,"s":"x","z":null})");
    ASSERT_TRUE(r);
    const auto root = r->root();
    EXPECT_EQ(root.find("b")->type(), Type::boolean);
    EXPECT_EQ(root.find("n")->type(), Type::integer);
    EXPECT_EQ(root.find("u")->uint64(), 18446744073709551615ull);
    EXPECT_EQ(root.find("d")->type(), Type::number);
    EXPECT_EQ(root.find("s")->string(), "x");
    EXPECT_TRUE(root.find("z")->isNull());
    EXPECT_FALSE(root.find("missing"));
}

TEST(StrictJson, NestingIsBoundedWithoutExhaustingTheStack) {
    const auto nest = [](size_t depth) {
        std::string s = R"({"a":)";
        for (size_t i = 1; i < depth; ++i) s += "[";
        s += "0";
        for (size_t i = 1; i < depth; ++i) s += "]";
        return s + "}";
    };
    EXPECT_EQ(outcome(nest(256)), Want::ok);
    EXPECT_EQ(outcome(nest(257)), Want::invalid);
    // 30,000 levels still fit inside the size limit and must be refused, not crash.
    std::string deep = nest(30'000);
    ASSERT_LE(deep.size(), NativeRemoteInput::kMaxBytes);
    EXPECT_EQ(outcome(deep), Want::invalid);
    std::string objects;
    for (int i = 0; i < 20'000; ++i) objects += R"({"a":)";
    objects += "1";
    objects += std::string(20'000, '}');
    EXPECT_EQ(outcome(objects), Want::invalid);
}

}  // namespace
