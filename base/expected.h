// Expected<T, E>: a value or an error, the return type of every fallible
// operation in the project.
//
//   base::Expected<int, MyError> parse(std::string_view s);
//   ...
//   ASSIGN_OR_RETURN(int n, parse(text));   // propagates the error
//   RETURN_IF_ERROR(check(n));              // for Expected<void, E>
//
// An error of type U propagates into an Expected<T, E> whenever E can be
// constructed from U (explicitly or implicitly), so a library error can turn
// into a caller's error at the point where it crosses a layer.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() = delete;  // a default value must never pass for success
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Expected>)
  Expected(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class U>
    requires std::is_constructible_v<E, U &&>
  Expected(Unexpected<U>&& u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}
  template <class U>
    requires std::is_constructible_v<E, const U&>
  Expected(const Unexpected<U>& u) : v_(std::in_place_index<1>, E(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;  // success
  template <class U>
    requires std::is_constructible_v<E, U &&>
  Expected(Unexpected<U>&& u) : err_(std::in_place, E(std::move(u.error))) {}
  template <class U>
    requires std::is_constructible_v<E, const U&>
  Expected(const Unexpected<U>& u) : err_(std::in_place, E(u.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace base

#define BASE_CONCAT_INNER_(a, b) a##b
#define BASE_CONCAT_(a, b) BASE_CONCAT_INNER_(a, b)

// Evaluates `expr` (an Expected<void, E> or any Expected); on failure returns
// its error from the enclosing function.
#define RETURN_IF_ERROR(expr)                                              \
  do {                                                                     \
    auto&& base_try_result_ = (expr);                                      \
    if (!base_try_result_.ok())                                            \
      return ::base::unexpected(std::move(base_try_result_).error());      \
  } while (0)

// Evaluates `expr`; on failure returns its error, else moves the value into
// `lhs` (which may be a declaration such as `auto x`).
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL_(BASE_CONCAT_(base_try_tmp_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                           \
  if (!tmp.ok()) return ::base::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
