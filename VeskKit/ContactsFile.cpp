/*
 * Turns the contacts file into JSON bytes and back, and holds the storedJson helpers used for it.
 * Writing goes from toJson() through encode(); reading parses the bytes, and fromJson() then takes
 * each field through a reader that checks presence before type. The field readers raise nlohmann's
 * exception types, so callers can handle malformed JSON and bad fields alike. The ContactsFile is
 * built last, once all fields have passed.
 */
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/VeskError.hpp>
#include <chrono>
#include <cstdio>
#include <limits>

namespace vesk {

namespace {

using json = nlohmann::json;

// Raised by hand under the library's own id, so a wrong type found here is caught like one found
// by get().
[[noreturn]] void typeError(const std::string& what) {
  throw json::type_error::create(302, what, nullptr);
}

[[noreturn]] void missingKey(const char* key) {
  throw json::out_of_range::create(403, std::string("key '") + key + "' not found", nullptr);
}

// The member `key`, or null when it is missing or null.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so this pointer, and the references that the required readers pass on,
  // last only as long as that value does.
  return &*it;
}

const json& requiredMember(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) missingKey(key);
  return *value;
}

std::int64_t asInt64(const json& value, const char* key) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so the upper
  // bound is tested here: 9223372036854775807 passes, 9223372036854775808 raises. An integer too
  // large even for uint64_t is parsed as floating point and fails the integer test below.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      throw json::out_of_range::create(406, std::string("'") + key + "' does not fit in 64 bits",
                                       nullptr);
    }
    return std::int64_t(u);
  }
  // A number written with a fraction or an exponent is not an integer, even
  // when its value happens to be whole.
  if (!value.is_number_integer()) typeError(std::string("'") + key + "' must be an integer");
  return value.get<std::int64_t>();
}

}  // namespace

namespace storedJson {

std::string encodeDate(WallTime time) {
  using namespace std::chrono;
  // Floors instead of casting, because a cast truncates toward zero. Half a second before 1970
  // floors to -1 s, which falls on day -1 with 86399 s left: 1969-12-31T23:59:59Z. The time of day
  // therefore stays non-negative before 1970 too.
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  hh_mm_ss hms{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()));
  return text;
}

WallTime decodeDate(const json& value) {
  using namespace std::chrono;
  if (!value.is_string()) typeError("a date must be a string");
  const auto& text = value.get_ref<const std::string&>();
  // Throws on each call; the WallTime return type merely lets the checks below write `return
  // bad()`.
  auto bad = [&]() -> WallTime {
    throw json::other_error::create(501, "not an ISO 8601 date-time in UTC: \"" + text + "\"",
                                    nullptr);
  };
  // YYYY-MM-DDTHH:MM:SSZ, nothing more, nothing less.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths make it valid to index `text` by the positions of `shape`.
  if (text.size() != shape.size()) return bad();
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' demands a digit and any other character demands itself, so number() can later subtract
    // '0' without checking.
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return bad();
  }
  auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  year_month_day ymd{year(number(0, 4)), month(unsigned(number(5, 2))),
                     day(unsigned(number(8, 2)))};
  int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  // ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 is refused. A leap
  // second written as :60 is refused as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return bad();
  auto since = sys_days(ymd).time_since_epoch() + hours(h) + minutes(m) + std::chrono::seconds(s);
  // The wall clock counts nanoseconds in 64 bits (about 1677 to 2262); a
  // date outside that range cannot be held and must not overflow.
  auto limit = duration_cast<std::chrono::seconds>(WallTime::duration::max());
  // Compared in whole seconds, before the conversion that could overflow. The limit has lost its
  // fraction and equality is refused, so whatever passes still fits once scaled to the finer unit.
  if (since >= limit || since <= -limit) return bad();
  return WallTime(duration_cast<WallTime::duration>(since));
}

Bytes encode(const json& value) {
  // Strict: a string that is not valid UTF-8 fails to encode rather than
  // being stored altered.
  auto text = value.dump(2, ' ', false, json::error_handler_t::strict);
  return Bytes(text.begin(), text.end());
}

// Does a real dump and drops the text, because strings are checked for UTF-8 as they are written
// out.
void requireEncodable(const json& value) {
  (void)value.dump(-1, ' ', false, json::error_handler_t::strict);
}

void requireStorablePath(std::string_view path) {
  // A difference from the repaired copy reveals invalid bytes; the copy also keeps the error
  // message itself valid text.
  auto valid = FilenameSanitizer::validUtf8(path);
  if (valid != path) throw VeskError::transferFailed("path is not valid UTF-8: \"" + valid + "\"");
}

void requireStorableNodeId(std::string_view nodeId) {
  auto valid = FilenameSanitizer::validUtf8(nodeId);
  if (valid != nodeId) throw VeskError::invalidNodeId(valid);
}

// Empty input is a parse error, so a zero-length file raises instead of counting as an empty
// record.
json decode(ByteView data) { return json::parse(data.begin(), data.end()); }

const json& requiredObject(const json& value, std::string_view what) {
  if (!value.is_object()) typeError(std::string(what) + " must be an object");
  return value;
}

const json& requiredArray(const json& object, const char* key) {
  const json& value = requiredMember(object, key);
  if (!value.is_array()) typeError(std::string("'") + key + "' must be an array");
  return value;
}

std::string requiredString(const json& object, const char* key) {
  const json& value = requiredMember(object, key);
  if (!value.is_string()) typeError(std::string("'") + key + "' must be a string");
  return value.get<std::string>();
}

std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) typeError(std::string("'") + key + "' must be a string");
  return value->get<std::string>();
}

std::int64_t requiredInt64(const json& object, const char* key) {
  return asInt64(requiredMember(object, key), key);
}

std::optional<std::int64_t> optionalInt64(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  return asInt64(*value, key);
}

WallTime requiredDate(const json& object, const char* key) {
  return decodeDate(requiredMember(object, key));
}

// `key` serves only the error message; the array itself is passed in.
std::vector<std::string> stringArray(const json& array, const char* key) {
  std::vector<std::string> out;
  out.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) typeError(std::string("'") + key + "' must hold strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace storedJson

ContactsFile ContactsFile::empty(WallTime now) { return ContactsFile(1, now, {}, {}); }

nlohmann::json ContactsFile::toJson() const {
  // Made an array explicitly: a default json value is null, and an empty contact list written as
  // null would be refused by requiredArray() on the next read.
  json contactArray = json::array();
  for (const auto& contact : contacts) contactArray.push_back(contact.toJson());
  return json{{"contacts", std::move(contactArray)},
              {"onlineNodeIds", onlineNodeIds},
              {"updatedAt", storedJson::encodeDate(updatedAt)},
              {"version", version}};
}

ContactsFile ContactsFile::fromJson(const nlohmann::json& value) {
  using namespace storedJson;
  const json& object = requiredObject(value, "the contacts file");
  std::vector<Contact> list;
  // One contact that cannot be decoded fails the whole file; none is skipped.
  for (const auto& element : requiredArray(object, "contacts")) {
    list.push_back(Contact::fromJson(element));
  }
  auto online = stringArray(requiredArray(object, "onlineNodeIds"), "onlineNodeIds");
  auto updated = requiredDate(object, "updatedAt");
  // Kept as read, so a file with version 2 is written back with version 2.
  auto version = requiredInt64(object, "version");
  return ContactsFile(version, updated, std::move(list), std::move(online));
}

Bytes ContactsFile::encoded() const { return storedJson::encode(toJson()); }

ContactsFile ContactsFile::decode(ByteView data) { return fromJson(storedJson::decode(data)); }

}  // namespace vesk
