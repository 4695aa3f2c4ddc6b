#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>

namespace vesk {

// Base of a component that runs one operation at a time. Each public
// operation wraps its body in serialized(): the body runs on the component's
// strand, the caller suspends until it has run, and whenever the body waits
// (co_await) other operations of the component may run in between, so a body
// re-reads its tables after every wait.
class SerializedComponent {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  const Strand& strand() const { return strand_; }

 protected:
  explicit SerializedComponent(const asio::any_io_executor& executor)
      : strand_(asio::make_strand(executor)) {}

  // `body` is a callable returning asio::awaitable<R>; capture by value.
  template <class Body>
  auto serialized(Body body) const -> std::invoke_result_t<Body&> {
    return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }

 private:
  Strand strand_;
};

}  // namespace vesk
