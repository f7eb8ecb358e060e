// The payload of "NATIVE_OPERATION_EXECUTE" and its wire command: key order, required keys, types.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"
#include "operations/native_operation_execute.h"
#include "operations/native_typed_operation_ref.h"

namespace vantorel::operations {
namespace {

const std::string kExecuteGolden =
    R"({"deviceEpoch":"3:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D",)"
    R"("binding":{"accountId":"acct/1","action":"keep-awake:set","actor":"agent","deviceId":"dev-1",)"
    R"("holder":"holder-1","operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",)"
    R"("parametersHash":"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},)"
    R"("command":{"claimId":"claim-1","revision":7,"token":"t0k3n","holder":"holder-1","action":"keep-awake:set",)"
    R"("operationId":"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc","parametersJson":"{\"enabled\":true,\"durationMinutes\":60}"}})";

NativeOperationExecute executeSample() {
    NativeOperationExecute e;
    e.deviceEpoch = "3:0F6A1D55-4B6E-4C3B-9A8D-2F1E0C9B8A7D";
    e.binding = {"0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                 "acct/1",
                 "dev-1",
                 "agent",
                 "holder-1",
                 "keep-awake:set",
                 "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"};
    e.command = {"claim-1", 7, "t0k3n", "holder-1", "keep-awake:set", "0b5e4c2a-8f1d-4c3e-9a7b-123456789abc",
                 R"({"enabled":true,"durationMinutes":60})"};
    return e;
}

TEST(NativeOperationExecuteRecord, EncodesInDeclarationOrderAndRoundTrips) {
    const auto text = executeSample().toJson();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kExecuteGolden);
    const auto decoded = NativeOperationExecute::fromJson(kExecuteGolden);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, executeSample());
    const auto operation = NativeTypedOperation::decode(decoded->command.action, decoded->command.parametersJson);
    ASSERT_TRUE(operation);
    EXPECT_EQ(operation->kind(), NativeTypedOperation::Kind::keepAwake);
}

TEST(NativeOperationExecuteRecord, MissingNullOrMistypedFieldsFail) {
    struct Case {
        const char* pointer;
        nlohmann::json value;  // null here means "remove"
        bool remove;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"/deviceEpoch", nullptr, true, "deviceEpoch"},
        {"/binding", nullptr, true, "binding"},
        {"/command", nullptr, true, "command"},
        {"/command/claimId", nullptr, true, "command.claimId"},
        {"/command/operationId", nullptr, true, "command.operationId"},
        {"/command/parametersJson", nullptr, false, "command.parametersJson"},
        {"/command/revision", "7", false, "command.revision"},
        {"/command/revision", 7.5, false, "command.revision"},
        {"/command/revision", 9223372036854775808ull, false, "command.revision"},
        {"/command/token", 5, false, "command.token"},
        {"/binding/actor", nullptr, true, "binding.actor"},
        {"/deviceEpoch", true, false, "deviceEpoch"},
    };
    for (const Case& c : cases) {
        auto doc = nlohmann::json::parse(kExecuteGolden);
        const nlohmann::json::json_pointer pointer(c.pointer);
        if (c.remove) {
            doc[pointer.parent_pointer()].erase(pointer.back());
        } else {
            doc[pointer] = c.value;
        }
        const auto decoded = NativeOperationExecute::fromJson(doc.dump());
        ASSERT_FALSE(decoded) << c.pointer;
        EXPECT_EQ(decoded.error().path, c.path) << decoded.error().description();
    }
}

TEST(NativeOperationExecuteRecord, WireCommandAlone) {
    const auto sample = executeSample().command;
    const auto text = sample.toJson();
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(kExecuteGolden)["command"]);
    auto document = core::json::parseObject(*text, {});
    ASSERT_TRUE(document);
    const auto decoded = NativeOperationWireCommand::fromJson(document->root());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, sample);
    NativeOperationWireCommand bad = sample;
    bad.token = "\xff";
    EXPECT_FALSE(bad.toJson());
}

}  // namespace
}  // namespace vantorel::operations
