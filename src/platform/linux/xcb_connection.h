#pragma once
// The X display of the process: one connection, opened on first use and kept for the life of the
// process, shared by every X user in platform/linux.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantorel::platform {

// xcb replies are malloc'd: freed with free().
struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// One xcb connection, closed on destruction.
class XcbConnection {
public:
    // Not open when the name is empty or the display cannot be reached.
    explicit XcbConnection(const std::string& displayName);
    ~XcbConnection();
    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    bool isOpen() const { return screen_ != nullptr; }
    // Open, and the server has not dropped us since.
    bool isUsable() const;
    // Usable after reading whatever the server has sent: a server that went away has closed the
    // socket, and reading that marks the connection broken. No request, no waiting. Events read
    // on the way are dropped (no user of the shared connection selects any).
    bool isAlive() const;
    xcb_connection_t* get() const { return connection_; }
    // The default screen; null when not open.
    xcb_screen_t* screen() const { return screen_; }
    bool hasExtension(xcb_extension_t* extension) const;

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

class XDisplay {
public:
    // The display with this name (the value of $DISPLAY); none or empty: there is no display.
    explicit XDisplay(std::optional<std::string> name);
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The open connection, or null when the display cannot be reached. The first call connects; a
    // later one checks the connection is alive (isAlive: no round trip, so a check per input event
    // costs a system call, not a wait for the server) and connects again only when the last attempt
    // failed or the server has dropped us.
    // Callers keep the returned pointer for one probe, never longer.
    std::shared_ptr<const XcbConnection> connection();

    const std::optional<std::string>& name() const { return name_; }

private:
    const std::optional<std::string> name_;
    std::mutex mutex_;
    std::shared_ptr<const XcbConnection> current_;
};

}  // namespace vantorel::platform
