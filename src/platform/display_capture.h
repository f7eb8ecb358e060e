#pragma once
// Whole-display capture streams: the displays that can be captured, and streams that deliver
// scaled frames of one of them. Completions and stream errors arrive on the main thread as queued
// calls; frames arrive on the capturer's own thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// Pixels of one frame. Immutable once handed over; the last reference returns the memory to where
// it came from (a pool, a shared-memory segment). Any thread may drop the last reference.
class FrameBuffer {
public:
    virtual ~FrameBuffer() = default;
    virtual const uint8_t* data() const = 0;
    virtual size_t size() const = 0;
};

// A failure of the capturer: a domain and a code, classified by the capture service.
struct CaptureError {
    std::string domain;
    int64_t code = 0;
    std::string description;
};

namespace capture_errors {
// Consent refused or the window system denied access: every code of this domain.
inline constexpr std::string_view kPermissionDomain = "org.vantorel.capture.permission";
// Memory or other system resources ran out (shared memory, server allocations).
inline constexpr std::string_view kResourceDomain = "org.vantorel.capture.resource";
// Everything else of the capturer: connection lost, display gone, a failed read.
inline constexpr std::string_view kCaptureDomain = "org.vantorel.capture";

inline constexpr int64_t kUserDeclined = -3801;        // consent not given
inline constexpr int64_t kMissingAccess = -3836;       // the window system refused the read
inline constexpr int64_t kNoMemory = -3802;            // no memory for the frames
inline constexpr int64_t kConnectionLost = -3805;
inline constexpr int64_t kDisplayGone = -3815;
inline constexpr int64_t kReadFailed = -3821;
inline constexpr int64_t kNoDisplay = -3817;
inline constexpr int64_t kUnsupportedFormat = -3818;

inline CaptureError permission(int64_t code, std::string description) {
    return {std::string(kPermissionDomain), code, std::move(description)};
}
inline CaptureError resource(std::string description) {
    return {std::string(kResourceDomain), kNoMemory, std::move(description)};
}
inline CaptureError capture(int64_t code, std::string description) {
    return {std::string(kCaptureDomain), code, std::move(description)};
}
}  // namespace capture_errors

// One display as the window system describes it; sizes in pixels (one point is one pixel on X).
struct CaptureDisplay {
    uint32_t displayID = 0;
    std::string name;
    bool primary = false;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// How the pixels of a frame are laid out; rows top to bottom.
enum class PixelFormat {
    bgrx,  // one plane, 4 bytes a pixel, blue first, the fourth byte unused
    // Three planes one after the other: Y (stride × height), then U and V (each chroma stride ×
    // height / 2), BT.601 limited range; width and height are even. What the video encoders take.
    i420,
};

struct CaptureConfiguration {
    uint32_t width = 0;   // size of the delivered frames (i420: rounded down to even)
    uint32_t height = 0;
    uint32_t queueDepth = 4;  // frames that may be in use downstream at once; more are skipped
    int framesPerSecond = 30;  // at most
    bool showsCursor = true;
    PixelFormat pixelFormat = PixelFormat::bgrx;
};

struct CaptureSample {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;        // bytes from one row of the first plane to the next
    PixelFormat format = PixelFormat::bgrx;
    uint32_t chromaStride = 0;  // i420: bytes from one row of U (and of V) to the next
    std::shared_ptr<const FrameBuffer> pixels;  // none: a sample without an image
    double presentationSeconds = 0;             // CLOCK_MONOTONIC of the capture
};

class CaptureStream;

// What a stream reports. Held by the stream for its whole life.
class CaptureStreamDelegate {
public:
    virtual ~CaptureStreamDelegate() = default;
    // On the capturer's thread; keep it short.
    virtual void streamDidOutputSample(const CaptureStream& stream, const CaptureSample& sample) = 0;
    // On the main thread: the stream stopped on its own. Not called for a stop that was asked.
    virtual void streamDidStopWithError(const CaptureStream& stream, const CaptureError& error) = 0;
};

using CaptureCompletion = std::function<void(std::optional<CaptureError>)>;

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // The completion runs on the main thread, as a queued call.
    virtual void start(CaptureCompletion completion) = 0;
    // Idempotent; no frame is delivered once the completion has run. Main thread, queued.
    virtual void stop(CaptureCompletion completion) = 0;
    // In-place changes: the size and pace of the frames, or the display read. A running stream
    // goes on delivering, with no new start; one not started yet takes them at its start. The
    // completion runs on the main thread as a queued call, with an error when the change could not
    // be made (the stream then keeps what it had). Main thread.
    virtual void updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) = 0;
    virtual void updateDisplay(const CaptureDisplay& display, CaptureCompletion completion) = 0;
};

class DisplayCapture {
public:
    virtual ~DisplayCapture() = default;
    // The displays, primary first; none and an error when the window system cannot be asked.
    // The completion runs on the main thread, as a queued call.
    using DisplaysCompletion = std::function<void(std::optional<std::vector<CaptureDisplay>>, std::optional<CaptureError>)>;
    virtual void shareableDisplays(DisplaysCompletion completion) = 0;
    // A stream of the whole display, not yet started; an error when it cannot be set up.
    struct Made {
        std::shared_ptr<CaptureStream> stream;
        std::optional<CaptureError> error;
    };
    virtual Made makeStream(const CaptureDisplay& display, const CaptureConfiguration& configuration,
                            std::shared_ptr<CaptureStreamDelegate> delegate) = 0;
    // A capturer may keep the memory of a stopped stream for a while, so the next stream of the same
    // size starts warm; this gives it back now (memory pressure). Main thread.
    virtual void releaseIdleResources() {}
    // A stream may give no frame while the screen is still; this asks every running stream for a
    // fresh one at its next tick (a viewer wants a key frame). Any thread.
    virtual void requestFrames() {}
};

}  // namespace vantorel::platform
