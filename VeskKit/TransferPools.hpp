#pragma once

// One set of pools for the whole process: every transfer and every receive
// ring shares these threads rather than starting threads of its own.

#include <asio/thread_pool.hpp>

namespace vesk::detail {

// Hashing a large file and flushing it to disk take long; they run on threads
// of their own so that the shared runtime keeps serving the network.
asio::thread_pool& blockingPool();

// The short steps of streaming (hashing and writing what one read brought,
// reading one chunk of a file to send) have threads apart from the long
// hashing of whole files, so a prepare of a large file never holds up a
// transfer that is moving.
asio::thread_pool& streamingPool();

}  // namespace vesk::detail
