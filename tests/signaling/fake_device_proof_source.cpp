#include "fake_device_proof_source.h"

#include <stdexcept>
#include <utility>

namespace vantorel::testing {

namespace {
struct Answered {
    FakeDeviceProofSource::Request* request;
    bool await_ready() const noexcept { return request->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { request->waiting = handle; }
    void await_resume() const noexcept {}
};
}  // namespace

QCoro::Task<std::optional<std::string>> FakeDeviceProofSource::proof(std::string ownerId, std::string deviceId,
                                                                     std::string token,
                                                                     std::shared_ptr<core::Cancellation> cancellation) {
    auto request = std::make_shared<Request>();
    request->ownerId = std::move(ownerId);
    request->deviceId = std::move(deviceId);
    request->token = std::move(token);
    request->cancellation = std::move(cancellation);
    requests.push_back(request);
    co_await Answered{request.get()};
    co_return *request->result;
}

void FakeDeviceProofSource::complete(size_t index, std::string proof) { answer(index, std::move(proof)); }

void FakeDeviceProofSource::fail(size_t index) { answer(index, std::nullopt); }

void FakeDeviceProofSource::answer(size_t index, std::optional<std::string> result) {
    auto request = requests.at(index);
    if (request->result) throw std::logic_error("proof request already answered");
    request->result = std::move(result);
    if (auto handle = std::exchange(request->waiting, nullptr)) handle.resume();
}

}  // namespace vantorel::testing
