#pragma once

#include <string>
#include <utility>
#include <variant>

// Why an operation failed: a text fit for the log and for an answer, and a
// code for callers that treat failures apart (its meaning is the failing
// operation's; 0 when it gives none).
struct Failure {
    std::string message;
    int code = 0;
};

inline Failure fail(std::string message, int code = 0) {
    return Failure{std::move(message), code};
}

// What an operation that can fail gives back: its value, or a Failure. The
// one way the application's operations report failure (in the spirit of
// C++23's std::expected); exceptions stay inside parsers. Reading the value
// of a failed result is a programming error (std::bad_variant_access).
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state); }
    const T& value() const& { return std::get<0>(state); }
    T&& value() && { return std::get<0>(std::move(state)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Empty for a result that holds a value.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(state).message;
    }
    // 0 for a result that holds a value.
    int code() const { return ok() ? 0 : std::get<1>(state).code; }

private:
    std::variant<T, Failure> state;
};

// An operation that gives nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure(std::move(failure)), failed(true) {}

    bool ok() const { return !failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return failure.message; }
    int code() const { return failure.code; }

private:
    Failure failure;
    bool failed = false;
};
