/*
 * Holds either a T or an E in one std::variant, the value at index 0 and the error at index 1. An
 * error goes in only through the Unexpected that Err builds, so building from a value and from an
 * error never clash, even when T and E are the same type. Accessors assert the right side in debug
 * builds; Result<void, E> keeps a std::monostate for success.
 */
#pragma once
// A small expected-like result: either a value or an error, never both.
// Errors are values carrying the user's French text through their display().

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace recorder_core {

template <class E>
struct Unexpected {
    E error;
};

// Decays its argument, so Err("text") holds a const char*, which then builds any E constructible
// from it.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& error) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
        requires std::is_constructible_v<E, G>
    Result(Unexpected<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    // On an rvalue the value is moved out, leaving the Result holding a moved-from T.
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(state_); }
    const E& error() const& { assert(!ok()); return std::get<1>(state_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

    // Returns a copy of the value, or the fallback converted to T.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default-constructed means success: the variant starts on its monostate.
    Result() = default;
    template <class G>
        requires std::is_constructible_v<E, G>
    Result(Unexpected<G> err) : error_(std::in_place_index<1>, std::move(err.error)) {}

    bool ok() const noexcept { return error_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return std::get<1>(error_); }
    const E& error() const& { assert(!ok()); return std::get<1>(error_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(error_)); }

private:
    std::variant<std::monostate, E> error_;
};

}  // namespace recorder_core
