// Who and where this process runs, and a record's identity: the machine's host name,
// the login of its user and a new random UUID.
#pragma once

#include <string>

namespace zelmor {

// This machine's host name; empty when it cannot be had.
std::string HostName();

// The name the user logged in with; empty when it cannot be had.
std::string LoginName();

// A new random UUID (version 4) in its text form, from the system's random source.
std::string NewUuid();

}  // namespace zelmor
