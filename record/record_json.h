// A record as JSON: the object `history --json` lists, which the line view and the
// message broker's feed carry too, so that whoever reads one reads them all.
#pragma once

#include <nlohmann/json.hpp>

#include "record/history_entry.h"

namespace zelmor {

// The record's object, its fields named as `history --json` names them; its seconds in
// whole milliseconds.
nlohmann::json RecordJson(const HistoryEntry& entry);

}  // namespace zelmor
