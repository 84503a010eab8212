/*
 * Holds either a T or an Error in one variant, index 0 for the value and 1 for the error, so ok()
 * is just an index test; Result<void> keeps only an optional Error and is ok when that is empty.
 * value() and error() assert that the matching side is present.
 */
#pragma once
// A value or an error. Callers test ok() before reading value().

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "Error.h"

namespace foundation {

template <class T>
class [[nodiscard]] Result {
public:
    // in_place_index selects the alternative by position, so construction does not depend on
    // variant's converting rules.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    // Copies the stored value, or moves the fallback out when this holds an error.
    T valueOr(T fallback) const { return ok() ? std::get<0>(state_) : std::move(fallback); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *error_;
    }

private:
    std::optional<Error> error_;
};

}  // namespace foundation
