#include "input/native_input_sink.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "core/uuid.h"

namespace vantorel::input {

namespace {

using platform::PointerButton;

[[noreturn]] void unavailable() { fail(NativeInputError::unavailable); }

PointerButton pointerButton(std::string_view button) {
    if (button == "right") return PointerButton::right;
    if (button == "middle") return PointerButton::middle;
    return PointerButton::left;
}

std::int32_t pixel(double v) {
    return static_cast<std::int32_t>(std::clamp<long long>(std::llround(v), std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first eight bytes of a UUID as a big-endian integer; none for other text.
std::optional<std::int64_t> runtimePrefix(const std::string& runtime) {
    if (!core::isUuid(runtime)) return std::nullopt;
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : runtime) {
        if (digits == 16) break;
        const int v = hexValue(c);
        if (v < 0) continue;  // a hyphen
        value = (value << 4) | static_cast<std::uint64_t>(v);
        ++digits;
    }
    return static_cast<std::int64_t>(value);
}

// UTF-16 code units as scalars; none for an unpaired surrogate.
std::optional<std::u32string> scalars(const std::vector<std::uint16_t>& units) {
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
            out.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            out.push_back(u);
        }
    }
    return out;
}

std::int32_t wheelClicks(std::int32_t pixels) {
    const long long magnitude = std::llabs(static_cast<long long>(pixels));
    const long long step = NativeCoreGraphicsInputSink::kWheelStepPixels;
    return static_cast<std::int32_t>(
        std::clamp<long long>((magnitude + step / 2) / step, 1, NativeCoreGraphicsInputSink::kMaxWheelClicks));
}

}  // namespace

std::optional<std::uint16_t> NativeInputKeyMap::modifier(std::string_view name) {
    const std::string lower = core::asciiLowered(name);
    if (lower == "meta" || lower == "command" || lower == "cmd") return 55;
    if (lower == "shift") return 56;
    if (lower == "alt" || lower == "option") return 58;
    if (lower == "control" || lower == "ctrl") return 59;
    return std::nullopt;
}

NativeCoreGraphicsInputSink::NativeCoreGraphicsInputSink(std::shared_ptr<platform::EventPoster> poster)
    : poster_(std::move(poster)) {}

NativeHumanInputDriver::Sink NativeCoreGraphicsInputSink::make(
    std::shared_ptr<platform::EventPoster> poster, std::function<NativeInputPoint(const remote_input::Point&)> resolve) {
    auto sink = std::make_shared<NativeCoreGraphicsInputSink>(std::move(poster));
    NativeHumanInputDriver::Sink out;
    out.resolve = std::move(resolve);
    out.check = [sink] { sink->check(); };
    out.physicalDown = [sink](const NativeInputRelease& release) { return sink->physicalDown(release); };
    out.post = [sink](const NativeInputEffect& effect, const NativeInputOwner& owner) { sink->post(effect, owner); };
    return out;
}

void NativeCoreGraphicsInputSink::check() {
    if (!poster_ || !poster_->canPost()) unavailable();
}

bool NativeCoreGraphicsInputSink::physicalDown(const NativeInputRelease& release) {
    if (!poster_) return false;
    if (release.key) return poster_->isPhysicallyDown(*release.key);
    if (release.button) return poster_->isPhysicallyDown(pointerButton(*release.button));
    return false;
}

const NativeCoreGraphicsInputSink::EventSource& NativeCoreGraphicsInputSink::eventSource(const NativeInputOwner& owner) {
    if (source_ && owner_ && *owner_ == owner) return *source_;
    const auto prefix = runtimePrefix(owner.runtime);
    // Owner and source stay as they were when no source can be made.
    if (!poster_ || !prefix) unavailable();
    source_ = EventSource{*prefix, ++sources_};
    owner_ = owner;
    return *source_;
}

void NativeCoreGraphicsInputSink::post(const NativeInputEffect& effect, const NativeInputOwner& owner) {
    eventSource(owner);
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, NativeInputEffect::Mouse>) {
                postMouse(e);
            } else if constexpr (std::is_same_v<T, NativeInputEffect::Scroll>) {
                postScroll(e);
            } else if constexpr (std::is_same_v<T, NativeInputEffect::Cleanup>) {
                postCleanup(e.release);
            } else {
                postKey(e);
            }
        },
        effect.value);
}

void NativeCoreGraphicsInputSink::postMouse(const NativeInputEffect::Mouse& mouse) {
    mouse.point.validate();
    const PointerButton button = pointerButton(mouse.button);
    if (!poster_->movePointer(pixel(mouse.point.x), pixel(mouse.point.y))) unavailable();
    if (mouse.kind == "down" || mouse.kind == "up") {
        if (!poster_->button(button, mouse.kind == "down")) unavailable();
    }
}

void NativeCoreGraphicsInputSink::postScroll(const NativeInputEffect::Scroll& scroll) {
    const auto wheel = [this](std::int32_t pixels, PointerButton positive, PointerButton negative) {
        if (pixels == 0) return;
        const PointerButton button = pixels > 0 ? positive : negative;
        for (std::int32_t i = wheelClicks(pixels); i > 0; --i) {
            if (!poster_->button(button, true) || !poster_->button(button, false)) unavailable();
        }
    };
    wheel(scroll.dy, PointerButton::wheelUp, PointerButton::wheelDown);
    wheel(scroll.dx, PointerButton::wheelLeft, PointerButton::wheelRight);
}

void NativeCoreGraphicsInputSink::postKey(const NativeInputEffect::Key& key) {
    std::vector<std::uint16_t> modifiers;
    for (const auto& name : key.modifiers) {
        const auto code = NativeInputKeyMap::modifier(name);
        if (code && std::find(modifiers.begin(), modifiers.end(), *code) == modifiers.end()) modifiers.push_back(*code);
    }
    std::optional<std::u32string> text;
    if (!key.unicode.empty()) {
        text = scalars(key.unicode);
        if (!text) unavailable();
    }
    std::vector<std::uint16_t> pressed;
    bool ok = true;
    for (std::uint16_t m : modifiers) {
        if (!poster_->key(m, true)) {
            ok = false;
            break;
        }
        pressed.push_back(m);
    }
    if (ok) {
        if (!text) {
            ok = poster_->key(key.code, key.down);
        } else if (key.down) {
            for (char32_t scalar : *text) ok = poster_->typeScalar(scalar) && ok;
        }
    }
    // No modifier outlives its key event.
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) ok = poster_->key(*it, false) && ok;
    if (!ok) unavailable();
}

void NativeCoreGraphicsInputSink::postCleanup(const NativeInputRelease& release) {
    if (release.key) {
        if (!poster_->key(*release.key, false)) unavailable();
        return;
    }
    if (!release.button) fail(NativeInputError::invalid);
    // Released where the pointer is now, not where the button went down.
    if (!poster_->pointerPosition()) unavailable();
    if (!poster_->button(pointerButton(*release.button), false)) unavailable();
}

}  // namespace vantorel::input
