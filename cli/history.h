// The history command: lists the record of every upgrade and calibration.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace zelmor::cli {

struct HistoryOptions {
    bool json = false;                // an array of objects
    bool csv = false;                 // RFC 4180 CSV with a header row
    std::string since;                // a date or a date and time; empty: from the first
    std::optional<std::string> port;  // only this port's records
    std::string historyFile;          // empty: the default database
};

int RunHistory(const HistoryOptions& options, std::ostream& out, std::ostream& err);

}  // namespace zelmor::cli
