#pragma once

#include <VeskKit/Contact.hpp>
#include <VeskKit/ContactsFile.hpp>
#include <VeskKit/SendRequest.hpp>
#include <VeskKit/SharedContainer.hpp>
#include <string>
#include <vector>

namespace vesk {

// An online contact with the name it is shown under.
struct OnlineContact {
  Contact contact;
  std::string name;
  bool operator==(const OnlineContact&) const = default;
};

// How the Finder plug-in reads the contacts snapshot and hands sends over.
// Plain functions over the disk; safe on any thread.
namespace SharedContacts {

// The container's contacts file, or the empty file when it is missing,
// unreadable or undecodable. Never fails.
ContactsFile load(const SharedContainer& from);

// The online contacts with their display names (disambiguated against every
// contact, online or not), sorted by name with the user's locale's
// case-insensitive collation; equal names keep file order. Never fails.
std::vector<OnlineContact> online(const SharedContainer& from);

// Creates the container's directories and writes the request atomically to
// its file, replacing one of the same name. A path or node id that is not
// valid UTF-8 is refused first, with the VeskError of
// storedJson::requireStorablePath; otherwise raises the operating-system
// error.
void write(const SendRequest& request, const SharedContainer& to);

}  // namespace SharedContacts

}  // namespace vesk
