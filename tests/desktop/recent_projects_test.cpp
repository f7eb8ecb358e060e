// Recent projects in temporary homes: depth, nesting, .git files, hidden folders and links, the
// 300-second cache on virtual time, and the walk confined to granted folders.
#include <gtest/gtest.h>

#include <optional>

#include "core/clock.h"
#include "desktop/recent_projects_service.h"
#include "support/granted_roots.h"
#include "support/temp_home.h"

namespace vantorel::desktop {
namespace {

namespace fs = std::filesystem;

void repository(const fs::path& folder) { testing::writeText(folder / ".git" / "HEAD", "ref: refs/heads/main\n"); }

class Projects : public ::testing::Test {
protected:
    RecentProjectsService service() {
        return RecentProjectsService({home.path(), clock,
                                      [this] { return recorded ? *recorded : testing::grantedNow(grants); },
                                      [this] { return fullDiskAccess; }});
    }
    std::vector<std::string> relative(const std::vector<fs::path>& found) {
        std::vector<std::string> out;
        for (const auto& p : found) out.push_back(p.lexically_relative(home.path()).string());
        return out;
    }
    testing::TempDir home;
    core::ManualClock clock;
    std::vector<fs::path> grants;
    std::optional<files::GrantedRoots> recorded;  // grants as recorded earlier, when set
    bool fullDiskAccess = true;
};

TEST_F(Projects, OneOrTwoLevelsBelowEachRootNotInsideProjectsNorHiddenNorThroughLinks) {
    const auto h = home.path();
    repository(h / "Developer" / "api");
    repository(h / "Developer" / "team" / "api2");
    repository(h / "Developer" / "a" / "b" / "deep");
    repository(h / "Documents" / "outer");
    repository(h / "Documents" / "outer" / "inner");
    testing::writeText(h / "Projects" / "worktree" / ".git", "gitdir: /elsewhere/.git/worktrees/w\n");
    repository(h / "Projects" / ".hidden" / "secret");
    repository(h / "Projects" / ".dotted");
    repository(h / "Elsewhere" / "not-a-root");
    repository(h / "Developer");  // the root itself is never a candidate
    fs::create_directory_symlink(h / "Developer" / "api", h / "Projects" / "linked");
    fs::create_directory_symlink(h / "Elsewhere", h / "ze-rudad");
    const auto found = service().getRecentProjects();
    EXPECT_EQ(relative(found),
              (std::vector<std::string>{"Documents/outer", "Developer/api", "Developer/team/api2", "Projects/worktree"}));
}

TEST_F(Projects, TheListIsKeptForThreeHundredSecondsAfterTheScan) {
    auto projects = service();
    EXPECT_TRUE(projects.getRecentProjects().empty()) << "no root at all";
    repository(home.path() / "Projects" / "fresh");
    clock.advance(10'000);
    EXPECT_TRUE(projects.getRecentProjects().empty()) << "the empty list is cached like any other";
    clock.advance(289'000);
    EXPECT_TRUE(projects.getRecentProjects().empty()) << "299 s after the scan";
    clock.advance(2'000);
    EXPECT_EQ(relative(projects.getRecentProjects()), std::vector<std::string>{"Projects/fresh"});
}

TEST_F(Projects, WithoutFullDiskAccessOnlyGrantedFoldersAreWalked) {
    const auto h = home.path();
    repository(h / "Documents" / "report");
    repository(h / "Developer" / "api");
    repository(h / "Developer" / "team" / "api2");
    repository(h / "Developer" / "team" / "other");
    fullDiskAccess = false;
    struct Case {
        const char* name;
        std::vector<fs::path> grants;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no grant", {}, {}},
        {"one unrelated grant", {h / "Elsewhere"}, {}},
        {"a root granted", {h / "Documents"}, {"Documents/report"}},
        {"a folder inside a root", {h / "Developer" / "team" / "api2"}, {"Developer/team/api2"}},
        {"a folder on the way", {h / "Developer" / "team/"}, {"Developer/team/api2", "Developer/team/other"}},
        {"the home folder", {h}, {"Documents/report", "Developer/api", "Developer/team/api2", "Developer/team/other"}},
    };
    for (const auto& c : cases) {
        grants = c.grants;
        EXPECT_EQ(relative(service().getRecentProjects()), c.expected) << c.name;
    }
    fullDiskAccess = true;
    grants.clear();
    EXPECT_EQ(service().getRecentProjects().size(), 4u);
}

TEST_F(Projects, AFolderPutInPlaceOfAGrantedOneIsNotWalked) {
    const auto h = home.path();
    fullDiskAccess = false;
    // A grant inside a root, and a grant holding a root.
    for (const auto& granted : {h / "Developer" / "team", h / "Developer"}) {
        repository(granted / "api");
        recorded = testing::grantedNow({granted});
        EXPECT_FALSE(service().getRecentProjects().empty()) << granted;
        fs::rename(granted, h / "away");
        repository(granted / "planted");
        EXPECT_TRUE(service().getRecentProjects().empty()) << granted;
        fs::remove_all(granted);
        fs::rename(h / "away", granted);
        EXPECT_FALSE(service().getRecentProjects().empty()) << granted;
        fs::remove_all(h / "Developer");
    }
}

}  // namespace
}  // namespace vantorel::desktop
