#pragma once
// The small pictures and conversions of clipboard snapshots: PNG thumbnails of copied images and
// of a PDF document's first page, JPEG thumbnails of copied files (images through Qt's image
// readers, PDF through poppler, video and audio through ffmpegthumbnailer), and RTF to HTML
// through unrtf. Every function may run on any thread; commands run with argument lists and time
// limits, and files are opened without following a link and read only when they are regular.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/unique_fd.h"

class QImage;

namespace vantorel::clipboard::thumbnails {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";
// A file thumbnail's largest side in pixels (128 points at scale 2).
inline constexpr int kFileThumbnailPixels = 256;

// The image scaled to fit maxWidth × maxHeight (never enlarged; sides rounded half away from zero)
// as a PNG data URL; none for an empty image or a failed encoding.
std::optional<std::string> pngDataUrl(const QImage& image, double maxWidth, double maxHeight);
// Image bytes (PNG, TIFF, ...) decoded and made a PNG data URL of at most maxDimension a side.
std::optional<std::string> imageThumbnail(std::string_view bytes, double maxDimension);
// The first page of a PDF document rendered at most maxHeight high (never enlarged) on white, as a
// PNG data URL; none when the document, its first page or its size is unusable.
std::optional<std::string> pdfThumbnail(std::string_view bytes, double maxHeight);
// A file's JPEG thumbnail (quality 0.7, at most 256 × 256 pixels) by its lower-case extension;
// none for other kinds, unreadable files or a generator that does not answer within `limit`.
std::optional<std::string> fileThumbnail(const std::filesystem::path& file, std::string_view extension,
                                         std::chrono::milliseconds limit);

// RTF converted to HTML by unrtf (2 s, at most 5,000,000 bytes of UTF-8 out); none on failure, and
// none when the HTML lacks a word the RTF reads as (readableRtfText): that conversion lost text.
std::optional<std::string> rtfToHtml(std::string_view rtf);
// The same, for a caller that has read the RTF already (`reading`: readableRtfText(rtf)).
std::optional<std::string> rtfToHtml(std::string_view rtf, std::string_view reading);

// The file opened for reading without following a link and without blocking, kept only when it is
// a regular file (errno otherwise, EINVAL for another kind).
core::Expected<core::UniqueFd, int> openRegularFile(const std::filesystem::path& file);
// The whole of a regular file (see openRegularFile); none when it cannot be read.
std::optional<std::string> readRegularFile(const std::filesystem::path& file);

}  // namespace vantorel::clipboard::thumbnails
