#include "platform/linux/x11_screen_image_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/scheduler.h"
#include "platform/linux/x11_display_capture.h"
#include "platform/linux/xcb_connection.h"
#include "platform/running_applications.h"
#include "platform/screen_capture_access.h"

namespace vantorel::platform {

namespace errors = capture_errors;

namespace {

constexpr uint32_t kMaxIccProfileBytes = 4u << 20;

// The pixels of one segment, given back to the pool when the image's last reference goes.
class SegmentPixels final : public FrameBuffer {
public:
    SegmentPixels(std::weak_ptr<ImageSegments> pool, ImageSegments::Segment segment)
        : pool_(std::move(pool)), segment_(segment) {}
    ~SegmentPixels() override {
        if (auto pool = pool_.lock()) {
            pool->giveBack(segment_);
        } else {
            shmdt(segment_.address);
        }
    }
    const uint8_t* data() const override { return static_cast<const uint8_t*>(segment_.address); }
    size_t size() const override { return segment_.bytes; }

private:
    std::weak_ptr<ImageSegments> pool_;
    ImageSegments::Segment segment_;
};

// Whether pixels of this depth come as 32 bits a pixel, least significant byte first.
bool thirtyTwoBits(const XcbConnection& x, uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(x.get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    }
    return false;
}

CaptureError readError(const xcb_generic_error_t* error) {
    const uint8_t code = error ? error->error_code : 0;
    switch (code) {
        case XCB_ACCESS: return errors::permission(errors::kMissingAccess, "The X server refused to read the screen");
        case XCB_ALLOC: return errors::resource("The X server ran out of memory");
        case XCB_MATCH:
        case XCB_VALUE:
        case XCB_DRAWABLE: return errors::capture(errors::kDisplayGone, "The area is no longer part of the screen");
        default: return errors::capture(errors::kReadFailed, "Reading the screen failed (X error " + std::to_string(int(code)) + ")");
    }
}

void drawPointer(const XcbConnection& x, const CaptureDisplay& display, ScreenImage& image) {
    if (!x.hasExtension(&xcb_xfixes_id)) return;
    xcb_connection_t* c = x.get();
    XcbReply<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!cursor) return;
    // Ours alone until handed over.
    auto* pixels = const_cast<uint8_t*>(image.pixels->data());
    compositePremultiplied(xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width, cursor->height,
                           int64_t(cursor->x) - cursor->xhot - display.x, int64_t(cursor->y) - cursor->yhot - display.y,
                           pixels, image.width, image.height, image.stride);
}

// The top-level window (a child of the root) that holds `window`: its window manager frame.
std::optional<xcb_window_t> frameOf(const XcbConnection& x, xcb_window_t window) {
    xcb_connection_t* c = x.get();
    const xcb_window_t root = x.screen()->root;
    for (int depth = 0; depth < 64; ++depth) {
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
        window = tree->parent;
    }
    return std::nullopt;
}

struct Placed {
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t depth = 0;
};

std::optional<Placed> placement(const XcbConnection& x, xcb_window_t window) {
    xcb_connection_t* c = x.get();
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry) return std::nullopt;
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, x.screen()->root, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    const uint16_t border = geometry->border_width;
    return Placed{int16_t(origin->dst_x - border), int16_t(origin->dst_y - border),
                  uint16_t(geometry->width + 2 * border), uint16_t(geometry->height + 2 * border), geometry->depth};
}

// The frame's own contents: a pixmap of its redirected contents. Windows are redirected on the
// first need, automatically (the server keeps painting the screen itself).
ImageGrab grabComposited(const XcbConnection& x, const std::shared_ptr<ImageSegments>& segments, xcb_window_t frame,
                         const Placed& placed) {
    xcb_connection_t* c = x.get();
    XcbReply<xcb_composite_query_version_reply_t> version(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    if (!version || (version->major_version == 0 && version->minor_version < 2)) {
        return {std::nullopt, errors::capture(errors::kUnsupportedFormat, "No Composite 0.2")};
    }
    const auto name = [&]() -> std::optional<xcb_pixmap_t> {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        XcbReply<xcb_generic_error_t> error(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, frame, pixmap)));
        if (error) return std::nullopt;
        return pixmap;
    };
    auto pixmap = name();
    if (!pixmap) {
        XcbReply<xcb_generic_error_t> redirect(xcb_request_check(
            c, xcb_composite_redirect_subwindows_checked(c, x.screen()->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
        pixmap = name();
    }
    if (!pixmap) return {std::nullopt, errors::capture(errors::kUnsupportedFormat, "The window has no pixmap")};
    ImageGrab grab = grabImage(x, segments, *pixmap, 0, 0, placed.width, placed.height, placed.depth);
    xcb_free_pixmap(c, *pixmap);
    xcb_flush(c);
    return grab;
}

// Where the window shows on the screen, clipped to it.
ImageGrab grabOnScreen(const XcbConnection& x, const std::shared_ptr<ImageSegments>& segments, const Placed& placed) {
    const xcb_screen_t* screen = x.screen();
    const int32_t left = std::max<int32_t>(0, placed.x);
    const int32_t top = std::max<int32_t>(0, placed.y);
    const int32_t right = std::min<int32_t>(screen->width_in_pixels, int32_t(placed.x) + placed.width);
    const int32_t bottom = std::min<int32_t>(screen->height_in_pixels, int32_t(placed.y) + placed.height);
    if (right <= left || bottom <= top) {
        return {std::nullopt, errors::capture(errors::kDisplayGone, "The window is not on the screen")};
    }
    return grabImage(x, segments, screen->root, int16_t(left), int16_t(top), uint16_t(right - left),
                     uint16_t(bottom - top), screen->root_depth);
}

}  // namespace

// ---- segments ----

ImageSegments::~ImageSegments() {
    for (const auto& segment : idle_) shmdt(segment.address);
}

std::optional<ImageSegments::Segment> ImageSegments::take(const XcbConnection& x, size_t bytes, CaptureError& error) {
    std::vector<Segment> stale;
    {
        std::lock_guard lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->connection != &x) {
                // Attached on a connection that is gone: the server dropped it with the connection.
                stale.push_back(*it);
                it = idle_.erase(it);
                continue;
            }
            if (it->bytes == bytes) {
                Segment found = *it;
                idle_.erase(it);
                for (const auto& old : stale) shmdt(old.address);
                found.reused = true;
                return found;
            }
            ++it;
        }
    }
    for (const auto& old : stale) shmdt(old.address);
    xcb_connection_t* c = x.get();
    Segment segment;
    segment.bytes = bytes;
    segment.connection = &x;
    segment.shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmId < 0) {
        error = errors::resource("No shared memory for the image: " + std::string(strerror(errno)));
        return std::nullopt;
    }
    segment.address = shmat(segment.shmId, nullptr, 0);
    if (segment.address == reinterpret_cast<void*>(-1)) {
        const int failure = errno;
        shmctl(segment.shmId, IPC_RMID, nullptr);
        error = errors::resource("Cannot map shared memory: " + std::string(strerror(failure)));
        return std::nullopt;
    }
    segment.id = xcb_generate_id(c);
    XcbReply<xcb_generic_error_t> attachError(
        xcb_request_check(c, xcb_shm_attach_checked(c, segment.id, uint32_t(segment.shmId), 0)));
    // Gone with the last detach, even if we crash.
    shmctl(segment.shmId, IPC_RMID, nullptr);
    if (attachError) {
        shmdt(segment.address);
        error = errors::permission(errors::kMissingAccess, "The X server refused to share memory with us");
        return std::nullopt;
    }
    return segment;
}

std::shared_ptr<const FrameBuffer> ImageSegments::pixels(const std::shared_ptr<ImageSegments>& segments,
                                                         Segment segment) {
    return std::make_shared<SegmentPixels>(segments, segment);
}

void ImageSegments::giveBack(Segment segment) {
    std::lock_guard lock(mutex_);
    segment.idleSince = std::chrono::steady_clock::now();
    segment.reused = false;
    idle_.push_back(segment);
    while (idle_.size() > kMaxIdle) {
        shmdt(idle_.front().address);
        retired_.push_back(idle_.front());
        idle_.erase(idle_.begin());
    }
}

void ImageSegments::release(const XcbConnection* x, Segment segment) {
    if (x && segment.connection == x && x->isUsable()) xcb_shm_detach(x->get(), segment.id);
    shmdt(segment.address);
    if (x) xcb_flush(x->get());
}

void ImageSegments::trim(const XcbConnection* x, bool all) {
    std::vector<Segment> detach;
    {
        std::lock_guard lock(mutex_);
        detach.swap(retired_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (all || now - it->idleSince >= kKeepIdle) {
                shmdt(it->address);
                detach.push_back(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (!x || !x->isUsable()) return;
    for (const auto& segment : detach) {
        if (segment.connection == x) xcb_shm_detach(x->get(), segment.id);
    }
    xcb_flush(x->get());
}

size_t ImageSegments::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

// ---- grabs ----

ImageGrab grabImage(const XcbConnection& x, const std::shared_ptr<ImageSegments>& segments, uint32_t drawable,
                    int16_t left, int16_t top, uint16_t width, uint16_t height, uint8_t depth) {
    if (width == 0 || height == 0) return {std::nullopt, errors::capture(errors::kDisplayGone, "An empty area")};
    if (depth < 24 || !thirtyTwoBits(x, depth)) {
        return {std::nullopt, errors::capture(errors::kUnsupportedFormat, "The pixels are not 32 bits each")};
    }
    if (!x.hasExtension(&xcb_shm_id)) {
        return {std::nullopt, errors::permission(errors::kMissingAccess, "The X server offers no shared-memory images")};
    }
    xcb_connection_t* c = x.get();
    const size_t bytes = size_t(width) * height * 4;
    // A kept segment the server no longer knows (its connection was replaced) fails once; a fresh
    // one is tried then.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CaptureError error;
        auto segment = segments->take(x, bytes, error);
        if (!segment) return {std::nullopt, error};
        xcb_generic_error_t* rawError = nullptr;
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, drawable, left, top, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
            &rawError));
        XcbReply<xcb_generic_error_t> failure(rawError);
        if (reply) {
            ScreenImage image;
            image.width = width;
            image.height = height;
            image.stride = uint32_t(width) * 4;
            image.hasAlpha = depth == 32;
            image.pixels = ImageSegments::pixels(segments, *segment);
            return {std::move(image), std::nullopt};
        }
        const bool reused = segment->reused;
        segments->release(&x, *segment);
        if (xcb_connection_has_error(c) != 0) {
            return {std::nullopt, errors::capture(errors::kConnectionLost, "The X server connection was lost")};
        }
        if (!reused) return {std::nullopt, readError(failure.get())};
    }
    return {std::nullopt, errors::capture(errors::kReadFailed, "Reading the screen failed")};
}

std::string rootIccProfile(const XcbConnection& x) {
    xcb_connection_t* c = x.get();
    static constexpr char kName[] = "_ICC_PROFILE";
    XcbReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(kName) - 1, kName), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return {};
    XcbReply<xcb_get_property_reply_t> property(xcb_get_property_reply(
        c, xcb_get_property(c, 0, x.screen()->root, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxIccProfileBytes / 4),
        nullptr));
    if (!property || property->format != 8 || property->bytes_after != 0) return {};
    const int length = xcb_get_property_value_length(property.get());
    if (length <= 0) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(property.get())), size_t(length));
}

X11ScreenImageCapture::X11ScreenImageCapture(std::shared_ptr<X11DisplayCapture> capturer, core::Scheduler& scheduler,
                                             WindowSystem& windows, RunningApplications& applications,
                                             std::shared_ptr<ScreenCaptureAccess> access)
    : capturer_(std::move(capturer)),
      scheduler_(scheduler),
      windows_(windows),
      applications_(applications),
      access_(std::move(access)) {}

void X11ScreenImageCapture::grabOnCaptureThread(
    std::function<ImageGrab(const XcbConnection& connection, const std::shared_ptr<ImageSegments>& segments)> read,
    ImageCompletion completion) {
    scheduleTrim();
    capturer_->runOnCaptureThread([&scheduler = scheduler_, access = access_, segments = segments_,
                                   read = std::move(read),
                                   completion = std::move(completion)](const XcbConnection* x) mutable {
        ImageGrab grab;
        if (access && !access->preflight()) {
            grab.error = errors::permission(errors::kUserDeclined, "Screen capture is not permitted for this user");
        } else if (x == nullptr) {
            grab.error = errors::capture(errors::kConnectionLost, "Cannot connect to the X display");
        } else {
            grab = read(*x, segments);
        }
        scheduler.post([completion = std::move(completion), grab = std::move(grab)]() mutable {
            completion(std::move(grab.image), std::move(grab.error));
        });
    });
}

void X11ScreenImageCapture::captureDisplayImage(const CaptureDisplay& display, bool includeCursor,
                                                ImageCompletion completion) {
    grabOnCaptureThread(
        [display, includeCursor](const XcbConnection& x, const std::shared_ptr<ImageSegments>& segments) {
            const xcb_screen_t* screen = x.screen();
            if (display.width == 0 || display.height == 0 || display.x < 0 || display.y < 0 ||
                int64_t(display.x) + display.width > screen->width_in_pixels ||
                int64_t(display.y) + display.height > screen->height_in_pixels) {
                return ImageGrab{std::nullopt,
                                 errors::capture(errors::kDisplayGone, "The display is no longer part of the screen")};
            }
            ImageGrab grab = grabImage(x, segments, screen->root, int16_t(display.x), int16_t(display.y),
                                       uint16_t(display.width), uint16_t(display.height), screen->root_depth);
            if (grab.image) {
                if (includeCursor) drawPointer(x, display, *grab.image);
                grab.image->iccProfile = rootIccProfile(x);
            }
            return grab;
        },
        std::move(completion));
}

void X11ScreenImageCapture::scheduleTrim() {
    scheduler_.callAfter(std::chrono::duration_cast<std::chrono::milliseconds>(ImageSegments::kKeepIdle) +
                             std::chrono::seconds(1),
                         [weakSegments = std::weak_ptr<ImageSegments>(segments_),
                          weakCapturer = std::weak_ptr<X11DisplayCapture>(capturer_)] {
                             const auto capturer = weakCapturer.lock();
                             if (!capturer || weakSegments.expired()) return;
                             capturer->runOnCaptureThread([weakSegments](const XcbConnection* x) {
                                 if (auto segments = weakSegments.lock()) segments->trim(x, false);
                             });
                         });
}

void X11ScreenImageCapture::shareableWindows(WindowsCompletion completion) {
    std::optional<std::vector<ShareableWindow>> found;
    std::optional<CaptureError> error;
    if (auto snapshot = windows_.snapshot()) {
        const std::map<int32_t, RunningApplication> owners = applications_.applicationsOf(*snapshot);
        found.emplace();
        for (const auto& window : snapshot->windows) {
            if (!window.isOnScreen || window.kind == WindowKind::desktop) continue;
            ShareableWindow shareable;
            shareable.windowID = window.number;
            shareable.contentRect = window.bounds;
            if (window.pid) {
                if (const auto owner = owners.find(*window.pid); owner != owners.end()) {
                    shareable.owningApplication =
                        WindowOwner{owner->second.pid, owner->second.bundleIdentifier.value_or(""),
                                    owner->second.localizedName.value_or("")};
                }
            }
            found->push_back(std::move(shareable));
        }
    } else {
        error = errors::capture(errors::kNoDisplay, "No window manager lists the windows");
    }
    scheduler_.post([completion = std::move(completion), found = std::move(found), error = std::move(error)]() mutable {
        completion(std::move(found), std::move(error));
    });
}

void X11ScreenImageCapture::captureWindowImage(const ShareableWindow& window, ImageCompletion completion) {
    grabOnCaptureThread(
        [id = window.windowID](const XcbConnection& x, const std::shared_ptr<ImageSegments>& segments) {
            const auto frame = frameOf(x, id);
            const auto placed = frame ? placement(x, *frame) : std::nullopt;
            if (!placed) {
                return ImageGrab{std::nullopt, errors::capture(errors::kReadFailed, "The window is no longer there")};
            }
            ImageGrab grab =
                x.hasExtension(&xcb_composite_id) ? grabComposited(x, segments, *frame, *placed) : ImageGrab{};
            if (!grab.image) grab = grabOnScreen(x, segments, *placed);
            if (grab.image) grab.image->iccProfile = rootIccProfile(x);
            return grab;
        },
        std::move(completion));
}

}  // namespace vantorel::platform
