// Labels the operator scans at a station: a barcode scanner types each unit's label as
// a line on the station's terminal. Units that have no serial number of their own (a
// controller behind a bridge, a USB unit without one) take their identity from them.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace zelmor::cli {

// Pairs scanned labels with the units waiting for one: each label goes to the unit
// that has waited longest, or to the next that arrives; each unit takes the oldest
// label that no other unit has taken. A label is recorded as the unit's serial number,
// so it is held to what a USB serial number can be, and names one unit in a run.
class ScanPairing {
public:
    // A unit without a serial number of its own arrived and waits for its label.
    void Arrived(int unit);
    // A waiting unit left (unplugged, timed out, the station stopped): it takes no label.
    void Gone(int unit);
    // A scanned line; surrounding blanks are dropped, a blank line is no label. Empty
    // when the label was taken (or the line was blank); otherwise why it was refused,
    // for the operator: one that is no USB serial number (1 to 126 characters of
    // UTF-8, no control character; never shown, since it could hold anything), or one
    // scanned before in this run.
    std::string Scanned(const std::string& line);
    // The units that got a label since the last call, oldest first, with their labels.
    std::vector<std::pair<int, std::string>> TakePairs();
    // Labels scanned that no unit has taken yet.
    size_t LabelsWaiting() const { return m_labels.size(); }

private:
    void Pair();

    std::deque<int> m_units;
    std::deque<std::string> m_labels;
    std::vector<std::pair<int, std::string>> m_pairs;
    std::map<std::string, int> m_given;  // each label given in this run, and its unit
};

// Reads the scanned lines from standard input on a thread of its own, which takes part
// in the clock (on the virtual clock, lines already written are read before any time
// passes). Ends at the end of the input, or when stopped.
class ScanReader {
public:
    explicit ScanReader(platform::Clock& clock);
    ~ScanReader();
    ScanReader(const ScanReader&) = delete;
    ScanReader& operator=(const ScanReader&) = delete;

    // The lines read since the last call. A line is cut after MAX_LINE_BYTES, which
    // is far more than any label.
    std::vector<std::string> Take();
    // Whether standard input has ended (or can no longer be read) and every line of it
    // has been taken.
    bool Ended();

    static constexpr size_t MAX_LINE_BYTES = 1024;

private:
    void Read(platform::Clock& clock);

    std::mutex m_lock;
    std::vector<std::string> m_lines;
    bool m_ended = false;
    platform::SleepInterrupt m_stop;
    std::thread m_thread;
};

}  // namespace zelmor::cli
