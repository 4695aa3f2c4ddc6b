#pragma once

#include <VeskKit/FileManager.hpp>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// Turns a file name chosen by another device into one safe file-name
// component, and finds where a received file may be placed without leaving
// the destination directory or overwriting anything.
//
// Names are UTF-8; byte sequences that are not valid UTF-8 are read as
// U+FFFD, so every result is valid UTF-8. Characters are extended grapheme
// clusters (ICU): lengths are cut only between them.
class FilenameSanitizer {
 public:
  // Largest length of a produced name, in UTF-8 bytes.
  static constexpr std::size_t maxNameBytes = 255;
  // Used when nothing usable is left of a name.
  static constexpr std::string_view fallbackName = "unnamed";

  FilenameSanitizer() = default;

  // NFC; only the text after the last "/"; slash, colon, backslash, U+0000 to
  // U+001F and U+007F dropped; a leading "." becomes "_"; trailing spaces and
  // dots removed; at most `maxNameBytes` bytes, cut from the end of the stem so
  // that the extension stays. The result is never empty, ".", or "..", has no
  // "/" or NUL, does not start with "." and does not end with " " or ".".
  std::string sanitize(std::string_view name) const;

  // A path directly inside `directory` (with symbolic links resolved) at
  // which `fileManager` sees nothing, not even a symbolic link (existence is
  // tested with and without following links; a test that fails counts as
  // nothing there): the sanitized name, else the first free
  // of "stem (1).ext" … "stem (9998).ext" (the stem shortened so that the
  // number and the extension fit the byte limit). Creates nothing; the caller
  // must use the name at once, and should move into it without replacing.
  //
  // Throws VeskError::destinationEscape(resolved path) when the free
  // candidate resolves to somewhere whose parent is not the directory (a
  // symbolic link pointing away) or cannot be resolved, and
  // VeskError::unsafeFilename(name as given) when every candidate is taken.
  // An error resolving `directory` itself is passed on unchanged.
  std::filesystem::path destinationURL(std::string_view name,
                                       const std::filesystem::path& directory,
                                       const FileManager& fileManager) const;

  // The replacement rule on its own: `text` with every byte sequence that
  // is not valid UTF-8 read as U+FFFD; valid UTF-8 comes back unchanged.
  static std::string validUtf8(std::string_view text);

  // The length limit on its own: names shorter than 256 bytes unchanged,
  // longer ones cut from the end of the stem (or of the whole name when the
  // extension alone reaches the limit), whole characters at a time.
  static std::string limitLength(std::string_view name);
};

}  // namespace vesk
