#include "dashboard/record_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace zelmor::dashboard {

RecordFeed::RecordFeed(LineSource& data, std::string watched, size_t maxClients)
    : m_data(data),
      m_watched(std::move(watched)),
      m_maxClients(maxClients),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RecordFeed::~RecordFeed() {
    Stop();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

void RecordFeed::Start() {
    m_thread = std::thread([this] { Watch(); });
}

void RecordFeed::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    const uint64_t one = 1;
    if (m_wakeFd >= 0) (void)!write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
}

bool RecordFeed::Admit() {
    size_t open = m_clients.load();
    do {
        if (open >= m_maxClients) return false;
    } while (!m_clients.compare_exchange_weak(open, open + 1));
    return true;
}

void RecordFeed::Leave() {
    m_clients.fetch_sub(1);
}

uint64_t RecordFeed::Version() {
    std::lock_guard lock(m_mutex);
    return m_version;
}

bool RecordFeed::WaitPast(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_stopping || m_version > seen; });
    return !m_stopping;
}

void RecordFeed::Changed() {
    {
        std::lock_guard lock(m_mutex);
        ++m_version;
    }
    m_changed.notify_all();
}

// A commit appends to the database's log (FILE-wal) or, without one, writes the file:
// either is a change in its folder. The folder may not be there yet, nor the file; the
// watch is set up again each second until it is. Whatever inotify misses (a file
// system that does not tell) the look every second finds.
void RecordFeed::Watch() {
    namespace fs = std::filesystem;
    if (m_watched.empty()) {
        // The source tells of a change itself: each one, and a look every second.
        int64_t lastId = -1;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) return;
            }
            std::string error;
            const int64_t id = m_data.LastId(error);
            if (id != lastId) {
                lastId = id;
                Changed();
            }
            m_data.WaitForChange(std::chrono::seconds(1));
        }
    }
    const int watchFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::string folder = fs::path(m_watched).parent_path().string();
    int watch = -1;
    int64_t lastId = -1;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) break;
        }
        if (watch < 0 && watchFd >= 0) {
            watch = inotify_add_watch(watchFd, folder.empty() ? "." : folder.c_str(),
                                      IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE |
                                          IN_DELETE_SELF | IN_MOVE_SELF);
        }
        std::string error;
        std::vector<std::pair<int64_t, nlohmann::json>> newest;
        const int64_t id = m_data.LastId(error);
        if (id != lastId) {
            lastId = id;
            Changed();
        }
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
        const int ready = poll(fds, watchFd >= 0 ? 2 : 1, 1000);
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            alignas(inotify_event) char buffer[4096];
            ssize_t got;
            while ((got = read(watchFd, buffer, sizeof buffer)) > 0) {
                for (char* at = buffer; at < buffer + got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    // The folder went away: watch it again once it is back.
                    if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                        inotify_rm_watch(watchFd, watch);
                        watch = -1;
                    }
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
    }
    if (watchFd >= 0) close(watchFd);
}

}  // namespace zelmor::dashboard
