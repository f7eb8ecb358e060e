#include "media/screenshot_upload_service.h"

#include "core/log.h"

namespace vantorel::media {

ScreenshotUploadService::ScreenshotUploadService(std::shared_ptr<account::AuthService> authService,
                                                 std::string deviceId, const config::Config& config)
    : authService_(std::move(authService)),
      deviceId_(std::move(deviceId)),
      bucket_(config.value(config::Config::kFirebaseProjectId, config::Config::kFirebaseProjectIdDefault) +
              config.value(kBucketSuffix, kBucketSuffixDefault)) {
    core::log("ScreenshotUpload", "Initialized — bucket: " + bucket_ + ", device: " + deviceId_);
}

}  // namespace vantorel::media
