#pragma once
// What the parts of the file launcher share and no one else needs.

#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"
#include "files/search/file_launcher_service.h"

namespace vantorel::files::launcher {

// A value a coroutine waits for, handed over once by a callback; the coroutine resumes from the
// scheduler's queue, never inside the callback.
template <typename T>
class Continuation {
public:
    explicit Continuation(core::Scheduler& scheduler) : state_(std::make_shared<State>(scheduler)) {}

    // The first value wins; later ones are dropped.
    void resume(T value) const {
        State& state = *state_;
        if (state.value) return;
        state.value.emplace(std::move(value));
        if (state.handle) {
            auto handle = state.handle;
            state.scheduler.post([handle] { handle.resume(); });
        }
    }
    bool resumed() const { return state_->value.has_value(); }

    bool await_ready() const noexcept { return state_->value.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { state_->handle = handle; }
    T await_resume() { return std::move(*state_->value); }

private:
    struct State {
        explicit State(core::Scheduler& s) : scheduler(s) {}
        core::Scheduler& scheduler;
        std::optional<T> value;
        std::coroutine_handle<> handle;
    };
    std::shared_ptr<State> state_;
};

// The text after the last "." of a file name (not a leading one), "" when there is none.
std::string extensionOf(std::string_view name);
// The file name without that extension.
std::string stemOf(std::string_view name);
// The last component of a path ("" for "/").
std::string nameOf(std::string_view path);
// The folder part of a path ("/" for a file at the top).
std::string parentOf(std::string_view path);

// The exclusion test on fixed roots (standard-form absolute paths): a secret-bearing or system
// path, a path under no root, or one with an excluded component below the longest root holding it.
bool excludedUnder(std::string_view path, const std::vector<std::string>& roots);
// The roots in the standard form the exclusion test compares.
std::vector<std::string> standardRoots(const std::vector<std::filesystem::path>& roots);

// A name predicate with its terms folded once, for testing many names.
class PreparedPredicate {
public:
    explicit PreparedPredicate(const FileLauncherService::NamePredicate& predicate);
    bool matches(std::string_view fileName) const;

private:
    std::vector<std::string> terms_;
    bool all_ = false;
    bool keepDiacritics_ = false;
};

}  // namespace vantorel::files::launcher
