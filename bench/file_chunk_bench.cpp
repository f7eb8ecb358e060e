// A 100 MiB file read front to back in 65,536-byte chunks: through FileChunkReader (confined walk,
// name checks, the content scan from byte 0, version checks, base64) against raw pread plus base64
// (OpenSSL) on the same file in the same run. Goal: at most 3x the raw time. Each pass starts with
// no remembered clean extents, as a fresh file would.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/grants/file_chunk_reader.h"
#include "files/grants/folder_bookmark.h"
#include "files/grants/sensitive_content.h"
#include "side_by_side.h"

namespace {

namespace fs = std::filesystem;
using vantorel::files::FileChunkReader;

constexpr std::int64_t kFileBytes = 100 * 1024 * 1024;
constexpr std::int64_t kChunk = 65'536;

struct BenchFile {
    BenchFile() {
        folder = fs::temp_directory_path() / ("vt-chunk-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        folder = fs::canonical(folder);
        file = folder / "data.log";
        // Text lines of changing letters: no credential marker anywhere.
        std::string line;
        std::ofstream out(file, std::ios::binary);
        std::int64_t written = 0;
        for (std::uint32_t i = 0; written < kFileBytes; ++i) {
            line.assign(63, static_cast<char>('a' + i % 26));
            line[i % 63] = static_cast<char>('A' + i % 26);
            line += '\n';
            const auto size = std::min<std::int64_t>(static_cast<std::int64_t>(line.size()), kFileBytes - written);
            out.write(line.data(), size);
            written += size;
        }
    }
    ~BenchFile() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder;
    fs::path file;
};

BenchFile& benchFile() {
    static BenchFile instance;
    return instance;
}

void BM_File100MiB_ChunkReader(benchmark::State& state) {
    const auto& bench = benchFile();
    using vantorel::files::GrantedRoots;
    const auto roots = GrantedRoots::ofBookmarks({vantorel::files::makeFolderBookmark(bench.folder).value()});
    for (auto _ : state) {
        vantorel::files::sensitive::forgetCleanExtents();
        std::optional<std::string> version;
        std::int64_t offset = 0;
        std::size_t encoded = 0;
        while (true) {
            const auto result = FileChunkReader::read(bench.file, roots, offset, kChunk, version);
            if (!result.success) {
                state.SkipWithError(result.error->c_str());
                return;
            }
            encoded += result.dataBase64->size();
            version = result.version;
            offset = *result.nextOffset;
            if (*result.eof) break;
        }
        benchmark::DoNotOptimize(encoded);
    }
    vantorel::bench::countRate(state, kFileBytes, "files_per_s");
}

void BM_File100MiB_RawPreadBase64(benchmark::State& state) {
    const auto& bench = benchFile();
    std::vector<unsigned char> chunk(kChunk);
    for (auto _ : state) {
        const int fd = ::open(bench.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::size_t encoded = 0;
        for (std::int64_t offset = 0; offset < kFileBytes; offset += kChunk) {
            const ssize_t n = ::pread(fd, chunk.data(), kChunk, offset);
            if (n <= 0) break;
            std::string text(static_cast<std::size_t>(4 * ((n + 2) / 3)), '\0');
            encoded += static_cast<std::size_t>(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), chunk.data(), static_cast<int>(n)));
        }
        ::close(fd);
        benchmark::DoNotOptimize(encoded);
    }
    vantorel::bench::countRate(state, kFileBytes, "files_per_s");
}

BENCHMARK(BM_File100MiB_ChunkReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_File100MiB_RawPreadBase64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    vantorel::bench::SideBySideReporter reporter(
        "files_per_s", "100 MiB files read in 65,536-byte chunks per second (goal: time ratio <= 3x)",
        {{"ChunkReader", "FileChunkReader"}, {"RawPreadBase64", "raw pread + base64"}}, 1);
    return vantorel::bench::runSideBySide(argc, argv, reporter);
}
