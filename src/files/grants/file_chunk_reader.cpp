#include "files/grants/file_chunk_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/digest.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/unique_fd.h"
#include "files/grants/confined_io.h"
#include "files/grants/sensitive_content.h"

namespace vantorel::files {

VT_RECORD_TABLE(FileChunkResult,
                VT_FIELD(FileChunkResult, success),
                VT_FIELD(FileChunkResult, command),
                VT_FIELD(FileChunkResult, fileReadPolicyVersion),
                VT_FIELD(FileChunkResult, error),
                VT_FIELD(FileChunkResult, fileName),
                VT_FIELD(FileChunkResult, mimeType),
                VT_FIELD(FileChunkResult, version),
                VT_FIELD(FileChunkResult, offset),
                VT_FIELD(FileChunkResult, nextOffset),
                VT_FIELD(FileChunkResult, totalBytes),
                VT_FIELD(FileChunkResult, eof),
                VT_FIELD(FileChunkResult, dataBase64))

namespace {

constexpr std::string_view kInvalidReference = "INVALID_FILE_REFERENCE";
constexpr std::string_view kInvalidRange = "INVALID_FILE_RANGE";
constexpr std::string_view kSensitive = "SENSITIVE_FILE_REQUIRES_APPROVAL";
constexpr std::string_view kPermission = "FOLDER_PERMISSION_REQUIRED";
constexpr std::string_view kNotReadable = "FILE_NOT_READABLE";
constexpr std::string_view kRegularFile = "REGULAR_FILE_REQUIRED";
constexpr std::string_view kTooLarge = "FILE_TOO_LARGE";
constexpr std::string_view kChanged = "FILE_CHANGED";
constexpr std::string_view kOctetStream = "application/octet-stream";

std::function<void()>& afterChunkRead() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

FileChunkResult FileChunkResult::failure(std::string_view code) {
    FileChunkResult result;
    result.error = std::string(code);
    return result;
}

std::string FileChunkReader::mimeTypeFor(std::string_view fileName) {
    const std::string extension = confined::pathExtension(fileName);
    if (extension.empty()) return std::string(kOctetStream);
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    {
        std::lock_guard lock(mutex);
        if (const auto found = known.find(extension); found != known.end()) return found->second;
    }
    const QMimeDatabase database;
    const auto type = database.mimeTypeForFile(QStringLiteral("file.") + QString::fromUtf8(extension),
                                               QMimeDatabase::MatchExtension);
    std::string name = !type.isValid() || type.isDefault() ? std::string(kOctetStream) : type.name().toStdString();
    std::lock_guard lock(mutex);
    if (known.size() < 4096) known.emplace(extension, name);
    return name;
}

void FileChunkReader::afterChunkReadForTesting(std::function<void()> hook) { afterChunkRead() = std::move(hook); }

FileChunkResult FileChunkReader::read(const std::filesystem::path& url, const CheckedRoots& roots, std::int64_t offset,
                                      std::int64_t limit, const std::optional<std::string>& expectedVersion) {
    using Result = FileChunkResult;
    if (!url.is_absolute()) return Result::failure(kInvalidReference);
    // A read past the start must name the version it continues.
    if (offset < 0 || limit < 1 || limit > kMaxChunkBytes || (offset != 0 && !expectedVersion))
        return Result::failure(kInvalidRange);
    if (confined::hasSensitiveName(url.native())) return Result::failure(kSensitive);

    const std::string path = confined::standardize(url.native());
    if (!confined::withinPathBound(path)) return Result::failure(kNotReadable);
    std::vector<std::string> given;
    given.reserve(roots.paths().size());
    for (const auto& root : roots.paths()) given.push_back(root.native());
    const auto rootPaths = confined::rootPaths(given);
    const auto chosen = confined::chooseRoot(path, rootPaths, false);
    if (!chosen || confined::isSystemPath(path)) return Result::failure(kPermission);
    const std::string& rootPath = rootPaths[*chosen];
    const auto relative = confined::relativeComponents(path, rootPath);
    if (!relative || relative->empty()) return Result::failure(kInvalidReference);

    auto opened = confined::openFolder(rootPath, O_RDONLY);
    if (!opened) return Result::failure(kPermission);
    core::UniqueFd rootFd = std::move(*opened);
    if (confined::descriptorPath(rootFd.get()) != rootPath) return Result::failure(kPermission);
    if (!roots.check(rootFd.get(), rootPath)) return Result::failure(kPermission);

    auto walked = confined::openBeneath(rootFd.get(), *relative);
    rootFd.reset();
    if (!walked) return Result::failure(kNotReadable);
    const core::UniqueFd file = std::move(*walked);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Result::failure(kRegularFile);
    // A link at the end of the walk is held as the link itself: it is not followed.
    if (S_ISLNK(st.st_mode)) return Result::failure(kNotReadable);
    if (!S_ISREG(st.st_mode)) return Result::failure(kRegularFile);
    if (confined::isOnNeverEnteredMount(file.get())) return Result::failure(kPermission);
    auto readable = confined::reopenForReading(file.get(), st);
    if (!readable) return Result::failure(kNotReadable);
    const core::UniqueFd reading = std::move(*readable);

    const std::int64_t size = st.st_size;
    if (size > kMaxFileBytes) return Result::failure(kTooLarge);
    if (size < offset) return Result::failure(kInvalidRange);
    const std::string version = confined::versionDigest(st);
    if (expectedVersion && *expectedVersion != version) return Result::failure(kChanged);

    const std::int64_t count = std::min(size - offset, limit);
    std::string chunk(static_cast<std::size_t>(count), '\0');
    if (!core::readExactlyAt(reading.get(), chunk.data(), chunk.size(), offset)) return Result::failure(kChanged);
    if (afterChunkRead()) afterChunkRead()();

    // Everything before the bytes served is scanned, and a margin past them.
    const std::int64_t windowStart = offset <= kScanMargin ? 0 : offset - kScanMargin;
    const std::int64_t windowEnd = std::min(size, windowStart + kScanWindowBytes);
    switch (sensitive::scanPrefix(reading.get(), version, windowEnd)) {
        case sensitive::Scan::sensitive: return Result::failure(kSensitive);
        case sensitive::Scan::unreadable: return Result::failure(kChanged);
        case sensitive::Scan::clean: break;
    }

    struct stat after {};
    if (::fstat(reading.get(), &after) != 0 || confined::versionDigest(after) != version)
        return Result::failure(kChanged);
    const auto heldPath = confined::descriptorPath(file.get());
    if (!heldPath || *heldPath == rootPath || !confined::isAtOrBelow(*heldPath, rootPath))
        return Result::failure(kChanged);
    sensitive::rememberClean(version, windowEnd);

    Result result;
    result.success = true;
    result.fileName = confined::lastComponent(url.native());
    result.mimeType = mimeTypeFor(*result.fileName);
    result.version = version;
    result.offset = offset;
    result.nextOffset = offset + count;
    result.totalBytes = size;
    result.eof = offset + count == size;
    result.dataBase64 = core::base64Encode(chunk);
    return result;
}

}  // namespace vantorel::files
