#pragma once
// Enumerations of this area travel as raw strings, kept in a table in case order. Internal to
// src/protocol.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantorel::protocol::wire {

template <typename E, std::size_t N>
std::optional<E> parse(const std::string_view (&names)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view name(const std::string_view (&names)[N], E value) {
    return names[static_cast<std::size_t>(value)];
}

}  // namespace vantorel::protocol::wire
