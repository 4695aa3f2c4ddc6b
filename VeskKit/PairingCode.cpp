#include <glib.h>

#include <VeskKit/PairingCode.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <VeskKit/VeskError.hpp>
#include <VeskKit/ZBase32.hpp>
#include <charconv>
#include <memory>
#include <optional>

namespace vesk {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GOwned = std::unique_ptr<char, GFreeDeleter>;

// Percent-encodes everything but RFC 3986's unreserved characters, so that
// "&", "=", "+", "#" and non-ASCII text survive any standard query parser.
std::string escaped(std::string_view text) {
  // g_uri_escape_bytes takes a length, so embedded NULs are encoded too.
  GOwned out(
      g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr));
  return out.get();
}

// GLib's validator refuses NUL, which is valid UTF-8 (and survives the URL
// as %00), so the text is validated piecewise between NULs.
bool isUtf8(std::string_view text) {
  while (true) {
    const auto nul = text.find('\0');
    const auto piece = text.substr(0, nul);
    if (!g_utf8_validate_len(piece.data(), piece.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

// The decoded text of one query component, or nullopt when its escapes are
// invalid or it does not decode to UTF-8 text.
std::optional<std::string> unescaped(std::string_view component) {
  GBytes* bytes = g_uri_unescape_bytes(component.data(), static_cast<gssize>(component.size()),
                                       nullptr, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", size);
  g_bytes_unref(bytes);
  if (!isUtf8(text)) return std::nullopt;
  return text;
}

// The value of the first item named `name`; nullopt when there is none or
// it has no value ("name" alone, without "=").
std::optional<std::string> firstValue(std::string_view query, std::string_view name) {
  while (true) {
    const auto end = query.find('&');
    const std::string_view item = query.substr(0, end);
    const auto equals = item.find('=');
    if (unescaped(item.substr(0, equals)) == name) {
      if (equals == std::string_view::npos) return std::nullopt;
      return unescaped(item.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

// An optional sign, then one or more decimal digits, nothing else, in range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+".
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string PairingCode::url() const {
  std::string out = std::string(scheme) + "://pair?v=" + std::to_string(version_);
  out += "&n=" + escaped(nodeId_);
  out += "&s=" + escaped(ZBase32::encode(secret_));
  out += "&l=" + escaped(label_);
  return out;
}

PairingCode PairingCode::fromUrl(std::string_view url) {
  // GLib reads C strings; an embedded NUL would silently cut the URL short.
  if (url.find('\0') != std::string_view::npos) throw VeskError::pairFailed();
  const std::string text(url);

  // GLib lower-cases the scheme it returns, so the case-sensitive check is
  // made on the text itself; the split validates the URL's syntax.
  if (text.compare(0, scheme.size() + 1, std::string(scheme) + ":") != 0) {
    throw VeskError::pairFailed();
  }
  char* rawHost = nullptr;
  char* rawQuery = nullptr;
  const gboolean split = g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, &rawHost,
                                     nullptr, nullptr, &rawQuery, nullptr, nullptr);
  GOwned host(rawHost), query(rawQuery);
  if (!split || !host || std::string_view(host.get()) != "pair" || !query) {
    throw VeskError::pairFailed();
  }

  const std::string_view items = query.get();
  const auto version = firstValue(items, "v");
  const auto parsedVersion = version ? decimalInteger(*version) : std::nullopt;
  if (!parsedVersion) throw VeskError::pairFailed();

  auto nodeId = firstValue(items, "n");
  if (!nodeId || nodeId->empty()) throw VeskError::pairFailed();

  const auto secretText = firstValue(items, "s");
  auto secret = secretText ? ZBase32::decode(*secretText) : std::nullopt;
  if (!secret || secret->size() != secretByteCount) throw VeskError::pairFailed();

  auto label = firstValue(items, "l");
  std::string finalLabel = label ? std::move(*label) : *nodeId;
  return PairingCode(*parsedVersion, std::move(*nodeId), std::move(*secret), std::move(finalLabel));
}

Bytes PairingCode::generateSecret() { return secureRandomBytes(secretByteCount); }

}  // namespace vesk
