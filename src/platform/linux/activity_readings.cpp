#include "platform/activity_readings.h"

#include <xcb/screensaver.h>

#include <cstdlib>
#include <string_view>

#include "platform/child_process.h"
#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

std::optional<double> X11InputIdleTime::idleSeconds() {
    if (!display_) return std::nullopt;
    const auto connection = display_->connection();
    if (!connection || !connection->hasExtension(&xcb_screensaver_id)) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_screensaver_query_info_reply(
        connection->get(), xcb_screensaver_query_info(connection->get(), connection->screen()->root), &error);
    std::free(error);
    if (reply == nullptr) return std::nullopt;
    const double seconds = static_cast<double>(reply->ms_since_user_input) / 1000.0;
    std::free(reply);
    return seconds;
}

namespace {

std::optional<std::string> run(const std::string& pactl, const std::vector<std::string>& environment,
                               std::vector<std::string> arguments, std::chrono::milliseconds limit) {
    SpawnSpec spec;
    spec.executable = pactl;
    spec.arguments = std::move(arguments);
    spec.environment = environment;
    const auto result = runCommand(spec, limit, 64 * 1024);
    if (!result || result->exitCode != 0) return std::nullopt;
    return result->output;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<bool> PactlAudioOutputState::isRunning() {
    const auto defaultSink = run(pactl_, environment_, {"get-default-sink"}, limit_);
    if (!defaultSink) return std::nullopt;
    const std::string_view name = trimmed(*defaultSink);
    if (name.empty()) return std::nullopt;
    const auto sinks = run(pactl_, environment_, {"list", "short", "sinks"}, limit_);
    if (!sinks) return std::nullopt;
    // Lines: index, name, driver, sample format, state (tab-separated).
    std::string_view rest = *sinks;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        std::vector<std::string_view> columns;
        for (std::size_t start = 0;;) {
            const auto tab = line.find('\t', start);
            columns.push_back(trimmed(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (columns.size() < 5 || columns[1] != name) continue;
        return columns[4] == "RUNNING";
    }
    return std::nullopt;
}

}  // namespace vantorel::platform
