/*
 * Implements the keychain operations on the Secret Service through libsecret's synchronous calls,
 * so each call blocks its thread. An item is identified by the schema and two attributes, service
 * and account. Storing replaces a matching item, so add() and update() first look the item up to
 * tell a new one from an existing one, then share store(). Synchronizable items are not kept here:
 * adding one is a parameter error, and other operations report it as not found.
 */
#include <libsecret/secret.h>

#include <VeskKit/Logger.hpp>
#include <VeskKit/SecretServiceKeychain.hpp>
#include <cstring>
#include <memory>

namespace vesk {

namespace {

const SecretSchema& schema() {
  static const SecretSchema value = [] {
    SecretSchema s;
    // libsecret reads the attribute array up to the first entry with a null name; zeroing supplies
    // that end after the two entries set below.
    std::memset(&s, 0, sizeof s);
    s.name = SecretServiceKeychain::schemaName;
    // With no flags set, the schema name takes part in matching, so changing it would hide items
    // already stored.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return value;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Logs the error and maps it to a status, leaving ownership with the caller. Codes are unique only
// within their domain, so both are compared; whatever matches neither case becomes notAvailable.
KeychainStatus statusOf(const char* call, GError* error) {
  Logger::shared().log(LogLevel::error, "secret service %{public}s failed: %{public}s", call,
                       error->message);
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
    return keychainStatus::interactionNotAllowed;
  }
  if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
    return keychainStatus::userCanceled;
  }
  return keychainStatus::notAvailable;
}

struct Lookup {
  KeychainStatus status;
  ValuePtr value;
};

Lookup lookup(const KeychainQuery& query) {
  if (query.synchronizable) return {keychainStatus::itemNotFound, nullptr};
  // Must start as null, as GLib requires of an error location, and is wrapped for freeing only
  // after the call has filled it in.
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(&schema(), nullptr, &raw, "service",
                                                    query.service.c_str(), "account",
                                                    query.account.c_str(), nullptr));
  ErrorPtr error(raw);
  // A null value can mean a failure or no match, so the error is checked first.
  if (error) return {statusOf("lookup", error.get()), nullptr};
  if (!value) return {keychainStatus::itemNotFound, nullptr};
  return {keychainStatus::success, std::move(value)};
}

KeychainStatus store(const KeychainQuery& item, ByteView data) {
  // secret_value_new copies the bytes into the library's non-pageable memory.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()),
                                  "application/octet-stream"));
  // The label is what keyring programs display; lookups go by the attributes instead.
  auto label = item.service + " (" + item.account + ")";
  GError* raw = nullptr;
  secret_password_store_binary_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    value.get(), nullptr, &raw, "service", item.service.c_str(),
                                    "account", item.account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return statusOf("store", error.get());
  return keychainStatus::success;
}

}  // namespace

Keychain::CopyResult SecretServiceKeychain::copyMatching(const KeychainQuery& query) {
  auto found = lookup(query);
  if (found.status != keychainStatus::success) return {found.status, std::nullopt};
  gsize length = 0;
  auto bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(found.value.get(), &length));
  // The bytes belong to the secret value, so they are copied out before `found` releases it.
  return {keychainStatus::success, Bytes(bytes, bytes + length)};
}

KeychainStatus SecretServiceKeychain::add(const KeychainQuery& item, ByteView data,
                                          KeychainAccessibility) {
  if (item.synchronizable) return keychainStatus::param;
  auto found = lookup(item);
  if (found.status == keychainStatus::success) return keychainStatus::duplicateItem;
  // Only a definite "not found" lets the store go ahead; a locked keyring, for example, is
  // reported as it is.
  if (found.status != keychainStatus::itemNotFound) return found.status;
  return store(item, data);
}

KeychainStatus SecretServiceKeychain::update(const KeychainQuery& query, ByteView data) {
  auto found = lookup(query);
  // Without this check, updating a missing item would create it.
  if (found.status != keychainStatus::success) return found.status;
  // Storing under the same attributes replaces the existing item's secret.
  return store(query, data);
}

KeychainStatus SecretServiceKeychain::remove(const KeychainQuery& query) {
  if (query.synchronizable) return keychainStatus::itemNotFound;
  GError* raw = nullptr;
  bool removed =
      secret_password_clear_sync(&schema(), nullptr, &raw, "service", query.service.c_str(),
                                 "account", query.account.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return statusOf("clear", error.get());
  // The call returns false both on failure and when nothing matched; with errors handled above,
  // false here means there was no such item.
  return removed ? keychainStatus::success : keychainStatus::itemNotFound;
}

}  // namespace vesk
