// A station on the central record, under ThreadSanitizer too: its delivery thread beside
// its units across a server stopped in the middle of its run.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "support/central_fixture.h"

namespace zelmor::test {
namespace {

// A station delivers as it goes; a server that is away when the station starts, and one
// stopped in the middle of its run (for many minutes of the station's clock) and started
// again, gets every record, once, and the station says meanwhile that its records wait.
TEST_F(CentralTest, AStationDeliversAcrossAServerAwayAtItsStartAndStoppedInTheMiddle) {
    constexpr int UNITS = 48;
    const std::string journal = Journal("h.db");
    const std::string errors = Journal("station.err");
    m_server->Stop();
    RunningCli station(StationArgs(Stream(UNITS, 100000, 40000), UNITS, journal, "station-1",
                                   m_server->Conninfo("station-1")),
                       errors);
    int ended = 0;
    // The server's changes while the station stands still, so that it runs on each side.
    const auto change = [&](int after, bool start) {
        ASSERT_TRUE(ReadUnitsEnded(station, ended, after));
        station.Signal(SIGSTOP);
        if (start) {
            m_server->Start();
        } else {
            m_server->Stop();
        }
        station.Signal(SIGCONT);
    };
    change(6, true);
    change(18, false);
    change(32, true);
    std::string rest;
    EXPECT_EQ(station.Finish(rest), 0) << rest;

    EXPECT_EQ(m_server->Count("station = 'station-1'"), UNITS);
    EXPECT_EQ(m_server->Query("SELECT count(DISTINCT serial) FROM zelmor.records"),
              std::to_string(UNITS));
    std::ifstream in(errors);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(
        said, std::regex("central: [0-9]+ records? waiting \\(server unreachable since "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)")))
        << said;
    EXPECT_NE(said.find("central: every record delivered"), std::string::npos) << said;
    const CliResult local = Run({"--json", "--history", journal, "history"});
    EXPECT_EQ(Json(local).size(), size_t{UNITS});
}

}  // namespace
}  // namespace zelmor::test
