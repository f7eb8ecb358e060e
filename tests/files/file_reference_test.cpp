// Confined file references on real trees: root choice, links, deny lists, the opening rule, the
// version, held descriptors, launch references, and the system's own folders under a grant of "/".
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "files/grants/confined_io.h"
#include "files/grants/native_file_reference.h"
#include "files_test_support.h"
#include "grants_fixture.h"
#include "support/granted_roots.h"

namespace vantorel::testing {
namespace {

using files::NativeFileAccessError;
using files::NativeFileError;
using files::NativeFileReference;

template <typename T>
std::string codeOf(const core::Expected<T, NativeFileAccessError>& made) {
    return made ? "ok" : std::string(files::toString(made.error()));
}

class FileReferences : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { files::confined::forceComponentWalkForTesting(GetParam()); }
    void TearDown() override { files::confined::forceComponentWalkForTesting(false); }

    auto make(const fs::path& file, std::vector<fs::path> roots = {},
              const std::optional<std::string>& expected = std::nullopt) {
        if (roots.empty()) roots = {tree.path()};
        return NativeFileReference::make(file, grantedNow(roots), expected);
    }

    TempTree tree;
};

// Both walks: openat2 beneath the root, and one component at a time.
INSTANTIATE_TEST_SUITE_P(Walks, FileReferences, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

TEST_P(FileReferences, ResolvesBelowTheLongestRootAndDescribesTheFile) {
    const auto file = tree.file("a/Projects/src/main.txt", "hello", 0644);
    tree.file("a/ProjectsOld/x", "x");
    const std::vector<fs::path> roots = {tree / "a", tree / "a/Projects"};
    auto reference = make(file, roots);
    ASSERT_TRUE(reference) << codeOf(reference);
    EXPECT_EQ((*reference)->root(), (tree / "a/Projects").string());
    EXPECT_EQ((*reference)->name(), "main.txt");
    EXPECT_EQ((*reference)->size(), 5);
    EXPECT_FALSE((*reference)->isDirectory());
    EXPECT_TRUE((*reference)->canOpen());
    const auto metadata = (*reference)->metadata();
    EXPECT_TRUE(metadata.success);
    EXPECT_EQ(metadata.kind, "file");
    EXPECT_EQ(metadata.sizeBytes, 5);
    EXPECT_EQ(metadata.version, (*reference)->version());
    EXPECT_EQ((*reference)->version(), NativeFileReference::digest(statOf(file)));
    EXPECT_EQ(make(tree / "a/ProjectsOld/x", roots).value()->root(), (tree / "a").string());

    auto root = make(tree / "a/Projects", roots);
    ASSERT_TRUE(root) << codeOf(root);
    EXPECT_TRUE((*root)->isDirectory());
    EXPECT_FALSE((*root)->canOpen());
    EXPECT_EQ((*root)->metadata().kind, "folder");
}

TEST_P(FileReferences, RefusesWhatItMustInTheRightOrder) {
    const auto inside = tree.file("root/inside.txt", "x");
    tree.file("outside.txt", "x");
    fs::create_symlink(inside, tree / "root/link.txt");
    fs::create_directory_symlink(tree / "root", tree / "root/looped");
    ::mkfifo((tree / "root/pipe").c_str(), 0600);
    const auto root = tree / "root";
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"relative/path.txt", "FILE_NOT_READABLE"},
        {tree / "root/.ENV", "SENSITIVE_FILE_REQUIRES_APPROVAL"},
        {tree / "root/.env.local", "SENSITIVE_FILE_REQUIRES_APPROVAL"},
        {tree / "root/cert.PEM", "SENSITIVE_FILE_REQUIRES_APPROVAL"},
        {tree / "root/Keychains/notes.txt", "SENSITIVE_FILE_REQUIRES_APPROVAL"},
        {tree / "root/keyrings/login.txt", "SENSITIVE_FILE_REQUIRES_APPROVAL"},
        {tree / "root/.ssh", "SENSITIVE_FILE_REQUIRES_APPROVAL"},
        {tree / "outside.txt", "FOLDER_PERMISSION_REQUIRED"},
        {tree / "root/link.txt", "FILE_NOT_READABLE"},
        {tree / "root/looped/inside.txt", "FILE_NOT_READABLE"},
        {tree / "root/missing.txt", "FILE_NOT_READABLE"},
        {tree / "root/pipe", "REGULAR_FILE_OR_FOLDER_REQUIRED"},
    };
    NativeFileReference::HeldRoots held(grantedNow({root}));
    for (const auto& [file, code] : cases) {
        EXPECT_EQ(codeOf(make(file, {root})), code) << file;
        // A reach from roots held for a run refuses the same, with the same code.
        EXPECT_EQ(codeOf(NativeFileReference::reach(file, held)), code) << file;
    }
    tree.file("root/.envrc", "use nix");
    tree.file("root/env.txt", "x");
    EXPECT_EQ(codeOf(make(tree / "root/.envrc", {root})), "ok");
    EXPECT_EQ(codeOf(make(tree / "root/env.txt", {root})), "ok");
    EXPECT_EQ(codeOf(make(inside, {root}, std::string(64, '0'))), "FILE_CHANGED");
    EXPECT_TRUE(make(inside, {root}, NativeFileReference::digest(statOf(inside))));
    EXPECT_EQ(codeOf(make(inside, {})), "ok");  // roots default to the tree in make()
}

TEST_P(FileReferences, TheOpeningRuleLooksAtExtensionModeAndContent) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        bool canOpen;
    };
    const std::vector<Case> cases = {
        {"notes.txt", "text", 0644, true},      {"run.sh", "echo", 0644, false},
        {"tool", "#!/bin/sh", 0755, false},     {"launcher.desktop", "[Desktop Entry]", 0644, false},
        {"App.AppImage", "x", 0644, false},     {"program", std::string("\x7f" "ELF\x02\x01", 6), 0644, false},
        {"elf.txt", std::string("\x7f" "ELF", 4), 0644, false},
    };
    for (const auto& c : cases) {
        const auto file = tree.file(c.name, c.content, c.mode);
        auto reference = make(file);
        ASSERT_TRUE(reference) << c.name << ": " << codeOf(reference);
        EXPECT_EQ((*reference)->canOpen(), c.canOpen) << c.name;
    }
}

TEST_P(FileReferences, TheVersionFollowsChangesAndTheHeldDescriptorNoticesMoves) {
    const auto file = tree.file("doc.txt", "one");
    auto reference = make(file).value();
    const auto version = reference->version();
    EXPECT_TRUE(reference->verifyHeld());
    EXPECT_EQ(make(file).value()->version(), version);  // reading changes nothing
    ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);      // touch
    EXPECT_NE(make(file).value()->version(), version);
    EXPECT_EQ(reference->verifyHeld().error(), NativeFileError::changed);

    auto held = make(file).value();
    fs::rename(file, tree / "renamed.txt");
    EXPECT_EQ(held->verifyHeld().error(), NativeFileError::changed);
    auto readable = held->openForReading();
    ASSERT_TRUE(readable);  // still the same file, wherever it is now
}

TEST_P(FileReferences, LaunchReferencesAreReVerifiedAndRefuseWhatMayNotBeOpened) {
    const auto file = tree.file("report.txt", "r");
    auto reference = make(file).value();
    auto launch = reference->launchReference(grantedNow({tree.path()}), true);
    ASSERT_TRUE(launch) << files::toString(launch.error());
    EXPECT_EQ(launch->path, file.string());
    EXPECT_EQ(launch->inode, reference->inode());

    const auto script = tree.file("deploy.command", "x");
    auto command = make(script).value();
    EXPECT_EQ(files::toString(command->launchReference(grantedNow({tree.path()}), true).error()),
              "FILE_ACTION_REQUIRES_LOCAL_INTERVENTION");
    EXPECT_TRUE(command->launchReference(grantedNow({tree.path()}), false));  // revealing it is fine

    // Replaced by another file of the same name.
    fs::rename(file, tree / "report.old");
    tree.file("report.txt", "r");
    EXPECT_EQ(files::toString(reference->launchReference(grantedNow({tree.path()}), true).error()), "FILE_CHANGED");
}

TEST_P(FileReferences, AGrantOfTheWholeDiskStillNeverReachesTheSystemsFolders) {
    const std::vector<fs::path> everything = {"/"};
    const auto environ = fs::path("/proc") / std::to_string(::getpid()) / "environ";
    for (const auto& file : {environ, fs::path("/proc/self/status"), fs::path("/sys/kernel/mm"),
                             fs::path("/dev/null"), fs::path("/run")}) {
        EXPECT_EQ(codeOf(make(file, everything)), "FOLDER_PERMISSION_REQUIRED") << file;
    }
    const auto file = tree.file("ok.txt", "fine");
    EXPECT_TRUE(make(file, everything));
    EXPECT_TRUE(make("/", everything));
}

TEST_P(FileReferences, AScopeChecksTheRootItOpened) {
    using Grant = core::Expected<void, files::NativeFileAccessError>;
    const auto file = tree.file("root/a.txt", "x");
    int calls = 0;
    const files::CheckedRoots refusing({tree / "root"}, [&](int fd, const std::string& path) -> Grant {
        ++calls;
        EXPECT_EQ(files::confined::descriptorPath(fd), path);
        return core::unexpected(files::NativeFileAccessError(files::NativeFolderGrantError::expired));
    });
    EXPECT_EQ(codeOf(NativeFileReference::make(file, refusing)), "FOLDER_GRANT_EXPIRED");
    EXPECT_EQ(calls, 1);
    // Roots without a check open nothing.
    EXPECT_EQ(codeOf(NativeFileReference::make(file, files::CheckedRoots({tree / "root"}, {}))),
              "FOLDER_PERMISSION_REQUIRED");
    // The root is taken as given: a root that is a link is not followed; a grant made through the
    // link records the folder itself.
    fs::create_directory_symlink(tree / "root", tree / "rootlink");
    const files::CheckedRoots allowing({tree / "rootlink"}, [](int, const std::string&) -> Grant { return {}; });
    EXPECT_EQ(codeOf(NativeFileReference::make(tree / "rootlink/a.txt", allowing)), "FOLDER_PERMISSION_REQUIRED");
    EXPECT_TRUE(NativeFileReference::make(file, grantedNow({tree / "rootlink"})));
}

TEST_P(FileReferences, ARunOfReachesOpensAndChecksEachRootOnceAndWalksEachFileAfresh) {
    using Grant = core::Expected<void, files::NativeFileAccessError>;
    const auto a1 = tree.file("a/one.txt", "1");
    const auto a2 = tree.file("a/sub/two.txt", "22");
    const auto b1 = tree.file("b/three.txt", "333");
    tree.file("c/four.txt", "4");
    std::map<std::string, int> checks;
    const auto check = [&](int fd, const std::string& path) -> Grant {
        ++checks[path];
        EXPECT_EQ(files::confined::descriptorPath(fd), path);
        if (path == (tree / "c").string())
            return core::unexpected(files::NativeFileAccessError(files::NativeFolderGrantError::expired));
        return {};
    };
    const files::CheckedRoots roots({tree / "a", tree / "b", tree / "c"}, check);
    ASSERT_TRUE(make(a1));  // the mount table, once read, stays open for the process
    const int before = openDescriptorCount();
    {
        NativeFileReference::HeldRoots held(roots);
        for (const auto& file : {a1, a2, b1, a1}) {
            const auto reached = NativeFileReference::reach(file, held);
            ASSERT_TRUE(reached) << file << ": " << codeOf(reached);
            EXPECT_EQ(NativeFileReference::digest(*reached), NativeFileReference::digest(statOf(file))) << file;
        }
        EXPECT_EQ(codeOf(NativeFileReference::reach(tree / "c/four.txt", held)), "FOLDER_GRANT_EXPIRED");
        EXPECT_EQ(codeOf(NativeFileReference::reach(tree / "c/none.txt", held)), "FOLDER_GRANT_EXPIRED");
        EXPECT_TRUE(NativeFileReference::reach(tree / "a", held));  // a root itself
        EXPECT_EQ(checks, (std::map<std::string, int>{
                              {(tree / "a").string(), 1}, {(tree / "b").string(), 1}, {(tree / "c").string(), 1}}));

        // Each reach walks again: a file turned into a link since the last one is refused.
        fs::remove(a2);
        fs::create_symlink(a1, a2);
        EXPECT_EQ(codeOf(NativeFileReference::reach(a2, held)), "FILE_NOT_READABLE");
        // A root moved away while the run holds it is walked neither at its new place nor, in the
        // folder now at its path, at all.
        fs::rename(tree / "b", tree / "b.moved");
        tree.file("b/three.txt", "other");
        EXPECT_FALSE(NativeFileReference::reach(b1, held));
        EXPECT_FALSE(NativeFileReference::reach(tree / "b.moved/three.txt", held));
    }
    EXPECT_EQ(openDescriptorCount(), before) << "the run's roots close with it";
}

TEST_P(FileReferences, NoFailureLeavesADescriptorOpen) {
    tree.file("root/a.txt", "x");
    fs::create_symlink("a.txt", tree / "root/l");
    ::mkfifo((tree / "root/p").c_str(), 0600);
    const int before = openDescriptorCount();
    for (const char* name : {"root/l", "root/p", "root/none", "root/a.txt/x", "elsewhere"}) {
        EXPECT_FALSE(make(tree / name, {tree / "root"})) << name;
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ConfinedPaths, StandardFormsAndNameRules) {
    using namespace files::confined;
    EXPECT_EQ(standardize("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(standardize("/../x"), "/x");
    EXPECT_EQ(standardize("/"), "/");
    EXPECT_EQ(lastComponent("/a/b/"), "b");
    EXPECT_EQ(lastComponent("/"), "/");
    EXPECT_EQ(pathExtension("/a/b.tar.GZ"), "GZ");
    EXPECT_EQ(pathExtension("/a/b."), "");
    EXPECT_TRUE(isAtOrBelow("/a/b", "/a"));
    EXPECT_FALSE(isAtOrBelow("/ab", "/a"));
    EXPECT_TRUE(isAtOrBelow("/x", "/"));
    EXPECT_TRUE(isSystemPath("/run"));
    EXPECT_FALSE(isSystemPath("/running"));
    EXPECT_FALSE(hasSensitiveName("/p/.envrc"));
    EXPECT_FALSE(hasSensitiveName("/p/env.txt"));
    EXPECT_TRUE(hasSensitiveName("/p/ID_RSA"));
    EXPECT_TRUE(hasSensitiveName("/Users/x/.AWS/config"));
    EXPECT_TRUE(hasSensitiveName("/p/\xE2\x84\xAA" "eychains/x"));  // KELVIN SIGN lower-cases to "k"
}

}  // namespace
}  // namespace vantorel::testing
