// A libpq connection string ("host=records.example dbname=line3 sslmode=verify-full") or
// URI ("postgresql://station-1@records.example/line3?sslmode=verify-full"), read as
// libpq reads it, without libpq: for telling whether it holds a password, and for
// showing it without one.
#pragma once

#include <string>

namespace zelmor {

// Whether the connection string gives a password (a "password" or "sslpassword" key or
// parameter, or a password in a URI's user information).
bool ConninfoHasPassword(const std::string& conninfo);

// The connection string as it may be shown: every password in it replaced by "****".
std::string MaskedConninfo(const std::string& conninfo);

}  // namespace zelmor
