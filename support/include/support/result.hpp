// A value or an error, never both. Errors are values: functions that can fail
// return a Result and callers pass the error up with TRY / TRY_ASSIGN or turn it
// into a message at the top of a program.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace support {

// The plain error of the generic layer: one line of text, built where the failure
// happened and prefixed with context on the way up.
struct Error {
    std::string message;
};

// Wraps an error so that it converts into any Result with that error type.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

inline Failure<Error> fail_message(std::string message) {
    return {Error{std::move(message)}};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;

    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Failure<F> failure) : error_(std::move(failure.error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace support

#define SUPPORT_CONCAT_INNER(a, b) a##b
#define SUPPORT_CONCAT(a, b) SUPPORT_CONCAT_INNER(a, b)

// Evaluates a Result<void, E> (or any Result whose value is not needed) and returns
// its error from the enclosing function when it failed.
#define TRY(expr)                                                          \
    do {                                                                   \
        auto&& support_try_result = (expr);                                \
        if (!support_try_result.ok())                                      \
            return ::support::fail(std::move(support_try_result).error()); \
    } while (false)

// Declares `decl` from the value of a Result, or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(SUPPORT_CONCAT(support_try_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                           \
    auto tmp = (expr);                                             \
    if (!tmp.ok()) return ::support::fail(std::move(tmp).error()); \
    decl = std::move(tmp).value()
