#include "media/capture_service.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/uuid.h"

namespace vantorel::media {

namespace {

void logCapture(std::string_view message) { core::log("Capture", message); }

std::string seconds(std::chrono::milliseconds value) { return fmt::format("{:.1f}", double(value.count()) / 1000.0); }

// The presentation time of a sample must stay below the largest 64-bit nanosecond count.
constexpr double kMaxPresentationSeconds = 9'000'000'000.0;

}  // namespace

// The Part's state queue: every field here is read and written under `mutex`, in short blocks
// that never call out.
struct CaptureService::State {
    explicit State(const core::Clock& c) : clock(c) {}

    // Capturer thread: the frame path.
    void deliver(const platform::CaptureStream& from, const platform::CaptureSample& sample);

    const core::Clock& clock;
    mutable std::mutex mutex;
    std::string generation = core::uuidLower();
    bool startRequested = false;
    int stops = 0;
    std::shared_ptr<platform::CaptureStream> stream;
    std::shared_ptr<VideoFrameSink> videoSource;
    bool hasLoggedFirstFrame = false;
    std::optional<uint32_t> currentDisplayID;
    std::optional<int64_t> lastFrameTime;  // uptime milliseconds
};

void CaptureService::State::deliver(const platform::CaptureStream& from, const platform::CaptureSample& sample) {
    std::shared_ptr<VideoFrameSink> source;
    {
        std::lock_guard lock(mutex);
        if (stream.get() != &from || !videoSource) return;
        source = videoSource;
    }
    if (!sample.pixels) return;
    {
        std::lock_guard lock(mutex);
        lastFrameTime = clock.uptimeMillis();
    }
    const double presentation = sample.presentationSeconds;
    if (!std::isfinite(presentation) || presentation < 0 || presentation > kMaxPresentationSeconds) return;
    CapturedFrame frame;
    frame.width = sample.width;
    frame.height = sample.height;
    frame.stride = sample.stride;
    frame.pixels = sample.pixels;
    frame.format = sample.format;
    frame.chromaStride = sample.chromaStride;
    frame.timestampNs = static_cast<int64_t>(presentation * 1'000'000'000.0);
    bool first = false;
    {
        std::lock_guard lock(mutex);
        if (stream.get() != &from || !startRequested) return;
        first = !hasLoggedFirstFrame;
        hasLoggedFirstFrame = true;
    }
    if (first) logCapture(fmt::format("First frame processed at timeStampNs: {}", frame.timestampNs));
    source->pushFrame(frame);
}

// Handed to each stream: frames go straight to the state block; errors, which arrive on the main
// thread, reach the service only while it lives.
class CaptureService::StreamDelegate final : public platform::CaptureStreamDelegate {
public:
    StreamDelegate(std::weak_ptr<State> state, core::LivenessToken token, CaptureService* service)
        : state_(std::move(state)), token_(std::move(token)), service_(service) {}

    void streamDidOutputSample(const platform::CaptureStream& stream, const platform::CaptureSample& sample) override {
        if (auto state = state_.lock()) state->deliver(stream, sample);
    }
    void streamDidStopWithError(const platform::CaptureStream& stream, const platform::CaptureError& error) override {
        if (token_) service_->streamDidStopWithError(stream, error);
    }

private:
    std::weak_ptr<State> state_;  // the state holds the stream, the stream holds this
    core::LivenessToken token_;
    CaptureService* service_;
};

CaptureService::CaptureService(core::Scheduler& scheduler, std::shared_ptr<platform::DisplayCapture> capture,
                               std::shared_ptr<platform::ProcessMemory> memory,
                               std::shared_ptr<platform::MemoryPressure> pressure)
    : scheduler_(scheduler),
      capture_(std::move(capture)),
      memory_(std::move(memory)),
      pressure_(std::move(pressure)),
      state_(std::make_shared<State>(scheduler.clock())) {}

// Releases the fields only: the stream is not stopped here (dropping the last reference to it
// ends it), and every timer finds the service gone.
CaptureService::~CaptureService() = default;

std::shared_ptr<VideoFrameSink> CaptureService::prepareVideoSource(const VideoSourceFactory& factory) {
    std::shared_ptr<VideoFrameSink> source = factory ? factory() : nullptr;
    if (source) {
        // The capturer gives no frame of a still screen; a viewer wanting a key frame needs one.
        source->setOnFrameWanted([capture = std::weak_ptr<platform::DisplayCapture>(capture_)] {
            if (auto capturer = capture.lock()) capturer->requestFrames();
        });
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->videoSource = source;
    }
    setupMemoryPressureMonitor();
    return source;
}

void CaptureService::setupMemoryPressureMonitor() {
    memoryPressureSource_.reset();
    if (!pressure_) return;
    memoryPressureSource_ = pressure_->subscribe([this, token = liveness_.token()](platform::MemoryPressureEvent event) {
        if (token) handleMemoryPressure(event);
    });
}

void CaptureService::startCaptureIfNeeded() {
    bool requested = false;
    {
        std::lock_guard lock(state_->mutex);
        requested = state_->startRequested;
    }
    if (!requested) startCapture(std::nullopt);
}

void CaptureService::startCapture(std::optional<uint32_t> displayID) {
    const int64_t now = scheduler_.clock().uptimeMillis();
    if (lastCaptureStartTime_ && now - *lastCaptureStartTime_ < kMinRestartInterval.count()) {
        const std::chrono::milliseconds since(now - *lastCaptureStartTime_);
        logCapture(fmt::format("⚠️ Restart throttled — last start was {}s ago (min: {}s)", seconds(since),
                               seconds(kMinRestartInterval)));
        deferStart(displayID, kMinRestartInterval - since);
        return;
    }
    deferredStart_.cancel();
    lastCaptureStartTime_ = now;
    const std::string generation = core::uuidLower();
    std::shared_ptr<platform::CaptureStream> previous;
    {
        std::lock_guard lock(state_->mutex);
        state_->generation = generation;
        state_->startRequested = true;
        previous = std::move(state_->stream);
        state_->stream.reset();
        state_->hasLoggedFirstFrame = false;
    }
    if (previous) {
        logCapture("Stopping previous capture before restarting");
        previous->stop([previous](std::optional<platform::CaptureError>) {});
    }
    capture_->shareableDisplays(
        [this, token = liveness_.token(), generation, displayID](
            std::optional<std::vector<platform::CaptureDisplay>> displays, std::optional<platform::CaptureError> error) {
            if (!token) {
                logCapture("Failed to get displays: " + (error ? error->description : std::string("Unknown")));
                return;
            }
            continueStart(generation, displayID, std::move(displays), std::move(error));
        });
}

// A start the throttle refused runs once the interval has passed, unless a stop or another start
// came in between (the generation moved). The latest refused request wins.
void CaptureService::deferStart(std::optional<uint32_t> displayID, std::chrono::milliseconds delay) {
    std::string generation;
    {
        std::lock_guard lock(state_->mutex);
        generation = state_->generation;
    }
    deferredStart_.cancel();
    logCapture(fmt::format("Start deferred by {}s", seconds(delay)));
    deferredStart_ = scheduler_.callAfter(delay, [this, token = liveness_.token(), generation, displayID] {
        if (!token) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->generation != generation) return;
        }
        startCapture(displayID);
    });
}

void CaptureService::continueStart(const std::string& generation, std::optional<uint32_t> displayID,
                                   std::optional<std::vector<platform::CaptureDisplay>> displays,
                                   std::optional<platform::CaptureError> error) {
    if (!displays || displays->empty()) {
        markLegacyStartFailed(generation);
        logCapture("Failed to get displays: " + (error ? error->description : std::string("Unknown")));
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->generation != generation) return;
    }
    const platform::CaptureDisplay* chosen = nullptr;
    if (displayID) {
        for (const auto& display : *displays) {
            if (display.displayID == *displayID) {
                chosen = &display;
                logCapture(fmt::format("Matched requested display {}", display.displayID));
                break;
            }
        }
    }
    if (chosen == nullptr) {
        chosen = &displays->front();
        logCapture(fmt::format("Using default display {}", chosen->displayID));
    }
    const platform::CaptureDisplay display = *chosen;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->generation != generation) return;
        state_->currentDisplayID = display.displayID;
    }
    const platform::CaptureConfiguration config = configuration(display);
    auto made = capture_->makeStream(display, config,
                                     std::make_shared<StreamDelegate>(state_, liveness_.token(), this));
    if (!made.stream || made.error) {
        markLegacyStartFailed(generation);
        logCapture("Initialization error: " + (made.error ? made.error->description : std::string("Unknown")));
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->generation != generation) return;  // never started; dropped here
        state_->stream = made.stream;
    }
    std::weak_ptr<platform::CaptureStream> weak = made.stream;
    made.stream->start([this, token = liveness_.token(), generation, weak, display](
                           std::optional<platform::CaptureError> startError) {
        if (token) finishStart(generation, weak, display, std::move(startError));
    });
}

void CaptureService::finishStart(const std::string& generation, const std::weak_ptr<platform::CaptureStream>& weak,
                                 const platform::CaptureDisplay& display, std::optional<platform::CaptureError> error) {
    const auto stream = weak.lock();
    bool current = false;
    {
        std::lock_guard lock(state_->mutex);
        current = stream && state_->generation == generation && state_->stream == stream;
    }
    if (!current) {
        if (stream) stream->stop([stream](std::optional<platform::CaptureError>) {});
        return;
    }
    if (error) {
        markLegacyStartFailed(generation);
        logCapture("Start error: " + error->description);
        return;
    }
    logCapture(fmt::format("Started capturing display {}: {}x{}", display.displayID, display.width, display.height));
    captureRestartAttempts_ = 0;
    startFrameWatchdog();
    startMemoryWatchdog();
}

void CaptureService::markLegacyStartFailed(const std::string& generation) {
    std::lock_guard lock(state_->mutex);
    if (state_->generation != generation) return;
    state_->startRequested = false;
    state_->hasLoggedFirstFrame = false;
}

platform::CaptureConfiguration CaptureService::configuration(const platform::CaptureDisplay& display) {
    platform::CaptureConfiguration config;
    switch (memoryPressureLevel_) {
        case MemoryPressureLevel::normal:
            config.width = display.width * 3 / 4;
            config.height = display.height * 3 / 4;
            config.queueDepth = 4;
            logCapture(fmt::format("Config: normal quality ({}x{}, queueDepth=4)", config.width, config.height));
            break;
        case MemoryPressureLevel::warning:
            config.width = display.width * 3 / 4;
            config.height = display.height * 3 / 4;
            config.queueDepth = 3;
            logCapture("Config: reduced buffer due to memory warning (queueDepth=3)");
            break;
        case MemoryPressureLevel::critical:
            config.width = display.width / 2;
            config.height = display.height / 2;
            config.queueDepth = 3;
            logCapture(fmt::format("Config: emergency quality due to critical memory pressure ({}x{}, queueDepth=3)",
                                   config.width, config.height));
            break;
    }
    config.framesPerSecond = 30;
    config.showsCursor = true;
    // What the encoders take: the capturer scales and converts in one go, nothing converts after it.
    config.pixelFormat = platform::PixelFormat::i420;
    return config;
}

void CaptureService::switchToDisplay(uint32_t displayID) {
    std::optional<uint32_t> current = currentDisplayID();
    if (current && *current == displayID) {
        logCapture(fmt::format("Already streaming display {} — no switch needed", displayID));
        return;
    }
    logCapture(fmt::format("Switching stream from display {} → {}", current ? std::to_string(*current) : "nil",
                           displayID));
    startCapture(displayID);
}

void CaptureService::stopCapture() {
    if (protectedController_) protectedController_->stop(nullptr);
    stopFrameWatchdog();
    stopMemoryWatchdog();
    deferredStart_.cancel();
    std::shared_ptr<platform::CaptureStream> stopping;
    {
        std::lock_guard lock(state_->mutex);
        state_->generation = core::uuidLower();
        state_->startRequested = false;
        if (state_->stream) {
            ++state_->stops;
            stopping = std::move(state_->stream);
        }
        state_->stream.reset();
        state_->currentDisplayID.reset();
    }
    if (stopping) requestStop(std::move(stopping));
}

// A failed stop is tried once more; whatever that retry answers, or when it does not answer in
// time, the stop counts as settled, so the count never stays raised.
void CaptureService::requestStop(std::shared_ptr<platform::CaptureStream> stream) {
    stream->stop([this, token = liveness_.token(), stream](std::optional<platform::CaptureError> error) {
        if (!token) return;
        if (!error) {
            settleStop();
            return;
        }
        logCapture("Stop failed: " + error->description + " — retrying once");
        auto settled = std::make_shared<bool>(false);
        auto settle = [this, token, settled] {
            if (!token || *settled) return;
            *settled = true;
            settleStop();
        };
        core::TimerHandle limit = scheduler_.callAfter(kStopRetryLimit, settle);
        stream->stop([settle, limit, stream](std::optional<platform::CaptureError>) mutable {
            limit.cancel();
            settle();
        });
    });
}

void CaptureService::settleStop() {
    std::lock_guard lock(state_->mutex);
    if (state_->stops > 0) --state_->stops;
}

void CaptureService::streamDidStopWithError(const platform::CaptureStream& stream, const platform::CaptureError& error) {
    std::string generation;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stream.get() != &stream) return;  // a replaced stream: ignored
        state_->startRequested = false;
        state_->hasLoggedFirstFrame = false;
        generation = state_->generation;
    }
    namespace errors = platform::capture_errors;
    if (error.domain == errors::kPermissionDomain || error.code == errors::kUserDeclined ||
        error.code == errors::kMissingAccess) {
        logCapture(fmt::format("❌ Permission error ({} {}) — stopping. Re-grant Screen Recording in System Settings.",
                               error.domain, error.code));
        captureRestartAttempts_ = 0;
        return;
    }
    if (error.code == errors::kNoMemory || error.domain == errors::kResourceDomain) {
        logCapture(fmt::format("❌ Memory/resource error ({} {}) — stopping to protect system. Error: {}", error.domain,
                               error.code, error.description));
        captureRestartAttempts_ = 0;
        callOnCriticalMemoryPressure();
        return;
    }
    if (captureRestartAttempts_ >= kMaxCaptureRestartAttempts) {
        logCapture(fmt::format("❌ Max restart attempts ({}) reached — giving up. Error: {}", kMaxCaptureRestartAttempts,
                               error.description));
        captureRestartAttempts_ = 0;
        return;
    }
    scheduleRestart(generation, &stream, error);
}

void CaptureService::scheduleRestart(const std::string& generation, const platform::CaptureStream* stream,
                                     const platform::CaptureError& error) {
    const int attempt = captureRestartAttempts_;
    const std::chrono::seconds delay(int64_t(1) << attempt);
    captureRestartAttempts_ = attempt + 1;
    logCapture(fmt::format("⚠️ Stream stopped: {} — retrying in {}s (attempt {}/{})", error.description, delay.count(),
                           attempt + 1, kMaxCaptureRestartAttempts));
    const std::optional<uint32_t> display = currentDisplayID();
    scheduler_.callAfter(delay, [this, token = liveness_.token(), generation, stream, display] {
        if (!token) return;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->generation != generation || state_->stream.get() != stream) return;
        }
        startCapture(display);
    });
}

// Armed on the main thread at once (every caller runs there), so a stop right after a start
// always finds the timer it has to remove.
void CaptureService::startFrameWatchdog() {
    stopFrameWatchdog();
    {
        std::lock_guard lock(state_->mutex);
        state_->lastFrameTime = scheduler_.clock().uptimeMillis();
    }
    armFrameWatchdog();
}

void CaptureService::stopFrameWatchdog() { frameWatchdog_.cancel(); }

void CaptureService::armFrameWatchdog() {
    frameWatchdog_ = scheduler_.callAfter(kFrameWatchdogInterval, [this, token = liveness_.token()] {
        if (!token) return;
        armFrameWatchdog();
        frameWatchdogTick();
    });
}

void CaptureService::frameWatchdogTick() {
    std::optional<int64_t> last;
    {
        std::lock_guard lock(state_->mutex);
        last = state_->lastFrameTime;
    }
    if (!last) return;
    const std::chrono::milliseconds since(scheduler_.clock().uptimeMillis() - *last);
    if (since > kFrameStallLimit) logCapture(fmt::format("⚠️ Frame watchdog: no frames for {}s", seconds(since)));
}

void CaptureService::startMemoryWatchdog() {
    stopMemoryWatchdog();
    armMemoryWatchdog();
}

void CaptureService::stopMemoryWatchdog() { memoryWatchdog_.cancel(); }

void CaptureService::armMemoryWatchdog() {
    memoryWatchdog_ = scheduler_.callAfter(kMemoryWatchdogInterval, [this, token = liveness_.token()] {
        if (!token) return;
        armMemoryWatchdog();  // before the tick: a stop inside it removes this one
        memoryWatchdogTick();
    });
}

void CaptureService::memoryWatchdogTick() {
    const uint64_t residentMB = (memory_ ? memory_->residentBytes().value_or(0) : 0) >> 20;
    if (residentMB <= kMaxProcessMemoryMB) return;
    logCapture(fmt::format("🔴 MEMORY WATCHDOG: Process using {}MB (limit: {}MB) — force stopping capture", residentMB,
                           kMaxProcessMemoryMB));
    stopCapture();
    capture_->releaseIdleResources();
    callOnCriticalMemoryPressure();
}

void CaptureService::handleMemoryPressure(platform::MemoryPressureEvent event) {
    const MemoryPressureLevel previous = memoryPressureLevel_;
    switch (event) {
        case platform::MemoryPressureEvent::normal:
            memoryPressureLevel_ = MemoryPressureLevel::normal;
            if (previous != MemoryPressureLevel::normal) {
                logCapture("🟢 Memory pressure lifted — normal quality restored on next stream start");
            }
            break;
        case platform::MemoryPressureEvent::warning:
            memoryPressureLevel_ = MemoryPressureLevel::warning;
            logCapture("🟡 Memory pressure warning — will use reduced buffer on next stream start");
            break;
        case platform::MemoryPressureEvent::critical:
            memoryPressureLevel_ = MemoryPressureLevel::critical;
            logCapture("🔴 Memory pressure critical — STOPPING capture to protect system");
            stopCapture();
            capture_->releaseIdleResources();
            callOnCriticalMemoryPressure();
            break;
    }
}

void CaptureService::callOnCriticalMemoryPressure() {
    if (onCriticalMemoryPressure_) onCriticalMemoryPressure_();
}

std::optional<uint32_t> CaptureService::currentDisplayID() const {
    std::lock_guard lock(state_->mutex);
    return state_->currentDisplayID;
}

std::optional<std::string> CaptureService::liveGeneration() const {
    std::lock_guard lock(state_->mutex);
    if (state_->startRequested && state_->stream && state_->hasLoggedFirstFrame) return state_->generation;
    return std::nullopt;
}

int CaptureService::pendingStops() const {
    std::lock_guard lock(state_->mutex);
    return state_->stops;
}

bool CaptureService::isStartRequested() const {
    std::lock_guard lock(state_->mutex);
    return state_->startRequested;
}

// ---- views of the state block for following and protected capture ----

std::pair<std::shared_ptr<platform::CaptureStream>, std::optional<uint32_t>> CaptureService::streamAndDisplay() const {
    std::lock_guard lock(state_->mutex);
    return {state_->stream, state_->currentDisplayID};
}

bool CaptureService::commitDisplay(const platform::CaptureStream* stream, const std::string& generation,
                                   uint32_t display) {
    std::lock_guard lock(state_->mutex);
    if (state_->stream.get() != stream || state_->generation != generation || !state_->startRequested) return false;
    state_->currentDisplayID = display;
    return true;
}

std::shared_ptr<VideoFrameSink> CaptureService::videoSource() const {
    std::lock_guard lock(state_->mutex);
    return state_->videoSource;
}

bool CaptureService::holdsStream() const {
    std::lock_guard lock(state_->mutex);
    return state_->stream != nullptr;
}

void CaptureService::setCurrentDisplayID(std::optional<uint32_t> displayID) {
    std::lock_guard lock(state_->mutex);
    state_->currentDisplayID = displayID;
}

}  // namespace vantorel::media
