// A record as JSON: the object `history --json` lists, which the line view and the
// message broker's feed carry too, so that whoever reads one reads them all.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "record/history_entry.h"

namespace zelmor {

// The record's object, its fields named as `history --json` names them; its seconds in
// whole milliseconds.
nlohmann::json RecordJson(const HistoryEntry& entry);

// The same object's text, appended to `out` as RecordJson(entry).dump(indent, ' ', false,
// replace) writes it at `level` objects deep (a text that is not UTF-8 shows with
// replacement characters), without building the object: a listing of many records
// writes each as it is read. `indent` below 0: on one line.
void AppendRecordJson(const HistoryEntry& entry, std::string& out, int indent = -1, int level = 0);

}  // namespace zelmor
