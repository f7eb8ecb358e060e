// The capture service's side of protected capture: the operations the controller is given, and
// whether either kind of capture is still running or stopping.

#include "core/log.h"
#include "media/capture_service.h"
#include "media/protected_screen_capture.h"

namespace vantorel::media {

void CaptureService::configureProtectedCapture(ProtectedPermit permit, ProtectedCurrent current,
                                               ProtectedStatus status) {
    const core::LivenessToken token = liveness_.token();
    NativeHumanCaptureIO io;

    io.discover = [this, token](uint32_t display, std::function<void(NativeHumanCaptureIO::DiscoverResult)> done) {
        if (!token) {
            done(core::unexpected(std::make_exception_ptr(NativeHumanCaptureFailure(NativeHumanCaptureError::unavailable))));
            return;
        }
        capture_->shareableDisplays([display, done = std::move(done)](
                                        std::optional<std::vector<platform::CaptureDisplay>> displays,
                                        std::optional<platform::CaptureError> error) {
            if (displays) {
                for (const auto& candidate : *displays) {
                    if (candidate.displayID != display) continue;
                    done(NativeHumanCaptureTarget{candidate.displayID, candidate.width, candidate.height, candidate});
                    return;
                }
            }
            if (error) {
                done(core::unexpected(std::make_exception_ptr(CaptureStreamFailure(*error))));
                return;
            }
            done(core::unexpected(std::make_exception_ptr(NativeHumanCaptureFailure(NativeHumanCaptureError::invalidTarget))));
        });
    };

    io.make = [this, token](const NativeHumanCaptureTarget& target) -> std::shared_ptr<NativeHumanCaptureStream> {
        const auto refuse = [] { throw NativeHumanCaptureFailure(NativeHumanCaptureError::unavailable); };
        if (!token) refuse();
        auto source = videoSource();
        if (!source) refuse();
        // The settled count: a failed stop counts until its retry answers or its limit passes.
        if (pendingStops() != 0) refuse();
        if (memoryPressureLevel_ == MemoryPressureLevel::critical) refuse();
        const int pressure = memoryPressureLevel_ == MemoryPressureLevel::warning ? 1 : 0;
        auto capture = ProtectedScreenCapture::create(
            scheduler_, *capture_, target, std::move(source), pressure,
            [this, token](ProtectedScreenCapture& from, const platform::CaptureSample& sample) {
                if (!token || !protectedController_) return;
                protectedController_->deliver(&from, [&from, &sample] {
                    const auto frame = ProtectedScreenCapture::videoFrame(sample);
                    if (!frame) {
                        if (!from.reportedNonImageSample) {
                            from.reportedNonImageSample = true;
                            core::log("VantorelCapture", "non_image_sample_ignored");
                        }
                        return;
                    }
                    if (from.source()) from.source()->pushFrame(*frame);
                });
            },
            [this, token](ProtectedScreenCapture& from) {
                if (token && protectedController_) protectedController_->failed(&from);
            });
        setCurrentDisplayID(target.display);
        return capture;
    };

    io.permit = std::move(permit);
    io.current = std::move(current);
    io.status = [this, token, status = std::move(status)](const protocol::NativeHumanPeerContext& context,
                                                           bool running) {
        if (token) {
            if (running) {
                startFrameWatchdog();
                startMemoryWatchdog();
            } else {
                stopFrameWatchdog();
                stopMemoryWatchdog();
                if (!protectedCaptureBusy()) setCurrentDisplayID(std::nullopt);
            }
        }
        if (status) status(context, running);
    };

    protectedController_ = NativeHumanCaptureController::create(scheduler_, std::move(io));
}

bool CaptureService::protectedCaptureBusy() const {
    return protectedController_ && (protectedController_->hasRequest() || protectedController_->hasEntry());
}

bool CaptureService::protectedCaptureIsQuiescent() const {
    return !protectedCaptureBusy() && !holdsStream() && pendingStops() == 0;
}

}  // namespace vantorel::media
