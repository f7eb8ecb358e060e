#include "platform/fake/fake_pasteboard.h"

#include <QString>

#include "core/json.h"

namespace vantorel::platform {

void FakePasteboard::set(PasteboardContent content) {
    content_ = std::move(content);
    ++changeCount_;
}

void FakePasteboard::setText(std::string_view text) {
    set(PasteboardContent{{{std::string(kPlainText), std::string(text)}}});
}

void FakePasteboard::setFiles(const std::vector<std::filesystem::path>& files) {
    std::string paths;
    for (const auto& file : files) paths += (paths.empty() ? "" : "\n") + file.string();
    set(PasteboardContent{{{std::string(kUriList), fileURIList(files)}, {std::string(kPlainText), paths}}});
}

std::optional<std::string> FakePasteboard::current(std::string_view type) const {
    for (const auto& [format, bytes] : content_.formats) {
        if (format == type) return bytes;
    }
    return std::nullopt;
}

void FakePasteboard::reading() {
    if (beforeRead) beforeRead();
}

std::int64_t FakePasteboard::changeCount() {
    reading();
    return changeCount_;
}

std::vector<std::string> FakePasteboard::types() {
    reading();
    std::vector<std::string> out;
    for (const auto& format : content_.formats) out.push_back(format.first);
    return out;
}

std::optional<std::string> FakePasteboard::data(std::string_view type) {
    reading();
    ++dataReads;
    return current(type);
}

std::optional<std::string> FakePasteboard::text() {
    reading();
    ++dataReads;
    auto bytes = current(kPlainText);
    if (!bytes) bytes = current("text/plain");
    if (!bytes || core::json::isUtf8(*bytes)) return bytes;
    // As the X clipboard's text reads: bytes outside UTF-8 as U+FFFD.
    return QString::fromUtf8(bytes->data(), static_cast<qsizetype>(bytes->size())).toStdString();
}

std::vector<std::filesystem::path> FakePasteboard::fileURLs() {
    reading();
    ++dataReads;
    const auto list = current(kUriList);
    return list ? localFilesOf(*list) : std::vector<std::filesystem::path>{};
}

bool FakePasteboard::write(const PasteboardContent& content) {
    if (refuseWrites) return false;
    writes.push_back(content);
    set(content);
    return true;
}

bool FakePasteboard::clear() {
    if (refuseWrites) return false;
    writes.push_back({});
    set({});
    return true;
}

}  // namespace vantorel::platform
