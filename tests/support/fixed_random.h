// A random sequence that is the same on every target and standard library,
// for load tests that must replay the same steps everywhere.
#pragma once

namespace testhost {

class FixedRandom {
 public:
  explicit FixedRandom(unsigned long long seed) : state_(seed) {}
  unsigned below(unsigned n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>((state_ >> 33) % n);
  }

 private:
  unsigned long long state_;
};

}  // namespace testhost
