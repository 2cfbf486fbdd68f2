#include "cli/unit_record.h"

namespace zelmor::cli {

namespace {

HistoryTarget HistoryTargetOf(const GlobalOptions& options) {
    HistoryTarget target;
    target.file = options.historyFile;
    target.disabled = options.noHistory;
    target.simulated = options.simulate;
    return target;
}

}  // namespace

void RecordUnit(const GlobalOptions& options, const UnitRecord& record,
                const std::function<void(const std::string&)>& warn) {
    const std::optional<UnkeptRecord> unkept = RecordInHistory(HistoryTargetOf(options), record);
    if (!unkept) return;
    warn("zelmor-tptool-cli: warning: " + unkept->warning);
    warn(unkept->line);
}

}  // namespace zelmor::cli
