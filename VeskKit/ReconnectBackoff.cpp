/*
 * Computes the next redial delay. The ceiling applies before the jitter, so base 1, ceiling 30 and
 * jitter 0.2 can yield 36 seconds.
 */
#include <VeskKit/ReconnectBackoff.hpp>
#include <algorithm>
#include <cmath>

namespace vesk {

double ReconnectBackoff::nextDelay(double randomness) {
  double delay = std::min(ceiling_, base_ * std::pow(2.0, static_cast<double>(attempt_)));
  ++attempt_;
  delay *= 1.0 + randomness * jitter_;
  return std::max(delay, 0.0);
}

}  // namespace vesk
