// Checks z-base-32 both ways on arbitrary input: bytes survive encode then
// decode; text that decodes is the encoding of its result followed only by
// zero-valued characters ("y"), and text with a foreign character never
// decodes.
#include <VeskKit/ZBase32.hpp>
#include <cstdlib>

using namespace vesk;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const std::string encoded = ZBase32::encode(bytes);
  require(encoded.size() == (8 * size + 4) / 5);
  const auto roundTrip = ZBase32::decode(encoded);
  require(roundTrip &&
          std::equal(roundTrip->begin(), roundTrip->end(), bytes.begin(), bytes.end()));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = ZBase32::decode(text);
  const bool foreign = text.find_first_not_of(ZBase32::alphabet) != std::string_view::npos;
  if (!decoded) return 0;
  require(!foreign);
  require(decoded->size() == size * 5 / 8);
  const std::string canonical = ZBase32::encode(*decoded);
  require(text.substr(0, canonical.size()) == canonical);
  require(text.substr(canonical.size()).find_first_not_of('y') == std::string_view::npos);
  return 0;
}
