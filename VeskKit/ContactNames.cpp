/*
 * Builds display names in two passes over the contacts. The first counts owners by their trimmed,
 * lower-cased form; the second names each contact and adds the label where that count exceeds one.
 * Both passes use the same helpers, so an owner looked up in the second has been counted in the
 * first.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <VeskKit/ContactNames.hpp>
#include <unordered_map>

namespace vesk::ContactNames {

namespace {

// The owner as it is shown, or nothing when it is absent or only white space.
std::optional<std::string> shownOwner(const Contact& contact) {
  if (!contact.owner()) return std::nullopt;
  auto owner = trimmed(*contact.owner());
  if (owner.empty()) return std::nullopt;
  return owner;
}

}  // namespace

std::string lowercased(const std::string& text) {
  auto unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string trimmed(const std::string& text) {
  auto unicode = icu::UnicodeString::fromUTF8(text);
  int32_t start = 0, end = unicode.length();
  while (start < end) {
    // Steps by whole code points, since a character may take two UTF-16 units.
    UChar32 c = unicode.char32At(start);
    if (!u_isUWhiteSpace(c)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    // `end` is exclusive, so the last character starts one code point before it.
    int32_t last = unicode.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(unicode.char32At(last))) break;
    end = last;
  }
  std::string out;
  unicode.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

std::map<std::string, std::string> names(const std::vector<Contact>& contacts) {
  std::unordered_map<std::string, int> owners;
  for (const auto& contact : contacts) {
    if (auto owner = shownOwner(contact)) ++owners[lowercased(*owner)];
  }
  std::map<std::string, std::string> result;
  for (const auto& contact : contacts) {
    std::string name;
    if (auto owner = shownOwner(contact)) {
      // Owners "Ana" and " ana" with labels "Mac" and "Phone" both count under "ana", giving "Ana
      // · Mac" and "ana · Phone".
      name = owners[lowercased(*owner)] > 1 ? *owner + " \u00B7 " + contact.label() : *owner;
    } else {
      name = contact.label();
    }
    result.insert_or_assign(contact.nodeId(), std::move(name));
  }
  return result;
}

std::string name(const Contact& of, const std::vector<Contact>& among) {
  auto all = names(among);
  auto it = all.find(of.nodeId());
  return it == all.end() ? of.label() : it->second;
}

}  // namespace vesk::ContactNames
