#include <openssl/crypto.h>

#include <VeskKit/TransferPools.hpp>

namespace vesk::detail {

asio::thread_pool& blockingPool() {
  // libcrypto loads its configuration here, on the caller's thread: loaded
  // lazily on a pool thread, it leaves per-thread error state never freed.
  static const bool cryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)cryptoReady;
  static asio::thread_pool pool(4);
  return pool;
}

asio::thread_pool& streamingPool() {
  (void)blockingPool();  // libcrypto's configuration, as above
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace vesk::detail
