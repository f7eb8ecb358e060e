// The checks before any schema: keys with their escapes resolved and the credential screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/native_operation_parameters.h"

namespace vantorel::protocol {
namespace {

using Keys = std::vector<std::string>;

TEST(NativeParameterKeys, FindsKeysAndSkipsValues) {
    struct Case {
        std::string json;
        Keys keys;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":"x"})", {"a", "b"}},
        {"{ \"a\" \t\r\n : true }", {"a"}},
        // A value that looks like a key, with escaped quotes and a colon inside.
        {R"({"text":"\"a\": 1, \"b\":"})", {"text"}},
        {R"({"t\u0065xt":"v"})", {"text"}},
        {R"({"a\\":"v"})", {"a\\"}},
        {R"({"\ud83d\ude00":1})", {"\xF0\x9F\x98\x80"}},
        {"{}", {}},
    };
    for (const Case& c : cases) {
        const auto read = readNativeParameters(c.json);
        ASSERT_TRUE(read) << c.json;
        Keys keys;
        for (const core::json::Member member : read->root().members()) keys.emplace_back(member.name);
        EXPECT_EQ(keys, c.keys) << c.json;
    }
}

TEST(NativeParameterKeys, RepeatsAndBadEscapes) {
    struct Case {
        std::string json;
        NativeParametersError error;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", NativeParametersError::invalidArguments},
        {R"({"text":"x","t\u0065xt":"y"})", NativeParametersError::invalidArguments},
        {R"({"a":1,"b":2, "a" :3})", NativeParametersError::invalidArguments},
        {R"({"\uZZZZ":1})", NativeParametersError::malformedJson},
        {R"({"\ud83d":1})", NativeParametersError::malformedJson},
        {R"({"\q":1})", NativeParametersError::malformedJson},
    };
    for (const Case& c : cases) {
        const auto read = readNativeParameters(c.json);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
}

TEST(NativeParametersRead, ObjectOfScalarsOnly) {
    EXPECT_TRUE(readNativeParameters(R"({"a":"x","b":1.5,"c":false,"d":-3})"));
    for (const std::string json : {R"({"a":null})", R"({"a":[1]})", R"({"a":{}})", R"({"a":1,"b":{"c":1}})"}) {
        const auto read = readNativeParameters(json);
        ASSERT_FALSE(read) << json;
        EXPECT_EQ(read.error(), NativeParametersError::invalidArguments) << json;
    }
}

TEST(NativeParametersRead, CredentialInAnyStringValue) {
    EXPECT_FALSE(readNativeParameters(R"({"a":1,"note":"see -----BEGIN OPENSSH PRIVATE KEY-----"})"));
    EXPECT_TRUE(readNativeParameters(R"({"a":1,"note":"-----BEGIN OPENSSH PUBLIC KEY-----"})"));
    EXPECT_TRUE(looksLikeCredential("line one\n-----BEGIN RSA PRIVATE KEY-----\nAAAA"));
    EXPECT_FALSE(looksLikeCredential("-----begin rsa private key-----"));
}

}  // namespace
}  // namespace vantorel::protocol
