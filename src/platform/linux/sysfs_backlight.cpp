#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "core/unique_fd.h"
#include "core/text.h"
#include "platform/backlight.h"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

// Attribute files are short; anything longer is not one we understand.
constexpr std::size_t kMaxAttributeBytes = 129;

std::optional<std::string> readAttribute(const fs::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text(kMaxAttributeBytes + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxAttributeBytes) return std::nullopt;
    text.resize(used);
    // The bytes before the first zero byte, without surrounding white space.
    text.resize(std::min(text.size(), text.find('\0')));
    return std::string(core::trimmed(text));
}

std::optional<uint64_t> readNumber(const fs::path& path) {
    const auto text = readAttribute(path);
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

fs::path classFolder(const fs::path& sysRoot, BacklightKind kind) {
    return sysRoot / "class" / (kind == BacklightKind::display ? "backlight" : "leds");
}

// Firmware interfaces know the panel best; raw ones may not be tied to the panel at all.
int typeRank(const fs::path& folder) {
    const auto type = readAttribute(folder / "type");
    if (type == "firmware") return 0;
    if (type == "platform") return 1;
    return 2;
}

bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool writeThroughLogind(BacklightKind kind, const std::string& name, uint32_t step) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetBrightness"));
    call << QString::fromLatin1(kind == BacklightKind::display ? "backlight" : "leds") << QString::fromStdString(name)
         << step;
    const QDBusMessage answer = bus.call(call, QDBus::Block, 2000);
    return answer.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

std::optional<std::string> SysfsBacklight::bootId() {
    auto text = readAttribute(paths_.procRoot / "sys" / "kernel" / "random" / "boot_id");
    if (!text || text->empty() || text->size() > 128) return std::nullopt;
    return text;
}

std::vector<std::string> SysfsBacklight::devices(BacklightKind kind) {
    const fs::path folder = classFolder(paths_.sysRoot, kind);
    std::vector<std::pair<int, std::string>> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (!plainName(name)) continue;
        if (kind == BacklightKind::keyboard && name.find("kbd_backlight") == std::string::npos) continue;
        if (found.size() == kMaxDevices) return {};
        const int rank = kind == BacklightKind::display ? typeRank(entry.path()) : 0;
        found.emplace_back(rank, std::move(name));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [rank, name] : found) names.push_back(std::move(name));
    return names;
}

std::optional<fs::path> SysfsBacklight::deviceFolder(BacklightKind kind, const std::string& name) const {
    if (!plainName(name)) return std::nullopt;
    return classFolder(paths_.sysRoot, kind) / name;
}

std::optional<float> SysfsBacklight::read(BacklightKind kind, const std::string& name) {
    const auto folder = deviceFolder(kind, name);
    if (!folder) return std::nullopt;
    const auto maximum = readNumber(*folder / "max_brightness");
    const auto current = readNumber(*folder / "brightness");
    if (!maximum || !current || *maximum == 0 || *current > *maximum) return std::nullopt;
    return static_cast<float>(static_cast<double>(*current) / static_cast<double>(*maximum));
}

bool SysfsBacklight::write(BacklightKind kind, const std::string& name, float fraction) {
    if (!std::isfinite(fraction) || fraction < 0.0f || fraction > 1.0f) return false;
    const auto folder = deviceFolder(kind, name);
    if (!folder) return false;
    const auto maximum = readNumber(*folder / "max_brightness");
    if (!maximum || *maximum == 0 || *maximum > UINT32_MAX) return false;
    const auto step =
        static_cast<uint32_t>(std::llround(static_cast<double>(fraction) * static_cast<double>(*maximum)));
    if (paths_.useLogind && writeThroughLogind(kind, name, step)) return true;

    // Truncation is a no-op on sysfs attributes; it matters for plain files standing in for them.
    core::UniqueFd fd(::open((*folder / "brightness").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    const std::string text = std::to_string(step) + "\n";
    ssize_t n;
    do {
        n = ::write(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace vantorel::platform
