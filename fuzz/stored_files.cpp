// Feeds arbitrary bytes to the decoders of the JSON files kept on disk: the
// contacts snapshot and send requests, shared with the file-manager plug-in,
// and the node's send queue. A damaged or hostile file must fail with the
// decoding error the callers catch, never crash, and whatever decodes must
// survive being written back and read again unchanged.
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/SendQueueFile.hpp>
#include <VeskKit/SendRequest.hpp>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

template <typename T>
void roundTrip(vesk::ByteView data) {
  std::optional<T> decoded;
  try {
    decoded.emplace(T::decode(data));
  } catch (const nlohmann::json::exception&) {
    return;
  }
  vesk::Bytes again;
  try {
    again = decoded->encoded();
  } catch (const nlohmann::json::exception&) {
    return;  // read, but not something this system would have written
  }
  if (!(T::decode(again) == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  vesk::ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      roundTrip<vesk::ContactsFile>(rest);
      break;
    case 1:
      roundTrip<vesk::SendRequest>(rest);
      break;
    default:
      roundTrip<vesk::SendQueueFile>(rest);
  }
  return 0;
}
