// Whether a line view's source reads its records (the newest, the live rows after an id,
// the newest id) while one of its summaries is being computed: a summary, however long
// it takes, must hold none of them back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dashboard/line_data.h"

namespace zelmor::test {

// Computes a summary of `window` and, in the middle of it, reads `records` records on
// another thread; true when the reads were done while the summary was still computed.
inline bool ReadsWhileSummarizing(dashboard::LineSource& source, const dashboard::Window& window,
                                  size_t records) {
    std::promise<bool> read;
    std::future<bool> done = read.get_future();
    std::thread reader;
    bool readMeanwhile = false;
    source.WhileSummarizing([&] {
        reader = std::thread([&] {
            nlohmann::json recent;
            int64_t lastId = 0;
            std::vector<std::pair<int64_t, nlohmann::json>> after;
            std::string error;
            read.set_value(source.Recent(50, recent, lastId, error) && recent.size() == records &&
                           source.After(0, 100, after, error) && after.size() == records &&
                           source.LastId(error) == lastId);
        });
        // Far longer than the reads take: reads that wait for the summary end only
        // once it has.
        readMeanwhile =
            done.wait_for(std::chrono::seconds(30)) == std::future_status::ready && done.get();
    });
    nlohmann::json summary;
    std::string error;
    EXPECT_TRUE(source.Summary(window, summary, error)) << error;
    if (reader.joinable()) reader.join();
    source.WhileSummarizing({});
    return readMeanwhile;
}

}  // namespace zelmor::test
