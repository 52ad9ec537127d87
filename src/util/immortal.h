// An object made at load and never destroyed: threads that may still finish
// their work during the runtime's own shutdown can rely on it whatever order
// the runtime ends other objects in.
#pragma once

#include <new>
#include <utility>

namespace scriptsock {

template <typename T>
class Immortal {
 public:
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    new (&value_) T(std::forward<Args>(args)...);
  }
  ~Immortal() {}  // deliberately leaves value_ alone
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace scriptsock
