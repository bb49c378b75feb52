#pragma once
// A reference that may be absent: says in the type that a dependency is optional, where a raw
// pointer would leave the reader guessing whether null is allowed.
#include <cassert>
#include <cstddef>

namespace corvd::base {

template <class T>
class OptionalRef {
 public:
  constexpr OptionalRef() = default;
  constexpr OptionalRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "absent"
  constexpr OptionalRef(T* p) : p_(p) {}    // NOLINT(google-explicit-constructor): null is absent
  constexpr OptionalRef(T& r) : p_(&r) {}   // NOLINT(google-explicit-constructor)

  constexpr bool has_value() const { return p_ != nullptr; }
  constexpr explicit operator bool() const { return p_ != nullptr; }
  constexpr T& operator*() const {
    assert(p_);
    return *p_;
  }
  constexpr T* operator->() const {
    assert(p_);
    return p_;
  }
  // The pointer, null when absent: for callers that take one.
  constexpr T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace corvd::base
