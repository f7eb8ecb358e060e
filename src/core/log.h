#pragma once
// Log lines "[Tag] message" on standard output, control characters escaped as \u00XX.
// Never pass secrets here.

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::core {

void log(std::string_view tag, std::string_view message);

// Collects every line logged while it lives (tests). Lines are also still printed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
    size_t count(std::string_view text) const;
    void clear();

private:
    friend void log(std::string_view, std::string_view);
    void append(const std::string& line);
    std::vector<std::string> lines_;
};

}  // namespace vantorel::core
