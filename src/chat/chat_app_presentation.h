#pragma once
// Bringing a chat-named application forward ("apps:show" raises the one running copy, "apps:open"
// opens the catalogued copy), waiting until one window of it is stable and frontmost, and taking
// a verified JPEG preview of exactly that window for the applied reply. Errors before the window
// is raised pass on; every error after it is reported as "no preview". Main thread only.
//
// The permission gate (accessibility, screen capture, an unlocked screen) is asked before
// anything is raised and again around every observation.

#include <QCoroTask>
#include <QImage>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/chat_action_reply.h"
#include "chat/chat_action_request.h"
#include "chat/chat_action_executor.h"
#include "desktop/show_app_target.h"

namespace vantorel::chat {

struct ChatPresentationServices {
    static constexpr int kTimeoutMs = 5'500;
    static constexpr int kAppSettleMs = 400;
    static constexpr int kDocumentSettleMs = 350;
    static constexpr int kJpegQuality = 65;
    static constexpr std::size_t kMaxPreviewBytes = 786'432;

    const desktop::DesktopPlatform* platform = nullptr;
    std::function<bool()> accessibilityTrusted;  // XTest on this display
    std::function<bool()> screenCaptureAllowed;
    std::function<bool()> screenLocked;
    // The catalogued desktop file of an exact desktop id (the application catalogue's).
    std::function<std::optional<std::filesystem::path>(const std::string& bundleId)> presentationURL;
    // The window's pixels, when it still belongs to `bundle`.
    std::function<QCoro::Task<std::optional<QImage>>(protocol::ShowAppWindow window, std::string bundle)>
        captureWindowImage;

    // Throws ChatActionError(unavailable) unless all three hold.
    void gate() const;
    // The capture step: captured, encoded as JPEG and bounded, or none.
    QCoro::Task<std::optional<ChatPreviewImage>> capture(protocol::ShowAppWindow window, std::string bundle) const;
    // captureVerified with the capture step; throws on failure (any error; callers report "no preview").
    QCoro::Task<ChatPreviewImage> image(protocol::ShowAppWindow window, std::string bundle,
                                        desktop::ShowAppTarget::Observe observe) const;
};

// JPEG at the preview quality; empty when encoding fails.
std::string encodePreviewJpeg(const QImage& image);

// "apps:open" and "apps:show".
QCoro::Task<void> presentApp(std::shared_ptr<const ChatPresentationServices> services, ChatAppTarget target, bool open,
                             ChatPresenter::Check check, ChatPresenter::Deliver deliver);

}  // namespace vantorel::chat
