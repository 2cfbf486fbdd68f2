// What the line view shows, read from the factory's central record (PostgreSQL) rather
// than a station's history: the same aggregates, computed by the server, and a change
// told by its notifications (LISTEN zelmor_records, from central init's step 2).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dashboard/line_data.h"

namespace zelmor {
class CentralDatabase;
}

namespace zelmor::dashboard {

class CentralLineData final : public LineSource {
public:
    explicit CentralLineData(std::string conninfo);
    ~CentralLineData() override;

    bool Summary(const Window& window, nlohmann::json& summary, std::string& error) override;
    bool Recent(size_t limit, nlohmann::json& records, int64_t& lastId,
                std::string& error) override;
    bool Unit(const std::string& serial, size_t limit, nlohmann::json& records,
              std::string& error) override;
    bool After(int64_t id, size_t limit, std::vector<std::pair<int64_t, nlohmann::json>>& records,
               std::string& error) override;
    int64_t LastId(std::string& error) override;
    bool WaitForChange(std::chrono::milliseconds timeout) override;
    std::string Where() const override;

private:
    // Whole records: `condition` ($1, ... its parameters) and `order`.
    bool Records(const std::string& condition, const std::vector<std::string>& parameters,
                 const std::string& order, std::vector<std::pair<int64_t, nlohmann::json>>& records,
                 std::string& error);

    std::mutex m_mutex;  // the records' queries' connection
    std::unique_ptr<CentralDatabase> m_db;
    // A summary's, apart, so that the records' reads never wait for one.
    std::mutex m_summaryMutex;
    std::unique_ptr<CentralDatabase> m_summaryDb;
    std::mutex m_listenMutex;  // the notifications' connection, a second one
    std::unique_ptr<CentralDatabase> m_listener;
    const std::string m_conninfo;
};

}  // namespace zelmor::dashboard
