// Live display following: the running stream gets a new output size and then a new source
// display, so the viewer's video goes on with no new start, first frame or throttle.
//
// Every awaited operation is made in a statement of its own and awaited by name: GCC 12 destroys
// temporaries of a co_await's own full-expression twice.

#include <coroutine>
#include <fmt/format.h>

#include "core/log.h"
#include "core/uuid.h"
#include "media/capture_answer.h"
#include "media/capture_service.h"

namespace vantorel::media {

namespace {

using protocol::ShowAppError;
using Failure = CaptureService::FollowFailure;

using Displays = ShareableDisplays;

CaptureAnswer<std::optional<platform::CaptureError>> update(std::function<void(platform::CaptureCompletion)> ask) {
    return {[ask = std::move(ask)](std::function<void(std::optional<platform::CaptureError>)> done) {
                ask([done = std::move(done)](std::optional<platform::CaptureError> error) { done(std::move(error)); });
            },
            {}};
}

const platform::CaptureDisplay* find(const Displays& displays, uint32_t id) {
    if (!displays.list) return nullptr;
    for (const auto& display : *displays.list) {
        if (display.displayID == id) return &display;
    }
    return nullptr;
}

Failure captureFailure(const platform::CaptureError& error) {
    Failure failure;
    failure.kind = Failure::Kind::capture;
    failure.capture = error;
    return failure;
}

Failure callerFailure(std::any cause) {
    Failure failure;
    failure.kind = Failure::Kind::caller;
    failure.cause = std::move(cause);
    return failure;
}

Failure cancelled() {
    Failure failure;
    failure.kind = Failure::Kind::cancelled;
    return failure;
}

}  // namespace

// What the move task hands its caller: written once, polled every 50 ms.
struct CaptureService::MoveBox {
    std::optional<FollowResult> result;
    bool cancelled = false;
};

QCoro::Task<CaptureService::FollowResult> CaptureService::followLiveDisplay(
    uint32_t displayID, std::string generation, FollowValidate validate,
    std::shared_ptr<core::Cancellation> cancellation) {
    const core::LivenessToken token = liveness_.token();
    const auto& clock = scheduler_.clock();
    const int64_t deadline = clock.uptimeMillis() + kFollowDeadline.count();
    const auto check = [&validate]() -> std::optional<Failure> {
        if (!validate) return std::nullopt;
        auto outcome = validate();
        if (!outcome) return callerFailure(outcome.error());
        return std::nullopt;
    };
    // One poll period; false when the caller cancelled.
    const auto pause = [this, cancellation] {
        return core::CancellableDelay(scheduler_, kFollowPollInterval, cancellation);
    };

    // Another move of this generation finishes (or gives up) first.
    while (displayUpdate_ && displayUpdate_->generation == generation) {
        if (auto failure = check()) co_return core::unexpected(std::move(*failure));
        if (clock.uptimeMillis() >= deadline) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
        auto wait = pause();
        if (!co_await wait) co_return core::unexpected(cancelled());
        if (!token) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
    }
    if (auto failure = check()) co_return core::unexpected(std::move(*failure));
    if (liveGeneration() != generation) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));

    // A display is active while the window system lists it. Asking takes a turn of the main thread,
    // so the generation is read again after it.
    auto asking = shareableDisplaysOf(*capture_);
    const Displays listed = co_await asking;
    if (!token) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
    if (!find(listed, displayID)) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
    if (liveGeneration() != generation) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));

    const auto [stream, current] = streamAndDisplay();
    if (!stream || !current) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
    if (*current == displayID) co_return displayID;

    const std::string id = core::uuidLower();
    displayUpdate_ = DisplayUpdate{generation, id};
    auto box = std::make_shared<MoveBox>();
    // Runs on its own; it clears displayUpdate_ itself when it ends.
    auto move = moveDisplay(displayID, *current, stream, generation, id, validate, box, token);

    for (;;) {
        if (box->result) co_return std::move(*box->result);
        if (auto failure = check()) {
            box->cancelled = true;
            co_return core::unexpected(std::move(*failure));
        }
        if (clock.uptimeMillis() >= deadline) {
            box->cancelled = true;
            co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
        }
        auto wait = pause();
        if (!co_await wait) {
            box->cancelled = true;
            co_return core::unexpected(cancelled());
        }
        if (!token) co_return core::unexpected(Failure::of(ShowAppError::streamChanged));
    }
}

QCoro::Task<> CaptureService::moveDisplay(uint32_t target, uint32_t current,
                                          std::shared_ptr<platform::CaptureStream> stream, std::string generation,
                                          std::string id, FollowValidate validate, std::shared_ptr<MoveBox> box,
                                          core::LivenessToken token) {
    // Every exit: the result, then the move's mark goes (only while it still is this move's).
    const auto finish = [&](FollowResult result) {
        box->result = std::move(result);
        if (token && displayUpdate_ && displayUpdate_->id == id) displayUpdate_.reset();
    };
    const auto validated = [&]() -> std::optional<Failure> {
        if (box->cancelled) return cancelled();
        if (!validate) return std::nullopt;
        auto outcome = validate();
        if (!outcome) return callerFailure(outcome.error());
        return std::nullopt;
    };

    auto asking = shareableDisplaysOf(*capture_);
    const Displays displays = co_await asking;
    if (!token) {
        box->result = core::unexpected(Failure::of(ShowAppError::streamChanged));
        co_return;
    }
    if (!displays.list) {
        finish(core::unexpected(displays.error ? captureFailure(*displays.error)
                                               : Failure::of(ShowAppError::displayChanged)));
        co_return;
    }
    if (box->cancelled) {
        finish(core::unexpected(cancelled()));
        co_return;
    }
    const platform::CaptureDisplay* targetDisplay = find(displays, target);
    const platform::CaptureDisplay* oldDisplay = find(displays, current);
    if (!targetDisplay || !oldDisplay) {
        finish(core::unexpected(Failure::of(ShowAppError::displayChanged)));
        co_return;
    }
    const platform::CaptureDisplay to = *targetDisplay;
    const platform::CaptureDisplay from = *oldDisplay;
    if (auto failure = validated()) {
        finish(core::unexpected(std::move(*failure)));
        co_return;
    }

    if (target != current) {
        const platform::CaptureConfiguration config = configuration(to);
        auto sizing = update([stream, config](platform::CaptureCompletion done) {
            stream->updateConfiguration(config, std::move(done));
        });
        auto refused = co_await sizing;
        if (!token) {
            box->result = core::unexpected(Failure::of(ShowAppError::streamChanged));
            co_return;
        }
        if (refused) {
            finish(core::unexpected(captureFailure(*refused)));
            co_return;
        }
        if (auto failure = validated()) {
            auto undo = undoMove(stream, from, generation, token);
            co_await undo;
            finish(core::unexpected(std::move(*failure)));
            co_return;
        }
        auto moving = update([stream, to](platform::CaptureCompletion done) {
            stream->updateDisplay(to, std::move(done));
        });
        refused = co_await moving;
        if (!token) {
            box->result = core::unexpected(Failure::of(ShowAppError::streamChanged));
            co_return;
        }
        if (refused) {
            auto undo = undoMove(stream, from, generation, token);
            co_await undo;
            finish(core::unexpected(captureFailure(*refused)));
            co_return;
        }
        if (!commitDisplay(stream.get(), generation, target)) {
            finish(core::unexpected(Failure::of(ShowAppError::streamChanged)));
            co_return;
        }
        if (auto failure = validated()) {
            finish(core::unexpected(std::move(*failure)));
            co_return;
        }
    }

    auto askingAgain = shareableDisplaysOf(*capture_);
    const Displays after = co_await askingAgain;
    if (!token) {
        box->result = core::unexpected(Failure::of(ShowAppError::streamChanged));
        co_return;
    }
    if (!find(after, target)) {
        finish(core::unexpected(Failure::of(ShowAppError::displayChanged)));
        co_return;
    }
    finish(target);
}

// Only while the move's stream is still the live one: the old display's output size again. Its
// own failure is dropped; the move fails with the error that caused the undo.
QCoro::Task<> CaptureService::undoMove(std::shared_ptr<platform::CaptureStream> stream, platform::CaptureDisplay old,
                                       std::string generation, core::LivenessToken token) {
    if (!token || liveGeneration() != generation) co_return;
    const platform::CaptureConfiguration config = configuration(old);
    auto sizing = update([stream, config](platform::CaptureCompletion done) {
        stream->updateConfiguration(config, std::move(done));
    });
    co_await sizing;
}

}  // namespace vantorel::media
