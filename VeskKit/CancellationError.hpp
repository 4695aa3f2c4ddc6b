#pragma once

#include <exception>

namespace vesk {

// Raised by a wait that was interrupted because its job was cancelled.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "the job has been cancelled"; }
};

}  // namespace vesk
