#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/VeskError.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace vesk {

namespace {

using icu::UnicodeString;
namespace fs = std::filesystem;

constexpr std::size_t maxBytes = FilenameSanitizer::maxNameBytes;
constexpr int maxCandidates = 9999;

UnicodeString fromUtf8(std::string_view text) {
  return UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
}

std::string toUtf8(const UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::size_t utf8Length(UChar32 c) {
  // A lone surrogate is written as U+FFFD, three bytes.
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::size_t utf8Length(const UnicodeString& text, int32_t from, int32_t to) {
  std::size_t n = 0;
  for (int32_t i = from; i < to;) {
    UChar32 c = text.char32At(i);
    n += utf8Length(c);
    i += U16_LENGTH(c);
  }
  return n;
}

std::size_t utf8Length(const UnicodeString& text) { return utf8Length(text, 0, text.length()); }

// Offsets of the extended grapheme cluster boundaries, 0 and length included.
std::vector<int32_t> characterBoundaries(const UnicodeString& text) {
  std::vector<int32_t> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && it) {
    it->setText(text);
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
    return out;
  }
  // Without break data, cut between scalars rather than inside one.
  for (int32_t i = 0; i < text.length(); i += U16_LENGTH(text.char32At(i))) out.push_back(i);
  out.push_back(text.length());
  return out;
}

// The longest prefix of whole characters that fits in `budget` UTF-8 bytes.
UnicodeString prefixWithin(const UnicodeString& text, std::size_t budget) {
  auto boundaries = characterBoundaries(text);
  int32_t keep = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    bytes += utf8Length(text, boundaries[i - 1], boundaries[i]);
    if (bytes > budget) break;
    keep = boundaries[i];
  }
  return UnicodeString(text, 0, keep);
}

// Stem and extension: the extension runs from the last "." unless that dot
// is the first character (a name like ".profile" has none).
std::pair<UnicodeString, UnicodeString> splitExtension(const UnicodeString& name) {
  int32_t dot = name.lastIndexOf(u'.');
  if (dot <= 0) return {name, UnicodeString()};
  return {UnicodeString(name, 0, dot), UnicodeString(name, dot)};
}

UnicodeString limitLength(const UnicodeString& name) {
  if (utf8Length(name) <= maxBytes) return name;
  auto [stem, extension] = splitExtension(name);
  std::size_t extensionBytes = utf8Length(extension);
  if (extensionBytes >= maxBytes) {
    stem = name;
    extension.remove();
    extensionBytes = 0;
  }
  UnicodeString out = prefixWithin(stem, maxBytes - extensionBytes);
  out += extension;
  return out;
}

bool isDropped(UChar32 c) { return c == u'/' || c == u':' || c == u'\\' || c < 0x20 || c == 0x7F; }

// No leading dot (hidden file), no trailing dot or space.
void tidyEnds(UnicodeString& name) {
  if (!name.isEmpty() && name.charAt(0) == u'.') name.setCharAt(0, u'_');
  int32_t end = name.length();
  while (end > 0 && (name.charAt(end - 1) == u' ' || name.charAt(end - 1) == u'.')) --end;
  name.truncate(end);
}

UnicodeString sanitized(std::string_view input) {
  UnicodeString name = fromUtf8(input);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status) && nfc) {
    UnicodeString composed = nfc->normalize(name, status);
    if (U_SUCCESS(status)) name = std::move(composed);
  }

  int32_t slash = name.lastIndexOf(u'/');
  if (slash >= 0) name.remove(0, slash + 1);

  UnicodeString kept;
  for (int32_t i = 0; i < name.length();) {
    UChar32 c = name.char32At(i);
    if (!isDropped(c)) kept.append(c);
    i += U16_LENGTH(c);
  }

  const UnicodeString fallback(FilenameSanitizer::fallbackName.data(),
                               int32_t(FilenameSanitizer::fallbackName.size()), US_INV);
  if (kept.isEmpty() || kept == u"." || kept == u"..") return fallback;
  tidyEnds(kept);
  UnicodeString limited = limitLength(kept);
  // Cutting can expose a dot or a space at the end (or leave only an
  // extension): tidy again so that the promised form always holds.
  if (limited != kept) tidyEnds(limited);
  return limited.isEmpty() ? fallback : limited;
}

// stem + " (n)" + extension within the byte limit. The number and the
// extension are kept and the stem is shortened, so that every n gives a
// different name; when the extension leaves no room, the whole name is cut
// and the number follows it.
UnicodeString numberedName(const UnicodeString& stem, const UnicodeString& extension, int n) {
  UnicodeString suffix = UnicodeString(u" (") + UnicodeString::fromUTF8(std::to_string(n)) + u")";
  std::size_t fixed = utf8Length(suffix) + utf8Length(extension);
  if (utf8Length(stem) + fixed <= maxBytes)
    return UnicodeString(stem).append(suffix).append(extension);
  if (fixed < maxBytes) {
    UnicodeString shortened = prefixWithin(stem, maxBytes - fixed);
    if (!shortened.isEmpty()) return shortened.append(suffix).append(extension);
  }
  UnicodeString whole = UnicodeString(stem).append(extension);
  return prefixWithin(whole, maxBytes - utf8Length(suffix)).append(suffix);
}

fs::path withoutTrailingSeparator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::string FilenameSanitizer::sanitize(std::string_view name) const {
  return toUtf8(sanitized(name));
}

std::string FilenameSanitizer::validUtf8(std::string_view text) { return toUtf8(fromUtf8(text)); }

std::string FilenameSanitizer::limitLength(std::string_view name) {
  return toUtf8(vesk::limitLength(fromUtf8(name)));
}

fs::path FilenameSanitizer::destinationURL(std::string_view name, const fs::path& directory,
                                           const FileManager& fileManager) const {
  const fs::path resolvedDirectory =
      withoutTrailingSeparator(fileManager.resolvingSymlinks(directory));
  const UnicodeString safe = sanitized(name);
  const auto [stem, extension] = splitExtension(safe);

  for (int n = 0; n < maxCandidates; ++n) {
    const UnicodeString candidateName = n == 0 ? safe : numberedName(stem, extension, n);
    const fs::path candidate = resolvedDirectory / toUtf8(candidateName);
    // A link is taken even when it leads nowhere: writing through it could
    // create a file wherever it points.
    if (fileManager.fileExists(candidate) || fileManager.attributes(candidate)) continue;

    fs::path resolved;
    try {
      resolved = fileManager.resolvingSymlinks(candidate);
    } catch (const std::exception&) {
      throw VeskError::destinationEscape(candidate.string());
    }
    if (resolved.parent_path().native() != resolvedDirectory.native()) {
      throw VeskError::destinationEscape(resolved.string());
    }
    return resolved;
  }
  throw VeskError::unsafeFilename(std::string(name));
}

}  // namespace vesk
