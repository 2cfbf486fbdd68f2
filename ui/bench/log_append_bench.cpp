// Cost of one log line (the text and its line break, then the repaint) with the log
// already holding 100, 10,000 or 100,000 lines: a whole working day of lines must not
// make appending slower. Compare the times of the three sizes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ui/log_page.h"
#include "ui/win_metrics.h"

namespace {

using zelmor::ui::CzelmorTPToolTabCtrlDlg1;

std::unique_ptr<CzelmorTPToolTabCtrlDlg1> MakeLog(int64_t lines) {
    auto page = std::make_unique<CzelmorTPToolTabCtrlDlg1>(nullptr);
    page->OnInitDialog();
    page->resize(580, 450);
    page->FitLogControl();
    page->show();
    for (int64_t i = 0; i < lines; ++i) {
        page->AppendLog(QStringLiteral("Upgrade firmware (Complete %1%)").arg(i % 100));
        page->AppendLog(QStringLiteral("\n"));
    }
    QCoreApplication::processEvents();
    return page;
}

void BM_AppendLogLine(benchmark::State& state) {
    auto page = MakeLog(state.range(0));
    for (auto _ : state) {
        page->AppendLog(QStringLiteral("Upgrade firmware (Complete 50%)"));
        page->AppendLog(QStringLiteral("\n"));
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLogLine)->Arg(100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A working day of lines in one log: the time of the last 1,000 of 100,000 lines over
// the time of the first 1,000, each batch of 1,000 with one repaint. Prints
// "log_append_growth: RATIO".
double GrowthOnce() {
    constexpr int LINES = 100000;
    constexpr int BATCH = 1000;
    auto page = MakeLog(0);
    auto batch = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < BATCH; ++i) {
            page->AppendLog(QStringLiteral("Upgrade firmware (Complete %1%)").arg(i % 100));
            page->AppendLog(QStringLiteral("\n"));
        }
        QCoreApplication::processEvents();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double first = batch();
    for (int done = BATCH; done < LINES - BATCH; done += BATCH)
        batch();
    return batch() / first;
}

// The median of five logs, each of a whole working day: one batch takes tens of
// milliseconds, so a single ratio moves with whatever else the machine does.
int Growth() {
    double runs[] = {GrowthOnce(), GrowthOnce(), GrowthOnce(), GrowthOnce(), GrowthOnce()};
    std::sort(std::begin(runs), std::end(runs));
    std::printf("log_append_growth: %.2f [%.2f..%.2f] (5 logs)\n", runs[2], runs[0], runs[4]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    zelmor::ui::InstallFontSubstitutions();
    if (argc > 1 && std::strcmp(argv[1], "--growth") == 0) return Growth();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
