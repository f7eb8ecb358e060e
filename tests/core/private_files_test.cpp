// Private folders and files reached through descriptors.
#include "core/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

using namespace vantorel::core;
namespace fs = std::filesystem;

namespace {

using vantorel::testing::modeOf;

std::string contentOf(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeLoose(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

// A loose umask must not widen what is created.
class LooseUmask {
public:
    LooseUmask() : saved_(::umask(0)) {}
    ~LooseUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = openPrivateFolder(dir.path() / "store");
        ASSERT_TRUE(opened);
        folder = std::move(*opened);
    }
    fs::path at(const std::string& name) const { return dir.path() / "store" / name; }

    vantorel::testing::TempDir dir;
    UniqueFd folder;
};

TEST(PrivateFolder, CreatedTightenedAndLinksOrFilesRefused) {
    vantorel::testing::TempDir dir;
    LooseUmask umask;
    const auto nested = dir.path() / "a" / "b";
    auto fd = openPrivateFolder(nested);
    ASSERT_TRUE(fd);
    EXPECT_EQ(modeOf(nested), 0700u);
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(identityOf(fd->get()), (FileIdentity{st.st_dev, st.st_ino}));

    ::chmod(nested.c_str(), 0755);
    ASSERT_TRUE(openPrivateFolder(nested));
    EXPECT_EQ(modeOf(nested), 0700u);

    fs::create_directory_symlink(nested, dir.path() / "link");
    EXPECT_EQ(openPrivateFolder(dir.path() / "link").error(), FileError::unsafe);
    writeLoose(dir.path() / "file", "x", 0600);
    EXPECT_EQ(openPrivateFolder(dir.path() / "file").error(), FileError::unsafe);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

TEST_F(PrivateFiles, OpenCreatesPrivateFilesAndRefusesEverythingElse) {
    LooseUmask umask;
    EXPECT_EQ(openPrivateFile(folder.get(), "absent").error(), FileError::missing);
    EXPECT_FALSE(fs::exists(at("absent")));

    auto created = openPrivateFile(folder.get(), "new", {.write = true, .create = true});
    ASSERT_TRUE(created);
    EXPECT_EQ(modeOf(at("new")), 0600u);
    ASSERT_EQ(::write(created->get(), "abc", 3), 3);
    EXPECT_EQ(*readAll(created->get()), "abc");

    writeLoose(dir.path() / "outside", "secret", 0600);
    fs::create_symlink(dir.path() / "outside", at("link"));
    fs::create_symlink(dir.path() / "nowhere", at("dangling"));
    fs::create_directory(at("folder"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "dangling", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(openPrivateFile(folder.get(), name).error(), FileError::unsafe);
        EXPECT_EQ(openPrivateFile(folder.get(), name, {.write = true, .create = true, .tighten = true}).error(),
                  FileError::unsafe);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));  // creating through the dangling link made nothing
    EXPECT_EQ(contentOf(dir.path() / "outside"), "secret");
}

TEST_F(PrivateFiles, LooseFileRefusedUnlessTightened) {
    for (mode_t mode : {0640u, 0604u, 0660u, 0666u}) {
        SCOPED_TRACE(mode);
        writeLoose(at("loose"), "x", mode);
        EXPECT_EQ(openPrivateFile(folder.get(), "loose").error(), FileError::unsafe);
        EXPECT_EQ(openPrivateFile(folder.get(), "loose", {.write = true}).error(), FileError::unsafe);
        EXPECT_EQ(modeOf(at("loose")), mode);
        auto fd = openPrivateFile(folder.get(), "loose", {.tighten = true});
        ASSERT_TRUE(fd);
        EXPECT_EQ(modeOf(at("loose")), 0600u);
        EXPECT_EQ(*readAll(fd->get()), "x");
        fs::remove(at("loose"));
    }
}

TEST_F(PrivateFiles, NamesMustBeOneComponent) {
    fs::create_directory(at("sub"));
    writeLoose(at("sub") / "inner", "x", 0600);
    writeLoose(dir.path() / "above", "x", 0600);
    const std::vector<std::string> names = {"", ".", "..", "sub/inner", "../above", "/etc/passwd", std::string("a\0b", 3)};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(openPrivateFile(folder.get(), name).error(), FileError::unsafe);
        EXPECT_EQ(openPrivateFile(folder.get(), name, {.write = true, .create = true}).error(), FileError::unsafe);
        EXPECT_EQ(replacePrivateFile(folder.get(), name, "y").error(), FileError::unsafe);
        EXPECT_EQ(removePrivateFile(folder.get(), name).error(), FileError::unsafe);
        EXPECT_FALSE(isStillAt(folder.get(), name, identityOf(folder.get())));
    }
    EXPECT_EQ(contentOf(at("sub") / "inner"), "x");
    EXPECT_EQ(contentOf(dir.path() / "above"), "x");
}

TEST_F(PrivateFiles, ReadAllReadsFromTheStartWithinItsLimit) {
    ASSERT_TRUE(replacePrivateFile(folder.get(), "f", "0123456789"));
    auto fd = openPrivateFile(folder.get(), "f");
    ASSERT_TRUE(fd);
    char skip[4];
    ASSERT_EQ(::read(fd->get(), skip, sizeof skip), 4);
    EXPECT_EQ(*readAll(fd->get()), "0123456789");
    EXPECT_EQ(*readAll(fd->get(), 10), "0123456789");
    EXPECT_EQ(readAll(fd->get(), 9).error(), FileError::io);

    const std::string large(100'000, 'z');  // more than one read's buffer
    ASSERT_TRUE(replacePrivateFile(folder.get(), "large", large));
    auto big = openPrivateFile(folder.get(), "large");
    ASSERT_TRUE(big);
    EXPECT_EQ(*readAll(big->get()), large);
}

TEST_F(PrivateFiles, ReplaceWritesAPrivateFileAndNoticesNothingLeftBehind) {
    LooseUmask umask;
    ASSERT_TRUE(replacePrivateFile(folder.get(), "state", "one"));
    EXPECT_EQ(modeOf(at("state")), 0600u);
    auto first = openPrivateFile(folder.get(), "state");
    ASSERT_TRUE(first);
    const FileIdentity before = identityOf(first->get());
    EXPECT_TRUE(isStillAt(folder.get(), "state", before));

    ASSERT_TRUE(replacePrivateFile(folder.get(), "state", "two"));
    EXPECT_EQ(contentOf(at("state")), "two");
    EXPECT_EQ(modeOf(at("state")), 0600u);
    EXPECT_EQ(*readAll(first->get()), "one");  // an open reader keeps the file it had
    EXPECT_FALSE(isStillAt(folder.get(), "state", before));
    auto second = openPrivateFile(folder.get(), "state");
    ASSERT_TRUE(second);
    EXPECT_TRUE(isStillAt(folder.get(), "state", identityOf(second->get())));

    // Only the file itself remains: no temp file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "store")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state"});
}

TEST_F(PrivateFiles, ReplaceRefusesALinkALooseFileOrSomeoneElsesFile) {
    writeLoose(dir.path() / "outside", "secret", 0600);
    fs::create_symlink(dir.path() / "outside", at("link"));
    EXPECT_EQ(replacePrivateFile(folder.get(), "link", "x").error(), FileError::unsafe);
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(contentOf(dir.path() / "outside"), "secret");

    writeLoose(at("loose"), "kept", 0644);
    EXPECT_EQ(replacePrivateFile(folder.get(), "loose", "x").error(), FileError::unsafe);
    EXPECT_EQ(contentOf(at("loose")), "kept");

    fs::create_directory(at("folder"));
    EXPECT_FALSE(replacePrivateFile(folder.get(), "folder", "x"));
    EXPECT_TRUE(fs::is_directory(at("folder")));

    if (::geteuid() == 0) {
        writeLoose(at("foreign"), "theirs", 0600);
        ASSERT_EQ(::chown(at("foreign").c_str(), 65534, 65534), 0);
        EXPECT_EQ(replacePrivateFile(folder.get(), "foreign", "x").error(), FileError::unsafe);
        EXPECT_EQ(contentOf(at("foreign")), "theirs");
        EXPECT_EQ(openPrivateFile(folder.get(), "foreign", {.tighten = true}).error(), FileError::unsafe);
        EXPECT_EQ(removePrivateFile(folder.get(), "foreign").error(), FileError::unsafe);
        EXPECT_TRUE(fs::exists(at("foreign")));
    }

    // No temp file is left by the refusals.
    for (const auto& entry : fs::directory_iterator(dir.path() / "store")) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

// Writers on several threads of one process: every replacement lands whole, and one that
// reports success is the one a reader then finds.
TEST_F(PrivateFiles, ConcurrentReplacementsInOneProcessNeverTear) {
    const std::string a(200'000, 'a'), b(200'000, 'b');
    ASSERT_TRUE(replacePrivateFile(folder.get(), "shared", a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto fd = openPrivateFile(folder.get(), "shared");
            if (!fd) continue;
            auto text = readAll(fd->get());
            if (text && *text != a && *text != b) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (const std::string* content : {&a, &b}) {
        writers.emplace_back([this, content] {
            for (int i = 0; i < 100; ++i) (void)replacePrivateFile(folder.get(), "shared", *content);
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    const std::string result = contentOf(at("shared"));
    EXPECT_TRUE(result == a || result == b) << "torn file of " << result.size() << " bytes";
}

TEST_F(PrivateFiles, RemoveLeavesLinksAndMissingIsSuccess) {
    EXPECT_TRUE(removePrivateFile(folder.get(), "absent"));
    ASSERT_TRUE(replacePrivateFile(folder.get(), "f", "x"));
    auto fd = openPrivateFile(folder.get(), "f");
    ASSERT_TRUE(fd);
    const FileIdentity identity = identityOf(fd->get());
    ASSERT_TRUE(removePrivateFile(folder.get(), "f"));
    EXPECT_FALSE(fs::exists(at("f")));
    EXPECT_FALSE(isStillAt(folder.get(), "f", identity));

    writeLoose(dir.path() / "outside", "secret", 0600);
    fs::create_symlink(dir.path() / "outside", at("link"));
    EXPECT_EQ(removePrivateFile(folder.get(), "link").error(), FileError::unsafe);
    EXPECT_TRUE(fs::is_symlink(at("link")));

    // A link put where the file was is not the file, even when it points at it.
    ASSERT_TRUE(replacePrivateFile(folder.get(), "g", "x"));
    auto g = openPrivateFile(folder.get(), "g");
    ASSERT_TRUE(g);
    fs::rename(at("g"), at("g-moved"));
    fs::create_symlink(at("g-moved"), at("g"));
    EXPECT_FALSE(isStillAt(folder.get(), "g", identityOf(g->get())));
}

TEST_F(PrivateFiles, StaleTempsOfThatNameOnlyAreRemoved) {
    writeLoose(at(".state.tmp-123"), "half", 0600);
    writeLoose(at(".state.tmp-"), "half", 0600);
    writeLoose(at(".other.tmp-123"), "other", 0600);
    writeLoose(at("state.tmp-123"), "not a temp", 0600);
    writeLoose(at(".state.tmp"), "not a temp", 0600);
    ASSERT_TRUE(replacePrivateFile(folder.get(), "state", "live"));
    removeStaleTemps(folder.get(), "state");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "store")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".other.tmp-123", ".state.tmp", "state", "state.tmp-123"}));
    EXPECT_EQ(contentOf(at("state")), "live");
    // The folder descriptor is still usable from the start afterwards.
    removeStaleTemps(folder.get(), "other");
    EXPECT_FALSE(fs::exists(at(".other.tmp-123")));
}

}  // namespace
