// MCP activity snapshots: the strict decoder against its connection, and what the router and
// the store do with accepted ones.
#include <gtest/gtest.h>

#include "connection_fixture.h"
#include "storage/local_database.h"

namespace vantorel::signaling {
namespace {

using nlohmann::json;
using storage::McpActivitySnapshot;

constexpr const char* kOwner = "owner-1";
constexpr const char* kDevice = "device-1";
constexpr const char* kEpoch = "3:6F1C0B52-8A3B-4F42-9E55-0E0A3C1D2B11";

std::string reportId(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-000000000000", i);
    return text;
}

json agentReport(int i) {
    return {{"id", reportId(i)},           {"deviceId", kDevice},   {"title", "Refactor"},
            {"source", "agent_report"},    {"reportedState", "active"}, {"observedAt", "2026-01-01T00:00:00Z"}};
}

json frameWith(json sessions, json overrides = json::object()) {
    json frame{{"type", "MCP_ACTIVITY_SNAPSHOT"},
               {"sessionId", "session-1"},
               {"timestamp", "2026-01-01T00:00:00Z"},
               {"sourceRole", "server"},
               {"protocolVersion", "0.1.0"},
               {"payload", {{"ownerId", kOwner}, {"deviceEpoch", kEpoch}, {"snapshot", {{"deviceId", kDevice}, {"sessions", sessions}}}}}};
    frame.merge_patch(overrides);
    return frame;
}

std::optional<McpActivitySnapshot> decode(const json& frame) {
    return McpActivitySnapshot::decode(frame.dump(), kOwner, kDevice, "session-1", kEpoch);
}

TEST(McpActivityDecode, RefusesAnythingThatDoesNotHoldForTheConnection) {
    auto withReport = [](json changes) {
        json r = agentReport(1);
        r.merge_patch(changes);
        return frameWith(json::array({r}));
    };
    const std::string title200(200, 'a');
    std::string title201Astral = std::string(198, 'a') + "\xF0\x9F\x98\x80";  // 198 + 2 units
    struct Case {
        const char* name;
        json frame;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"empty report list", frameWith(json::array()), true},
        {"another session", frameWith(json::array(), {{"sessionId", "session-0"}}), false},
        {"another epoch", frameWith(json::array(), {{"payload", {{"deviceEpoch", "2:X"}}}}), false},
        {"another owner", frameWith(json::array(), {{"payload", {{"ownerId", "owner-2"}}}}), false},
        {"from the browser", frameWith(json::array(), {{"sourceRole", "browser"}}), false},
        {"another version", frameWith(json::array(), {{"protocolVersion", "0.2.0"}}), false},
        {"report of another device", withReport({{"deviceId", "device-2"}}), false},
        {"id not a UUID", withReport({{"id", "report-1"}}), false},
        {"title of 200 units", withReport({{"title", title200}}), true},
        {"title of 201 units", withReport({{"title", title200 + "a"}}), false},
        {"astral character counts two", withReport({{"title", title201Astral + "a"}}), false},
        {"empty title", withReport({{"title", ""}}), false},
        {"agent report without observedAt", withReport({{"observedAt", nullptr}}), false},
        {"unknown state", withReport({{"reportedState", "sleeping"}}), false},
        {"connection with a summary", withReport({{"source", "connection"}, {"reportedState", "authorized"}, {"summary", "s"}}), false},
        {"connection without summary", withReport({{"source", "connection"}, {"reportedState", "authorized"}}), true},
        {"attention with another status", withReport({{"attention", {{"operationId", reportId(9)}, {"reason", "r"}, {"requestedAt", "t"}, {"status", "maybe"}}}}), false},
        {"attention pending", withReport({{"attention", {{"operationId", reportId(9)}, {"reason", "r"}, {"requestedAt", "t"}, {"status", "pending"}}}}), true},
        {"51 changed files", withReport({{"metrics", {{"changedFiles", std::vector<std::string>(51, "f")}}}}), false},
        {"title is a number", withReport({{"title", 5}}), false},
        {"unknown members are ignored", withReport({{"futureField", {{"x", 1}}}}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.frame).has_value(), c.accepted) << c.name;

    json twenty = json::array();
    for (int i = 0; i < 20; ++i) twenty.push_back(agentReport(i));
    json twentyOne = twenty;
    twentyOne.push_back(agentReport(20));
    EXPECT_TRUE(decode(frameWith(twenty)));
    EXPECT_FALSE(decode(frameWith(twentyOne)));

    json twins = json::array({agentReport(10), agentReport(10)});
    twins[1]["id"] = reportId(10);
    for (auto& c : twins[1]["id"].get_ref<std::string&>()) c = static_cast<char>(std::tolower(c));
    EXPECT_FALSE(decode(frameWith(twins))) << "ids that differ only in letter case";

    // Exactly 2 MiB passes the size bound; one byte more is refused.
    std::string text = frameWith(json::array()).dump();
    std::string padded = text.substr(0, text.size() - 1) + ",\"pad\":\"" +
                         std::string(McpActivitySnapshot::kMaxMessageBytes - text.size() - 9, 'x') + "\"}";
    ASSERT_EQ(padded.size(), McpActivitySnapshot::kMaxMessageBytes);
    EXPECT_TRUE(McpActivitySnapshot::decode(padded, kOwner, kDevice, "session-1", kEpoch));
    padded.insert(padded.size() - 2, "x");
    EXPECT_FALSE(McpActivitySnapshot::decode(padded, kOwner, kDevice, "session-1", kEpoch));
    EXPECT_FALSE(McpActivitySnapshot::decode(text, kOwner, kDevice, "session-1", ""));
}

TEST(McpActivityDecode, ReorderedReportsKeepTheStoredRevisionAndOneRowPerDevice) {
    vantorel::testing::TempDir folder;
    core::ManualClock clock;
    auto database = storage::LocalDatabase::open(folder.path(), clock);
    const auto forward = decode(frameWith(json::array({agentReport(1), agentReport(2), agentReport(3)})));
    const auto backward = decode(frameWith(json::array({agentReport(3), agentReport(1), agentReport(2)})));
    ASSERT_TRUE(forward && backward);
    EXPECT_EQ(backward->reports.front().id, reportId(1));
    const std::string revision = database->storeMcpActivity(*forward);
    EXPECT_EQ(revision.size(), 43u);
    EXPECT_EQ(database->storeMcpActivity(*backward), revision);

    auto other = *forward;
    other.ownerId = "owner-2";
    EXPECT_NE(database->storeMcpActivity(other), revision);
    const auto rows = database->dbQueue().query("SELECT owner_id FROM mcp_activity_snapshots WHERE device_id = ?", {kDevice});
    ASSERT_EQ(rows.size(), 1u) << "another owner's row of this device is removed";
}

class McpActivityRouting : public vantorel::testing::ConnectionFixture {};

TEST_F(McpActivityRouting, OnlyAConnectedPreparedSessionPassesSnapshotsOnToTheWorker) {
    connect();
    json frame = frameWith(json::array({agentReport(1)}));
    deliver(frame);  // no authority yet
    EXPECT_TRUE(lifecycle->snapshots.empty());
    deliver(envelope("SESSION_CREATED", kSession, "server", json{{"agentId", "d"}, {"clientId", "o"}}));
    frame["payload"]["deviceEpoch"] = authority->nativeConnectionEpoch()->id;
    deliver(frame);
    ASSERT_EQ(lifecycle->snapshots.size(), 1u);
    EXPECT_EQ(lifecycle->snapshots[0].ownerId, "owner-1");
    // An earlier connection's epoch is refused once a new one is prepared.
    connectWithSession();
    deliver(frame);
    EXPECT_EQ(lifecycle->snapshots.size(), 1u);
}

}  // namespace
}  // namespace vantorel::signaling
