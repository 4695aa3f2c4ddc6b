#include <libintl.h>

#include <VeskFinderSync/LocalizedStrings.hpp>

namespace vesk {

GettextStrings::GettextStrings(std::string domain, const std::filesystem::path& localeDirectory)
    : domain_(std::move(domain)) {
  // The plug-in's own domain: the host's text domain stays as it is.
  bindtextdomain(domain_.c_str(), localeDirectory.c_str());
  bind_textdomain_codeset(domain_.c_str(), "UTF-8");
}

std::string GettextStrings::localized(std::string_view key) const {
  std::string msgid(key);
  // dgettext gives back its argument when there is no translation.
  return dgettext(domain_.c_str(), msgid.c_str());
}

}  // namespace vesk
