#include "chat/chat_app_presentation.h"

#include <QBuffer>
#include <QByteArray>

#include "chat/chat_show_step.h"
#include "core/scheduler.h"
#include "desktop/window_service.h"
#include "platform/running_applications.h"

namespace vantorel::chat {

namespace {

using desktop::ShowAppTarget;
using desktop::ShowFailure;
using Requirement = ShowAppTarget::WindowRequirement;

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

void ChatPresentationServices::gate() const {
    const bool ok = accessibilityTrusted && accessibilityTrusted() && screenCaptureAllowed && screenCaptureAllowed() &&
                    screenLocked && !screenLocked();
    if (!ok) throw ChatActionError(ChatActionFailure::unavailable);
}

std::string encodePreviewJpeg(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "JPEG", ChatPresentationServices::kJpegQuality)) return {};
    return bytes.toStdString();
}

QCoro::Task<std::optional<ChatPreviewImage>> ChatPresentationServices::capture(protocol::ShowAppWindow window,
                                                                              std::string bundle) const {
    if (!captureWindowImage) co_return std::nullopt;
    auto image = co_await captureWindowImage(window, bundle);
    if (!image || image->isNull()) co_return std::nullopt;
    const std::string jpeg = encodePreviewJpeg(*image);
    // A larger preview is refused, not scaled down.
    if (jpeg.empty() || jpeg.size() > kMaxPreviewBytes) co_return std::nullopt;
    const QByteArray base64 = QByteArray::fromRawData(jpeg.data(), qsizetype(jpeg.size())).toBase64();
    co_return ChatPreviewImage{base64.toStdString(), "image/jpeg", image->width(), image->height()};
}

QCoro::Task<ChatPreviewImage> ChatPresentationServices::image(protocol::ShowAppWindow window, std::string bundle,
                                                              ShowAppTarget::Observe observe) const {
    ShowAppTarget::Capture<ChatPreviewImage> step = [this, bundle](protocol::ShowAppWindow w) {
        return capture(w, bundle);
    };
    auto result = co_await ShowAppTarget::captureVerified<ChatPreviewImage>(platform->scheduler, window,
                                                                            std::move(observe), std::move(step));
    if (!result) throw ChatActionError(ChatActionFailure::preview);
    co_return std::move(*result);
}

QCoro::Task<void> presentApp(std::shared_ptr<const ChatPresentationServices> services, ChatAppTarget target, bool open,
                             ChatPresenter::Check check, ChatPresenter::Deliver deliver) {
    const auto& s = *services;
    check();
    s.gate();
    auto& applications = s.platform->applications;
    std::vector<platform::RunningApplication> running;
    for (auto& app : applications.runningApplications())
        if (app.bundleIdentifier == target.bundleId && !applications.isTerminated(app.pid)) running.push_back(app);

    std::filesystem::path installed;
    if (!open) {
        if (running.size() != 1 || running[0].activationPolicy != platform::ActivationPolicy::regular ||
            !running[0].bundleURL)
            throw ChatActionError(ChatActionFailure::changed);
        installed = *running[0].bundleURL;
    } else {
        // Only an exact catalogued desktop id opens, and only the copy the catalogue names.
        auto url = s.presentationURL ? s.presentationURL(target.bundleId) : std::nullopt;
        if (!url) throw ChatActionError(ChatActionFailure::unavailable);
        for (const auto& app : running)
            if (!app.bundleURL || !sameFile(*app.bundleURL, *url)) throw ChatActionError(ChatActionFailure::unavailable);
        installed = *url;
    }
    if (ShowAppTarget::isBackgroundApp(*s.platform, target.bundleId, installed))
        throw ChatActionError(ChatActionFailure::unavailable);
    check();

    ShowAppTarget::Request request;
    request.bundleId = target.bundleId;
    request.windowId = target.windowId;
    request.expectedWindowTitle = target.expectedWindowTitle;
    request.installedURL = installed;
    request.canLaunch = open;
    request.lookupBundle = [](const std::string&) { return std::optional<std::string>(); };
    request.isHelperTitle = [](std::string_view title) { return desktop::WindowService::isDummyWindow(title); };
    auto begun = ShowAppTarget::begin(*s.platform, std::move(request));
    if (!begun) throw ChatActionError(ChatActionFailure::unavailable);
    auto showTarget = *begun;

    // From here on every failure is "no preview".
    std::optional<ChatPreviewImage> preview;
    bool failed = false;
    try {
        auto validate = [&s, check] { return asShowStep<ChatActionError>([&] { check(); s.gate(); }); };
        auto window = co_await showTarget->waitForWindow(ChatPresentationServices::kTimeoutMs,
                                                          ChatPresentationServices::kAppSettleMs, Requirement::frontmost,
                                                          validate);
        if (!window) throw ChatActionError(ChatActionFailure::preview);
        ShowAppTarget::Observe observe = [&s, check, showTarget] {
            return asShowStep<ChatActionError>([&] {
                check();
                s.gate();
                return showTarget->currentWindow(Requirement::frontmost);
            });
        };
        preview = co_await s.image(*window, target.bundleId, observe);
        check();
        s.gate();
        if (showTarget->currentWindow(Requirement::frontmost) != *window) throw ChatActionError(ChatActionFailure::preview);
        deliver(std::move(preview));
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed) throw ChatActionError(ChatActionFailure::preview);
}

}  // namespace vantorel::chat
