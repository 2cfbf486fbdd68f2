// Cost of one log line (the text and its line break, then the repaint) with the log
// already holding 100, 10,000 or 100,000 lines: a whole working day of lines must not
// make appending slower. Compare the times of the three sizes.
#include <benchmark/benchmark.h>

#include <QApplication>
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

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    zelmor::ui::InstallFontSubstitutions();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
