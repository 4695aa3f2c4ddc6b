#include <openssl/crypto.h>

#include <VeskKit/TransferPools.hpp>

namespace vesk {

namespace {

// libcrypto loads its configuration on the first caller's thread: loaded
// lazily on a pool thread, it leaves per-thread error state never freed.
bool loadCryptoConfiguration() {
  static const bool ready = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  return ready;
}

}  // namespace

TransferPools::TransferPools(unsigned blockingThreads, unsigned streamingThreads)
    : blocking_((loadCryptoConfiguration(), blockingThreads)), streaming_(streamingThreads) {}

TransferPools::~TransferPools() { stop(); }

void TransferPools::stop() {
  streaming_.stop();
  blocking_.join();
  streaming_.join();
}

}  // namespace vesk
