#pragma once
// Seconds since the last user input, and whether the default audio output is playing. Both
// answer nothing when they cannot tell.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

class XDisplay;

class InputIdleTime {
public:
    virtual ~InputIdleTime() = default;
    virtual std::optional<double> idleSeconds() = 0;
};

// The XScreenSaver extension's time since the last input on the display.
class X11InputIdleTime final : public InputIdleTime {
public:
    explicit X11InputIdleTime(std::shared_ptr<XDisplay> display) : display_(std::move(display)) {}
    std::optional<double> idleSeconds() override;

private:
    std::shared_ptr<XDisplay> display_;
};

class FakeInputIdleTime final : public InputIdleTime {
public:
    std::optional<double> idleSeconds() override { return value; }
    std::optional<double> value;
};

class AudioOutputState {
public:
    virtual ~AudioOutputState() = default;
    virtual std::optional<bool> isRunning() = 0;
};

// One reading of the default sink's state from PulseAudio (or PipeWire's Pulse server): two short
// pactl runs, each with a time limit; nothing when no server answers. Blocks: never on the main thread.
std::optional<bool> readPactlSinkRunning(const std::string& pactl, const std::vector<std::string>& environment,
                                         std::chrono::milliseconds limit);

// The default sink's state kept current away from the main thread: one long-lived `pactl subscribe`
// on a thread of its own, the state re-read there on each sink or server event, the subscription
// restarted with back-off while no server answers. isRunning() gives the last answer at once.
class PactlAudioOutputState final : public AudioOutputState {
public:
    // environment: the fixed "NAME=value" list pactl runs with (XDG_RUNTIME_DIR finds the server).
    PactlAudioOutputState(std::string pactl, std::vector<std::string> environment,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
    ~PactlAudioOutputState() override;
    PactlAudioOutputState(const PactlAudioOutputState&) = delete;
    PactlAudioOutputState& operator=(const PactlAudioOutputState&) = delete;
    std::optional<bool> isRunning() override;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

class FakeAudioOutputState final : public AudioOutputState {
public:
    std::optional<bool> isRunning() override { return value; }
    std::optional<bool> value;
};

}  // namespace vantorel::platform
