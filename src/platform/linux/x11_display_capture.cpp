#include "platform/linux/x11_display_capture.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "core/scheduler.h"
#include "core/unique_fd.h"
#include "platform/frame_pacer.h"
#include "platform/linux/linux_display_list.h"
#include "platform/linux/xcb_connection.h"
#include "platform/screen_capture_access.h"

namespace vantorel::platform {

namespace errors = capture_errors;

namespace {

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Frames of one size for one stream; at most `depth` of them in use downstream at once.
class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    FramePool(size_t bytes, uint32_t depth) : bytes_(bytes), depth_(std::max<uint32_t>(depth, 1)) {}
    std::shared_ptr<FrameBuffer> take();
    bool fits(size_t bytes, uint32_t depth) const { return bytes == bytes_ && std::max<uint32_t>(depth, 1) == depth_; }

private:
    class Pixels;
    void giveBack(std::unique_ptr<uint8_t[]> storage);

    const size_t bytes_;
    const uint32_t depth_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    uint32_t inUse_ = 0;
};

class FramePool::Pixels final : public FrameBuffer {
public:
    Pixels(std::unique_ptr<uint8_t[]> storage, size_t size, std::shared_ptr<FramePool> pool)
        : storage_(std::move(storage)), size_(size), pool_(std::move(pool)) {}
    ~Pixels() override { pool_->giveBack(std::move(storage_)); }
    const uint8_t* data() const override { return storage_.get(); }
    size_t size() const override { return size_; }
    uint8_t* mutableData() { return storage_.get(); }

private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t size_;
    std::shared_ptr<FramePool> pool_;
};

std::shared_ptr<FrameBuffer> FramePool::take() {
    std::unique_ptr<uint8_t[]> storage;
    {
        std::lock_guard lock(mutex_);
        if (inUse_ >= depth_) return nullptr;
        ++inUse_;
        if (!free_.empty()) {
            storage = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!storage) storage.reset(new (std::nothrow) uint8_t[bytes_]);
    if (!storage) {
        std::lock_guard lock(mutex_);
        --inUse_;
        return nullptr;
    }
    return std::make_shared<Pixels>(std::move(storage), bytes_, shared_from_this());
}

void FramePool::giveBack(std::unique_ptr<uint8_t[]> storage) {
    std::lock_guard lock(mutex_);
    --inUse_;
    if (storage && free_.size() < depth_) free_.push_back(std::move(storage));
}

}  // namespace

size_t i420Bytes(uint32_t width, uint32_t height) {
    return size_t(width) * height + 2 * (size_t(width / 2) * (height / 2));
}

void scaleBgrxToI420(const uint8_t* source, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t sourceStride,
                     uint8_t* target, uint32_t targetWidth, uint32_t targetHeight, std::vector<uint8_t>& scratch) {
    if (sourceWidth == 0 || sourceHeight == 0 || targetWidth < 2 || targetHeight < 2) return;
    if (targetWidth % 2 != 0 || targetHeight % 2 != 0) return;  // no 4:2:0 layout
    const int tw = int(targetWidth), th = int(targetHeight);
    uint8_t* y = target;
    uint8_t* u = y + size_t(tw) * th;
    uint8_t* v = u + size_t(tw / 2) * (th / 2);
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        libyuv::ARGBToI420(source, int(sourceStride), y, tw, u, tw / 2, v, tw / 2, tw, th);
        return;
    }
    // Converting first and scaling the planes after is the cheaper order: the scaler then moves
    // 1.5 bytes a pixel instead of 4.
    const int sw = int(sourceWidth), sh = int(sourceHeight);
    const int cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    const size_t bytes = size_t(sw) * sh + 2 * size_t(cw) * ch;
    if (scratch.size() < bytes) scratch.resize(bytes);
    uint8_t* fy = scratch.data();
    uint8_t* fu = fy + size_t(sw) * sh;
    uint8_t* fv = fu + size_t(cw) * ch;
    libyuv::ARGBToI420(source, int(sourceStride), fy, sw, fu, cw, fv, cw, sw, sh);
    libyuv::I420Scale(fy, sw, fu, cw, fv, cw, sw, sh, y, tw, u, tw / 2, v, tw / 2, tw, th, libyuv::kFilterBox);
}

void scaleBgrx(const uint8_t* source, uint32_t sourceWidth, uint32_t sourceHeight, uint32_t sourceStride,
               uint8_t* target, uint32_t targetWidth, uint32_t targetHeight, uint32_t targetStride) {
    if (sourceWidth == 0 || sourceHeight == 0 || targetWidth == 0 || targetHeight == 0) return;
    libyuv::ARGBScale(source, int(sourceStride), int(sourceWidth), int(sourceHeight), target, int(targetStride),
                      int(targetWidth), int(targetHeight), libyuv::kFilterBox);
}

void compositePremultiplied(const uint32_t* image, uint32_t imageWidth, uint32_t imageHeight, int64_t left,
                            int64_t top, uint8_t* target, uint32_t targetWidth, uint32_t targetHeight,
                            uint32_t targetStride) {
    for (uint32_t iy = 0; iy < imageHeight; ++iy) {
        const int64_t y = top + iy;
        if (y < 0 || y >= int64_t(targetHeight)) continue;
        for (uint32_t ix = 0; ix < imageWidth; ++ix) {
            const int64_t x = left + ix;
            if (x < 0 || x >= int64_t(targetWidth)) continue;
            const uint32_t p = image[size_t(iy) * imageWidth + ix];
            const uint32_t a = p >> 24;
            if (a == 0) continue;
            uint8_t* px = target + size_t(y) * targetStride + size_t(x) * 4;
            const uint32_t keep = 255 - a;
            const uint32_t source[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};
            for (int c = 0; c < 3; ++c) {
                px[c] = uint8_t(std::min<uint32_t>(255, source[c] + (px[c] * keep + 127) / 255));
            }
        }
    }
}

// What changed on the screen, from the X server: DAMAGE on the root window (drawing anywhere,
// windows included), the cursor's image (XFixes) and the pointer's position, which moves the
// composited cursor without damaging anything. Pointer motion comes as XInput 2 raw events (real
// devices and XTest), read with the other events at no round trip; a warp makes none, so the
// position is still asked for, a few times a second (every tick without XInput 2). Capture thread
// only, on the capturer's connection.
class XScreenChanges final : public ScreenChanges {
public:
    // Unusable (every tick a change) without DAMAGE.
    explicit XScreenChanges(const XcbConnection& connection) : connection_(connection) {
        xcb_connection_t* c = connection.get();
        if (!connection.hasExtension(&xcb_damage_id)) return;
        XcbReply<xcb_damage_query_version_reply_t> version(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (!version) return;
        const xcb_window_t root = connection.screen()->root;
        damage_ = xcb_generate_id(c);
        XcbReply<xcb_generic_error_t> error(xcb_request_check(
            c, xcb_damage_create_checked(c, damage_, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
        if (error) {
            damage_ = 0;
            return;
        }
        damageEvent_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        if (connection.hasExtension(&xcb_xfixes_id)) {
            xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
            cursorEvent_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
        }
        selectRawMotion(root);
        xcb_flush(c);
    }
    ~XScreenChanges() override {
        if (damage_ != 0 && connection_.isUsable()) {
            xcb_damage_destroy(connection_.get(), damage_);
            xcb_flush(connection_.get());
        }
    }

    // Whether the pointer's position counts (some stream shows the cursor).
    void followPointer(bool follow) { followsPointer_ = follow; }

    std::optional<uint64_t> count() override {
        if (damage_ == 0) return std::nullopt;
        xcb_connection_t* c = connection_.get();
        takeEvents(false);
        // A moved pointer is asked where it went at once; a warped one at the next poll.
        const auto now = std::chrono::steady_clock::now();
        if (followsPointer_ && (moved_ || rawMotionOpcode_ == 0 || now - lastPointerPoll_ >= kPointerPoll)) {
            moved_ = false;
            lastPointerPoll_ = now;
            XcbReply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_.screen()->root), nullptr));
            if (pointer && (pointer->root_x != pointerX_ || pointer->root_y != pointerY_)) {
                pointerX_ = pointer->root_x;
                pointerY_ = pointer->root_y;
                ++count_;
            }
            // Events read while waiting for the reply would not wake a wait on the connection.
            takeEvents(true);
        }
        return count_;
    }

    // Until when nothing can change unseen but through an event on the connection; none: every tick
    // must look (no DAMAGE, or a pointer that only a query can follow).
    std::optional<std::chrono::steady_clock::time_point> quietUntil() const {
        if (damage_ == 0 || moved_ || (followsPointer_ && rawMotionOpcode_ == 0)) return std::nullopt;
        if (!followsPointer_) return std::chrono::steady_clock::time_point::max();
        return lastPointerPoll_ + kPointerPoll;
    }
    int fileDescriptor() const { return xcb_get_file_descriptor(connection_.get()); }

private:
    // How often the pointer's position is read while XInput 2 reports motion: for warps, which
    // make no motion event.
    static constexpr std::chrono::milliseconds kPointerPoll{200};

    // Counts what the events so far say; `queued`: only those already read from the connection.
    void takeEvents(bool queued) {
        xcb_connection_t* c = connection_.get();
        bool damaged = false;
        while (xcb_generic_event_t* event = queued ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == damageEvent_) damaged = true;
            else if (cursorEvent_ != 0 && type == cursorEvent_) ++count_;
            else if (type == XCB_GE_GENERIC && rawMotionOpcode_ != 0) {
                const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
                moved_ = moved_ || (generic->extension == rawMotionOpcode_ && generic->event_type == XCB_INPUT_RAW_MOTION);
            }
            std::free(event);
        }
        if (damaged) {
            // Emptied before the next read of the screen, so a change after it reports again.
            xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
            xcb_flush(c);
            ++count_;
        }
    }

    // Raw motion of every pointer, from the root window; none without XInput 2.
    void selectRawMotion(xcb_window_t root) {
        xcb_connection_t* c = connection_.get();
        if (!connection_.hasExtension(&xcb_input_id)) return;
        // Raw events reach the root window whatever grabs are active from version 2.1 on.
        XcbReply<xcb_input_xi_query_version_reply_t> version(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        if (!version || version->major_version < 2) return;
        struct {
            xcb_input_event_mask_t head;
            uint32_t bits;
        } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
        XcbReply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head)));
        if (error) return;
        rawMotionOpcode_ = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    }

    const XcbConnection& connection_;
    xcb_damage_damage_t damage_ = 0;
    uint8_t damageEvent_ = 0;
    uint8_t cursorEvent_ = 0;
    bool followsPointer_ = false;
    int16_t pointerX_ = -1;
    int16_t pointerY_ = -1;
    uint8_t rawMotionOpcode_ = 0;
    bool moved_ = false;                                     // motion not yet followed by a query
    std::chrono::steady_clock::time_point lastPointerPoll_;  // the first count() reads it
    uint64_t count_ = 0;
};

// The capture thread and everything it owns: the X connection, the sessions and their segments.
struct X11DisplayCapture::Worker : std::enable_shared_from_this<X11DisplayCapture::Worker> {
    // The memory a stream works in: the segment the server writes the display into, the frames
    // handed downstream and the full-size planes of the conversion. Capture thread only.
    struct Resources {
        int shmId = -1;
        void* shmAddress = nullptr;
        xcb_shm_seg_t segment = 0;
        size_t segmentBytes = 0;
        std::shared_ptr<FramePool> pool;
        std::vector<uint8_t> scratch;
    };

    // One stream as the capture thread sees it.
    struct Session {
        CaptureDisplay display;
        CaptureConfiguration configuration;
        std::shared_ptr<CaptureStreamDelegate> delegate;

        // Frame delivery and the handle's end exclude each other.
        std::mutex deliverMutex;
        const CaptureStream* handle = nullptr;
        std::atomic<bool> detached{false};

        // Capture thread only.
        bool active = false;
        Resources resources;
        std::chrono::steady_clock::time_point nextFrame;
        FramePacer pacer;
        CaptureSample last;  // the last frame sent, for the still screen's repeat
    };

    Worker(std::optional<std::string> name, core::Scheduler& s, std::shared_ptr<ScreenCaptureAccess> a)
        : displayName(std::move(name)), scheduler(s), access(std::move(a)),
          wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void launch() {
        thread = std::thread([self = shared_from_this()] {
            pthread_setname_np(pthread_self(), "X11 capture");  // for top and perf
            self->run();
        });
    }
    void shutdown() {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        wake.notify_all();
        signalWake();
        if (!thread.joinable()) return;
        // The last owner may go away on the capture thread itself (inside a delivery): the thread
        // then ends on its own once the delivery returns.
        if (std::this_thread::get_id() == thread.get_id()) thread.detach();
        else thread.join();
    }
    void enqueue(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            if (quit) return;
            tasks.push_back(std::move(task));
        }
        wake.notify_all();
        signalWake();
    }
    // Ends a quiet wait on the X connection (see waitQuietly).
    void signalWake() {
        const uint64_t one = 1;
        if (wakeFd) [[maybe_unused]] auto written = ::write(wakeFd.get(), &one, sizeof one);
    }
    // Until when the capture thread may sleep on the X connection instead of ticking: every stream
    // is still (no frame due before its repeat) and only an event can tell of a change; none: tick.
    std::optional<std::chrono::steady_clock::time_point> quietUntil() const;
    // Sleeps until `until`, an event from the X server or a task. Unlocked.
    void waitQuietly(std::chrono::steady_clock::time_point until);
    void post(std::function<void()> fn) { scheduler.post(std::move(fn)); }

    void run();
    std::optional<CaptureError> ensureConnection();
    std::optional<CaptureError> open(const std::shared_ptr<Session>& session);
    std::optional<CaptureError> attachSegment(Resources& resources, size_t bytes);
    // `keep`: the memory waits for the next stream instead of being released.
    void close(const std::shared_ptr<Session>& session, bool keep = true);
    void release(Resources& resources);
    void releaseSpare();
    void dropConnection() {
        changes.reset();
        connection.reset();
    }
    // The screen's change count for this tick's frames; none: unknown.
    std::optional<uint64_t> screenChanges();
    // Whether a frame went out (none: every frame is still in use downstream, or the read failed).
    bool captureFrame(const std::shared_ptr<Session>& session);
    // Sends the last frame again, with nothing read or converted; false when there is none.
    bool repeatFrame(const std::shared_ptr<Session>& session);
    void deliver(const std::shared_ptr<Session>& session, const CaptureSample& sample);
    void fail(const std::shared_ptr<Session>& session, CaptureError error);
    std::optional<CaptureError> update(const std::shared_ptr<Session>& session,
                                       const std::function<void(Session&)>& change);

    const std::optional<std::string> displayName;
    core::Scheduler& scheduler;
    const std::shared_ptr<ScreenCaptureAccess> access;

    const core::UniqueFd wakeFd;  // readable once a task or the end is queued
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    std::thread thread;

    // Capture thread only.
    std::unique_ptr<XcbConnection> connection;
    std::unique_ptr<XScreenChanges> changes;  // of `connection`, ends before it
    bool hasXfixes = false;
    std::vector<std::shared_ptr<Session>> sessions;  // open ones, each with its segment
    std::optional<Resources> spare;                  // what the last stopped stream left, until spareUntil
    std::chrono::steady_clock::time_point spareUntil;
    bool quiet = false;  // the last tick gave no frame to any stream
};

namespace {

// The stream handed to the service. Its end stops delivery at once and closes the session on the
// capture thread.
class X11Stream final : public CaptureStream {
public:
    using Worker = X11DisplayCapture::Worker;
    X11Stream(std::shared_ptr<Worker> worker, std::shared_ptr<Worker::Session> session)
        : worker_(std::move(worker)), session_(std::move(session)) {
        session_->handle = this;
    }
    ~X11Stream() override {
        if (std::this_thread::get_id() == worker_->thread.get_id()) {
            // The delivery running on the capture thread held the last reference: it already holds
            // the delivery lock, and nothing else delivers meanwhile.
            session_->detached = true;
        } else {
            std::lock_guard lock(session_->deliverMutex);
            session_->detached = true;
        }
        worker_->enqueue([worker = worker_, session = session_] { worker->close(session); });
    }

    void updateConfiguration(const CaptureConfiguration& configuration, CaptureCompletion completion) override {
        update([configuration](Worker::Session& session) { session.configuration = configuration; },
               std::move(completion));
    }
    void updateDisplay(const CaptureDisplay& display, CaptureCompletion completion) override {
        update([display](Worker::Session& session) { session.display = display; }, std::move(completion));
    }

    void start(CaptureCompletion completion) override {
        worker_->enqueue([worker = worker_, session = session_, completion = std::move(completion)]() mutable {
            auto error = worker->open(session);
            worker->post([completion = std::move(completion), error] {
                if (completion) completion(error);
            });
        });
    }
    void stop(CaptureCompletion completion) override {
        worker_->enqueue([worker = worker_, session = session_, completion = std::move(completion)]() mutable {
            worker->close(session);
            worker->post([completion = std::move(completion)] {
                if (completion) completion(std::nullopt);
            });
        });
    }

private:
    void update(std::function<void(Worker::Session&)> change, CaptureCompletion completion) {
        worker_->enqueue([worker = worker_, session = session_, change = std::move(change),
                          completion = std::move(completion)]() mutable {
            auto error = worker->update(session, change);
            worker->post([completion = std::move(completion), error] {
                if (completion) completion(error);
            });
        });
    }

    std::shared_ptr<Worker> worker_;
    std::shared_ptr<Worker::Session> session_;
};

}  // namespace

// A changed size or display: a running session opens again at once (its segment and pool follow
// the new sizes) and goes on delivering; one that cannot keeps what it had.
std::optional<CaptureError> X11DisplayCapture::Worker::update(const std::shared_ptr<Session>& session,
                                                              const std::function<void(Session&)>& change) {
    if (session->detached) return errors::capture(errors::kReadFailed, "The stream was released");
    const CaptureDisplay previousDisplay = session->display;
    const CaptureConfiguration previousConfiguration = session->configuration;
    change(*session);
    if (!session->active) return std::nullopt;
    auto error = open(session);
    if (!error) return std::nullopt;
    session->display = previousDisplay;
    session->configuration = previousConfiguration;
    if (auto again = open(session)) fail(session, *again);
    return error;
}

void X11DisplayCapture::Worker::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        while (!tasks.empty() && !quit) {
            quiet = false;  // a task's reads may have taken events off the connection
            {
                auto task = std::move(tasks.front());
                tasks.pop_front();
                lock.unlock();
                task();
                // Destroyed unlocked: it may hold the last reference to a stream, whose end queues work.
            }
            lock.lock();
        }
        if (quit) break;
        std::optional<std::chrono::steady_clock::time_point> next;
        for (const auto& session : sessions) {
            if (session->active && (!next || session->nextFrame < *next)) next = session->nextFrame;
        }
        if (spare && (!next || spareUntil < *next)) next = spareUntil;
        const auto pending = [this] { return quit || !tasks.empty(); };
        if (!next) {
            wake.wait(lock, pending);
            continue;
        }
        // A still screen is watched through the X server's events, not ticks: drawing, the cursor
        // and the pointer each send one; the ticks resume with the next change.
        if (const auto until = quiet ? quietUntil() : std::nullopt; until && *until > *next) {
            lock.unlock();
            waitQuietly(spare ? std::min(*until, spareUntil) : *until);
            lock.lock();
            quiet = false;
            continue;
        }
        if (wake.wait_until(lock, *next, pending)) continue;
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        if (spare && spareUntil <= now) releaseSpare();
        const auto due = sessions;  // a failure removes from the list
        bool counted = false;  // the screen's changes are read once for this tick's frames
        std::optional<uint64_t> changeCount;
        bool gaveNone = true;
        for (const auto& session : due) {
            if (!session->active) continue;
            if (session->nextFrame > now) {
                gaveNone = false;  // not looked at in this tick
                continue;
            }
            const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1, session->configuration.framesPerSecond));
            session->nextFrame = std::max(session->nextFrame + period, now);
            if (!counted) {
                changeCount = screenChanges();
                counted = true;
            }
            if (!session->pacer.frameDue(now, changeCount, period)) continue;
            gaveNone = false;
            if (session->pacer.repeatsLastFrame() && repeatFrame(session)) continue;
            if (!captureFrame(session)) session->pacer.request();  // the next tick tries again
        }
        lock.lock();
        quiet = counted && gaveNone;
    }
    auto dropped = std::move(tasks);
    lock.unlock();
    dropped.clear();
    for (const auto& session : std::vector<std::shared_ptr<Session>>(sessions)) close(session, false);
    releaseSpare();
    dropConnection();
}

std::optional<std::chrono::steady_clock::time_point> X11DisplayCapture::Worker::quietUntil() const {
    if (!changes || !connection || !connection->isUsable()) return std::nullopt;
    auto until = changes->quietUntil();
    for (const auto& session : sessions) {
        if (!until) break;
        if (!session->active) continue;
        const auto still = session->pacer.stillUntil();
        until = still ? std::optional(std::min(*until, *still)) : std::nullopt;
    }
    return until;
}

void X11DisplayCapture::Worker::waitQuietly(std::chrono::steady_clock::time_point until) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // Rounded up, so the wait does not end just before `until` and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{changes->fileDescriptor(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}};
    ::poll(fds, wakeFd ? 2 : 1, int(std::min<int64_t>(ms, 60'000)));
    uint64_t drained = 0;
    if (wakeFd) [[maybe_unused]] auto read = ::read(wakeFd.get(), &drained, sizeof drained);
}

std::optional<uint64_t> X11DisplayCapture::Worker::screenChanges() {
    if (!changes || !connection || !connection->isUsable()) return std::nullopt;
    bool cursor = false;
    for (const auto& session : sessions) cursor = cursor || (session->active && session->configuration.showsCursor);
    changes->followPointer(cursor && hasXfixes);
    return changes->count();
}

std::optional<CaptureError> X11DisplayCapture::Worker::ensureConnection() {
    if (connection && connection->isUsable()) return std::nullopt;
    for (const auto& session : std::vector<std::shared_ptr<Session>>(sessions)) {
        fail(session, errors::capture(errors::kConnectionLost, "The X server connection was lost"));
    }
    releaseSpare();  // its segment was attached through the old connection
    dropConnection();
    if (!displayName || displayName->empty()) return errors::capture(errors::kNoDisplay, "No X display is set");
    auto fresh = std::make_unique<XcbConnection>(*displayName);
    if (!fresh->isOpen()) return errors::capture(errors::kConnectionLost, "Cannot connect to the X display");
    if (!fresh->hasExtension(&xcb_shm_id)) {
        return errors::permission(errors::kMissingAccess, "The X server offers no shared-memory images");
    }
    xcb_connection_t* c = fresh->get();
    XcbReply<xcb_xfixes_query_version_reply_t> xfixes(
        fresh->hasExtension(&xcb_xfixes_id)
            ? xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr)
            : nullptr);
    hasXfixes = xfixes != nullptr;
    connection = std::move(fresh);
    changes = std::make_unique<XScreenChanges>(*connection);
    return std::nullopt;
}

std::optional<CaptureError> X11DisplayCapture::Worker::open(const std::shared_ptr<Session>& session) {
    close(session);
    if (session->detached) return errors::capture(errors::kReadFailed, "The stream was released");
    if (access && !access->preflight()) {
        return errors::permission(errors::kUserDeclined, "Screen capture is not permitted for this user");
    }
    if (auto error = ensureConnection()) return error;
    xcb_connection_t* c = connection->get();
    const xcb_screen_t* screen = connection->screen();
    const CaptureDisplay& display = session->display;
    if (display.width == 0 || display.height == 0 || display.x < 0 || display.y < 0 ||
        int64_t(display.x) + display.width > screen->width_in_pixels ||
        int64_t(display.y) + display.height > screen->height_in_pixels) {
        return errors::capture(errors::kDisplayGone, "The display is no longer part of the screen");
    }
    bool bgrx = false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) bgrx = it.data->bits_per_pixel == 32;
    }
    if (!bgrx || screen->root_depth < 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return errors::capture(errors::kUnsupportedFormat, "The screen is not 32 bits a pixel");
    }
    CaptureConfiguration& config = session->configuration;
    if (config.width == 0 || config.height == 0) {
        config.width = display.width;
        config.height = display.height;
    }
    if (config.pixelFormat == PixelFormat::i420) {
        // 4:2:0 chroma covers two by two pixels, and the encoders refuse odd sizes.
        config.width = std::max<uint32_t>(2, config.width & ~1u);
        config.height = std::max<uint32_t>(2, config.height & ~1u);
    }
    const size_t segmentBytes = size_t(display.width) * display.height * 4;
    const size_t frameBytes = config.pixelFormat == PixelFormat::i420 ? i420Bytes(config.width, config.height)
                                                                      : size_t(config.width) * config.height * 4;
    Resources& resources = session->resources;
    if (spare) {
        resources = std::move(*spare);
        spare.reset();
    }
    if (resources.segmentBytes != segmentBytes) {
        release(resources);
        if (auto error = attachSegment(resources, segmentBytes)) {
            close(session, false);
            return error;
        }
    }
    if (!resources.pool || !resources.pool->fits(frameBytes, config.queueDepth)) {
        resources.pool = std::make_shared<FramePool>(frameBytes, config.queueDepth);
    }
    session->active = true;
    session->nextFrame = std::chrono::steady_clock::now();
    session->pacer.request();
    if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(session);
    return std::nullopt;
}

std::optional<CaptureError> X11DisplayCapture::Worker::attachSegment(Resources& resources, size_t bytes) {
    xcb_connection_t* c = connection->get();
    resources.shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (resources.shmId < 0) return errors::resource("No shared memory for the frames: " + std::string(strerror(errno)));
    void* address = shmat(resources.shmId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        const int failure = errno;
        shmctl(resources.shmId, IPC_RMID, nullptr);
        resources.shmId = -1;
        return errors::resource("Cannot map shared memory: " + std::string(strerror(failure)));
    }
    resources.shmAddress = address;
    resources.segmentBytes = bytes;
    resources.segment = xcb_generate_id(c);
    XcbReply<xcb_generic_error_t> attachError(
        xcb_request_check(c, xcb_shm_attach_checked(c, resources.segment, uint32_t(resources.shmId), 0)));
    // Marked for removal now: it goes away with the last detach, even if we crash.
    shmctl(resources.shmId, IPC_RMID, nullptr);
    if (attachError) {
        resources.segment = 0;
        release(resources);
        return errors::permission(errors::kMissingAccess, "The X server refused to share memory with us");
    }
    return std::nullopt;
}

void X11DisplayCapture::Worker::release(Resources& resources) {
    if (resources.segment != 0 && connection && connection->isUsable()) {
        XcbReply<xcb_generic_error_t> ignored(
            xcb_request_check(connection->get(), xcb_shm_detach_checked(connection->get(), resources.segment)));
    }
    if (resources.shmAddress != nullptr) shmdt(resources.shmAddress);
    resources = Resources{};
}

void X11DisplayCapture::Worker::releaseSpare() {
    if (!spare) return;
    release(*spare);
    spare.reset();
    // Its frames and planes were megabytes each, freed after the stream's last use of the heap:
    // their pages go back to the system instead of staying with the process.
    core::releaseFreedMemory();
}

void X11DisplayCapture::Worker::close(const std::shared_ptr<Session>& session, bool keep) {
    session->active = false;
    session->last = {};
    sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
    Resources& resources = session->resources;
    if (resources.segment == 0 && !resources.pool) return;
    if (keep && resources.segment != 0 && connection && connection->isUsable()) {
        releaseSpare();
        spare = std::move(resources);
        resources = Resources{};
        spareUntil = std::chrono::steady_clock::now() + std::chrono::seconds(kKeepWarmSeconds);
        return;
    }
    release(resources);
}

void X11DisplayCapture::Worker::fail(const std::shared_ptr<Session>& session, CaptureError error) {
    close(session, false);
    post([session, error = std::move(error)] {
        // Main thread, where the handle also ends: no lock needed to read it.
        if (!session->detached && session->handle != nullptr) session->delegate->streamDidStopWithError(*session->handle, error);
    });
}

bool X11DisplayCapture::Worker::captureFrame(const std::shared_ptr<Session>& session) {
    if (!connection || !connection->isUsable()) {
        fail(session, errors::capture(errors::kConnectionLost, "The X server connection was lost"));
        return false;
    }
    Resources& resources = session->resources;
    auto frame = resources.pool->take();
    if (!frame && session->last.pixels) {
        session->last = {};  // a fresh frame comes before the repeat's
        frame = resources.pool->take();
    }
    if (!frame) return false;  // downstream still holds queueDepth frames: skip this one
    xcb_connection_t* c = connection->get();
    const CaptureDisplay& display = session->display;
    const CaptureConfiguration& config = session->configuration;
    const auto imageCookie = xcb_shm_get_image(c, connection->screen()->root, int16_t(display.x), int16_t(display.y),
                                               uint16_t(display.width), uint16_t(display.height), ~0u,
                                               XCB_IMAGE_FORMAT_Z_PIXMAP, resources.segment, 0);
    const bool withCursor = config.showsCursor && hasXfixes;
    xcb_xfixes_get_cursor_image_cookie_t cursorCookie{};
    if (withCursor) cursorCookie = xcb_xfixes_get_cursor_image(c);
    xcb_generic_error_t* rawError = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(c, imageCookie, &rawError));
    XcbReply<xcb_generic_error_t> imageError(rawError);
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        withCursor ? xcb_xfixes_get_cursor_image_reply(c, cursorCookie, nullptr) : nullptr);
    const double presentation = monotonicSeconds();
    if (!image) {
        if (xcb_connection_has_error(c) != 0) {
            for (const auto& other : std::vector<std::shared_ptr<Session>>(sessions)) {
                if (other != session) fail(other, errors::capture(errors::kConnectionLost, "The X server connection was lost"));
            }
            fail(session, errors::capture(errors::kConnectionLost, "The X server connection was lost"));
            releaseSpare();
            dropConnection();
            return false;
        }
        const uint8_t code = imageError ? imageError->error_code : 0;
        switch (code) {
            case XCB_ACCESS:
                fail(session, errors::permission(errors::kMissingAccess, "The X server refused to read the screen"));
                break;
            case XCB_ALLOC:
                fail(session, errors::resource("The X server ran out of memory"));
                break;
            case XCB_MATCH:
            case XCB_VALUE:
                fail(session, errors::capture(errors::kDisplayGone, "The display is no longer part of the screen"));
                break;
            default:
                fail(session, errors::capture(errors::kReadFailed, "Reading the screen failed (X error " +
                                                                     std::to_string(int(code)) + ")"));
        }
        return false;
    }
    auto* source = static_cast<uint8_t*>(resources.shmAddress);
    const uint32_t sourceStride = display.width * 4;
    if (cursor) {
        compositePremultiplied(xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width, cursor->height,
                               int64_t(cursor->x) - cursor->xhot - display.x, int64_t(cursor->y) - cursor->yhot - display.y,
                               source, display.width, display.height, sourceStride);
    }
    auto* target = const_cast<uint8_t*>(frame->data());  // ours alone until handed over below
    CaptureSample sample;
    sample.width = config.width;
    sample.height = config.height;
    sample.format = config.pixelFormat;
    if (config.pixelFormat == PixelFormat::i420) {
        scaleBgrxToI420(source, display.width, display.height, sourceStride, target, config.width, config.height,
                        resources.scratch);
        sample.stride = config.width;
        sample.chromaStride = config.width / 2;
    } else {
        scaleBgrx(source, display.width, display.height, sourceStride, target, config.width, config.height,
                  config.width * 4);
        sample.stride = config.width * 4;
    }
    sample.pixels = std::move(frame);
    sample.presentationSeconds = presentation;
    session->last = sample;
    deliver(session, sample);
    return true;
}

bool X11DisplayCapture::Worker::repeatFrame(const std::shared_ptr<Session>& session) {
    // A lost server is found by the read the repeat would have saved.
    if (!session->last.pixels || !connection || !connection->isUsable()) return false;
    session->last.presentationSeconds = monotonicSeconds();
    deliver(session, session->last);
    return true;
}

void X11DisplayCapture::Worker::deliver(const std::shared_ptr<Session>& session, const CaptureSample& sample) {
    std::lock_guard lock(session->deliverMutex);
    if (!session->detached) session->delegate->streamDidOutputSample(*session->handle, sample);
}

X11DisplayCapture::X11DisplayCapture(std::shared_ptr<XDisplay> display, core::Scheduler& scheduler,
                                     std::shared_ptr<ScreenCaptureAccess> access)
    : display_(std::move(display)) {
    worker_ = std::make_shared<Worker>(display_ ? display_->name() : std::nullopt, scheduler, std::move(access));
    worker_->launch();
}

X11DisplayCapture::~X11DisplayCapture() { worker_->shutdown(); }

void X11DisplayCapture::shareableDisplays(DisplaysCompletion completion) {
    worker_->enqueue([worker = worker_, display = display_, completion = std::move(completion)] {
        std::vector<DisplayInfo> found = LinuxDisplayList::read(display);
        std::stable_partition(found.begin(), found.end(), [](const DisplayInfo& d) { return d.isMain; });
        std::vector<CaptureDisplay> displays;
        for (const auto& info : found) {
            displays.push_back({info.id, info.name, info.isMain, info.originX, info.originY, info.width, info.height});
        }
        if (displays.empty()) {
            worker->post([completion] {
                completion(std::nullopt, errors::capture(errors::kNoDisplay, "No display could be found"));
            });
            return;
        }
        worker->post([completion, displays = std::move(displays)] { completion(displays, std::nullopt); });
    });
}

void X11DisplayCapture::requestFrames() {
    worker_->enqueue([worker = worker_] {
        for (const auto& session : worker->sessions) session->pacer.request();
    });
}

void X11DisplayCapture::releaseIdleResources() {
    worker_->enqueue([worker = worker_] { worker->releaseSpare(); });
}

void X11DisplayCapture::runOnCaptureThread(std::function<void(const XcbConnection* connection)> task) {
    worker_->enqueue([worker = worker_, task = std::move(task)] {
        const bool usable = !worker->ensureConnection();
        task(usable ? worker->connection.get() : nullptr);
    });
}

DisplayCapture::Made X11DisplayCapture::makeStream(const CaptureDisplay& display,
                                                   const CaptureConfiguration& configuration,
                                                   std::shared_ptr<CaptureStreamDelegate> delegate) {
    if (!delegate) return {nullptr, errors::capture(errors::kReadFailed, "A stream needs a delegate")};
    if (configuration.width > display.width || configuration.height > display.height) {
        return {nullptr, errors::capture(errors::kUnsupportedFormat, "Frames larger than the display")};
    }
    auto session = std::make_shared<Worker::Session>();
    session->display = display;
    session->configuration = configuration;
    session->delegate = std::move(delegate);
    return {std::make_shared<X11Stream>(worker_, std::move(session)), std::nullopt};
}

}  // namespace vantorel::platform
