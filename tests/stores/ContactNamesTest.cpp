/*
 * Pins how a contact's name is chosen from its label, its owner and the owners of the other
 * contacts listed, first for whole lists and then for single contacts.
 */
#include <gtest/gtest.h>

#include <VeskKit/ContactNames.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "StoreTestSupport.hpp"

namespace vesk {
namespace {

Contact contact(std::string nodeId, std::string label, std::optional<std::string> owner) {
  return Contact(std::move(nodeId), std::move(label), std::move(owner), storetest::at(0),
                 std::nullopt);
}

TEST(ContactNames, AreOwnerOrOwnerAndLabelOrLabel) {
  struct Case {
    const char* what;
    std::vector<Contact> contacts;
    std::map<std::string, std::string> names;
  };
  // Owners are compared trimmed and without regard to case, but shown trimmed with their case
  // kept. "Anna" and " anna " thus count as one owner with two contacts, and the second is named
  // "anna · Desktop", while "Ben" occurs once and needs no label. Blank includes Unicode spaces
  // such as U+00A0. Results are keyed by node id, so a repeated id leaves one entry.
  const Case cases[] = {
      {"owners that differ only in case and white space share a name",
       {contact("n1", "Laptop", "Anna"), contact("n2", "Desktop", " anna "),
        contact("n3", "Phone", "Ben")},
       {{"n1", "Anna \u00B7 Laptop"}, {"n2", "anna \u00B7 Desktop"}, {"n3", "Ben"}}},
      {"absent, empty or blank owners give the label unchanged",
       {contact("n1", " Laptop ", std::nullopt), contact("n2", "Desk", ""),
        contact("n3", "Phone", " \t\r\n"), contact("n4", "Tab", "\u00A0\u2028\u3000")},
       {{"n1", " Laptop "}, {"n2", "Desk"}, {"n3", "Phone"}, {"n4", "Tab"}}},
      {"a blank owner does not count towards sharing",
       {contact("n1", "Laptop", "Cara\n"), contact("n2", "Desk", "  ")},
       {{"n1", "Cara"}, {"n2", "Desk"}}},
      {"case is compared beyond ASCII",
       {contact("n1", "Mac", "\u00C9LISE"), contact("n2", "PC", "\u00E9lise")},
       {{"n1", "\u00C9LISE \u00B7 Mac"}, {"n2", "\u00E9lise \u00B7 PC"}}},
      {"a node id listed twice takes the later contact's name",
       {contact("n1", "Old", std::nullopt), contact("n1", "New", std::nullopt)},
       {{"n1", "New"}}},
      {"nobody", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContactNames::names(c.contacts), c.names) << c.what;
  }
}

// The owner "Anna" also occurs in the list, but n9 does not, so its owner is ignored.
TEST(ContactNames, NameOfAContactOutsideTheListIsItsLabel) {
  std::vector<Contact> list{contact("n1", "Laptop", "Anna"), contact("n2", "Desk", "anna")};
  EXPECT_EQ(ContactNames::name(list[1], list), "anna \u00B7 Desk");
  EXPECT_EQ(ContactNames::name(contact("n9", "Stranger", "Anna"), list), "Stranger");
}

}  // namespace
}  // namespace vesk
