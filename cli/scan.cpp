#include "cli/scan.h"

#include <algorithm>
#include <cerrno>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

namespace zelmor::cli {

void ScanPairing::Arrived(int unit) {
    m_units.push_back(unit);
    Pair();
}

void ScanPairing::Gone(int unit) {
    m_units.erase(std::remove(m_units.begin(), m_units.end(), unit), m_units.end());
}

void ScanPairing::Scanned(const std::string& line) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return;
    const size_t last = line.find_last_not_of(" \t\r");
    m_labels.push_back(line.substr(first, last - first + 1));
    Pair();
}

std::vector<std::pair<int, std::string>> ScanPairing::TakePairs() {
    return std::exchange(m_pairs, {});
}

void ScanPairing::Pair() {
    while (!m_units.empty() && !m_labels.empty()) {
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

void ScanReader::Read(platform::Clock& clock) {
#ifdef _WIN32
    // No way to wait for a line without blocking the thread for good: the Windows build
    // takes no scans (the station refuses --scan there).
    (void)clock;
#else
    std::string partial;
    char buffer[512];
    while (!m_stop.Raised()) {
        pollfd fd{0, POLLIN, 0};
        const int ready = ::poll(&fd, 1, 0);
        if (ready > 0) {
            const ssize_t n = ::read(0, buffer, sizeof(buffer));
            if (n <= 0) break;  // the end of the input (or an error): no more scans
            partial.append(buffer, static_cast<size_t>(n));
            std::vector<std::string> lines;
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                lines.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            std::lock_guard lock(m_lock);
            m_lines.insert(m_lines.end(), lines.begin(), lines.end());
            continue;
        }
        if (ready < 0 && errno != EINTR) break;
        // A scanner types a line in a few milliseconds; looking every 50 ms is at once
        // for the operator.
        clock.SleepMs(50, &m_stop);
    }
    if (!partial.empty()) {
        std::lock_guard lock(m_lock);
        m_lines.push_back(partial);
    }
#endif
}

}  // namespace zelmor::cli
