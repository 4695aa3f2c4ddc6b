/*
 * Runs `givenName` over a table of full names and compares each result with the expected word,
 * naming the input when they differ.
 */
#include <gtest/gtest.h>

#include <VeskHost/IdCommand.hpp>

namespace vesk::host {
namespace {

TEST(GivenNameTest, IsTheFirstSpaceSeparatedWordOrTheWholeName) {
  struct Case {
    std::string_view fullName;
    std::string_view expected;
  };
  // Only spaces separate words: leading ones are skipped, while a tab or hyphen stays inside the
  // word. A name without a word comes back unchanged.
  const Case cases[] = {
      {"Ann Lee", "Ann"},
      {"Ann", "Ann"},
      {"  Ann  Lee ", "Ann"},
      {"   ", "   "},
      {"", ""},
      {"Ann\tLee", "Ann\tLee"},
      {"Zoë Ärm", "Zoë"},
      {"Jean-Luc Picard", "Jean-Luc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(givenName(c.fullName), c.expected) << "full name \"" << c.fullName << "\"";
  }
}

}  // namespace
}  // namespace vesk::host
