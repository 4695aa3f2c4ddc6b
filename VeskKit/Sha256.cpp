/*
 * Wraps an OpenSSL digest context behind a private State. The constructor readies the context,
 * update() feeds it any number of times, and finalize() ends it; digest() runs that sequence for a
 * single buffer.
 */
#include <openssl/evp.h>

#include <VeskKit/Sha256.hpp>
#include <new>
#include <stdexcept>

namespace vesk {

namespace {

// The built-in method needs no fetch and nothing to release at exit.
const EVP_MD* sha256Method() {
  static const EVP_MD* method = EVP_sha256();
  if (!method) throw std::runtime_error("SHA-256 is not available from libcrypto");
  return method;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  // Also runs when the constructor throws, since state_ is complete by then; freeing a null
  // context does nothing.
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (!state_->context) throw std::bad_alloc();
  if (EVP_DigestInit_ex(state_->context, sha256Method(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 initialisation failed");
  }
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object has
// no state and may only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

Sha256::Digest Sha256::finalize() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 finalisation failed");
  }
  return digest;
}

std::string Sha256::finalizeHex() {
  auto digest = finalize();
  return toHex(digest);
}

Sha256::Digest Sha256::digest(ByteView bytes) {
  Sha256 state;
  state.update(bytes);
  return state.finalize();
}

}  // namespace vesk
