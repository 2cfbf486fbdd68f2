// The history command: lists the record of every upgrade and calibration.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "record/history.h"

namespace zelmor::cli {

struct HistoryOptions {
    bool json = false;                     // an array of objects
    bool csv = false;                      // RFC 4180 CSV with a header row
    std::string since;                     // a date or a date and time; empty: from the first
    std::optional<std::string> port;       // only this port's records
    std::optional<std::string> station;    // only this station's
    std::optional<std::string> line;       // only this line's
    std::optional<std::string> serial;     // only the unit's with this serial number
    std::optional<std::string> workOrder;  // only this work order's
    std::string historyFile;               // empty: the default database
    std::string central;  // the central record to list instead (history --central); empty: none
};

int RunHistory(const HistoryOptions& options, std::ostream& out, std::ostream& err);

// Where a listing's rows come from: the local history, or the central record.
using RowSource =
    std::function<bool(const HistoryFilter& filter, const HistoryRow& row, std::string& error)>;

// Lists the records of `source` as the options say, as they come; `empty` is what the
// table says when there are none. A source that fails is said on `err` (exit status 1).
int ListRecords(const HistoryOptions& options, const HistoryFilter& filter, const RowSource& source,
                const std::string& empty, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
