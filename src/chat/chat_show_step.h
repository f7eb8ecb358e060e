#pragma once
// Runs a throwing step of the chat presentations where the show-app target wants a result.

#include <exception>
#include <type_traits>

#include "desktop/show_app_target.h"

namespace vantorel::chat {

// `step()` as a show-app step: a thrown `Caught` becomes a caller failure carrying its text;
// anything else passes on.
template <typename Caught = std::exception, typename F>
auto asShowStep(F&& step) -> desktop::ShowResult<decltype(step())> {
    using R = decltype(step());
    try {
        if constexpr (std::is_void_v<R>) {
            step();
            return {};
        } else {
            return step();
        }
    } catch (const Caught& error) {
        return core::unexpected(desktop::ShowFailure::caller(error.what()));
    }
}

}  // namespace vantorel::chat
