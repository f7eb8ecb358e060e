#pragma once
// co_await on one completion of a capturer. Capturers run their completions on the main thread as
// queued calls, so the coroutine resumes there. It stays suspended when no answer ever comes (a
// capturer that went away); callers hold nothing that needs it to end.

#include <coroutine>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display_capture.h"

namespace vantorel::media {

template <typename T>
struct CaptureAnswer {
    std::function<void(std::function<void(T)>)> ask;
    std::optional<T> value;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        ask([this, handle](T answer) {
            value = std::move(answer);
            handle.resume();
        });
    }
    T await_resume() { return std::move(*value); }
};

struct ShareableDisplays {
    std::optional<std::vector<platform::CaptureDisplay>> list;
    std::optional<platform::CaptureError> error;
};

inline CaptureAnswer<ShareableDisplays> shareableDisplaysOf(platform::DisplayCapture& capture) {
    return {[&capture](std::function<void(ShareableDisplays)> done) {
                capture.shareableDisplays([done = std::move(done)](std::optional<std::vector<platform::CaptureDisplay>> list,
                                                                   std::optional<platform::CaptureError> error) {
                    done({std::move(list), std::move(error)});
                });
            },
            {}};
}

}  // namespace vantorel::media
