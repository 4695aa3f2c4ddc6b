// Parses arbitrary text as a pairing URL. Checks: parsing fails only with
// pairFailed; a parsed code has a non-empty node id and a 10-byte secret and
// survives url() and parsing unchanged. The same bytes, used as a label, must
// survive a round trip whenever they are valid UTF-8 text.
#include <VeskKit/PairingCode.hpp>
#include <VeskKit/VeskError.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

using namespace vesk;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Judged by the JSON library, independently of the parser under test.
bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const PairingCode code = PairingCode::fromUrl(text);
    require(!code.nodeId().empty());
    require(code.secret().size() == PairingCode::secretByteCount);
    require(PairingCode::fromUrl(code.url()) == code);
  } catch (const VeskError& error) {
    require(error == VeskError::pairFailed());
  }

  const PairingCode labelled(1, "node", Bytes(PairingCode::secretByteCount, 0x5a), text);
  const PairingCode back = PairingCode::fromUrl(labelled.url());
  require(isUtf8(text) ? back == labelled : back.label() == "node");
  return 0;
}
