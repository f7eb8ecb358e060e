// The handlers' effects on real components: the volume scripts through a stand-in pactl program,
// and the clipboard history's deletion in a real SQLite file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "operation_handlers/typed_operation_handlers.h"
#include "storage/local_database.h"
#include "support/temp_home.h"

#include "operation_handlers/handler_fixtures.h"

namespace vantorel::operations {
namespace {

using authority::NativeOperationEffectResult;
using fixtures::Dispatch;
using fixtures::thrownBy;
using protocol::NativeTypedOperation;

class OperationEffectsTest : public ::testing::Test {
protected:
    OperationEffectsTest() {
        // Records each run's arguments; fails the mute when asked to.
        testing::writeText(pactl, "#!/bin/sh\necho \"$*\" >> '" + (dir.path() / "runs").string() +
                                      "'\n"
                                      "if [ \"$1\" = set-sink-mute ] && [ -e '" +
                                      (dir.path() / "fail-mute").string() + "' ]; then exit 1; fi\nexit 0\n");
        ::chmod(pactl.c_str(), 0755);
        host->platform.volume.pactl = pactl.string();
        host->platform.volume.environment = {"PATH=/usr/bin:/bin"};
    }
    NativeOperationEffectResult run(Dispatch& dispatch) {
        return dispatch.run(TypedOperationHandlers(host).prepare(dispatch.operation).start);
    }
    std::string runs() { return testing::readText(dir.path() / "runs"); }

    core::ManualScheduler scheduler;
    testing::TempDir dir;
    std::filesystem::path pactl = dir.path() / "pactl";
    std::shared_ptr<fixtures::FakeOperationHost> host = std::make_shared<fixtures::FakeOperationHost>(scheduler);
};

TEST_F(OperationEffectsTest, AudioRunsOneScriptPerGivenValueAndCachesWhatWasApplied) {
    struct Case {
        const char* parameters;
        const char* runs;
        int steps;
    };
    const std::vector<Case> cases = {
        {R"({"mute":true})", "set-sink-mute @DEFAULT_SINK@ 1\n", 1},
        {R"({"volume":40,"mute":false})", "set-sink-volume @DEFAULT_SINK@ 40%\nset-sink-mute @DEFAULT_SINK@ 0\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        std::filesystem::remove(dir.path() / "runs");
        Dispatch dispatch(scheduler, "audio:set", c.parameters);
        EXPECT_EQ(run(dispatch).kind, NativeOperationEffectResult::Kind::succeeded);
        EXPECT_EQ(runs(), c.runs);
        EXPECT_EQ(dispatch.steps, c.steps);
    }
    EXPECT_EQ(host->volume, 40);
    EXPECT_EQ(host->muted, false);

    // Neither value: nothing runs. An unchanged volume is applied but not announced again.
    std::filesystem::remove(dir.path() / "runs");
    const int announced = host->volumeAnnouncements;
    // (The wire never carries it; the handler still runs nothing for it.)
    Dispatch none(scheduler, "audio:set", R"({"mute":false})");
    none.operation = NativeTypedOperation{NativeTypedOperation::Audio{}};
    EXPECT_EQ(none.run(TypedOperationHandlers(host).prepare(none.operation).start).kind,
              NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(runs(), "");
    Dispatch same(scheduler, "audio:set", R"({"volume":40})");
    run(same);
    EXPECT_EQ(host->volumeAnnouncements, announced);

    // A failing mute keeps the volume it applied first.
    testing::writeText(dir.path() / "fail-mute", "");
    Dispatch failing(scheduler, "audio:set", R"({"volume":70,"mute":true})");
    EXPECT_EQ(thrownBy([&] { run(failing); }), "effectFailed");
    EXPECT_EQ(host->volume, 70);
    EXPECT_EQ(host->muted, false);
}

TEST_F(OperationEffectsTest, OnlyTheVolumeTextsRunAndAFailedRunIsAFailure) {
    const auto& control = host->platform.volume;
    for (const char* text : {"set volume output volume 101", "set volume output volume -1", "do shell script \"id\"",
                             "set volume output volume 5; beep"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(thrownBy([&] { TypedOperationHandlers::script(control, text); }), "effectFailed");
    }
    EXPECT_EQ(runs(), "");
    auto missing = control;
    missing.pactl = (dir.path() / "absent").string();
    EXPECT_EQ(thrownBy([&] { TypedOperationHandlers::script(missing, "set volume with output muted"); }),
              "effectFailed");
}

TEST_F(OperationEffectsTest, ClipboardDeleteNeedsTheItemAtPreparationAndAtTheEffect) {
    auto database = storage::LocalDatabase::open(dir.path() / "data", scheduler.clock());
    database->setClipboardContentChecks({[](const auto&) { return false; }, [](const auto&) { return false; }});
    host->database = database.get();
    storage::NativeClipboardHistoryRecord item;
    item.content_hash = "hash-1";
    item.content_type = "plainText";
    item.preview = "preview";
    item.text = "text";
    item.created_at = 1;
    item.last_used_at = 1;
    ASSERT_TRUE(database->saveClipboardItem(item, std::nullopt));
    const auto id = database->dbQueue().queryOne("SELECT id FROM clipboard_items")->integer("id");

    Dispatch absent(scheduler, "clipboard:delete", R"({"itemId":")" + std::to_string(id + 1) + "\"}");
    EXPECT_EQ(thrownBy([&] { run(absent); }), "unsupported");
    EXPECT_EQ(absent.steps, 0);

    const std::string parameters = R"({"itemId":")" + std::to_string(id) + "\"}";
    Dispatch raced(scheduler, "clipboard:delete", parameters);
    auto prepared = TypedOperationHandlers(host).prepare(raced.operation);
    ASSERT_TRUE(database->deleteClipboardItemConfirmed(id));
    EXPECT_EQ(thrownBy([&] { raced.run(prepared.start); }), "effectFailed");

    ASSERT_TRUE(database->saveClipboardItem(item, std::nullopt));
    const auto again = database->dbQueue().queryOne("SELECT id FROM clipboard_items")->integer("id");
    Dispatch deleted(scheduler, "clipboard:delete", R"({"itemId":")" + std::to_string(again) + "\"}");
    EXPECT_EQ(run(deleted).kind, NativeOperationEffectResult::Kind::succeeded);
    EXPECT_EQ(database->getClipboardItem(again), std::nullopt);
}

}  // namespace
}  // namespace vantorel::operations
