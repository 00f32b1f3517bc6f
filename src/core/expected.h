// The one shape of a result that can fail: a value, or what went wrong as a kind a caller can
// branch on and a text a person can read. Shaped as std::expected, which GCC 12's C++20 lacks,
// so that moving to it later changes the spelling only.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace korvel {

enum class FailKind {
    Malformed,  // not in the form asked for
    OutOfRange, // the form is right, the number is not
    TooMany,    // more items, more nesting or more bytes than any sound input holds
    Empty,      // nothing where something is needed
    Unreadable, // a file that could not be read
};

struct Failure {
    FailKind kind = FailKind::Malformed;
    std::string text;
};

template <class T> class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Failure& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Failure> state_;
};

inline Failure fail(FailKind kind, std::string text) {
    return {kind, std::move(text)};
}

} // namespace korvel
