#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace vantorel::core {

namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> c;
    return c;
}
}  // namespace

namespace {
// Outside text reaches log lines: control characters (line breaks included) are written as
// \u00XX so no message can forge or split a line.
void appendEscaped(std::string& line, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            line += "\\u00";
            line += kHex[c >> 4];
            line += kHex[c & 0xf];
        } else {
            line += static_cast<char>(c);
        }
    }
}
}  // namespace

void log(std::string_view tag, std::string_view message) {
    std::string line;
    line.reserve(tag.size() + message.size() + 3);
    line += '[';
    appendEscaped(line, tag);
    line += "] ";
    appendEscaped(line, message);
    std::lock_guard lock(logMutex());
    for (auto* c : captures()) c->append(line);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

LogCapture::LogCapture() {
    std::lock_guard lock(logMutex());
    captures().push_back(this);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(logMutex());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), this), c.end());
}

void LogCapture::append(const std::string& line) { lines_.push_back(line); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(logMutex());
    return lines_;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

size_t LogCapture::count(std::string_view text) const {
    std::lock_guard lock(logMutex());
    return size_t(std::count_if(lines_.begin(), lines_.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void LogCapture::clear() {
    std::lock_guard lock(logMutex());
    lines_.clear();
}

}  // namespace vantorel::core
