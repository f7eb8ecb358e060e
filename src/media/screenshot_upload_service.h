#pragma once
// The name of the cloud storage bucket for screenshots, derived once from the project identifier
// and a bucket domain suffix (both settings). Nothing uploads to it.

#include <memory>
#include <string>

#include "config/config.h"

namespace vantorel::account {
class AuthService;
}

namespace vantorel::media {

class ScreenshotUploadService {
public:
    static constexpr const char* kBucketSuffix = "SCREENSHOT_BUCKET_SUFFIX";
    static constexpr const char* kBucketSuffixDefault = ".appspot.com";

    ScreenshotUploadService(std::shared_ptr<account::AuthService> authService, std::string deviceId,
                            const config::Config& config);

    const std::string& bucket() const { return bucket_; }
    // A completed sign-in hands over its service.
    void setAuthService(std::shared_ptr<account::AuthService> authService) { authService_ = std::move(authService); }
    const std::shared_ptr<account::AuthService>& authService() const { return authService_; }
    const std::string& deviceId() const { return deviceId_; }

private:
    std::shared_ptr<account::AuthService> authService_;
    std::string deviceId_;
    std::string bucket_;
};

}  // namespace vantorel::media
