#pragma once
// A value or an error, until the toolchain gives us std::expected.
//
// The error rule of the agent:
// - Every area's public face returns Expected<T, E> (or an area-specific result) with E an
//   enumeration (or small struct) that the owning area declares; callers never catch.
// - Exceptions are thrown only inside transaction bodies (so the transaction rolls back) and inside
//   codecs (core::DecodeFailure, unwinding out of nested records); the area catches them at its
//   public face and turns them into its error value. core::NativeFailure<E> carries an area's
//   enumeration through such a body.
// - Nothing is reported as success that did not happen; a failure logs at most kinds and counts.

#include <utility>
#include <variant>

namespace vantorel::core {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <typename T, typename E>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

// Success or an error, no value.
template <typename E>
class Expected<void, E> {
public:
    Expected() = default;
    template <typename G>
    Expected(Unexpected<G> u) : err_(E(std::move(u.error))), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return !failed_; }
    const E& error() const { return err_; }

private:
    E err_{};
    bool failed_ = false;
};

}  // namespace vantorel::core
