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

// What the watcher's loop drives: the real one runs pactl and waits on descriptors; a test's runs on
// virtual time.
class PactlWatchSteps {
public:
    enum class Woken { timedOut, socketChanged, stopped };
    struct Subscription {
        bool reachedServer = false;  // its reads got an answer from a server
        bool delivered = false;      // at least one sink or server event came
    };
    virtual ~PactlWatchSteps() = default;
    // One `pactl subscribe`, with the reads it calls for, to its end.
    virtual Subscription subscribe() = 0;
    // Whether a server's socket accepts connections, found without a child; none when it cannot tell.
    virtual std::optional<bool> serverListening() = 0;
    // Waits up to `limit`, ending early when the server's socket may have appeared or the watch stops.
    virtual Woken wait(std::chrono::milliseconds limit) = 0;
};

inline constexpr std::chrono::milliseconds kPactlFirstBackOff{1'000};
inline constexpr std::chrono::milliseconds kPactlLastBackOff{60'000};

// Subscribes, and after each subscription's end subscribes again with back-off (doubling to its
// ceiling, from the start again after one that delivered). While the socket check says no server
// listens, no pactl runs at all: the watch waits for the socket instead. Returns once stopped.
void runPactlWatch(PactlWatchSteps& steps);

// The default sink's state kept current away from the main thread: one long-lived `pactl subscribe`
// on a thread of its own, the state re-read there on each sink or server event, the subscription
// started again once the server's socket in XDG_RUNTIME_DIR accepts connections (with back-off
// when that cannot be told). isRunning() gives the last answer at once.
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
