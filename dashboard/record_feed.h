// What tells the page's live views that something changed: the history database
// watched (inotify on its folder, and a look every second besides), and the live views
// counted against their cap, since each holds one of the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "dashboard/line_data.h"

namespace zelmor::dashboard {

class RecordFeed {
public:
    // `watched`: the database file whose folder is watched; empty: the source tells of
    // its changes itself (WaitForChange).
    RecordFeed(LineSource& data, std::string watched, size_t maxClients);
    ~RecordFeed();
    RecordFeed(const RecordFeed&) = delete;
    RecordFeed& operator=(const RecordFeed&) = delete;

    void Start();
    // Ends the watch and every wait, so that each live view ends.
    void Stop();

    // A live view opens: false when the cap is reached. Leave when it ends.
    bool Admit();
    void Leave();
    size_t MaxClients() const { return m_maxClients; }

    // The count of changes so far: it grows with each new record, and with Changed.
    uint64_t Version();
    // Waits until the count is past `seen` or `timeout` passes; false once stopped.
    bool WaitPast(uint64_t seen, std::chrono::milliseconds timeout);
    // Something besides a record changed (a station's status).
    void Changed();

private:
    void Watch();

    LineSource& m_data;
    const std::string m_watched;
    const size_t m_maxClients;
    std::atomic<size_t> m_clients{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_version = 0;
    bool m_stopping = false;
    int m_wakeFd = -1;  // an eventfd that ends the watch's wait
    std::thread m_thread;
};

}  // namespace zelmor::dashboard
