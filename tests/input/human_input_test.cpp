// The lease-bound viewer's closed path: references and bindings, the bind transport on a virtual
// clock, protected frames, the peer gate, and the desktop commands' result record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "core/clock.h"
#include "core/iso8601.h"
#include "core/log.h"
#include "core/record.h"
#include "core/strict_json.h"
#include "input/native_human_desktop.h"
#include "input/native_human_input.h"
#include "input/native_human_input_packet.h"
#include "input/native_human_input_transport.h"
#include "input/native_human_peer_gate.h"

namespace human_input_tests {

using namespace vantorel;
using namespace vantorel::input;
using json = nlohmann::json;
using E = NativeHumanInputError;

constexpr const char* kEpoch = "7:EPOCH";
constexpr const char* kDevice = "device-1";
constexpr const char* kSession = "session-1";
const std::string kHash(43, 'h');
const std::string kToken(43, 't');

NativeHumanInputReference reference() {
    return {kEpoch, "0F0E0D0C-0B0A-4908-8706-050403020100", "1a1b1c1d-1e1f-4a2b-8c3d-4e5f60718293", "claim-1", 1,
            "holder-1", kDevice, kHash};
}

json referenceJson(const NativeHumanInputReference& r = reference()) {
    return json::parse(*core::encodeRecord(r));
}

// "ok", the error's name, "parse", "decoding", "remote" or "other".
std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const NativeHumanInputFailure& failure) {
        return std::string(toString(failure.error()));
    } catch (const core::NativeFailure<core::json::ParseFailure>&) {
        return "parse";
    } catch (const core::DecodeFailure&) {
        return "decoding";
    } catch (const NativeRemoteInputFailure&) {
        return "remote";
    } catch (...) {
        return "other";
    }
}

// ---- references ----

TEST(HumanInputReference, EachFieldKeepsItsRule) {
    struct Case {
        const char* name;
        std::function<void(NativeHumanInputReference&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"as made", [](auto&) {}, true},
        {"revision 0", [](auto& r) { r.revision = 0; }, false},
        {"revision 2^53", [](auto& r) { r.revision = 9'007'199'254'740'992; }, false},
        {"revision 2^53 - 1", [](auto& r) { r.revision = 9'007'199'254'740'991; }, true},
        {"device of 128", [](auto& r) { r.deviceId = std::string(128, 'd'); }, true},
        {"device of 129", [](auto& r) { r.deviceId = std::string(129, 'd'); }, false},
        {"device with a dot", [](auto& r) { r.deviceId = "device.1"; }, false},
        {"device with a plus", [](auto& r) { r.deviceId = "device+1"; }, false},
        {"hash of 42", [](auto& r) { r.channelTokenHash = std::string(42, 'h'); }, false},
        {"hash of 44", [](auto& r) { r.channelTokenHash = std::string(44, 'h'); }, false},
        {"hash with a slash", [](auto& r) { r.channelTokenHash = std::string(42, 'h') + "/"; }, false},
        {"epoch of 256 ASCII bytes", [](auto& r) { r.deviceEpoch = std::string(256, 'e'); }, true},
        {"epoch of 129 two-byte characters",
         [](auto& r) {
             r.deviceEpoch.clear();
             for (int i = 0; i < 129; ++i) r.deviceEpoch += "\xC3\xA9";
         },
         false},
        {"empty epoch", [](auto& r) { r.deviceEpoch.clear(); }, false},
        {"controller not a UUID", [](auto& r) { r.controllerId = "controller"; }, false},
        {"peer not a UUID", [](auto& r) { r.peerId = "1a1b1c1d1e1f4a2b8c3d4e5f60718293"; }, false},
        {"claim of 129 bytes", [](auto& r) { r.claimId = std::string(129, 'c'); }, false},
        {"empty holder", [](auto& r) { r.holder.clear(); }, false},
    };
    for (const auto& c : cases) {
        auto r = reference();
        c.change(r);
        EXPECT_EQ(outcomeOf([&] { validate(r); }), c.valid ? "ok" : "invalid") << c.name;
    }
}

// ---- bindings ----

class HumanInputBindingsTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeHumanInputBindings> make() {
        return std::make_shared<NativeHumanInputBindings>(
            nullptr, kEpoch, kDevice, false, [this](const auto& r) { binds.push_back(r); },
            [this](const auto& r) {
                withdrawals.push_back(r);
                if (withdrawFails) throw NativeHumanInputFailure(E::unavailable);
            },
            [this] {
                ++invalidations;
                if (invalidateFails) throw std::runtime_error("driver busy");
            });
    }
    std::vector<NativeHumanInputReference> binds, withdrawals;
    int invalidations = 0;
    bool withdrawFails = false, invalidateFails = false;
    core::LogCapture logs;
};

TEST_F(HumanInputBindingsTest, NothingIsBoundSoUnbindsAreStaleDeniedOrInvalid) {
    auto bindings = make();
    EXPECT_FALSE(bindings->enabled());
    EXPECT_EQ(outcomeOf([&] { bindings->bind({reference(), "lease-token"}); }), "unavailable");
    EXPECT_FALSE(bindings->current());
    EXPECT_TRUE(binds.empty());
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(reference()); }), "stale");
    auto other = reference();
    other.deviceId = "device-2";
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(other); }), "denied");
    other = reference();
    other.deviceEpoch = "8:OTHER";
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(other); }), "denied");
    other = reference();
    other.revision = 0;
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(other); }), "invalid");
    EXPECT_TRUE(withdrawals.empty());
}

TEST_F(HumanInputBindingsTest, AWithdrawnBindingIsRetiredByItsControllerAndAcknowledgedAgain) {
    auto bindings = make();
    bindings->setCurrentForTesting(reference(), "lease-token");
    ASSERT_FALSE(bindings->sequences().empty());
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(reference()); }), "ok");
    EXPECT_FALSE(bindings->current());
    EXPECT_TRUE(bindings->sequences().empty());
    EXPECT_EQ(bindings->retiredCount(), 1u);
    // The repeat is acknowledged; the same controller in lower case is another reference.
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(reference()); }), "ok");
    EXPECT_EQ(withdrawals.size(), 2u);
    auto lower = reference();
    lower.controllerId = "0f0e0d0c-0b0a-4908-8706-050403020100";
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(lower); }), "stale");
    auto older = reference();
    older.revision = 2;
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(older); }), "stale");

    // A failing withdrawal fails the unbind after the binding was retired.
    bindings->setCurrentForTesting(older, "lease-token");
    withdrawFails = true;
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(older); }), "unavailable");
    EXPECT_FALSE(bindings->current());
    withdrawFails = false;
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(older); }), "ok");
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(reference()); }), "stale") << "replaced by the newer one";

    // After invalidation even a retired reference is unavailable.
    bindings->invalidate();
    EXPECT_FALSE(bindings->valid());
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(older); }), "unavailable");
    EXPECT_EQ(invalidations, 1);
    EXPECT_FALSE(logs.contains("[Input] Cleanup remains pending"));
}

TEST_F(HumanInputBindingsTest, TooManyRetiredKeepTheBindingAndAFailingInvalidationIsLoggedOnce) {
    auto bindings = make();
    bindings->fillRetiredForTesting(NativeHumanInputBindings::kMaxRetired);
    bindings->setCurrentForTesting(reference(), "lease-token");
    EXPECT_EQ(outcomeOf([&] { bindings->unbind(reference()); }), "capacity");
    EXPECT_TRUE(bindings->current());
    EXPECT_TRUE(withdrawals.empty());

    invalidateFails = true;
    bindings->invalidate();
    EXPECT_FALSE(bindings->valid());
    EXPECT_FALSE(bindings->current());
    EXPECT_EQ(logs.count("[Input] Cleanup remains pending"), 1u);
}

// ---- bind transport ----

class HumanInputTransportTest : public ::testing::Test {
protected:
    HumanInputTransportTest()
        : bindings(std::make_shared<NativeHumanInputBindings>(nullptr, kEpoch, kDevice, false, nullptr, nullptr,
                                                              nullptr)),
          transport(bindings, kEpoch, "0.1.0", clock) {}

    json envelope(const std::string& type, std::string requestId, std::int64_t offsetMillis = 0) {
        json payload = referenceJson();
        if (type == "HUMAN_INPUT_BIND") payload["leaseToken"] = "lease-token";
        return {{"type", type},
                {"sessionId", kSession},
                {"timestamp", *core::formatIso8601Millis(clock.wallMillis() + offsetMillis)},
                {"protocolVersion", "0.1.0"},
                {"sourceRole", "server"},
                {"requestId", std::move(requestId)},
                {"payload", std::move(payload)}};
    }
    // The acknowledgement as "kind/status", or what refused the envelope.
    std::string answer(const json& message) {
        std::string result;
        const std::string outcome = outcomeOf([&] {
            const auto reply = transport.receive(message.dump(), kSession);
            result = reply.payload.kind + "/" + reply.payload.status;
            EXPECT_EQ(reply.requestId, message.at("requestId"));
            EXPECT_EQ(reply.payload.reference, reference());
        });
        return outcome == "ok" ? result : "refused:" + outcome;
    }

    core::ManualClock clock{1'780'000'000'000};
    std::shared_ptr<NativeHumanInputBindings> bindings;
    NativeHumanInputTransport transport;
};

TEST_F(HumanInputTransportTest, BindsAreUnavailableAndUnbindsDeniedForThisDevice) {
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "b-1")), "bind/unavailable");
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_UNBIND", "u-1")), "unbind/denied") << "nothing was bound: stale";
    auto numeric = envelope("HUMAN_INPUT_BIND", "b-2");
    numeric["payload"]["leaseToken"] = 12;
    EXPECT_EQ(answer(numeric), "bind/denied");
    auto device = envelope("HUMAN_INPUT_UNBIND", "u-2");
    device["payload"]["deviceId"] = "device-2";
    EXPECT_EQ(outcomeOf([&] { transport.receive(device.dump(), kSession); }), "ok");
    const auto reply = transport.receive(envelope("HUMAN_INPUT_UNBIND", "u-3").dump(), kSession);
    EXPECT_EQ(*core::encodeRecord(reply.payload),
              R"({"kind":"unbind","status":"denied","reference":)" + *core::encodeRecord(reference()) + "}");
}

TEST_F(HumanInputTransportTest, MalformedEnvelopesGetNoReply) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"an eighth key", [](json& m) { m["extra"] = 1; }, "invalid"},
        {"no payload", [](json& m) { m.erase("payload"); }, "invalid"},
        {"browser role", [](json& m) { m["sourceRole"] = "browser"; }, "invalid"},
        {"another session", [](json& m) { m["sessionId"] = "session-2"; }, "invalid"},
        {"another version", [](json& m) { m["protocolVersion"] = "0.1"; }, "invalid"},
        {"request id of 129 bytes", [](json& m) { m["requestId"] = std::string(129, 'r'); }, "invalid"},
        {"a number as timestamp", [](json& m) { m["timestamp"] = 5; }, "invalid"},
        {"an unreadable timestamp", [](json& m) { m["timestamp"] = "yesterday"; }, "stale"},
        {"a nested reference",
         [](json& m) { m["payload"] = json{{"reference", referenceJson()}, {"leaseToken", "t"}}; }, "invalid"},
        {"a ninth payload key", [](json& m) { m["payload"]["extra"] = "x"; }, "invalid"},
        {"revision as text", [](json& m) { m["payload"]["revision"] = "1"; }, "invalid"},
        {"another epoch", [](json& m) { m["payload"]["deviceEpoch"] = "8:OTHER"; }, "denied"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto message = envelope("HUMAN_INPUT_BIND", "m-" + std::to_string(n++));
        c.change(message);
        EXPECT_EQ(outcomeOf([&] { transport.receive(message.dump(), kSession); }), c.outcome) << c.name;
    }
    EXPECT_EQ(outcomeOf([&] { transport.receive("not json", kSession); }), "parse");
    EXPECT_EQ(outcomeOf([&] { transport.receive(envelope("HUMAN_INPUT_BIND", "e-1").dump(), ""); }), "invalid");
}

TEST_F(HumanInputTransportTest, FreshnessReplaysAndCapacity) {
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "late", -61'000)), "refused:stale");
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "early", 61'000)), "refused:stale");
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "past", -59'000)), "bind/unavailable");
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "ahead", 59'000)), "bind/unavailable");

    // A repeat within the minute is a replay; a fresh copy after it is accepted again.
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "r-1")), "bind/unavailable");
    clock.advance(30'000);
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "r-1")), "refused:stale");
    clock.advance(30'001);
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "r-1")), "bind/unavailable");

    // One stamped ahead stays remembered while its stamp is fresh.
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "ahead-2", 50'000)), "bind/unavailable");
    clock.advance(61'000);
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "ahead-2", -11'000)), "refused:stale");

    // A refused payload still consumes its id.
    auto zero = envelope("HUMAN_INPUT_UNBIND", "zero");
    zero["payload"]["revision"] = 0;
    EXPECT_EQ(answer(zero), "refused:invalid");
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_UNBIND", "zero")), "refused:stale");

    // 1,024 ids are remembered at once; the next is refused until they expire.
    clock.advance(120'000);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(answer(envelope("HUMAN_INPUT_BIND", "c-" + std::to_string(i))), "bind/unavailable") << i;
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "c-1024")), "refused:capacity");
    clock.advance(60'000);
    EXPECT_EQ(answer(envelope("HUMAN_INPUT_BIND", "c-1024")), "bind/unavailable");
    EXPECT_EQ(transport.seenCount(), 1u);
}

// ---- protected frames ----

class ProtectedFrameTest : public ::testing::Test {
protected:
    static constexpr std::int64_t kNow = 1'780'000'000'000;

    json authority() const {
        return {{"reference", referenceJson()}, {"channelToken", kToken}, {"sequence", 1}, {"sentAt", kNow}};
    }
    json frame(json event = json{{"t", "md"}, {"x", 0.5}, {"y", 0.5}, {"b", "left"}}) const {
        event["authority"] = authority();
        return event;
    }
    json envelope(std::int64_t offsetMillis = 0, std::string lane = "reliable") const {
        return {{"type", "HUMAN_INPUT_FRAME"},
                {"sourceRole", "browser"},
                {"sessionId", kSession},
                {"protocolVersion", "0.1.0"},
                {"timestamp", *core::formatIso8601Millis(kNow + offsetMillis)},
                {"requestId", "f-1"},
                {"payload", {{"lane", std::move(lane)}, {"frame", frame()}}}};
    }
    std::string decodeEnvelope(const json& message, const std::string& session = kSession) const {
        return outcomeOf([&] { NativeHumanInputPacket::decodeSignaling(message.dump(), session, kNow); });
    }
    std::string decodeFrame(const std::string& bytes, NativeRemoteInput::Lane lane = NativeRemoteInput::Lane::reliable) const {
        return outcomeOf([&] { NativeHumanInputPacket::decode(bytes, lane, kNow); });
    }
};

TEST_F(ProtectedFrameTest, AnEnvelopeDecodesToItsEventProofAndLane) {
    const auto packet = NativeHumanInputPacket::decodeSignaling(envelope(59'900).dump(), kSession, kNow);
    EXPECT_EQ(packet.lane, NativeRemoteInput::Lane::reliable);
    EXPECT_EQ(packet.proof.reference, reference());
    EXPECT_EQ(packet.proof.channelToken, kToken);
    EXPECT_EQ(packet.proof.sequence, 1);
    ASSERT_TRUE(std::holds_alternative<NativeRemoteInput::Down>(packet.event.event));

    // The acknowledgement's form.
    const NativeHumanInputFrameAck ack{"ack", "reliable", reference(), 7};
    EXPECT_EQ(*core::encodeRecord(ack), R"({"t":"ack","lane":"reliable","reference":)" + *core::encodeRecord(reference()) +
                                            R"(,"sequence":7})");
}

TEST_F(ProtectedFrameTest, EnvelopeRules) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"59.9 s behind", [](json& m) { m["timestamp"] = *core::formatIso8601Millis(kNow - 59'900); }, "ok"},
        {"60 s ahead", [](json& m) { m["timestamp"] = *core::formatIso8601Millis(kNow + 60'000); }, "stale"},
        {"60 s behind", [](json& m) { m["timestamp"] = *core::formatIso8601Millis(kNow - 60'000); }, "stale"},
        {"without fraction", [](json& m) { m["timestamp"] = *core::formatIso8601Seconds(kNow); }, "ok"},
        {"unreadable time", [](json& m) { m["timestamp"] = "soon"; }, "stale"},
        {"an eighth member", [](json& m) { m["extra"] = true; }, "invalid"},
        {"no request id", [](json& m) { m.erase("requestId"); }, "invalid"},
        {"version 0.1", [](json& m) { m["protocolVersion"] = "0.1"; }, "invalid"},
        {"server role", [](json& m) { m["sourceRole"] = "server"; }, "invalid"},
        {"another lane", [](json& m) { m["payload"]["lane"] = "fast"; }, "invalid"},
        {"a third payload member", [](json& m) { m["payload"]["x"] = 1; }, "invalid"},
        {"md on realtime", [](json& m) { m["payload"]["lane"] = "realtime"; }, "remote"},
    };
    for (const auto& c : cases) {
        auto message = envelope();
        c.change(message);
        EXPECT_EQ(decodeEnvelope(message), c.outcome) << c.name;
    }
    EXPECT_EQ(decodeEnvelope(envelope(), ""), "invalid");
    auto move = envelope(0, "realtime");
    move["payload"]["frame"] = frame({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(decodeEnvelope(move), "ok");
}

TEST_F(ProtectedFrameTest, AuthorityRules) {
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"sent 4,999 ms ago", [](json& a) { a["sentAt"] = kNow - 4'999; }, "ok"},
        {"sent 4,999 ms ahead", [](json& a) { a["sentAt"] = kNow + 4'999; }, "ok"},
        {"sent 5,000 ms ago", [](json& a) { a["sentAt"] = kNow - 5'000; }, "invalid"},
        {"sequence 0", [](json& a) { a["sequence"] = 0; }, "invalid"},
        {"sequence 2^53", [](json& a) { a["sequence"] = 9'007'199'254'740'992LL; }, "invalid"},
        {"token of 42", [](json& a) { a["channelToken"] = std::string(42, 't'); }, "invalid"},
        {"token of 44", [](json& a) { a["channelToken"] = std::string(44, 't'); }, "invalid"},
        {"token with plus", [](json& a) { a["channelToken"] = std::string(42, 't') + "+"; }, "invalid"},
        {"token with slash", [](json& a) { a["channelToken"] = std::string(42, 't') + "/"; }, "invalid"},
        {"no sentAt", [](json& a) { a.erase("sentAt"); }, "invalid"},
        {"a fifth member", [](json& a) { a["extra"] = 1; }, "invalid"},
        {"a ninth reference member", [](json& a) { a["reference"]["extra"] = 1; }, "invalid"},
        {"sequence as text", [](json& a) { a["sequence"] = "1"; }, "decoding"},
        {"revision 0", [](json& a) { a["reference"]["revision"] = 0; }, "invalid"},
    };
    for (const auto& c : cases) {
        auto f = frame();
        c.change(f["authority"]);
        EXPECT_EQ(decodeFrame(f.dump()), c.outcome) << c.name;
    }
    auto bare = frame();
    bare.erase("authority");
    EXPECT_EQ(decodeFrame(bare.dump()), "invalid");
    // A member named twice inside the authority refuses the whole frame in the strict reader.
    std::string twice = frame().dump();
    const auto at = twice.find("\"sequence\":1");
    ASSERT_NE(at, std::string::npos);
    twice.insert(at, "\"sequence\":2,");
    EXPECT_EQ(decodeFrame(twice), "parse");
    EXPECT_EQ(decodeFrame(frame().dump(), NativeRemoteInput::Lane::realtime), "remote") << "md is reliable only";
}

// ---- peer gate and results ----

TEST(HumanPeerGate, AdmitsNobody) {
    core::ManualClock clock;
    auto bindings = std::make_shared<NativeHumanInputBindings>(nullptr, kEpoch, kDevice, false, nullptr, nullptr, nullptr);
    NativeHumanPeerGate gate(bindings, false, true, clock);
    EXPECT_FALSE(gate.enabled());
    EXPECT_TRUE(gate.relayEnabled());
    EXPECT_EQ(outcomeOf([&] { gate.currentContext(); }), "stale");
    gate.connectionClosed(&gate);
    gate.invalidate();
    EXPECT_FALSE(gate.valid());
    EXPECT_FALSE(gate.active());
    EXPECT_EQ(outcomeOf([&] { gate.currentContext(); }), "stale");
}

TEST(HumanDesktopResult, FiveKeysAndOneOfFourOutcomes) {
    json result = {{"reference", referenceJson()},
                   {"attemptId", "attempt-1"},
                   {"requestId", "r-1"},
                   {"command", "focusWindow"},
                   {"outcome", "uncertain"}};
    const auto decoded = core::decodeRecordText<NativeHumanDesktopResult>(result.dump(), core::NativeRemoteInput::kLimits);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->outcome, NativeHumanDesktopOutcome::uncertain);
    EXPECT_EQ(json::parse(*core::encodeRecord(*decoded)), result);
    auto missing = result;
    missing.erase("attemptId");
    EXPECT_FALSE(core::decodeRecordText<NativeHumanDesktopResult>(missing.dump(), core::NativeRemoteInput::kLimits));
    auto other = result;
    other["outcome"] = "done";
    EXPECT_FALSE(core::decodeRecordText<NativeHumanDesktopResult>(other.dump(), core::NativeRemoteInput::kLimits));
}

}  // namespace human_input_tests
