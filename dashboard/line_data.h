// What the line view shows, read from the station's history database: every aggregate
// is computed by the database, so that the page gets a few rows however long the
// history is. Reading writes nothing; a database that does not exist yet holds nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/settings.h"

namespace zelmor::dashboard {

// Where the line view's figures come from: a station's history, or the central record.
// Each record has an id there, larger for later ones, that a live view goes on after.
class LineSource {
public:
    virtual ~LineSource() = default;
    virtual bool Summary(const Window& window, nlohmann::json& summary, std::string& error) = 0;
    virtual bool Recent(size_t limit, nlohmann::json& records, int64_t& lastId,
                        std::string& error) = 0;
    virtual bool Unit(const std::string& serial, size_t limit, nlohmann::json& records,
                      std::string& error) = 0;
    virtual bool After(int64_t id, size_t limit,
                       std::vector<std::pair<int64_t, nlohmann::json>>& records,
                       std::string& error) = 0;
    // The id of the newest record; 0 with none, -1 when it cannot be read.
    virtual int64_t LastId(std::string& error) = 0;
    // Waits up to `timeout` for the source to tell of a change; true when it did. A
    // source that tells nothing returns false at once (its folder is watched instead).
    virtual bool WaitForChange(std::chrono::milliseconds) { return false; }
    // Where the records are, for the line the program starts with.
    virtual std::string Where() const = 0;

    // Called while a summary is computed, its connection open, for tests.
    void WhileSummarizing(std::function<void()> hook) { m_summarizing = std::move(hook); }

protected:
    std::function<void()> m_summarizing;
};

// A summary of the window with every hour at zero and no other row, which a source
// fills in.
nlohmann::json EmptySummary(const Window& window);

class LineData final : public LineSource {
public:
    explicit LineData(std::string file);
    ~LineData() override;
    LineData(const LineData&) = delete;
    LineData& operator=(const LineData&) = delete;

    // Units per hour, first-pass yield per station and failures by reason over the
    // window; firmware versions in the field by kind; every station's ports as their
    // last records left them.
    bool Summary(const Window& window, nlohmann::json& summary, std::string& error) override;
    // The last `limit` records, newest first, and the id of the newest.
    bool Recent(size_t limit, nlohmann::json& records, int64_t& lastId,
                std::string& error) override;
    // Every record of the unit with this serial number, oldest first (at most `limit`).
    bool Unit(const std::string& serial, size_t limit, nlohmann::json& records,
              std::string& error) override;
    // The records after `id`, oldest first, at most `limit`, each with its id.
    bool After(int64_t id, size_t limit, std::vector<std::pair<int64_t, nlohmann::json>>& records,
               std::string& error) override;
    int64_t LastId(std::string& error) override;
    std::string Where() const override { return "history " + m_file; }

    const std::string& File() const { return m_file; }

private:
    struct Connection;
    // Opens the database once it is there; false with `error` for one that cannot be
    // read. With no database (or none of its records) yet, `connection` stays empty.
    bool Connect(std::unique_ptr<Connection>& connection, std::string& error);

    const std::string m_file;
    // The records' reads (recent, a unit, the live rows) share one connection; a summary,
    // which reads far more, has its own, so that it holds none of them back.
    std::mutex m_mutex;
    std::unique_ptr<Connection> m_connection;
    std::mutex m_summaryMutex;
    std::unique_ptr<Connection> m_summaryConnection;
};

}  // namespace zelmor::dashboard
