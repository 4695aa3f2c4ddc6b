#pragma once

#include <VeskKit/Contact.hpp>
#include <map>
#include <string>
#include <vector>

namespace vesk {

// Display names that are unique among a list of contacts: the owner's name
// when nobody else has it, "owner · label" when several contacts share an
// owner name (compared without regard to case), the label when there is no
// owner. Owners are trimmed of white space and line breaks.
namespace ContactNames {

// Node id to display name; for a node id listed twice the later contact wins.
std::map<std::string, std::string> names(const std::vector<Contact>& contacts);

// The display name of `contact` among `contacts`, or its label when it is
// not among them.
std::string name(const Contact& of, const std::vector<Contact>& among);

// Helpers shared with the lookups that compare names as a person types them.
// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(const std::string& text);
// Without leading and trailing Unicode white space (line breaks included).
std::string trimmed(const std::string& text);

}  // namespace ContactNames

}  // namespace vesk
