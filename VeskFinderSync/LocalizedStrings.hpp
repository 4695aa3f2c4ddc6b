#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk {

// The plug-in's user-visible texts in the user's language.
class LocalizedStrings {
 public:
  virtual ~LocalizedStrings() = default;
  // The translation of `key` for the current locale, or `key` itself when
  // there is none.
  virtual std::string localized(std::string_view key) const = 0;
};

// gettext catalogues "<localeDirectory>/<lang>/LC_MESSAGES/<domain>.mo",
// chosen by the process's LC_MESSAGES locale and LANGUAGE, as the host
// application set them.
class GettextStrings final : public LocalizedStrings {
 public:
  GettextStrings(std::string domain, const std::filesystem::path& localeDirectory);

  std::string localized(std::string_view key) const override;

 private:
  std::string domain_;
};

}  // namespace vesk
