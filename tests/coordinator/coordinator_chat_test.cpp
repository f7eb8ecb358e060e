// The context-hint slots a scoped-file receiver gets from the coordinator: seeds from its action
// history, revalidation against the installed applications, preparation on the scheduler, and what
// the slots answer once the coordinator is gone.

#include <map>

#include "coordinator/coordinator_bindings.h"
#include "coordinator_fixture.h"
#include "files/scoped/native_scoped_file_registry.h"

namespace vantorel::testing {
namespace {

protocol::ResolvedCandidate app(std::string bundleId, std::string name) {
    protocol::ResolvedCandidate c;
    c.targetType = protocol::TargetType::app;
    c.name = name;
    c.bundleId = std::move(bundleId);
    c.appName = std::move(name);
    return c;
}

protocol::ResolvedCandidate window(std::string id, std::string title) {
    protocol::ResolvedCandidate c;
    c.targetType = protocol::TargetType::window;
    c.name = title;
    c.windowId = std::move(id);
    c.bundleId = "org.example.Editor";
    c.appName = "Editor";
    c.windowTitle = std::move(title);
    return c;
}

class CoordinatorContextHints : public CoordinatorFixture {};

TEST_F(CoordinatorContextHints, ReceiverSlotsSeedValidateAndPrepareFromTheCoordinator) {
    auto c = build();
    c->actionHistory().addEntry("editor", app("org.example.Editor", "Editor"), {true, "open"});
    c->actionHistory().addEntry("report", window("9", "Report"), {true, "focus"});
    c->actionHistory().addEntry("old", app("org.example.Gone", "Gone"), {true, "open"});
    int inventoryReads = 0;
    coordinator::CoordinatorScoped::ContextHintSources sources;
    sources.installedApps = [&] {
        ++inventoryReads;
        return std::vector<protocol::InstalledAppEntry>{{"org.example.Editor", "Editor", {}, false, false, "notRunning", {}}};
    };
    c->scoped().setContextHintSources(std::move(sources));

    files::NativeScopedFileReceiver::IO io;
    coordinator::plugContextHints(*c, scheduler, io);
    ASSERT_TRUE(io.contextSeeds && io.validateContextSeeds && io.prepareHints);

    auto seeds = io.contextSeeds({" ", {"actionHistory"}, {"desktop"}, 25});
    ASSERT_TRUE(seeds);
    ASSERT_EQ(seeds->size(), 3u);
    EXPECT_EQ(inventoryReads, 0);  // the inventory is read only to revalidate

    auto validated = io.validateContextSeeds(*seeds);
    EXPECT_EQ(inventoryReads, 1);
    std::map<std::string, files::NativeContextHintSeed> byName;
    for (const auto& seed : validated) byName[seed.bundleId.value_or(seed.name)] = seed;
    ASSERT_TRUE(byName.contains("org.example.Editor"));
    EXPECT_TRUE(byName["org.example.Editor"].available);
    // No window service here: the window is no longer there; the uninstalled app is unavailable.
    ASSERT_EQ(validated.size(), 3u);
    int unavailable = 0;
    for (const auto& seed : validated) unavailable += seed.available ? 0 : 1;
    EXPECT_EQ(unavailable, 2);

    // Preparation runs as background work of the scheduler; without a scope desktop rows pass.
    std::optional<core::Expected<std::shared_ptr<files::NativeContextHints>, std::string>> prepared;
    auto task = io.prepareHints(nullptr, *seeds);
    auto done = task.then([&](auto value) { prepared = std::move(value); });
    EXPECT_FALSE(prepared);
    scheduler.runPending();
    ASSERT_TRUE(prepared && *prepared);
    std::map<std::string, files::NativeContextHintSeed> keyed;
    for (const auto& seed : validated) keyed.emplace(seed.key, seed);
    files::NativeScopedFileRegistry registry(clock);
    std::vector<files::NativeContextHint> rows;
    auto delivered = (**prepared)->withCurrentHints(keyed, 2, registry, {{"attempt", "owner-1", "session-1"}, "conn"},
                                                    std::nullopt,
                                                    [&](const std::vector<files::NativeContextHint>& hints) { rows = hints; });
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(rows.size(), 2u);  // the request's limit
    EXPECT_EQ(registry.size(), 0u);

    // Once the coordinator is gone the seeds are refused and revalidation keeps nothing.
    c.reset();
    auto gone = io.contextSeeds({" ", {"actionHistory"}, {"desktop"}, 25});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "FILE_ACCESS_UNAVAILABLE");
    EXPECT_TRUE(io.validateContextSeeds(*seeds).empty());
}

}  // namespace
}  // namespace vantorel::testing
