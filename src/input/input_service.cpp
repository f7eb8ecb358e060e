#include "input/input_service.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "core/json.h"
#include "core/log.h"
#include "input/native_input_sink.h"
#include "input/native_remote_input.h"
#include "platform/accessibility_trust.h"
#include "platform/event_poster.h"

namespace vantorel::input {

namespace {

using protocol::MessageType;
using protocol::MouseButton;

constexpr std::string_view kTag = "InputService";

struct NamedKey {
    std::string_view name;
    std::uint16_t code;
};

// The ANSI virtual key codes of the 72 key names.
constexpr NamedKey kKeyTable[] = {
    {"Enter", 36},       {"Return", 36},     {"Backspace", 51}, {"Delete", 51},    {"ForwardDelete", 117},
    {"Tab", 48},         {"Escape", 53},     {"Space", 49},     {" ", 49},         {"ArrowLeft", 123},
    {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},  {"F1", 122},       {"F2", 120},
    {"F3", 99},          {"F4", 118},        {"F5", 96},        {"F6", 97},        {"F7", 98},
    {"F8", 100},         {"F9", 101},        {"F10", 109},      {"F11", 103},      {"F12", 111},
    {"Home", 115},       {"End", 119},       {"PageUp", 116},   {"PageDown", 121}, {"/", 44},
    {".", 47},           {",", 43},          {"-", 27},         {"=", 24},         {"[", 33},
    {"]", 30},           {"a", 0},           {"b", 11},         {"c", 8},          {"d", 2},
    {"e", 14},           {"f", 3},           {"g", 5},          {"h", 4},          {"i", 34},
    {"j", 38},           {"k", 40},          {"l", 37},         {"m", 46},         {"n", 45},
    {"o", 31},           {"p", 35},          {"q", 12},         {"r", 15},         {"s", 1},
    {"t", 17},           {"u", 32},          {"v", 9},          {"w", 13},         {"x", 7},
    {"y", 16},           {"z", 6},           {"0", 29},         {"1", 18},         {"2", 19},
    {"3", 20},           {"4", 21},          {"5", 23},         {"6", 22},         {"7", 26},
    {"8", 28},           {"9", 25},
};
static_assert(std::size(kKeyTable) == 72);

platform::PointerButton pointerButton(MouseButton button) {
    switch (button) {
        case MouseButton::left:
            return platform::PointerButton::left;
        case MouseButton::right:
            return platform::PointerButton::right;
        case MouseButton::middle:
            return platform::PointerButton::middle;
    }
    return platform::PointerButton::left;
}

std::int32_t toPixel(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::nearbyint(v);
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

std::string number(double v) { return std::isfinite(v) ? core::json::formatDouble(v) : std::string("nan"); }

std::size_t userPerceivedCharacters(std::string_view text) {
    // In ASCII every character stands alone but CR LF, which is one: typed ASCII needs no break
    // iterator, whose code and rules would otherwise stay resident after the first text.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t count = text.size();
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i - 1] == '\r' && text[i] == '\n') --count;
        }
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return utf16Length(text);
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    it->setText(unicode);
    std::size_t count = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
    return count;
}

// The scalars of well-formed UTF-8.
std::vector<char32_t> scalars(std::string_view utf8) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t j = 1; j < length && i + j < utf8.size(); ++j) {
            v = (v << 6) | (static_cast<unsigned char>(utf8[i + j]) & 0x3F);
        }
        out.push_back(v);
        i += length;
    }
    return out;
}

// Control characters that are not typed: all C0 but tab and line feed, DEL and C1.
bool skipped(char32_t scalar) {
    return scalar <= 0x08 || (scalar >= 0x0B && scalar <= 0x1F) || (scalar >= 0x7F && scalar <= 0x9F);
}

}  // namespace

InputService::InputService(core::Scheduler& scheduler, platform::EventPoster& poster,
                           platform::AccessibilityTrust& trust, platform::DisplayList& displays)
    : scheduler_(scheduler), poster_(poster), trust_(trust), displayList_(displays) {}

InputService::~InputService() { releaseHeldInput(); }

std::optional<std::uint16_t> InputService::virtualKeyCode(std::string_view name) {
    for (const NamedKey& key : kKeyTable) {
        if (key.name == name) return key.code;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> InputService::modifierKeyCode(std::string_view name) {
    return NativeInputKeyMap::modifier(name);
}

std::optional<protocol::PermissionRequiredPayload> InputService::checkAccessibility(MessageType command) {
    if (trust_.isProcessTrusted()) return std::nullopt;
    core::log(kTag, "⚠️ Accessibility permission missing — cannot dispatch " +
                        std::string(protocol::wireName(command)));
    return protocol::PermissionRequiredPayload::accessibilityRequired(command);
}

const std::vector<platform::DisplayInfo>& InputService::currentDisplays() {
    const std::int64_t now = scheduler_.clock().uptimeMillis();
    if (!displaysReadAt_ || now - *displaysReadAt_ >= kDisplayCacheMillis || now < *displaysReadAt_ ||
        displays_.empty()) {
        displays_ = displayList_.displays();
        displaysReadAt_ = now;
    }
    return displays_;
}

InputService::ScreenPoint InputService::resolveScreenPoint(double x, double y,
                                                           const std::optional<std::string>& coordinateType) {
    const auto& displays = currentDisplays();
    const platform::DisplayInfo* display = nullptr;
    if (hooks_.capturedDisplay) {
        if (const auto id = hooks_.capturedDisplay()) {
            for (const auto& d : displays) {
                if (d.id == *id) display = &d;
            }
        }
    }
    if (!display) {
        for (const auto& d : displays) {
            if (d.isMain && !display) display = &d;
        }
    }
    if (!display && !displays.empty()) display = &displays.front();
    const platform::DisplayInfo none;
    const platform::DisplayInfo& d = display ? *display : none;
    const double minX = d.originX;
    const double minY = d.originY;
    const double width = d.width;
    const double height = d.height;
    if (coordinateType && *coordinateType == "pixels") {
        return {std::clamp(x, minX, minX + width), std::clamp(y, minY, minY + height)};
    }
    return {x * width + minX, y * height + minY};
}

void InputService::enqueue(std::vector<Step> steps) {
    for (auto& step : steps) queue_.push_back(std::move(step));
    drain();
}

void InputService::drain() {
    while (!waiting_ && !queue_.empty()) {
        Step step = std::move(queue_.front());
        queue_.pop_front();
        if (step.action) {
            step.action();
            continue;
        }
        waiting_ = true;
        pauseTimer_ = scheduler_.callAfter(step.pause, [this, alive = liveness_.token()] {
            if (!alive) return;
            waiting_ = false;
            drain();
        });
    }
}

void InputService::noteInput() {
    if (hooks_.remoteInputPosted) hooks_.remoteInputPosted();
}

void InputService::postMove(ScreenPoint point) { poster_.movePointer(toPixel(point.x), toPixel(point.y)); }

void InputService::postButton(MouseButton button, bool down) {
    if (!poster_.button(pointerButton(button), down)) return;
    const auto it = std::find(heldButtons_.begin(), heldButtons_.end(), button);
    if (down && it == heldButtons_.end()) heldButtons_.push_back(button);
    if (!down && it != heldButtons_.end()) heldButtons_.erase(it);
}

void InputService::postKey(std::uint16_t virtualKey, bool down) {
    const auto it = std::find(heldKeys_.begin(), heldKeys_.end(), virtualKey);
    if (!down && it != heldKeys_.end()) heldKeys_.erase(it);
    if (!poster_.key(virtualKey, down)) return;
    if (down && it == heldKeys_.end()) heldKeys_.push_back(virtualKey);
}

void InputService::postWheel(std::int32_t pixels, std::int32_t& remainder, bool vertical) {
    if (pixels == 0) return;
    // A change of direction starts afresh: what was left over belonged to the other way.
    if ((pixels > 0) != (remainder > 0) && remainder != 0) remainder = 0;
    remainder += pixels;
    const std::int32_t clicks = remainder / kWheelStepPixels;
    remainder -= clicks * kWheelStepPixels;
    if (clicks == 0) return;
    const auto button = vertical
                            ? (clicks > 0 ? platform::PointerButton::wheelDown : platform::PointerButton::wheelUp)
                            : (clicks > 0 ? platform::PointerButton::wheelRight : platform::PointerButton::wheelLeft);
    for (std::int32_t i = 0; i < std::abs(clicks); ++i) {
        poster_.button(button, true);
        poster_.button(button, false);
    }
}

InputResult InputService::handleMouseMove(const protocol::InputMouseMovePayload& p) {
    if (!NativeRemoteInput::validPoint(p.x, p.y, p.coordinateType)) return {InputResult::Status::invalid, std::nullopt};
    if (auto notice = checkAccessibility(MessageType::inputMouseMove)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    const ScreenPoint point = resolveScreenPoint(p.x, p.y, p.coordinateType);
    // A held button turns the move into a drag by itself: the server reports the button state.
    enqueue({{[this, point] {
        noteInput();
        postMove(point);
    }}});
    return {};
}

InputResult InputService::handleMouseDown(const protocol::InputMouseDownPayload& p) {
    if (!NativeRemoteInput::validPoint(p.x, p.y, p.coordinateType)) return {InputResult::Status::invalid, std::nullopt};
    if (auto notice = checkAccessibility(MessageType::inputMouseDown)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    const ScreenPoint point = resolveScreenPoint(p.x, p.y, p.coordinateType);
    currentDragButton_ = p.button;
    enqueue({{[this, point, button = p.button] {
        noteInput();
        postMove(point);
        postButton(button, true);
    }}});
    return {};
}

InputResult InputService::handleMouseUp(const protocol::InputMouseUpPayload& p) {
    if (!NativeRemoteInput::validPoint(p.x, p.y, p.coordinateType)) return {InputResult::Status::invalid, std::nullopt};
    if (auto notice = checkAccessibility(MessageType::inputMouseUp)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    const ScreenPoint point = resolveScreenPoint(p.x, p.y, p.coordinateType);
    if (currentDragButton_ == p.button) currentDragButton_.reset();
    enqueue({{[this, point, button = p.button] {
        noteInput();
        postMove(point);
        postButton(button, false);
    }}});
    return {};
}

InputResult InputService::handleClick(const protocol::InputClickPayload& p) {
    if (!NativeRemoteInput::validPoint(p.x, p.y, p.coordinateType) || p.clickCount < 1 || p.clickCount > 4) {
        return {InputResult::Status::invalid, std::nullopt};
    }
    if (auto notice = checkAccessibility(MessageType::inputClick)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    const ScreenPoint point = resolveScreenPoint(p.x, p.y, p.coordinateType);
    core::log(kTag,
              "INPUT_CLICK received — input: (" + number(p.x) + ", " + number(p.y) + ") → screen: (" + number(point.x) +
                  ", " + number(point.y) + ") button: " + std::string(protocol::wireName(p.button)) +
                  " count: " + std::to_string(p.clickCount) + " coordType: " + p.coordinateType.value_or("normalized"));
    enqueue({{[this, point, button = p.button, count = p.clickCount] {
        postMove(point);
        for (std::int64_t i = 0; i < count; ++i) {
            noteInput();
            postButton(button, true);
            noteInput();
            postButton(button, false);
        }
    }}});
    return {};
}

InputResult InputService::handleScroll(const protocol::InputScrollPayload& p) {
    const bool deltasValid =
        std::isfinite(p.dx) && std::isfinite(p.dy) && std::fabs(p.dx) <= 32'768.0 && std::fabs(p.dy) <= 32'768.0;
    const bool noPoint = !p.x && !p.y && !p.coordinateType;
    const bool point = p.x && p.y && NativeRemoteInput::validPoint(*p.x, *p.y, p.coordinateType);
    if (!deltasValid || (!noPoint && !point)) return {InputResult::Status::invalid, std::nullopt};
    if (auto notice = checkAccessibility(MessageType::inputScroll)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    std::vector<Step> steps;
    if (point) {
        const ScreenPoint at = resolveScreenPoint(*p.x, *p.y, p.coordinateType);
        core::log(kTag, "INPUT_SCROLL cursor → (" + number(at.x) + ", " + number(at.y) + ") from input (" +
                            number(*p.x) + ", " + number(*p.y) +
                            ") coordType: " + p.coordinateType.value_or("normalized"));
        steps.push_back({[this, at] {
            noteInput();
            postMove(at);
        }});
        steps.push_back({nullptr, kScrollMovePause});
    }
    // Pixel distances, truncated toward zero as the wheel deltas are.
    const auto dx = static_cast<std::int32_t>(p.dx);
    const auto dy = static_cast<std::int32_t>(p.dy);
    steps.push_back({[this, dx, dy] {
        if (dx == 0 && dy == 0) return;
        noteInput();
        postWheel(dy, wheelRemainderY_, true);
        postWheel(dx, wheelRemainderX_, false);
    }});
    enqueue(std::move(steps));
    return {};
}

InputResult InputService::handleText(const protocol::InputTextPayload& p) {
    if (!core::json::isUtf8(p.text) || utf16Length(p.text) > 4'096) return {InputResult::Status::invalid, std::nullopt};
    if (auto notice = checkAccessibility(MessageType::inputText)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    core::log(kTag, "INPUT_TEXT processing " + std::to_string(userPerceivedCharacters(p.text)) + " characters");
    std::vector<char32_t> typed;
    for (char32_t scalar : scalars(p.text)) {
        if (!skipped(scalar)) typed.push_back(scalar);
    }
    enqueue({{[this, typed = std::move(typed)] {
        noteInput();
        for (char32_t scalar : typed) poster_.typeScalar(scalar);
        if (!poster_.hasBorrowedKeys()) return;
        // Give the lent keys back once receivers had time to read what they typed.
        queue_.push_front({[this] { poster_.restoreKeyboard(); }});
        queue_.push_front({nullptr, kRestoreKeyboardPause});
    }}});
    return {};
}

InputResult InputService::handleKey(const protocol::InputKeyPayload& p) {
    if (!NativeRemoteInput::validKey(p.keyCode, p.modifiers)) return {InputResult::Status::invalid, std::nullopt};
    if (auto notice = checkAccessibility(MessageType::inputKey)) {
        return {InputResult::Status::permissionRequired, std::move(notice)};
    }
    // Never the key or its modifiers: they may spell what the viewer types.
    core::log(kTag, "INPUT_KEY dispatched — " + std::to_string(p.modifiers.size()) + " modifier(s)");
    const auto code = virtualKeyCode(p.keyCode);
    if (!code) {
        core::log(kTag, "INPUT_KEY unknown keyCode");
        return {InputResult::Status::unknownKey, std::nullopt};
    }
    std::vector<std::uint16_t> modifiers;
    for (const auto& name : p.modifiers) {
        if (const auto key = modifierKeyCode(name)) modifiers.push_back(*key);
    }
    std::vector<Step> steps;
    steps.push_back({[this, modifiers, key = *code] {
        noteInput();
        for (std::uint16_t m : modifiers) postKey(m, true);
        postKey(key, true);
    }});
    steps.push_back({nullptr, kChordPause});
    steps.push_back({[this, modifiers, key = *code] {
        postKey(key, false);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) postKey(*it, false);
    }});
    enqueue(std::move(steps));
    return {};
}

void InputService::releaseHeldInput() {
    pauseTimer_.cancel();
    waiting_ = false;
    queue_.clear();
    const std::size_t keys = heldKeys_.size();
    const std::size_t buttons = heldButtons_.size();
    while (!heldKeys_.empty()) {
        const std::uint16_t key = heldKeys_.back();
        heldKeys_.pop_back();
        poster_.key(key, false);
    }
    for (MouseButton button : heldButtons_) poster_.button(pointerButton(button), false);
    heldButtons_.clear();
    currentDragButton_.reset();
    wheelRemainderX_ = 0;
    wheelRemainderY_ = 0;
    if (poster_.hasBorrowedKeys()) poster_.restoreKeyboard();
    if (keys + buttons > 0) {
        core::log(kTag, "Released held input: " + std::to_string(keys) + " key(s), " + std::to_string(buttons) +
                            " button(s)");
    }
}

std::optional<InputResult> executeRemoteInput(InputService& service, const NativeRemoteInput& input) {
    using R = NativeRemoteInput;
    auto button = [](R::Button b) {
        switch (b) {
            case R::Button::left:
                return MouseButton::left;
            case R::Button::right:
                return MouseButton::right;
            case R::Button::middle:
                return MouseButton::middle;
        }
        return MouseButton::left;
    };
    if (const auto* e = std::get_if<R::Move>(&input.event)) {
        return service.handleMouseMove({e->point.x, e->point.y, e->point.coordinateType});
    }
    if (const auto* e = std::get_if<R::Down>(&input.event)) {
        return service.handleMouseDown({e->point.x, e->point.y, button(e->button), e->point.coordinateType});
    }
    if (const auto* e = std::get_if<R::Up>(&input.event)) {
        return service.handleMouseUp({e->point.x, e->point.y, button(e->button), e->point.coordinateType});
    }
    if (const auto* e = std::get_if<R::Click>(&input.event)) {
        return service.handleClick({e->point.x, e->point.y, button(e->button), e->clickCount, e->point.coordinateType});
    }
    if (const auto* e = std::get_if<R::Scroll>(&input.event)) {
        return service.handleScroll({e->dx, e->dy, std::nullopt, std::nullopt, std::nullopt});
    }
    if (const auto* e = std::get_if<R::Text>(&input.event)) return service.handleText({e->text});
    if (const auto* e = std::get_if<R::Key>(&input.event)) return service.handleKey({e->key, e->modifiers});
    return std::nullopt;
}

}  // namespace vantorel::input
