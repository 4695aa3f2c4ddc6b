#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <VeskKit/ContactNames.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/SharedContacts.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace vesk::SharedContacts {

namespace {

// Case-insensitive but accent-sensitive, in the user's locale; the root
// collation when the locale has none, and plain case folding if ICU cannot
// give a collator at all.
class NameOrder {
 public:
  NameOrder() {
    UErrorCode status = U_ZERO_ERROR;
    // The C/POSIX locale (ICU's en_US_POSIX) collates in code-point order,
    // upper case before all lower case: it names no language, so the root
    // collation stands in for it.
    auto locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    collator_.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (U_FAILURE(status)) {
      collator_.reset();
      return;
    }
    collator_->setStrength(icu::Collator::SECONDARY);
  }

  bool less(const std::string& a, const std::string& b) const {
    if (collator_) {
      UErrorCode status = U_ZERO_ERROR;
      auto result = collator_->compareUTF8(a, b, status);
      if (U_SUCCESS(status)) return result == UCOL_LESS;
    }
    auto fa = icu::UnicodeString::fromUTF8(a).foldCase();
    auto fb = icu::UnicodeString::fromUTF8(b).foldCase();
    return fa.compareCodePointOrder(fb) < 0;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

ContactsFile load(const SharedContainer& from) {
  try {
    LocalFileManager files;
    return ContactsFile::decode(files.readFile(from.contactsFile()));
  } catch (const std::exception&) {
    // The plug-in shows no contacts rather than an error.
    return ContactsFile::empty(std::chrono::system_clock::now());
  }
}

std::vector<OnlineContact> online(const SharedContainer& from) {
  auto file = load(from);
  auto names = ContactNames::names(file.contacts);
  std::unordered_set<std::string> onlineIds(file.onlineNodeIds.begin(), file.onlineNodeIds.end());
  std::vector<OnlineContact> result;
  for (const auto& contact : file.contacts) {
    if (!onlineIds.contains(contact.nodeId())) continue;
    auto name = names.find(contact.nodeId());
    result.push_back({contact, name == names.end() ? contact.label() : name->second});
  }
  try {
    NameOrder order;
    std::stable_sort(
        result.begin(), result.end(),
        [&](const OnlineContact& a, const OnlineContact& b) { return order.less(a.name, b.name); });
  } catch (const std::exception&) {
    // Allocation failure while ordering: keep file order rather than fail.
  }
  return result;
}

void write(const SendRequest& request, const SharedContainer& to) {
  storedJson::requireStorableNodeId(request.nodeId);
  for (const auto& path : request.paths) storedJson::requireStorablePath(path);
  LocalFileManager files;
  to.createDirectories(files);
  auto data = request.encoded();
  files.writeAtomically(to.sendRequestFile(request.requestId), data);
}

}  // namespace vesk::SharedContacts
