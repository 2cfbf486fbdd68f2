#include "cli/scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include "platform/format.h"
#include "platform/usb_serial.h"

namespace zelmor::cli {

using platform::Format;

void ScanPairing::Arrived(int unit) {
    m_units.push_back(unit);
    Pair();
}

void ScanPairing::Gone(int unit) {
    m_units.erase(std::remove(m_units.begin(), m_units.end(), unit), m_units.end());
}

std::string ScanPairing::Scanned(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = line.find_last_not_of(" \t\r");
    std::string label = line.substr(first, last - first + 1);
    if (platform::UsbSerialNumber(label).empty()) {
        return "label refused: not a serial number (1 to 126 characters of UTF-8, no control "
               "characters)";
    }
    if (const auto given = m_given.find(label); given != m_given.end()) {
        return Format("label %s refused: unit %d has it already", label.c_str(), given->second);
    }
    if (std::find(m_labels.begin(), m_labels.end(), label) != m_labels.end()) {
        return "label " + label + " refused: scanned already, for the next unit";
    }
    m_labels.push_back(std::move(label));
    Pair();
    return {};
}

std::vector<std::pair<int, std::string>> ScanPairing::TakePairs() {
    return std::exchange(m_pairs, {});
}

void ScanPairing::Pair() {
    while (!m_units.empty() && !m_labels.empty()) {
        m_given.emplace(m_labels.front(), m_units.front());
        m_pairs.emplace_back(m_units.front(), std::move(m_labels.front()));
        m_units.pop_front();
        m_labels.pop_front();
    }
}

ScanReader::ScanReader(platform::Clock& clock) {
    // Joined here, so that no time passes before the thread has looked at its input.
    auto participant = std::make_unique<platform::ClockParticipant>(clock);
    m_thread = std::thread([this, &clock, participant = std::move(participant)]() mutable {
        Read(clock);
        participant.reset();
    });
}

ScanReader::~ScanReader() {
    m_stop.Raise();
    m_thread.join();
}

std::vector<std::string> ScanReader::Take() {
    std::lock_guard lock(m_lock);
    return std::exchange(m_lines, {});
}

bool ScanReader::Ended() {
    std::lock_guard lock(m_lock);
    return m_ended && m_lines.empty();
}

void ScanReader::Read(platform::Clock& clock) {
#ifdef _WIN32
    // No way to wait for a line without blocking the thread for good: the Windows build
    // takes no scans (the station refuses --scan there).
    (void)clock;
#else
    std::string partial;
    bool cut = false;  // the line being read is past MAX_LINE_BYTES: the rest is dropped
    bool ended = false;
    char buffer[512];
    while (!m_stop.Raised()) {
        pollfd fd{0, POLLIN, 0};
        const int ready = ::poll(&fd, 1, 0);
        if (ready > 0) {
            const ssize_t n = ::read(0, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ended = true;  // the end of the input (or an error): no more scans
                break;
            }
            const size_t count = static_cast<size_t>(n);
            std::vector<std::string> lines;
            for (size_t at = 0; at < count;) {
                const char* end =
                    static_cast<const char*>(std::memchr(buffer + at, '\n', count - at));
                const size_t length = (end ? static_cast<size_t>(end - buffer) : count) - at;
                if (!cut) partial.append(buffer + at, std::min(length, MAX_LINE_BYTES + 1));
                if (partial.size() > MAX_LINE_BYTES) {
                    partial.resize(MAX_LINE_BYTES);
                    cut = true;
                }
                at += length;
                if (!end) break;
                lines.push_back(std::exchange(partial, {}));
                cut = false;
                ++at;
            }
            std::lock_guard lock(m_lock);
            m_lines.insert(m_lines.end(), lines.begin(), lines.end());
            continue;
        }
        if (ready < 0 && errno != EINTR) {
            ended = true;
            break;
        }
        // A scanner types a line in a few milliseconds; looking every 50 ms is at once
        // for the operator.
        clock.SleepMs(50, &m_stop);
    }
    std::lock_guard lock(m_lock);
    if (!partial.empty()) m_lines.push_back(partial);
    m_ended = ended;
#endif
}

}  // namespace zelmor::cli
