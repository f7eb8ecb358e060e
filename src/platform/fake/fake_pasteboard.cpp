#include "platform/fake/fake_pasteboard.h"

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
    if (auto utf8 = current(kPlainText)) return utf8;
    return current("text/plain");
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
