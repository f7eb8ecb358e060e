#include "clipboard/clipboard_thumbnails.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <array>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <poppler-qt6.h>

#include "clipboard/clipboard_text.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/private_files.h"
#include "platform/child_process.h"

namespace vantorel::clipboard::thumbnails {

namespace {

constexpr const char* kUnrtf = "/usr/bin/unrtf";
constexpr const char* kFfmpegThumbnailer = "/usr/bin/ffmpegthumbnailer";
constexpr std::chrono::milliseconds kUnrtfLimit{2000};
constexpr std::size_t kUnrtfOutputLimit = 5'000'000;
constexpr std::size_t kGeneratorOutputLimit = 1 << 20;
constexpr int kJpegQuality = 70;

constexpr std::array<std::string_view, 10> kImageExtensions{"jpg", "jpeg", "png", "gif", "heic",
                                                            "webp", "tiff", "bmp", "ico", "svg"};
constexpr std::array<std::string_view, 6> kVideoExtensions{"mp4", "mov", "avi", "mkv", "webm", "m4v"};
constexpr std::array<std::string_view, 6> kAudioExtensions{"mp3", "wav", "aac", "flac", "ogg", "m4a"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view extension) {
    for (const auto entry : list) {
        if (entry == extension) return true;
    }
    return false;
}

// poppler's shared state is not safe to build from several threads at once.
std::mutex& popplerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> encoded(const QImage& image, const char* format, int quality, std::string_view prefix) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format, quality)) return std::nullopt;
    std::string out(prefix);
    out += core::base64Encode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    return out;
}

// The image within pixels × pixels, never enlarged.
QImage fitted(const QImage& image, int pixels) {
    if (image.width() <= pixels && image.height() <= pixels) return image;
    return image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

std::optional<std::string> jpegDataUrl(const QImage& image) {
    if (image.isNull()) return std::nullopt;
    const QImage source = fitted(image, kFileThumbnailPixels);
    // JPEG has no alpha: transparent parts become white, as on a light page.
    QImage opaque(source.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    QPainter painter(&opaque);
    painter.drawImage(0, 0, source);
    painter.end();
    return encoded(opaque, "JPEG", kJpegQuality, kJpegDataUrlPrefix);
}

std::optional<QImage> renderFirstPage(const QByteArray& bytes, double maxHeight) {
    std::lock_guard lock(popplerMutex());
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(bytes);
    if (!document || document->isLocked() || document->numPages() < 1) return std::nullopt;
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page) return std::nullopt;
    const QSizeF size = page->pageSizeF();
    if (!(size.width() > 0) || !(size.height() > 0)) return std::nullopt;
    const double factor = std::min(1.0, maxHeight / size.height());
    const auto width = static_cast<long long>(size.width() * factor);
    const auto height = static_cast<long long>(size.height() * factor);
    if (width <= 0 || height <= 0 || width > 100'000 || height > 100'000) return std::nullopt;
    document->setPaperColor(Qt::white);
    QImage rendered = page->renderToImage(72.0 * factor, 72.0 * factor);
    if (rendered.isNull()) return std::nullopt;
    const QSize target(static_cast<int>(width), static_cast<int>(height));
    if (rendered.size() != target) rendered = rendered.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return rendered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

std::optional<QImage> readImage(int fd) {
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return std::nullopt;
    QImageReader reader(&file);
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > kFileThumbnailPixels || size.height() > kFileThumbnailPixels))
        reader.setScaledSize(size.scaled(kFileThumbnailPixels, kFileThumbnailPixels, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return image;
}

// ffmpegthumbnailer reads the file we opened (as its standard input, reopened through
// /dev/stdin) and writes a PNG to its standard output.
std::optional<QImage> generatedFrame(int fd, bool audio, std::chrono::milliseconds limit) {
    platform::SpawnSpec spec;
    spec.executable = kFfmpegThumbnailer;
    spec.arguments = {"-i", "/dev/stdin", "-o", "-", "-s", std::to_string(kFileThumbnailPixels), "-c", "png"};
    if (audio) spec.arguments.push_back("-m");
    spec.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    spec.standardInput = fd;
    const auto result = platform::runCommand(spec, limit, kGeneratorOutputLimit);
    if (!result || result->exitCode != 0 || result->output.empty()) return std::nullopt;
    QImage image;
    if (!image.loadFromData(QByteArray(result->output.data(), static_cast<qsizetype>(result->output.size())), "PNG"))
        return std::nullopt;
    return image;
}

std::optional<std::string> readAllOf(int fd) {
    auto bytes = core::readAll(fd);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::optional<std::string> pngDataUrl(const QImage& image, double maxWidth, double maxHeight) {
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
    const double factor = std::min({maxWidth / image.width(), maxHeight / image.height(), 1.0});
    const long width = std::lround(image.width() * factor);
    const long height = std::lround(image.height() * factor);
    if (width <= 0 || height <= 0) return std::nullopt;
    const QImage scaled = (width == image.width() && height == image.height())
                              ? image
                              : image.scaled(static_cast<int>(width), static_cast<int>(height), Qt::IgnoreAspectRatio,
                                             Qt::SmoothTransformation);
    return encoded(scaled, "PNG", -1, kPngDataUrlPrefix);
}

std::optional<std::string> imageThumbnail(std::string_view bytes, double maxDimension) {
    if (bytes.empty()) return std::nullopt;
    QImage image;
    if (!image.loadFromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())))) return std::nullopt;
    return pngDataUrl(image, maxDimension, maxDimension);
}

std::optional<std::string> pdfThumbnail(std::string_view bytes, double maxHeight) {
    if (bytes.empty()) return std::nullopt;
    const auto page = renderFirstPage(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())), maxHeight);
    if (!page) return std::nullopt;
    return pngDataUrl(*page, page->width(), page->height());
}

std::optional<std::string> fileThumbnail(const std::filesystem::path& file, std::string_view extension,
                                         std::chrono::milliseconds limit) {
    const bool image = among(kImageExtensions, extension);
    const bool pdf = extension == "pdf";
    const bool video = among(kVideoExtensions, extension);
    const bool audio = among(kAudioExtensions, extension);
    if (!image && !pdf && !video && !audio) return std::nullopt;
    auto fd = openRegularFile(file);
    if (!fd) return std::nullopt;
    if (image) {
        const auto read = readImage(fd->get());
        return read ? jpegDataUrl(*read) : std::nullopt;
    }
    if (pdf) {
        const auto bytes = readAllOf(fd->get());
        if (!bytes) return std::nullopt;
        const auto page = renderFirstPage(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())),
                                          static_cast<double>(kFileThumbnailPixels));
        return page ? jpegDataUrl(*page) : std::nullopt;
    }
    const auto frame = generatedFrame(fd->get(), audio, limit);
    return frame ? jpegDataUrl(*frame) : std::nullopt;
}

std::optional<std::string> rtfToHtml(std::string_view rtf) { return rtfToHtml(rtf, readableRtfText(rtf)); }

std::optional<std::string> rtfToHtml(std::string_view rtf, std::string_view reading) {
    // The RTF reaches unrtf as its standard input, from an anonymous memory file.
    core::UniqueFd input(::memfd_create("vantorel-rtf", MFD_CLOEXEC));
    if (!input) return std::nullopt;
    if (!core::writeAll(input.get(), rtfForConversion(rtf))) return std::nullopt;
    if (::lseek(input.get(), 0, SEEK_SET) != 0) return std::nullopt;
    platform::SpawnSpec spec;
    spec.executable = kUnrtf;
    // Without --nopict it would write embedded pictures into its working folder.
    spec.arguments = {"--nopict", "--html"};
    spec.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    spec.standardInput = input.get();
    const auto result = platform::runCommand(spec, kUnrtfLimit, kUnrtfOutputLimit);
    if (!result || result->exitCode != 0 || result->output.empty() || !core::json::isUtf8(result->output))
        return std::nullopt;
    // A conversion that lost a word the RTF reads as is no reading of it.
    if (!keepsEveryWord(reading, readableHtmlText(result->output))) return std::nullopt;
    return result->output;
}

core::Expected<core::UniqueFd, int> openRegularFile(const std::filesystem::path& file) {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return core::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return core::unexpected(EINVAL);
    return fd;
}

std::optional<std::string> readRegularFile(const std::filesystem::path& file) {
    auto fd = openRegularFile(file);
    if (!fd) return std::nullopt;
    return readAllOf(fd->get());
}

}  // namespace vantorel::clipboard::thumbnails
