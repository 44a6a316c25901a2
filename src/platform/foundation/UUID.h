// Foundation's UUID: a fresh random identifier as its text, in standard C++ types.
#pragma once

#include <string>

namespace platform {

// A random (version 4) UUID as upper-case text with dashes: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string UUIDString();

}  // namespace platform
