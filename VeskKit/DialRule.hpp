#pragma once

#include <string_view>

namespace vesk {

// Which side of a pair of contacts keeps their control channel up. Both sides
// compute the same answer, so of two distinct nodes exactly one dials.
struct DialRule {
  enum class Role { dial, accept };

  // `dial` when `local` orders strictly before `remote` (byte order, which is
  // code point order for UTF-8; a proper prefix orders first), otherwise
  // `accept`, also for equal ids.
  static Role role(std::string_view local, std::string_view remote) {
    return local < remote ? Role::dial : Role::accept;
  }
};

}  // namespace vesk
