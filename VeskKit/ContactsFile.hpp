#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Contact.hpp>
#include <VeskKit/Time.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The persisted contacts record: the JSON form of the contacts file, which
// the Finder plug-in also reads as its snapshot of who is online.
struct ContactsFile {
  // Format version; 1 in every file this system creates. Not checked on read.
  std::int64_t version = 1;
  // Time of the last change.
  WallTime updatedAt;
  // All contacts, in the order in which they were first added.
  std::vector<Contact> contacts;
  // Node ids of the online contacts, in the order in which they came online.
  std::vector<std::string> onlineNodeIds;

  ContactsFile(std::int64_t version, WallTime updatedAt, std::vector<Contact> contacts,
               std::vector<std::string> onlineNodeIds)
      : version(version),
        updatedAt(updatedAt),
        contacts(std::move(contacts)),
        onlineNodeIds(std::move(onlineNodeIds)) {}

  // Version 1, updated at `now`, nobody known, nobody online.
  static ContactsFile empty(WallTime now);

  bool operator==(const ContactsFile&) const = default;

  nlohmann::json toJson() const;
  // All four keys are required; raises nlohmann::json::exception otherwise.
  static ContactsFile fromJson(const nlohmann::json& object);

  // The file's bytes in the stored-file settings, and back.
  Bytes encoded() const;
  static ContactsFile decode(ByteView data);
};

// The settings shared by every JSON file the system keeps on disk (contacts,
// send requests, send queue): dates as ISO 8601 internet date-time in UTC
// with whole seconds and "Z", pretty-printed output with the keys of every
// object in code-point order, absent optionals left out, a null read as
// absent, unknown keys ignored. Decoding failures are
// nlohmann::json::exception values (parse, type or missing-key errors).
namespace storedJson {

// "2024-03-01T10:05:00Z"; a fraction of a second is dropped.
std::string encodeDate(WallTime time);
// Accepts exactly the form encodeDate() writes (no fraction, no offset).
WallTime decodeDate(const nlohmann::json& value);

// Pretty-printed; nlohmann::json keeps object keys sorted by their UTF-8
// bytes, which is code-point order.
Bytes encode(const nlohmann::json& value);
nlohmann::json decode(ByteView data);
// Raises the encoding error that encode() would raise for `value` (a string
// that is not valid UTF-8). Stores check a new value with it before they
// take it in: a value that can never be written would make every later
// write of the whole file fail.
void requireEncodable(const nlohmann::json& value);
// Refuses, before anything is stored, a path or node id that a file could not
// name again: stored text is UTF-8, and Linux file names are bytes that need
// not be. Raises VeskError::transferFailed("path is not valid UTF-8: " + the
// path with its invalid bytes shown as U+FFFD) or VeskError::invalidNodeId.
void requireStorablePath(std::string_view path);
void requireStorableNodeId(std::string_view nodeId);

// Field readers for decoding an object. `required...` raise when the key is
// missing, null or of the wrong type; `optional...` give nullopt for a
// missing key or null and raise for a wrong type.
const nlohmann::json& requiredObject(const nlohmann::json& value, std::string_view what);
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* key);
std::string requiredString(const nlohmann::json& object, const char* key);
std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::int64_t requiredInt64(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, const char* key);
WallTime requiredDate(const nlohmann::json& object, const char* key);
// An array of strings; raises when any element is not a string.
std::vector<std::string> stringArray(const nlohmann::json& array, const char* key);

}  // namespace storedJson

}  // namespace vesk
