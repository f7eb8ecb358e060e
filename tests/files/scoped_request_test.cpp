// The strict decoder of scoped-files requests and the JSON form of their answers.

#include <gtest/gtest.h>

#include "core/iso8601.h"
#include "core/record.h"
#include "files/grants/native_folder_scope.h"
#include "files/scoped/native_scoped_files_request.h"
#include "files/scoped/native_scoped_files_response.h"

namespace vantorel::testing {
namespace {

using files::NativeScopedFilesOperation;
using files::NativeScopedFilesRequest;
using files::NativeScopedFilesResponse;

constexpr std::int64_t kNow = 1'780'000'000'000;
constexpr const char* kSession = "session-1";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kId = "0b7f4a4e-6c1d-4f3a-9a57-2c1f0c8d9e11";
constexpr const char* kRevision = "5c2e1d7a-8b9f-4e6d-a3c2-1f0e9d8c7b6a";
const std::string kVersionHex(64, 'a');

std::string scopeJson() {
    const std::vector<files::NativeFolderGrantSelection> folders{{kId, kRevision}};
    return std::string(R"({"version":1,"fingerprint":")") + files::NativeFileScope::digest(folders) +
           R"(","folders":[{"id":")" + kId + R"(","revision":")" + kRevision + R"("}]})";
}

std::string envelope(const std::string& payload, const std::string& requestId = "\"r-1\"",
                     std::int64_t at = kNow, const std::string& extra = "") {
    return std::string(R"({"type":"SCOPED_FILE_ACCESS","sourceRole":"server","sessionId":")") + kSession +
           R"(","protocolVersion":")" + kVersion + R"(","timestamp":")" + *core::formatIso8601Millis(at) +
           R"(","requestId":)" + requestId + R"(,"payload":)" + payload + extra + "}";
}

bool decodes(const std::string& bytes) {
    return NativeScopedFilesRequest::decode(bytes, std::string(kSession), kVersion, kNow).has_value();
}

std::string chunk(const std::string& rest) {
    return R"({"version":1,"operation":"chunk","connectionId":"c1","fileScope":)" + scopeJson() +
           R"(,"fileId":")" + kId + "\"" + rest + "}";
}
std::string search(const std::string& inner) {
    return R"({"version":1,"operation":"search","connectionId":"c1","fileScope":)" + scopeJson() +
           R"(,"search":{)" + inner + "}}";
}
std::string hints(const std::string& query, const std::string& sources, const std::string& targets,
                  bool withScope) {
    return R"({"version":1,"operation":"contextHints","connectionId":"c1","hints":{"query":)" + query +
           R"(,"sources":)" + sources + R"(,"targets":)" + targets + R"(,"limit":5})" +
           (withScope ? ",\"fileScope\":" + scopeJson() : "") + "}";
}

TEST(ScopedFilesDecoder, RefusesEverythingOutsideTheOneShapeOfEachOperation) {
    const std::string capabilities = R"({"version":1,"operation":"capabilities"})";
    const std::string projects = R"({"version":1,"operation":"projects","connectionId":"c1","fileScope":)" +
                                 scopeJson() + R"(,"query":"","limit":5})";
    const std::string desktop = R"({"version":1,"operation":"desktopTargets","connectionId":"c1","desktop":)";
    struct Case {
        const char* name;
        std::string bytes;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"capabilities", envelope(capabilities), true},
        {"eighth key", envelope(capabilities, "\"r-1\"", kNow, R"(,"extra":1)"), false},
        {"no requestId",
         std::string(R"({"type":"SCOPED_FILE_ACCESS","sourceRole":"server","sessionId":"session-1",)"
                     R"("protocolVersion":"0.1.0","timestamp":")") +
             *core::formatIso8601Millis(kNow) + R"(","payload":)" + capabilities + "}",
         false},
        {"128-byte requestId", envelope(capabilities, "\"" + std::string(128, 'r') + "\""), true},
        {"129-byte requestId", envelope(capabilities, "\"" + std::string(129, 'r') + "\""), false},
        {"multi-byte requestId over 128", envelope(capabilities, "\"" + std::string(127, 'r') + "é\""), false},
        {"empty requestId", envelope(capabilities, "\"\""), false},
        {"NUL in requestId", envelope(capabilities, R"("r\u0000")"), false},
        {"60 s before", envelope(capabilities, "\"r\"", kNow - 60'000), true},
        {"60 s after", envelope(capabilities, "\"r\"", kNow + 60'000), true},
        {"60.001 s away", envelope(capabilities, "\"r\"", kNow - 60'001), false},
        {"capabilities with connectionId", envelope(R"({"version":1,"operation":"capabilities","connectionId":"c1"})"),
         false},
        {"version 2", envelope(R"({"version":2,"operation":"capabilities"})"), false},
        {"version \"1\"", envelope(R"({"version":"1","operation":"capabilities"})"), false},
        {"unknown operation", envelope(R"({"version":1,"operation":"delete"})"), false},
        {"chunk offset 0 without version", envelope(chunk(R"(,"offset":0,"limit":65536)")), true},
        {"chunk offset 1 without version", envelope(chunk(R"(,"offset":1,"limit":10)")), false},
        {"chunk offset 104857600", envelope(chunk(R"(,"offset":104857600,"limit":1,"expectedVersion":")" + kVersionHex + "\"")),
         true},
        {"chunk offset 104857601",
         envelope(chunk(R"(,"offset":104857601,"limit":1,"expectedVersion":")" + kVersionHex + "\"")), false},
        {"chunk negative offset", envelope(chunk(R"(,"offset":-1,"limit":1)")), false},
        {"chunk limit 0", envelope(chunk(R"(,"offset":0,"limit":0)")), false},
        {"chunk limit 65537", envelope(chunk(R"(,"offset":0,"limit":65537)")), false},
        {"upper-case expectedVersion",
         envelope(chunk(R"(,"offset":0,"limit":1,"expectedVersion":")" + std::string(64, 'A') + "\"")), false},
        {"upper-case fileId",
         envelope(R"({"version":1,"operation":"metadata","connectionId":"c1","fileScope":)" + scopeJson() +
                  R"(,"fileId":"0B7F4A4E-6C1D-4F3A-9A57-2C1F0C8D9E11"})"),
         false},
        {"lower-case fileId",
         envelope(R"({"version":1,"operation":"metadata","connectionId":"c1","fileScope":)" + scopeJson() +
                  R"(,"fileId":")" + kId + "\"}"),
         true},
        {"files without fileScope",
         envelope(R"({"version":1,"operation":"metadata","connectionId":"c1","fileId":")" + std::string(kId) + "\"}"),
         false},
        {"bad connectionId",
         envelope(R"({"version":1,"operation":"metadata","connectionId":"c 1","fileScope":)" + scopeJson() +
                  R"(,"fileId":")" + kId + "\"}"),
         false},
        {"empty search query", envelope(search(R"("query":"")")), false},
        {"search kinds twice", envelope(search(R"("query":"q","kinds":["pdf","pdf"])")), false},
        {"search kinds empty", envelope(search(R"("query":"q","kinds":[])")), false},
        {"search limit null", envelope(search(R"("query":"q","limit":null)")), false},
        {"search limit 26", envelope(search(R"("query":"q","limit":26)")), false},
        {"search 41-byte date",
         envelope(search(R"("query":"q","modifiedAfter":"2024-05-01T10:00:00.00000000000000000000Z")")), false},
        {"search dates in any order",
         envelope(search(
             R"("query":"q","modifiedAfter":"2024-05-02T10:00:00Z","modifiedBefore":"2024-05-01T10:00:00.250Z")")),
         true},
        {"search date without time", envelope(search(R"("query":"q","createdAfter":"2024-05-01")")), false},
        {"search unknown key", envelope(search(R"("query":"q","sort":"name")")), false},
        {"empty projects query", envelope(projects), true},
        {"knownAliases with a blank query", envelope(hints(R"("   ")", R"(["knownAliases"])", R"(["desktop"])", false)),
         false},
        {"actionHistory with an empty query", envelope(hints(R"("")", R"(["actionHistory"])", R"(["desktop"])", false)),
         true},
        {"files target without fileScope", envelope(hints(R"("q")", R"(["actionHistory"])", R"(["files"])", false)),
         false},
        {"files target with fileScope", envelope(hints(R"("q")", R"(["actionHistory"])", R"(["files"])", true)), true},
        {"desktop target with fileScope", envelope(hints(R"("q")", R"(["actionHistory"])", R"(["desktop"])", true)),
         false},
        {"hints fileScope null",
         envelope(R"({"version":1,"operation":"contextHints","connectionId":"c1","hints":{"query":"q","sources":)"
                  R"(["actionHistory"],"targets":["desktop"],"limit":5},"fileScope":null})"),
         false},
        {"desktop", envelope(desktop + R"({"query":"mail","scopes":["windows"],"intent":"focus"}})"), true},
        {"desktop blank query", envelope(desktop + R"({"query":" \n ","scopes":["windows"],"intent":"focus"}})"),
         false},
        {"desktop four scopes",
         envelope(desktop + R"({"query":"m","scopes":["windows","openApps","installedApps","files"],"intent":"focus"}})"),
         false},
        {"desktop unknown intent", envelope(desktop + R"({"query":"m","scopes":["windows"],"intent":"delete"}})"), false},
        {"duplicate key", envelope(R"({"version":1,"version":1,"operation":"capabilities"})"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decodes(c.bytes), c.passes) << c.name;

    // Without a session nothing passes, not even a request whose session is empty too.
    EXPECT_FALSE(NativeScopedFilesRequest::decode(envelope(capabilities), std::nullopt, kVersion, kNow));
    EXPECT_FALSE(NativeScopedFilesRequest::decode(envelope(capabilities), std::string(), kVersion, kNow));
    EXPECT_FALSE(NativeScopedFilesRequest::decode(envelope(capabilities), std::string(kSession), "0.2.0", kNow));
}

TEST(ScopedFilesDecoder, KeepsTheRequestAndPassesTheScopesOwnRefusalOn) {
    const auto decoded = NativeScopedFilesRequest::decode(envelope(chunk(R"(,"offset":0,"limit":4096)"), "\"req-9\""),
                                                          std::string(kSession), kVersion, kNow);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->requestId, "req-9");
    EXPECT_EQ(decoded->payload.operation, NativeScopedFilesOperation::chunk);
    EXPECT_EQ(decoded->payload.connectionId, "c1");
    EXPECT_EQ(decoded->payload.fileId, kId);
    EXPECT_EQ(decoded->payload.offset, 0);
    EXPECT_EQ(decoded->payload.limit, 4096);
    ASSERT_TRUE(decoded->payload.fileScope);
    EXPECT_EQ(decoded->payload.fileScope->folders.front().id, kId);

    auto badScope = scopeJson();
    badScope.replace(badScope.find("\"fingerprint\":\"") + 15, 1, "0");
    const auto refused = NativeScopedFilesRequest::decode(
        envelope(R"({"version":1,"operation":"metadata","connectionId":"c1","fileScope":)" + badScope +
                 R"(,"fileId":")" + kId + "\"}"),
        std::string(kSession), kVersion, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(std::get<files::NativeFolderGrantError>(refused.error()), files::NativeFolderGrantError::invalid);
}

TEST(ScopedFilesResponses, EachAnswerHasOnlyItsKeysAndNoNull) {
    auto capabilities = NativeScopedFilesResponse::answer(NativeScopedFilesOperation::capabilities);
    capabilities.capabilities = files::NativeScopedFileCapabilities{};
    EXPECT_EQ(*core::encodeRecord(capabilities),
              R"({"success":true,"command":"SCOPED_FILE_ACCESS","fileScopePolicyVersion":1,"operation":"capabilities",)"
              R"("capabilities":{"operations":["search","metadata","chunk","projects","desktopTargets","contextHints"],)"
              R"("maxChunkBytes":65536,"maxFileBytes":104857600,"maxResults":25,"concurrentReads":2,)"
              R"("concurrentSearches":1}})");

    EXPECT_EQ(*core::encodeRecord(NativeScopedFilesResponse::refusal(NativeScopedFilesOperation::desktopTargets,
                                                                     "FILE_ACCESS_UNAVAILABLE", std::nullopt)),
              R"({"success":false,"command":"SCOPED_FILE_ACCESS","fileScopePolicyVersion":1,)"
              R"("operation":"desktopTargets","error":"FILE_ACCESS_UNAVAILABLE"})");
    const auto chunkRefusal = *core::encodeRecord(
        NativeScopedFilesResponse::refusal(NativeScopedFilesOperation::chunk, "FILE_CHANGED", kVersionHex));
    EXPECT_NE(chunkRefusal.find(R"("scopeFingerprint":")" + kVersionHex + "\""), std::string::npos);
    EXPECT_EQ(chunkRefusal.find("null"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::testing
