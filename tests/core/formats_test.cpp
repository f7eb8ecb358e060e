// Canonical JSON, digests, ISO-8601 texts and UUID texts.
#include <gtest/gtest.h>


#include "core/json.h"
#include "core/digest.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/uuid.h"

using namespace vantorel::core;

namespace {

TEST(CanonicalJson, Goldens) {
    const struct {
        const char* input;
        bool escapeSlash;
        const char* expected;
    } cases[] = {
        {R"({"b":1,"a":"x/y"})", false, R"({"a":"x/y","b":1})"},
        {R"({"b":1,"a":"x/y"})", true, R"({"a":"x\/y","b":1})"},
        {R"({"z":{"d":[3,{"y":1,"x":2}],"c":null},"a":true})", false, R"({"a":true,"z":{"c":null,"d":[3,{"x":2,"y":1}]}})"},
        {R"({"l":["a/b","power"]})", false, R"({"l":["a/b","power"]})"},
        {R"({"q":"say \"hi\"\n\t\\","e":"é","c":"\u0001"})", false, R"({"c":"\u0001","e":"é","q":"say \"hi\"\n\t\\"})"},
        {R"({"big":9223372036854775807,"neg":-5,"u":18446744073709551615})", false,
         R"({"big":9223372036854775807,"neg":-5,"u":18446744073709551615})"},
        {R"({"f":2.0,"g":0.5})", false, R"({"f":2,"g":0.5})"},
        {R"({"B":1,"a":2,"_":3})", false, R"({"B":1,"_":3,"a":2})"},
        {R"({})", false, R"({})"},
    };
    for (const auto& c : cases) {
        auto parsed = vantorel::core::json::parseObject(c.input, {});
        ASSERT_TRUE(parsed) << c.input;
        EXPECT_EQ(vantorel::core::json::canonicalText(parsed->root(), c.escapeSlash), c.expected) << c.input;
    }
}

TEST(Digest, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Base64Url(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Base64Url("abc").size(), 43u);
}

TEST(Digest, Base64RoundTripsAndRefusesGarbage) {
    const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)};
    for (const auto& s : samples) {
        EXPECT_EQ(base64Decode(base64Encode(s)), s);
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(s)), s);
        EXPECT_EQ(base64UrlEncode(s).find('='), std::string::npos);
    }
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    // RFC 4648 test vectors for both tails, padded and not.
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("fooba"), "Zm9vYmE=");
    EXPECT_EQ(base64UrlEncode("f"), "Zg");
    EXPECT_EQ(base64UrlEncode("foob"), "Zm9vYg");
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
    const char* bad[] = {"Zm9v!", "Z", "Zm9=v", "+/8", "Zh"};
    EXPECT_FALSE(base64UrlDecode(bad[0]));
    EXPECT_FALSE(base64UrlDecode(bad[1]));
    EXPECT_FALSE(base64UrlDecode(bad[2]));
    EXPECT_FALSE(base64UrlDecode(bad[3]));  // standard alphabet in a url text
    EXPECT_FALSE(base64UrlDecode(bad[4]));  // non-zero leftover bits
    EXPECT_FALSE(base64Decode("Zm9vYg"));   // standard form needs its padding
}

TEST(Iso8601, Writers) {
    const int64_t t = 1'781'583'517'123;  // 2026-06-16T04:18:37.123Z
    EXPECT_EQ(formatIso8601Seconds(t), "2026-06-16T04:18:37Z");
    EXPECT_EQ(formatIso8601Millis(t), "2026-06-16T04:18:37.123Z");
    EXPECT_EQ(formatDatabaseTimestamp(t), "2026-06-16 04:18:37.123");
    EXPECT_EQ(formatIso8601Millis(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(formatIso8601Millis(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(formatIso8601Seconds(951'782'400'000), "2000-02-29T00:00:00Z");
    // Years outside 0000-9999 are refused, never written in a form no parser reads back.
    for (int64_t edge : {kEarliestWritableMillis, kLatestWritableMillis}) {
        EXPECT_EQ(parseIso8601Millis(*formatIso8601Millis(edge)), edge);
        EXPECT_EQ(parseDatabaseTimestamp(*formatDatabaseTimestamp(edge)), edge);
    }
    EXPECT_EQ(formatIso8601Millis(kLatestWritableMillis), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(formatIso8601Seconds(kEarliestWritableMillis), "0000-01-01T00:00:00Z");
    for (int64_t outside : {kEarliestWritableMillis - 1, kLatestWritableMillis + 1, std::numeric_limits<int64_t>::min(),
                            std::numeric_limits<int64_t>::max()}) {
        EXPECT_FALSE(formatIso8601Seconds(outside)) << outside;
        EXPECT_FALSE(formatIso8601Millis(outside)) << outside;
        EXPECT_FALSE(formatDatabaseTimestamp(outside)) << outside;
    }
}

TEST(Iso8601, StrictParsers) {
    using P = std::optional<int64_t> (*)(std::string_view);
    const struct {
        P parse;
        const char* text;
        std::optional<int64_t> expected;
    } cases[] = {
        {parseIso8601Seconds, "2026-06-16T04:18:37Z", 1'781'583'517'000},
        {parseIso8601Seconds, "2026-06-16T04:18:37.123Z", std::nullopt},
        {parseIso8601Seconds, "2026-06-16T06:18:37+02:00", 1'781'583'517'000},
        {parseIso8601Seconds, "2026-06-16 04:18:37Z", std::nullopt},
        {parseIso8601Seconds, "2026-06-16T04:18:37", std::nullopt},
        {parseIso8601Seconds, "2026-02-29T00:00:00Z", std::nullopt},
        {parseIso8601Seconds, "2028-02-29T00:00:00Z", 1'835'395'200'000},
        {parseIso8601Seconds, "2026-13-01T00:00:00Z", std::nullopt},
        {parseIso8601Seconds, "2026-06-16T24:00:00Z", std::nullopt},
        {parseIso8601Seconds, "2026-06-16T04:18:37Zjunk", std::nullopt},
        {parseIso8601Seconds, "", std::nullopt},
        {parseIso8601Millis, "2026-06-16T04:18:37.123Z", 1'781'583'517'123},
        {parseIso8601Millis, "2026-06-16T04:18:37.1Z", 1'781'583'517'100},
        {parseIso8601Millis, "2026-06-16T04:18:37.123456Z", 1'781'583'517'123},
        {parseIso8601Millis, "2026-06-16T04:18:37Z", std::nullopt},
        {parseIso8601Millis, "2026-06-16T04:18:37.Z", std::nullopt},
        {parseIso8601Millis, "2026-06-16T04:18:37.1234567890Z", std::nullopt},
        {parseIso8601, "2026-06-16T04:18:37Z", 1'781'583'517'000},
        {parseIso8601, "2026-06-16T04:18:37.5Z", 1'781'583'517'500},
        {parseIso8601, "16/06/2026", std::nullopt},
        // The first and last instants the writers take, and an offset that carries either outside.
        {parseIso8601Seconds, "0000-01-01T00:00:00Z", kEarliestWritableMillis},
        {parseIso8601Seconds, "0000-01-01T00:59:00+00:59", kEarliestWritableMillis},
        {parseIso8601Seconds, "0000-01-01T00:00:00+00:01", std::nullopt},
        {parseIso8601Millis, "0000-01-01T00:00:59.999+00:01", std::nullopt},
        {parseIso8601Millis, "9999-12-31T23:59:59.999Z", kLatestWritableMillis},
        {parseIso8601Millis, "9999-12-31T23:59:59.999999Z", kLatestWritableMillis},
        {parseIso8601Seconds, "9999-12-31T23:59:59-00:01", std::nullopt},
        {parseIso8601, "9999-12-31T23:00:00.000-01:00", std::nullopt},
        {parseDatabaseTimestamp, "0000-01-01 00:00:00.000", kEarliestWritableMillis},
        {parseDatabaseTimestamp, "9999-12-31 23:59:59.999", kLatestWritableMillis},
        {parseDatabaseTimestamp, "2026-06-16 04:18:37.123", 1'781'583'517'123},
        {parseDatabaseTimestamp, "2026-06-16 04:18:37", std::nullopt},
        {parseDatabaseTimestamp, "2026-06-16T04:18:37.123", std::nullopt},
        {parseDatabaseTimestamp, "2026-06-16 04:18:37.12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.expected) << c.text;
}

TEST(Iso8601, RoundTripAcrossCenturies) {
    for (int64_t t : {int64_t(0), int64_t(951'782'400'123), int64_t(4'102'444'799'999), int64_t(-2'208'988'800'000)}) {
        EXPECT_EQ(parseIso8601Millis(*formatIso8601Millis(t)), t);
        EXPECT_EQ(parseDatabaseTimestamp(*formatDatabaseTimestamp(t)), t);
        EXPECT_EQ(parseIso8601Seconds(*formatIso8601Seconds(t)), t / 1000 * 1000 - (t % 1000 < 0 ? 1000 : 0));
    }
}

TEST(Uuid, CaseAndShape) {
    auto upper = uuidUpper();
    auto lower = uuidLower();
    EXPECT_TRUE(isUpperUuid(upper)) << upper;
    EXPECT_TRUE(isLowerUuid(lower)) << lower;
    EXPECT_FALSE(isLowerUuid(upper));
    EXPECT_EQ(upper[14], '4');
    EXPECT_NE(uuidLower(), lower);
    EXPECT_FALSE(isUuid("not-a-uuid"));
    EXPECT_FALSE(isUuid("0123456789abcdef0123456789abcdef0123"));
    EXPECT_TRUE(isUuid("0123ABCD-0123-4abc-8def-0123456789ab"));
}

}  // namespace

namespace {

TEST(Log, EscapesControlCharactersOnceForEveryone) {
    vantorel::core::LogCapture capture;
    vantorel::core::log("Tag\n", "line one\nforged [Signaling] line\r\x1b[31m\x7f tab\t end \\u0041 é");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0],
              "[Tag\\u000a] line one\\u000aforged [Signaling] line\\u000d\\u001b[31m\\u007f tab\\u0009 end \\u0041 é");
}

}  // namespace
