#pragma once
// Failures are values: Expected<T, E> holds either a value or an error, and QM_TRY
// propagates the error in one word (a GNU statement expression).
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm::platform {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Expected>)&&(
      std::is_same_v<T, E> || !std::is_same_v<std::remove_cvref_t<U>, E>)Expected(U&& v)
      : data_(std::in_place_index<0>, std::forward<U>(v)) {}
  // When T and E are one type a bare value is a value; errors then need Unexpected.
  template <class G = E>
  requires(!std::is_same_v<T, E> && std::is_same_v<G, E>) Expected(G e)
      : data_(std::in_place_index<1>, std::move(e)) {}
  template <class G>
  Expected(Unexpected<G> u) : data_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(data_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(data_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(data_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(data_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(data_));
  }

  T value_or(T fallback) const& { return has_value() ? value() : std::move(fallback); }

  // Used by QM_TRY.
  T release_value() { return std::move(value()); }
  Unexpected<E> release_error() { return Unexpected<E>{std::move(error())}; }

 private:
  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(E e) : error_(std::in_place, std::move(e)), failed_(true) {}
  template <class G>
  Expected(Unexpected<G> u) : error_(std::in_place, E(std::move(u.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & {
    assert(failed_);
    return *error_;
  }
  const E& error() const& {
    assert(failed_);
    return *error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(*error_);
  }

  void release_value() {}
  Unexpected<E> release_error() { return Unexpected<E>{std::move(*error_)}; }

 private:
  std::optional<E> error_;
  bool failed_ = false;
};

}  // namespace qm::platform

// Evaluates an Expected; on failure returns its error from the enclosing function,
// otherwise yields the value.
#define QM_TRY(...)                                           \
  ({                                                          \
    auto _qm_try = (__VA_ARGS__);                             \
    if (!_qm_try.has_value()) return _qm_try.release_error(); \
    _qm_try.release_value();                                  \
  })
