#include <gtest/gtest.h>
#include <libintl.h>

#include <VeskFinderSync/LocalizedStrings.hpp>
#include <clocale>
#include <cstdlib>
#include <string>

namespace vesk {
namespace {

// The catalogues built from the plug-in's translations.
const char* const kLocaleDir = VESK_FINDER_SYNC_LOCALE_DIR;
const char* const kDomain = VESK_FINDER_SYNC_DOMAIN;

class LocalizedStringsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gettext ignores LANGUAGE in the "C" locale, so use its UTF-8 twin.
    ASSERT_NE(std::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
  }
  void TearDown() override {
    ::unsetenv("LANGUAGE");
    std::setlocale(LC_MESSAGES, "C");
  }
};

TEST_F(LocalizedStringsTest, TranslatesForTheUsersLanguageAndFallsBackToTheKey) {
  GettextStrings strings(kDomain, kLocaleDir);
  struct Case {
    const char* language;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"de", "Send with Vesk", "Mit Vesk senden"},
      {"de_AT:de", "Send with Vesk", "Mit Vesk senden"},
      {"de", "No such text", "No such text"},
      {"xx", "Send with Vesk", "Send with Vesk"},
  };
  for (const auto& c : cases) {
    ::setenv("LANGUAGE", c.language, 1);
    // gettext caches what it found; this is its signal that LANGUAGE changed.
    textdomain(textdomain(nullptr));
    EXPECT_EQ(strings.localized(c.key), c.expected) << c.language << " " << c.key;
  }
}

TEST_F(LocalizedStringsTest, ADomainWithoutCataloguesGivesTheKey) {
  ::setenv("LANGUAGE", "de", 1);
  GettextStrings strings("vesk-no-such-domain", kLocaleDir);
  EXPECT_EQ(strings.localized("Send with Vesk"), "Send with Vesk");
}

}  // namespace
}  // namespace vesk
