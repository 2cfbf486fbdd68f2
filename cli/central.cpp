/*
 * Carries out the central-record commands and hands the local journal over to the central
 * database. The delivering paths give a connection string and a journal file to a Deliverer, or to
 * a CentralDelivery working in the background, and turn the resulting pass or status into text,
 * JSON or an exit code. Sync runs without a deadline, while the passes that end a run or a station
 * are bounded by END_DELIVERY_MS, so a slow server leaves records waiting instead of holding the
 * program. A station starts its background delivery on construction and stops it before the last
 * pass in Finish.
 */
#include "cli/central.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/console.h"
#include "cli/definition.h"
#include "cli/unit_record.h"
#include "factory/central_delivery.h"
#include "factory/conninfo.h"
#include "frontend/unit_history.h"

namespace zelmor::cli {

namespace {

// The time `central init` and `history --central` give the server to answer.
constexpr auto SERVER_TIME = std::chrono::seconds(30);

// The caller passes both whole phrases, so a verb can agree with the count too: 1 gives "1 record
// stands", 0 and 3 give "0 records stand" and "3 records stand".
std::string Plural(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

int Init(const GlobalOptions& options, std::ostream& out, std::ostream& err) {
    CentralDatabase central(options.central);
    int version = 0;
    std::vector<int> applied;
    std::string error;
    if (!central.Init(std::chrono::steady_clock::now() + SERVER_TIME, version, applied, error)) {
        err << "zelmor-tptool-cli: central init: " << error << '\n';
        return EXIT_FAILED;
    }
    if (options.json) {
        out << nlohmann::json{{"command", "central init"},
                              {"version", version},
                              {"applied", applied}}
                   .dump(2)
            << '\n';
    } else {
        // Steps 2 and 3 become "2, 3", so the line ends "(applied step 2, 3)"; an empty list reads
        // "(nothing to do)".
        std::string steps;
        for (int step : applied)
            steps += (steps.empty() ? "" : ", ") + std::to_string(step);
        out << "central: the schema of " << central.Server() << " is at version " << version
            << (applied.empty() ? " (nothing to do)" : " (applied step " + steps + ")") << '\n';
    }
    return EXIT_OK;
}

// A record as sync names it: "record UUID (SERIAL, TIME)".
std::string RecordName(const HistoryEntry& e) {
    return "record " + e.uuid + " (" + (e.serial.empty() ? "no serial number" : e.serial) + ", " +
           e.time + ")";
}

nlohmann::json RecordJson(const HistoryEntry& e) {
    return {{"uuid", e.uuid}, {"serial", e.serial}, {"time", e.time}};
}

// EXIT_OK needs a pass with no error and no refused records; records found under another station's
// name only bring a warning. The retry request comes before the pass, so that the same run tries
// those records again.
int Sync(const GlobalOptions& options, bool retryRefused, std::ostream& out, std::ostream& err) {
    Deliverer deliverer({.conninfo = options.central, .journal = options.historyFile});
    std::string error;
    if (retryRefused && !deliverer.RetryRefused(error)) {
        err << "zelmor-tptool-cli: central sync: " << error << '\n';
        return EXIT_FAILED;
    }
    // The backlog, however long it is, as long as the server keeps answering.
    const DeliveryPass pass = deliverer.Deliver(Deadline::max());
    std::vector<RefusedRecord> refused;
    // Failing to read the list does not end the command: the counts are still reported, and since
    // pass.refused is above 0 here, one of the two checks at the end returns EXIT_FAILED. The JSON
    // may then show a refused count with fewer refusedRecords.
    if (pass.refused > 0 && !deliverer.Refused(refused, error)) {
        err << "zelmor-tptool-cli: central sync: " << error << '\n';
    }
    for (const JournalRecord& record : pass.elsewhere) {
        err << "zelmor-tptool-cli: warning: central: " << RecordName(record.entry)
            << " is delivered, and its uuid stands under another station's name too\n";
    }
    // The -1 is never printed: both outputs test pass.waiting first. An unknown count is null in
    // the JSON and left out of the text line.
    const int64_t waiting = pass.waiting.value_or(-1);
    if (options.json) {
        nlohmann::json refusedJson = nlohmann::json::array();
        for (const RefusedRecord& r : refused) {
            nlohmann::json j = RecordJson(r.record.entry);
            j["reason"] = r.reason;
            refusedJson.push_back(std::move(j));
        }
        nlohmann::json elsewhere = nlohmann::json::array();
        for (const JournalRecord& record : pass.elsewhere)
            elsewhere.push_back(RecordJson(record.entry));
        out << nlohmann::json{{"command", "central sync"},
                              {"delivered", pass.delivered},
                              {"waiting",
                               pass.waiting ? nlohmann::json(waiting) : nlohmann::json()},
                              {"refused", pass.refused},
                              {"refusedRecords", refusedJson},
                              {"elsewhere", elsewhere},
                              {"error",
                               pass.error.empty() ? nlohmann::json() : nlohmann::json(pass.error)}}
                   .dump(2)
            << '\n';
    } else {
        for (const RefusedRecord& r : refused)
            out << "central: " << RecordName(r.record.entry) << " refused: " << r.reason << '\n';
        out << "central: " << pass.delivered << " delivered, ";
        if (pass.waiting) out << waiting << " waiting, ";
        out << pass.refused << " refused\n";
    }
    // A pass error takes precedence over refusals on the error stream. With both, the refused
    // records show only in the report already written to `out`.
    if (!pass.error.empty()) {
        err << "zelmor-tptool-cli: central sync: " << pass.error << '\n';
        return EXIT_FAILED;
    }
    if (pass.refused > 0) {
        err << "zelmor-tptool-cli: central sync: "
            << Plural(pass.refused, "record stands", "records stand")
            << " refused; once the cause is mended, central sync --retry-refused tries "
            << (pass.refused == 1 ? "it" : "them") << " again\n";
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

}  // namespace

// Availability is checked before either action, so neither touches the server or the journal
// without it. Any action other than "init" runs Sync.
int RunCentral(const GlobalOptions& options, const std::string& action, bool retryRefused,
               std::ostream& out, std::ostream& err) {
    const std::string unavailable = CentralUnavailable();
    if (!unavailable.empty()) {
        err << "zelmor-tptool-cli: central: " << unavailable << '\n';
        return EXIT_FAILED;
    }
    const int code =
        action == "init" ? Init(options, out, err) : Sync(options, retryRefused, out, err);
    out << std::flush;
    return code;
}

// The lambda holds `central` by reference, so `source` must not be used after this function
// returns. The message for an empty result takes the masked connection string, because the raw one
// can carry a password.
int RunCentralHistory(const HistoryOptions& options, const HistoryFilter& filter, std::ostream& out,
                      std::ostream& err) {
    CentralDatabase central(options.central);
    const RowSource source = [&](const HistoryFilter& f, const HistoryRow& row,
                                 std::string& error) { return central.ForEach(f, row, error); };
    return ListRecords(options, filter, source,
                       "No records in the central record " + MaskedConninfo(options.central), out,
                       err);
}

namespace {

// Records that stand refused, as the end of a run says them.
std::string RefusedLine(const DeliveryPass& pass) {
    // Gives the count with the single reason held in pass.refusal, not one per record; both
    // callers use it only when pass.refused is above 0.
    return "central: " + std::to_string(pass.refused) + " refused (" + pass.refusal +
           "); central sync lists them, and central sync --retry-refused tries them again "
           "once the cause is mended";
}

}  // namespace

// Acts only after an upgrade or calibrate command, with a central database set and a history being
// kept. It returns nothing, so a failed delivery is a warning and cannot change the run's exit
// code.
void DeliverAtEnd(const CliDefinition& cli, std::ostream& err) {
    const GlobalOptions& options = cli.invocation.options;
    if (!Parsed(cli.upgrade) && !Parsed(cli.calibrate)) return;
    if (options.central.empty()) return;
    if (!KeepsHistory(HistoryTargetOf(options))) return;
    Deliverer deliverer({.conninfo = options.central, .journal = options.historyFile});
    const DeliveryPass pass = deliverer.Deliver(std::chrono::steady_clock::now() +
                                                std::chrono::milliseconds(END_DELIVERY_MS));
    if (pass.refused > 0) err << "zelmor-tptool-cli: warning: " << RefusedLine(pass) << '\n';
    if (pass.error.empty()) return;
    err << "zelmor-tptool-cli: warning: central: "
        << (pass.waiting ? Plural(*pass.waiting, "record", "records") : std::string("records"))
        << " waiting, delivered later (by a station, or central sync): " << pass.error << '\n';
}

namespace {

// What changes the line printed off a terminal: whether records wait, and why.
std::string StateOf(const DeliveryStatus& status) {
    // The first match wins: login refusal, unreachable, other error, then waiting or delivered.
    // The waiting count is left out on purpose of comparison: going from 3 waiting to 2 is the
    // same state, while a refused count going from 1 to 2 is a new one.
    const std::string refused =
        status.refused > 0 ? "; " + std::to_string(status.refused) + " refused" : "";
    if (!status.loginRefusal.empty()) return "login refused" + refused;
    if (status.unreachable) return "unreachable" + refused;
    if (!status.error.empty()) return "refused: " + status.error + refused;
    return (status.waiting == 0 ? "delivered" : "waiting") + refused;
}

}  // namespace

StationCentral::StationCentral(const GlobalOptions& options, platform::Clock& clock,
                               Console& console)
    : m_console(console) {
    // Without a central database m_delivery stays null, and the other methods then do nothing or
    // hand back their input.
    if (options.central.empty()) return;
    m_delivery = std::make_unique<CentralDelivery>(
        DeliverySettings{.conninfo = options.central, .journal = options.historyFile}, clock);
    m_delivery->Start();
    // Starting from "delivered" keeps Footer silent until the state first differs from it.
    m_said = "delivered";
}

// Finish leaves m_delivery set, so after it this is a second Stop, which CentralDelivery has to
// allow.
StationCentral::~StationCentral() {
    if (m_delivery) m_delivery->Stop();
}

void StationCentral::Wake() {
    if (m_delivery) m_delivery->Wake();
}

// On a drawing console the status joins the footer at each call. Otherwise it becomes a line of
// its own, written only when the state changes: waiting, waiting, delivered prints at the first
// and third calls.
std::string StationCentral::Footer(const std::string& counts) {
    if (!m_delivery) return counts;
    const DeliveryStatus status = m_delivery->Status();
    const std::string line = DeliveryStatusLine(status);
    if (!m_console.Drawing()) {
        const std::string state = StateOf(status);
        if (state != m_said) m_console.ErrorLine(line);
        m_said = state;
        return counts;
    }
    return counts + "; " + line;
}

// The background delivery stops first, so that it does not work through the journal alongside the
// final pass. The deadline is taken after Stop returns, so time spent stopping does not shorten
// that pass.
void StationCentral::Finish() {
    if (!m_delivery) return;
    m_delivery->Stop();
    Deliverer deliverer(m_delivery->Settings());
    const DeliveryPass pass = deliverer.Deliver(std::chrono::steady_clock::now() +
                                                std::chrono::milliseconds(END_DELIVERY_MS));
    if (pass.refused > 0) m_console.ErrorLine(RefusedLine(pass));
    if (pass.error.empty()) return;
    m_console.ErrorLine(
        "central: " +
        (pass.waiting ? Plural(*pass.waiting, "record", "records") : std::string("records")) +
        " waiting, delivered later (by the station, or central sync): " + pass.error);
}

}  // namespace zelmor::cli
