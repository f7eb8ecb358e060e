#pragma once
// A device proof source whose requests wait until the test completes or fails them by hand.

#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "signaling/device_proof_source.h"

namespace vantorel::testing {

class FakeDeviceProofSource final : public signaling::DeviceProofSource {
public:
    struct Request {
        std::string ownerId;
        std::string deviceId;
        std::string token;
        std::shared_ptr<core::Cancellation> cancellation;
        std::optional<std::optional<std::string>> result;
        std::coroutine_handle<> waiting;
        bool cancelled() const { return cancellation && cancellation->isCancelled(); }
    };

    QCoro::Task<std::optional<std::string>> proof(std::string ownerId, std::string deviceId, std::string token,
                                                  std::shared_ptr<core::Cancellation> cancellation) override;

    // Answers request `index` (which must still wait) with a proof, or with a failure.
    void complete(size_t index, std::string proof);
    void fail(size_t index);

    std::vector<std::shared_ptr<Request>> requests;

private:
    void answer(size_t index, std::optional<std::string> result);
};

}  // namespace vantorel::testing
