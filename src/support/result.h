#pragma once
// Result<T, E>: a value or an error, the way every layer reports the errors it knows about.
// Exceptions are kept for faults (bugs) only; see runtime.h.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kivo::support {

// The error side of a Result, kept distinct so that Result<E, E> is unambiguous.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  bool is_err() const { return !ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return check_ok(), std::get<0>(v_); }
  const T& value() const& { return check_ok(), std::get<0>(v_); }
  T&& value() && { return check_ok(), std::get<0>(std::move(v_)); }
  E& error() & { return check_err(), std::get<1>(v_); }
  const E& error() const& { return check_err(), std::get<1>(v_); }
  E&& error() && { return check_err(), std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // f(T) -> U gives Result<U, E>.
  template <class F>
  auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (ok()) return std::forward<F>(f)(std::get<0>(std::move(v_)));
    return Err<E>{std::get<1>(std::move(v_))};
  }
  // f(E) -> G gives Result<T, G>.
  template <class F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    using G = std::invoke_result_t<F, E&&>;
    if (ok()) return std::get<0>(std::move(v_));
    return Err<G>{std::forward<F>(f)(std::get<1>(std::move(v_)))};
  }
  // f(T) -> Result<U, E>.
  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (ok()) return std::forward<F>(f)(std::get<0>(std::move(v_)));
    return Err<E>{std::get<1>(std::move(v_))};
  }

 private:
  void check_ok() const { assert(ok() && "value() of an error Result"); }
  void check_err() const { assert(!ok() && "error() of an ok Result"); }

  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : e_(std::move(e.error)) {}

  bool ok() const { return !e_.has_value(); }
  bool is_err() const { return e_.has_value(); }
  explicit operator bool() const { return ok(); }

  void value() const { assert(ok() && "value() of an error Result"); }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

  template <class F>
  auto map_err(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
    using G = std::invoke_result_t<F, E&&>;
    if (ok()) return {};
    return Err<G>{std::forward<F>(f)(std::move(*e_))};
  }

 private:
  std::optional<E> e_;
};

using Unit = std::monostate;

}  // namespace kivo::support

// KIVO_TRY(expr): evaluates a Result; on error returns it from the enclosing function (converted
// to that function's Result type), otherwise yields the value. A GNU statement expression, which
// g++ and clang accept.
#define KIVO_TRY(expr)                                                                            \
  ({                                                                                              \
    auto&& kivo_try_result_ = (expr);                                                             \
    if (!kivo_try_result_.ok()) return ::kivo::support::Err{std::move(kivo_try_result_).error()}; \
    std::move(kivo_try_result_).value();                                                          \
  })
