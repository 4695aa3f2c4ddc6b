/*
 * Converts queued sends to and from JSON, one object per send inside a top-level array. Reading is
 * all or nothing: the first element that fails to parse throws out of decode(), and no partial
 * list is returned.
 */
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/SendQueueFile.hpp>

namespace vesk {

using json = nlohmann::json;

json QueuedSend::toJson() const {
  return json{{"attempts", attempts_},
              {"id", id_.toString()},
              {"nodeId", nodeId_},
              {"path", path_},
              {"queuedAt", storedJson::encodeDate(queuedAt_)}};
}

QueuedSend QueuedSend::fromJson(const json& value) {
  using namespace storedJson;
  const auto& object = requiredObject(value, "a queued send");
  auto idText = requiredString(object, "id");
  auto id = Uuid::parse(idText);
  // Uuid::parse reports bad text by an empty result; it becomes a json exception here, so callers
  // catch one family of errors for malformed content.
  if (!id) throw json::other_error::create(501, "'id' is not a UUID: \"" + idText + "\"", nullptr);
  return QueuedSend(*id, requiredString(object, "nodeId"), requiredString(object, "path"),
                    requiredDate(object, "queuedAt"),
                    optionalInt64(object, "attempts").value_or(0));
}

Bytes SendQueueFile::encode(const std::vector<QueuedSend>& entries) {
  json array = json::array();
  for (const auto& entry : entries) array.push_back(entry.toJson());
  return storedJson::encode(array);
}

SendQueueFile SendQueueFile::decode(ByteView data) {
  auto value = storedJson::decode(data);
  if (!value.is_array()) {
    throw json::type_error::create(302, "the send-queue file must be an array", nullptr);
  }
  SendQueueFile file;
  // Reserving is only an optimisation; an empty array gives an empty queue.
  file.entries.reserve(value.size());
  for (const auto& element : value) file.entries.push_back(QueuedSend::fromJson(element));
  return file;
}

}  // namespace vesk
