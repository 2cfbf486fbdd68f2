// What the line view is told on its command line, and the checks that make it safe by
// default: where it listens, the access token, TLS, the shift its charts cover.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelmor::dashboard {

struct Settings {
    std::string listen = "127.0.0.1:8080";
    std::string historyFile;  // empty: the default history database
    std::string central;      // the central record to show instead (a libpq connection string)
    std::string mqtt;         // the broker whose retained statuses the page shows; empty: none
    std::string tokenFile;    // empty: no token (loopback only)
    std::string tlsCert;
    std::string tlsKey;
    std::string shift;  // "HH:MM-HH:MM"; empty: the last 8 hours
    std::string mqttPasswordFile;
    std::string mqttUser;
    // The names besides its own address that a request's Host may give (--allow-host).
    std::vector<std::string> allowedHosts;
    // A request arrives whole within this time (--request-timeout SECONDS).
    std::chrono::milliseconds requestTimeout{10000};
};

// An address to listen on: "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:8443".
struct ListenAddress {
    std::string host;  // the address as the socket takes it, without brackets
    int port = 0;
    bool loopback = false;  // 127.0.0.1 or ::1, which no other machine reaches
};

std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string& error);

// A shift of the day in local time: "06:00-14:00", "22:00-06:00" (over midnight).
struct Shift {
    int startMinute = 0;  // minutes after midnight
    int endMinute = 0;
};

std::optional<Shift> ParseShift(const std::string& text, std::string& error);

// The hours the charts cover: each a local hour's start and end as the history writes
// times, and its label ("14:00").
struct Hour {
    std::string start;
    std::string end;
    std::string label;
};
struct Window {
    std::string start;  // the first hour's start
    std::string end;    // the last hour's end
    std::string label;  // "last 8 hours", "shift 06:00-14:00"
    std::vector<Hour> hours;
};

// The last 8 local hours up to the end of the current one, or the shift that runs at
// `now` (else the one that ended last), hour by hour.
Window WindowAt(std::chrono::system_clock::time_point now, const std::optional<Shift>& shift);

// Whether two texts are equal, taking the same time whatever they hold.
bool SameSecret(const std::string& a, const std::string& b);

// Parses the program's arguments into `settings`; false with `error` for one it does
// not know, that lacks its value or whose value it cannot take.
bool ParseArguments(int argc, const char* const* argv, Settings& settings, std::string& error);

}  // namespace zelmor::dashboard
