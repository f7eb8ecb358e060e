#pragma once
// The clipboard's MIME types and the names under which the original payload keeps its seven
// kinds of data ("public.utf8-plain-text", "public.html", ...; their digests depend on them).

#include <array>
#include <optional>
#include <string_view>

namespace vantorel::clipboard::formats {

inline constexpr std::string_view kPlainText = "public.utf8-plain-text";
inline constexpr std::string_view kHTML = "public.html";
inline constexpr std::string_view kRTF = "public.rtf";
inline constexpr std::string_view kRTFD = "com.apple.flat-rtfd";
inline constexpr std::string_view kPNG = "public.png";
inline constexpr std::string_view kTIFF = "public.tiff";
inline constexpr std::string_view kPDF = "com.adobe.pdf";
// Copied files; never kept in an original payload.
inline constexpr std::string_view kFileURL = "public.file-url";

inline constexpr std::string_view kMimeHTML = "text/html";
inline constexpr std::string_view kMimeRTF = "text/rtf";
// RTF arrives under either name.
inline constexpr std::array<std::string_view, 2> kMimeRTFs{kMimeRTF, "application/rtf"};
inline constexpr std::string_view kMimePNG = "image/png";
inline constexpr std::string_view kMimeTIFF = "image/tiff";
inline constexpr std::string_view kMimePDF = "application/pdf";

// Whether a MIME type is one of the plain-text forms ("text/plain;charset=utf-8", "text/plain",
// "UTF8_STRING", "STRING", "TEXT").
bool isPlainText(std::string_view mime);
// Whether a MIME type is rich text (HTML or RTF).
bool isRichText(std::string_view mime);
// The kept name of an offered MIME type ("text/uri-list" gives "public.file-url"); other types
// give their own MIME name, which no payload keeps.
std::string_view keptNameOf(std::string_view mime);
// The MIME type a kept name is written as; none for a name outside the seven.
std::optional<std::string_view> mimeOf(std::string_view keptName);

}  // namespace vantorel::clipboard::formats
