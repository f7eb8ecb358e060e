// Confined chunk reads on real files: ranges and versions, limits, the content scan from byte 0,
// names and roots, files that change during the read, and the system's own folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/record.h"
#include "core/unique_fd.h"
#include "files/grants/file_chunk_reader.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/native_file_reference.h"
#include "files/grants/sensitive_content.h"
#include "files_test_support.h"
#include "grants_fixture.h"
#include "support/granted_roots.h"

namespace vantorel::testing {
namespace {

using files::FileChunkReader;
using files::FileChunkResult;

constexpr char kKeyLine[] = "-----BEGIN OPENSSH PRIVATE KEY-----";

class ChunkReads : public ::testing::Test {
protected:
    void SetUp() override { files::sensitive::forgetCleanExtents(); }
    void TearDown() override { FileChunkReader::afterChunkReadForTesting({}); }

    FileChunkResult read(const fs::path& file, std::int64_t offset, std::int64_t limit,
                         const std::optional<std::string>& version = std::nullopt,
                         std::optional<std::vector<fs::path>> roots = std::nullopt) {
        return FileChunkReader::read(file, grantedNow(roots.value_or(std::vector<fs::path>{tree.path()})), offset, limit,
                                     version);
    }
    static std::string versionOf(const fs::path& file) { return files::NativeFileReference::digest(statOf(file)); }
    static std::string error(const FileChunkResult& r) { return r.error.value_or("ok"); }

    TempTree tree;
};

TEST_F(ChunkReads, ReadsAChunkAndDescribesIt) {
    const auto file = tree.file("notes.txt", "0123456789");
    const auto r = read(file, 0, 65'536);
    ASSERT_TRUE(r.success) << error(r);
    EXPECT_EQ(r.dataBase64, core::base64Encode("0123456789"));
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.nextOffset, 10);
    EXPECT_EQ(r.totalBytes, 10);
    EXPECT_EQ(r.eof, true);
    EXPECT_EQ(r.fileName, "notes.txt");
    EXPECT_EQ(r.mimeType, "text/plain");
    EXPECT_EQ(r.version, versionOf(file));
    const auto part = read(file, 4, 3, r.version);
    EXPECT_EQ(part.dataBase64, core::base64Encode("456"));
    EXPECT_EQ(part.nextOffset, 7);
    EXPECT_EQ(part.eof, false);
    EXPECT_EQ(read(file, 10, 5, r.version).dataBase64, "");
    EXPECT_EQ(read(file, 10, 5, r.version).eof, true);
    EXPECT_EQ(error(read(file, 11, 5, r.version)), "INVALID_FILE_RANGE");

    const auto empty = read(tree.file("empty", ""), 0, 1);
    ASSERT_TRUE(empty.success);
    EXPECT_EQ(empty.dataBase64, "");
    EXPECT_EQ(empty.nextOffset, 0);
    EXPECT_EQ(empty.eof, true);
    EXPECT_EQ(empty.mimeType, "application/octet-stream");

    const auto failure = nlohmann::json::parse(*core::encodeRecord(read(file, 5, 1)));
    EXPECT_EQ(failure, (nlohmann::json{{"success", false}, {"command", "READ_FILE_CHUNK"},
                                       {"fileReadPolicyVersion", 1}, {"error", "INVALID_FILE_RANGE"}}));
}

TEST_F(ChunkReads, AWholeFileReadsBackInChunksThatNameTheirVersion) {
    std::string content;
    for (int i = 0; i < 200'000; ++i) content += static_cast<char>('a' + i % 26);
    const auto file = tree.file("big.log", content);
    std::string back;
    std::optional<std::string> version;
    std::int64_t offset = 0;
    while (true) {
        const auto r = read(file, offset, 65'536, version);
        ASSERT_TRUE(r.success) << error(r) << " at " << offset;
        back += *core::base64Decode(*r.dataBase64);
        version = r.version;
        offset = *r.nextOffset;
        if (*r.eof) break;
    }
    EXPECT_EQ(back, content);
}

TEST_F(ChunkReads, RangesAreCheckedBeforeAnyFileIsTouched) {
    const auto file = tree.file("x.txt", "abcdef");
    const auto nowhere = fs::path("/nonexistent/never.txt");
    EXPECT_EQ(error(read(nowhere, 5, 1)), "INVALID_FILE_RANGE");  // past byte 0 without a version
    EXPECT_EQ(error(read(nowhere, -1, 1, "v")), "INVALID_FILE_RANGE");
    EXPECT_EQ(error(read(nowhere, 0, 0)), "INVALID_FILE_RANGE");
    EXPECT_EQ(error(read(nowhere, 0, 65'537)), "INVALID_FILE_RANGE");
    EXPECT_EQ(error(read("relative.txt", 0, 1)), "INVALID_FILE_REFERENCE");
    EXPECT_EQ(error(read(file, 0, 1, "")), "FILE_CHANGED");  // an empty version is a version
    EXPECT_EQ(error(read(file, 0, 1, std::string(64, 'f'))), "FILE_CHANGED");
}

TEST_F(ChunkReads, FilesUpToTheLimitAreRead) {
    const auto file = tree.file("disk.img", "");
    ASSERT_EQ(::truncate(file.c_str(), FileChunkReader::kMaxFileBytes), 0);
    const auto last = read(file, 0, 1);
    ASSERT_TRUE(last.success) << error(last);
    EXPECT_EQ(last.totalBytes, FileChunkReader::kMaxFileBytes);
    ASSERT_EQ(::truncate(file.c_str(), FileChunkReader::kMaxFileBytes + 1), 0);
    EXPECT_EQ(error(read(file, 0, 1)), "FILE_TOO_LARGE");
}

TEST_F(ChunkReads, TheScanCoversEverythingBeforeTheBytesServed) {
    std::string content(200'000, 'x');
    content.replace(100, std::strlen(kKeyLine), kKeyLine);
    const auto early = tree.file("early.txt", content);
    EXPECT_EQ(error(read(early, 4'096, 10, versionOf(early))), "SENSITIVE_FILE_REQUIRES_APPROVAL");
    EXPECT_EQ(error(read(early, 150'000, 10, versionOf(early))), "SENSITIVE_FILE_REQUIRES_APPROVAL");

    std::string deep(80'000, 'y');
    deep.replace(60'000, std::strlen(kKeyLine), kKeyLine);
    const auto within = tree.file("within.txt", deep);
    EXPECT_EQ(error(read(within, 0, 1)), "SENSITIVE_FILE_REQUIRES_APPROVAL");  // inside the first window

    std::string later(300'000, 'z');
    later.replace(250'000, std::strlen(kKeyLine), kKeyLine);
    const auto past = tree.file("later.txt", later);
    const auto version = versionOf(past);
    EXPECT_TRUE(read(past, 0, 65'536).success);
    EXPECT_TRUE(read(past, 65'536, 65'536, version).success);
    // 1,024 bytes past the chunk's end are scanned too.
    EXPECT_EQ(error(read(past, 250'000 - 65'536 - 900, 65'536, version)), "SENSITIVE_FILE_REQUIRES_APPROVAL");
    EXPECT_TRUE(read(past, 0, 65'536, version).success);  // the front stays clean
}

TEST_F(ChunkReads, CredentialMarkersAreMatchedOnBytes) {
    struct Case {
        const char* what;
        std::string text;
        bool sensitive;
    };
    const std::string invalidUtf8 = "\xff\xfe binary \xc3";
    const std::vector<Case> cases = {
        {"pkcs8", "-----BEGIN PRIVATE KEY-----\nMIIE", true},
        {"rsa", "-----BEGIN RSA PRIVATE KEY-----", true},
        {"ec", "-----BEGIN EC PRIVATE KEY-----", true},
        {"openssh", kKeyLine, true},
        {"public key", "-----BEGIN PUBLIC KEY-----", false},
        {"encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----", false},
        {"service account", R"({"type":"service_account","private_key":"x"})", true},
        {"live secret", "key=sk_live_abcdefABCDEF12", true},
        {"restricted", "rk_live_0123456789ab", true},
        {"webhook", "whsec_0123456789ab", true},
        {"short tail", "whsec_0123456789a", false},
        {"test key", "sk_test_abcdefABCDEF12", false},
        {"live key in binary", invalidUtf8 + "sk_live_abcdefABCDEF12" + invalidUtf8, true},
        {"binary alone", invalidUtf8 + std::string(1000, '\0'), false},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto file = tree.file("case" + std::to_string(i++) + ".dat", c.text);
        EXPECT_EQ(error(read(file, 0, 1)), c.sensitive ? "SENSITIVE_FILE_REQUIRES_APPROVAL" : "ok") << c.what;
    }
    // A marker cut by the scan's block boundary is still seen.
    std::string straddling(600'000, 'q');
    straddling.replace(256 * 1024 - 10, std::strlen(kKeyLine), kKeyLine);
    const auto file = tree.file("straddling.txt", straddling);
    EXPECT_EQ(error(read(file, 300'000, 1, versionOf(file))), "SENSITIVE_FILE_REQUIRES_APPROVAL");
}

TEST_F(ChunkReads, NamesAndRootsAreCheckedFirst) {
    const auto inside = tree.file("root/sub/a.txt", "a");
    tree.folder("root/folder");
    fs::create_symlink(inside, tree / "root/link.txt");
    ::mkfifo((tree / "root/pipe").c_str(), 0600);
    const std::vector<fs::path> root = {tree / "root"};
    EXPECT_EQ(error(read(tree / "elsewhere/.npmrc", 0, 1, std::nullopt, root)), "SENSITIVE_FILE_REQUIRES_APPROVAL");
    EXPECT_EQ(error(read(tree / "root/.AWS/config", 0, 1, std::nullopt, root)), "SENSITIVE_FILE_REQUIRES_APPROVAL");
    EXPECT_EQ(error(read(inside, 0, 1, std::nullopt, std::vector<fs::path>{})), "FOLDER_PERMISSION_REQUIRED");
    EXPECT_EQ(error(read(tree / "root", 0, 1, std::nullopt, root)), "FOLDER_PERMISSION_REQUIRED");
    EXPECT_EQ(error(read(tree / "root/link.txt", 0, 1, std::nullopt, root)), "FILE_NOT_READABLE");
    EXPECT_EQ(error(read(tree / "root/missing", 0, 1, std::nullopt, root)), "FILE_NOT_READABLE");
    EXPECT_EQ(error(read(tree / "root/folder", 0, 1, std::nullopt, root)), "REGULAR_FILE_REQUIRED");
    EXPECT_EQ(error(read(tree / "root/pipe", 0, 1, std::nullopt, root)), "REGULAR_FILE_REQUIRED");
    EXPECT_TRUE(read(inside, 0, 1, std::nullopt, std::vector<fs::path>{tree / "root", tree / "root/sub"}).success);

    // A grant made through a link records the folder; roots checked as given never follow a link.
    fs::create_directory_symlink(tree / "root", tree / "rootlink");
    const std::vector<fs::path> linked = {tree / "rootlink"};
    EXPECT_TRUE(read(inside, 0, 1, std::nullopt, linked).success);
    using Grant = core::Expected<void, files::NativeFileAccessError>;
    const files::CheckedRoots allowed(linked, [](int, const std::string&) -> Grant { return {}; });
    const files::CheckedRoots refused(root, [](int, const std::string&) -> Grant {
        return core::unexpected(files::NativeFileAccessError(files::NativeFolderGrantError::expired));
    });
    EXPECT_EQ(error(FileChunkReader::read(tree / "rootlink/sub/a.txt", allowed, 0, 1, std::nullopt)),
              "FOLDER_PERMISSION_REQUIRED");
    EXPECT_EQ(error(FileChunkReader::read(inside, refused, 0, 1, std::nullopt)), "FOLDER_PERMISSION_REQUIRED");
    EXPECT_EQ(error(FileChunkReader::read(inside, files::CheckedRoots(root, {}), 0, 1, std::nullopt)),
              "FOLDER_PERMISSION_REQUIRED");
}

TEST_F(ChunkReads, AFileThatChangesDuringTheReadIsRefused) {
    const auto file = tree.file("live.txt", std::string(1000, 'a'));
    FileChunkReader::afterChunkReadForTesting([&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "b", 1), 1);
        ::close(fd);
    });
    EXPECT_EQ(error(read(file, 0, 10)), "FILE_CHANGED");

    const auto moving = tree.file("root/moving.txt", "m");
    FileChunkReader::afterChunkReadForTesting([&] { fs::rename(moving, tree / "moved-out.txt"); });
    EXPECT_EQ(error(read(moving, 0, 1, std::nullopt, std::vector<fs::path>{tree / "root"})), "FILE_CHANGED");
}

TEST_F(ChunkReads, AGrantOfTheWholeDiskNeverServesTheSystemsFolders) {
    const std::vector<fs::path> everything = {"/"};
    const auto environ = fs::path("/proc") / std::to_string(::getpid()) / "environ";
    for (const auto& file : {environ, fs::path("/proc/self/cmdline"), fs::path("/sys/kernel/uevent_seqnum"),
                             fs::path("/dev/null"), fs::path("/dev/zero")}) {
        EXPECT_EQ(error(read(file, 0, 1, std::nullopt, everything)), "FOLDER_PERMISSION_REQUIRED") << file;
    }
    // A named pipe is refused at once, never opened for reading (which would wait for a writer).
    ::mkfifo((tree / "fifo").c_str(), 0600);
    EXPECT_EQ(error(read(tree / "fifo", 0, 1, std::nullopt, everything)), "REGULAR_FILE_REQUIRED");
    EXPECT_TRUE(read(tree.file("plain.txt", "p"), 0, 1, std::nullopt, everything).success);
}

TEST_F(ChunkReads, NoFailureLeavesADescriptorOpen) {
    const auto file = tree.file("f.txt", std::string(100, 'f'));
    tree.file("key.txt", kKeyLine);
    ::mkfifo((tree / "p").c_str(), 0600);
    const int before = openDescriptorCount();
    EXPECT_FALSE(read(tree / "p", 0, 1).success);
    EXPECT_FALSE(read(tree / "key.txt", 0, 1).success);
    EXPECT_FALSE(read(file, 0, 1, "stale").success);
    EXPECT_FALSE(read(file, 200, 1, versionOf(file)).success);
    EXPECT_FALSE(read(tree / "none", 0, 1).success);
    EXPECT_EQ(openDescriptorCount(), before);
}

// Outside a file scope the granted folders are the folders their grants recorded: another folder
// at the path, a parent swapped for a link, or the folder away is a missing grant, never a read of
// whatever stands there; back at its path, it is read again.
TEST_F(ChunkReads, UnderGrantedRootsOnlyTheRecordedFolderIsRead) {
    const auto folder = tree.folder("home/Work");
    const auto file = tree.file("home/Work/notes.txt", "granted");
    const auto roots = files::GrantedRoots::ofBookmarks({files::makeFolderBookmark(folder).value()});
    const auto reference = [&] { return files::NativeFileReference::make(file, roots); };
    ASSERT_TRUE(reference());
    EXPECT_EQ(FileChunkReader::read(file, roots, 0, 100, std::nullopt).dataBase64, core::base64Encode("granted"));

    const auto away = tree / "Work.away";
    const std::vector<std::pair<const char*, std::function<void()>>> swaps = {
        {"another folder at its path",
         [&] {
             fs::rename(folder, away);
             tree.file("home/Work/notes.txt", "another folder");
         }},
        {"a parent swapped for a link",
         [&] {
             fs::rename(tree / "home", tree / "home.real");
             tree.file("elsewhere/Work/notes.txt", "another folder");
             fs::create_directory_symlink(tree / "elsewhere", tree / "home");
         }},
        {"moved away", [&] { fs::rename(folder, away); }},
    };
    for (const auto& [what, swap] : swaps) {
        swap();
        EXPECT_EQ(error(FileChunkReader::read(file, roots, 0, 100, std::nullopt)), "FOLDER_PERMISSION_REQUIRED") << what;
        auto refused = reference();
        ASSERT_FALSE(refused) << what;
        EXPECT_EQ(files::toString(refused.error()), "FOLDER_PERMISSION_REQUIRED") << what;
        // Put back as it was.
        if (fs::is_symlink(tree / "home")) {
            fs::remove(tree / "home");
            fs::remove_all(tree / "elsewhere");
            fs::rename(tree / "home.real", tree / "home");
        }
        if (fs::exists(away)) {
            fs::remove_all(folder);
            fs::rename(away, folder);
        }
        EXPECT_TRUE(FileChunkReader::read(file, roots, 0, 100, std::nullopt).success) << what;
    }
}

// One bound for every path: 1,100 bytes is read; beyond 4,095 bytes a file is refused up front as
// not readable, never as changed.
TEST_F(ChunkReads, LongPathsAreReadUpToTheOneBound) {
    const std::string segment(250, 's');
    fs::path deep = tree.path();
    while (deep.native().size() < 1'100) deep /= segment;
    fs::create_directories(deep);
    const auto file = deep / "long.txt";
    writeText(file, "far down");
    ASSERT_GE(file.native().size(), 1'100u);
    const auto roots = files::GrantedRoots::ofBookmarks({files::makeFolderBookmark(tree.path()).value()});
    EXPECT_EQ(FileChunkReader::read(file, roots, 0, 100, std::nullopt).dataBase64, core::base64Encode("far down"));
    EXPECT_TRUE(files::NativeFileReference::make(file, roots));

    // Made one component at a time from descriptors: the whole path is never handed to the kernel.
    DeepChain chain(tree.path() / "chain", 4'200);
    const auto far = chain.file("far.txt");
    EXPECT_EQ(error(FileChunkReader::read(far, roots, 0, 1, std::nullopt)), "FILE_NOT_READABLE");
    EXPECT_EQ(files::toString(files::NativeFileReference::make(far, roots).error()), "FILE_NOT_READABLE");
}

}  // namespace
}  // namespace vantorel::testing
