#include "platform/linux/linux_screen_capture_access.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <memory>

#include "platform/linux/xcb_connection.h"

namespace vantorel::platform {

namespace {

// A private System V segment, detached and removed on every path out.
class SharedSegment {
public:
    explicit SharedSegment(size_t size) {
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0) return;
        void* address = shmat(id_, nullptr, 0);
        if (address != reinterpret_cast<void*>(-1)) address_ = address;
    }
    ~SharedSegment() {
        if (address_ != nullptr) shmdt(address_);
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool isValid() const { return address_ != nullptr; }
    int id() const { return id_; }

private:
    int id_ = -1;
    void* address_ = nullptr;
};

using FreeDeleter = XcbFree;

}  // namespace

bool LinuxScreenCaptureAccess::preflight() {
    const auto x = display_->connection();
    if (!x || !x->hasExtension(&xcb_shm_id)) return false;

    // One pixel is at most 4 bytes; a page is the smallest segment anyway.
    SharedSegment segment(4096);
    if (!segment.isValid()) return false;

    xcb_connection_t* c = x->get();
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> attachError(
        xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(segment.id()), 0)));
    if (attachError) return false;

    xcb_generic_error_t* rawError = nullptr;
    std::unique_ptr<xcb_shm_get_image_reply_t, FreeDeleter> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x->screen()->root, 0, 0, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &rawError));
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> imageError(rawError);

    // Wait for the server to let go before the segment is removed.
    std::unique_ptr<xcb_generic_error_t, FreeDeleter> detachError(
        xcb_request_check(c, xcb_shm_detach_checked(c, seg)));
    return reply != nullptr && imageError == nullptr;
}

}  // namespace vantorel::platform
