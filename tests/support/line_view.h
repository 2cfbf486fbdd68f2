// The line view's program as a user starts it (`zelmor-tptool-cli ... dashboard
// --listen 127.0.0.1:0 ...`), asked with cpp-httplib's client; ended with SIGTERM.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_cli.h"

namespace zelmor::test {

// Starts the dashboard as a child process and lets a test query it over HTTP. The constructor
// blocks until the program prints its start line, which carries the port the system chose for it;
// Get connects to that port, and the destructor asks the process to end.
class LineView {
public:
    // `before`: the tool's global options; `after`: the dashboard's.
    LineView(std::vector<std::string> before, const std::vector<std::string>& after)
        : m_process(Arguments(std::move(before), after)) {
        std::string line;
        EXPECT_TRUE(m_process.ReadLine(line));
        m_start = line;
        const size_t colon = line.rfind(':', line.find("/ ("));
        m_port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    }
    ~LineView() { m_process.Signal(SIGTERM); }

    nlohmann::json Get(const std::string& path) {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(10, 0);
        const auto response = client.Get(path);
        EXPECT_TRUE(response && response->status == 200) << path;
        // Without a response the caller gets a null value, the expectation having failed; a body
        // that is not JSON makes parse throw.
        return response ? nlohmann::json::parse(response->body) : nlohmann::json();
    }
    int Port() const { return m_port; }
    const std::string& StartLine() const { return m_start; }

private:
    static std::vector<std::string> Arguments(std::vector<std::string> before,
                                              const std::vector<std::string>& after) {
        before.push_back("dashboard");
        before.push_back("--listen");
        before.push_back("127.0.0.1:0");
        before.insert(before.end(), after.begin(), after.end());
        return before;
    }

    RunningCli m_process;
    std::string m_start;
    int m_port = 0;
};

}  // namespace zelmor::test
