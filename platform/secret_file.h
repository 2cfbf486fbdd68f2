// A secret kept in a file (an access token, a broker's password): read only when no one
// but the file's owner can read it, and never shown.
#pragma once

#include <string>

namespace zelmor {

// The secret of `file`: its first line, without the line end. Refused when the file can
// be read or written by anyone but its owner, is no regular file, or holds nothing on
// its first line; `what` names the file in the error ("token file").
bool ReadSecretFile(const std::string& file, const char* what, std::string& secret,
                    std::string& error);

// Whether `file` is a regular file that no one but its owner can read or write (a TLS
// key, which its library reads itself); false with `error` as ReadSecretFile says it.
bool OwnerOnlyFile(const std::string& file, const char* what, std::string& error);

}  // namespace zelmor
