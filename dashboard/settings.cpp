/*
 * Checks the program's command-line texts and works out the time window of the charts.
 * ParseArguments stores most values as plain text and checks only the host names and the timeout;
 * ParseListenAddress and ParseShift check their texts when called, and each fails with an empty
 * result and a message in `error`. WindowAt takes the parsed shift, or none, computes in time
 * points and writes the bounds through HistoryTime. No function here keeps state between calls.
 */
#include "dashboard/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>

#include "platform/format.h"
#include "platform/sha256.h"
#include "record/history.h"

namespace zelmor::dashboard {

std::optional<ListenAddress> ParseListenAddress(const std::string& text, std::string& error) {
    ListenAddress address;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "--listen takes ADDRESS:PORT ([::1]:8080 for IPv6), not \"" + text + "\"";
            return std::nullopt;
        }
        // For "[::1]:8080" the bracket closes at position 4, so the host is the 3 characters from
        // 1, "::1", and the port text starts at 6.
        address.host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where "::1:8080" would not tell
        // the address from the port.
        if (colon == std::string::npos || text.find(':') != colon) {
            error = "--listen takes ADDRESS:PORT ([::1]:8080 for IPv6), not \"" + text + "\"";
            return std::nullopt;
        }
        address.host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.host.c_str(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, address.host.c_str(), &v6) == 1;
    if (!isV4 && !isV6) {
        error = "--listen takes a numeric address (127.0.0.1, ::1, 0.0.0.0), not \"" +
                address.host + "\"";
        return std::nullopt;
    }
    const std::optional<unsigned long> port = platform::ParseDecimal(portText, 65535);
    if (!port) {
        error = "--listen takes a port from 1 to 65535 (0: any free one), not \"" + portText + "\"";
        return std::nullopt;
    }
    address.port = static_cast<int>(*port);
    address.loopback = isV4 ? address.host == "127.0.0.1" : IN6_IS_ADDR_LOOPBACK(&v6);
    return address;
}

std::optional<Shift> ParseShift(const std::string& text, std::string& error) {
    const auto minute = [](const std::string& part) -> std::optional<int> {
        if (part.size() != 5 || part[2] != ':') return std::nullopt;
        for (size_t i : {0, 1, 3, 4})
            if (part[i] < '0' || part[i] > '9') return std::nullopt;
        const int hours = (part[0] - '0') * 10 + (part[1] - '0');
        const int minutes = (part[3] - '0') * 10 + (part[4] - '0');
        if (hours > 23 || minutes > 59) return std::nullopt;
        return hours * 60 + minutes;
    };
    const size_t dash = text.find('-');
    std::optional<int> start, end;
    if (dash != std::string::npos) {
        start = minute(text.substr(0, dash));
        end = minute(text.substr(dash + 1));
    }
    // Equal ends are refused because WindowAt takes the length modulo a day and would get a shift
    // of no minutes, with no hours to show.
    if (!start || !end || *start == *end) {
        error =
            "--shift takes the shift's start and end in local time, HH:MM-HH:MM "
            "(06:00-14:00, 22:00-06:00), not \"" +
            text + "\"";
        return std::nullopt;
    }
    return Shift{*start, *end};
}

namespace {

using Clock = std::chrono::system_clock;

// The local time of day `minute` on the day `day` days after the local date of `at`.
Clock::time_point LocalTimeOfDay(Clock::time_point at, int day, int minute) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    // On the first of a month, `day` = -1 gives day 0, which mktime turns into the last day of the
    // month before.
    local.tm_mday += day;
    local.tm_hour = minute / 60;
    local.tm_min = minute % 60;
    local.tm_sec = 0;
    // Lets mktime find out whether summer time holds at the new time, since that may differ from
    // `at`.
    local.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&local));
}

// The start of the local hour `at` is in.
Clock::time_point HourStart(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_min = 0;
    local.tm_sec = 0;
    // The same offset as `at`: an hour repeated at the end of summer time stays itself.
    return Clock::from_time_t(std::mktime(&local));
}

std::string LocalLabel(Clock::time_point at) {
    const std::time_t t = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

std::string MinuteLabel(int minute) {
    char text[24];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
    return text;
}

}  // namespace

Window WindowAt(Clock::time_point now, const std::optional<Shift>& shift) {
    Window window;
    Clock::time_point start, end;
    if (shift) {
        start = LocalTimeOfDay(now, 0, shift->startMinute);
        // With the shift 22:00-06:00 at 03:00, today's 22:00 is still ahead, so the running shift
        // began yesterday.
        if (start > now) start = LocalTimeOfDay(now, -1, shift->startMinute);
        // Adding a day before the modulo carries a shift over midnight: 22:00-06:00 gives 360 -
        // 1320 + 1440 = 480 minutes, and 06:00-14:00 gives 1920 % 1440 = 480 as well.
        const int length = (shift->endMinute - shift->startMinute + 24 * 60) % (24 * 60);
        end = start + std::chrono::minutes(length);
        window.label =
            "shift " + MinuteLabel(shift->startMinute) + "-" + MinuteLabel(shift->endMinute);
    } else {
        // At 14:20 the window ends at 15:00 and starts at 07:00, so the current hour is its last.
        end = HourStart(now) + std::chrono::hours(1);
        start = end - std::chrono::hours(8);
        window.label = "last 8 hours";
    }
    window.start = HistoryTime(start);
    window.end = HistoryTime(end);
    for (Clock::time_point at = start; at < end;) {
        // Cuts at full local hours: a shift from 06:30 gets a first piece of 06:30-07:00, and the
        // minimum ends the last piece with the shift. Each turn moves past `at`, so the loop ends.
        const Clock::time_point next = std::min(end, HourStart(at) + std::chrono::hours(1));
        window.hours.push_back({HistoryTime(at), HistoryTime(next), LocalLabel(at)});
        at = next;
    }
    return window;
}

bool SameSecret(const std::string& a, const std::string& b) {
    // Digests of the same length, compared by nettle in constant time: the time tells
    // neither the length nor the first byte that differs.
    const auto digest = [](const std::string& s) {
        return Sha256Hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    };
    const std::string x = digest(a), y = digest(b);
    // memeql_sec returns nonzero for equal bytes, the reverse of memcmp. Both digests have the
    // same length, so x's size holds for y too.
    return memeql_sec(x.data(), y.data(), x.size()) != 0;
}

bool ParseArguments(int argc, const char* const* argv, Settings& settings, std::string& error) {
    const std::map<std::string, std::string Settings::*> options = {
        {"--listen", &Settings::listen},
        {"--history", &Settings::historyFile},
        {"--central", &Settings::central},
        {"--mqtt", &Settings::mqtt},
        {"--mqtt-user", &Settings::mqttUser},
        {"--mqtt-password-file", &Settings::mqttPasswordFile},
        {"--token-file", &Settings::tokenFile},
        {"--tls-cert", &Settings::tlsCert},
        {"--tls-key", &Settings::tlsKey},
        {"--shift", &Settings::shift},
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::optional<std::string> value;
        // Splits at the first '=' only: "--central=host=db" gives the value "host=db".
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        const auto it = options.find(name);
        const bool known =
            it != options.end() || name == "--allow-host" || name == "--request-timeout";
        if (!known) {
            error = "unknown option \"" + name + "\"";
            return false;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = name + " needs a value";
                return false;
            }
            // Takes the next argument as it stands, even one that begins with dashes, and steps
            // `i` past it.
            value = argv[++i];
        }
        if (name == "--allow-host") {
            // A name as a Host header gives it, without its port.
            if (value->empty() ||
                value->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklm"
                                         "nopqrstuvwxyz0123456789.-_") != std::string::npos) {
                error = "--allow-host takes a host name (letters, digits, . - _), not \"" + *value +
                        "\"";
                return false;
            }
            // Repeating this option adds a name, whereas for the others the last value given wins.
            settings.allowedHosts.push_back(*value);
        } else if (name == "--request-timeout") {
            const std::optional<unsigned long> seconds = platform::ParseDecimal(*value, 3600);
            if (!seconds || *seconds == 0) {
                error = "--request-timeout takes seconds from 1 to 3600, not \"" + *value + "\"";
                return false;
            }
            settings.requestTimeout = std::chrono::seconds(*seconds);
        } else {
            // `it` is valid here: the two options outside the map were handled above, and an
            // unknown name has already returned.
            settings.*(it->second) = *value;
        }
    }
    return true;
}

}  // namespace zelmor::dashboard
