// The steps of the history database's layout: step i brings a database whose
// user_version is i to version i + 1.
#pragma once

#include <span>

namespace zelmor::history_db {

// Every step, oldest first; their number is the layout's version.
std::span<const char* const> SchemaSteps();

}  // namespace zelmor::history_db
