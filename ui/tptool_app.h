// The application: parses the command line, builds the device manager's environment
// (the real HID backend, or the simulated bench with --simulate), creates the
// document, the frame and its view, and shows the frame.
#pragma once

#include <QApplication>
#include <QString>
#include <memory>

#include "frontend/environment.h"
#include "frontend/unit_history.h"

namespace zelmor::sim {
class Bench;
}

namespace zelmor::ui {

class CMainFrame;
class CzelmorTPToolDoc;

// The program's options: --simulate[=BENCH.json], --virtual-time, --trace,
// --profile FILE, --history FILE, --no-history, --quit-after-first-paint, --help,
// --version. Parsed before the application exists, so that --help works without a
// display.
struct CommandLine {
    enum Action { Run, Help, Version, Error } action = Run;
    QString message;  // the help or version text, or what is wrong
    FrontendOptions options;
    HistoryTarget history;             // where upgrades and calibrations are recorded
    bool quitAfterFirstPaint = false;  // for start-up measurements and tests
};
CommandLine ParseCommandLine(const QStringList& arguments);

// What every window of the program shares, set once the application exists: its
// resources, its style (whose standard icons are read when first drawn), the font
// substitutions and the window icon.
void InstallApplicationLook();

class CzelmorTPToolApp final : public QApplication {
    Q_OBJECT
public:
    CzelmorTPToolApp(int& argc, char** argv);
    ~CzelmorTPToolApp() override;

    // The start-up sequence; false ends the program before its event loop. The frame
    // records its upgrades and calibrations where `history` says.
    bool InitInstance(const FrontendOptions& options, const HistoryTarget& history);
    // The About box, modal, owned by the frame.
    void OnAppAbout();
    // Ends the event loop once the main window has been painted for the first time.
    void QuitAfterFirstPaint();

    CMainFrame* MainFrame() const { return m_pMainFrame.get(); }

private:
    std::unique_ptr<CzelmorTPToolDoc> m_pDocument;
    std::shared_ptr<sim::Bench> m_bench;
    std::unique_ptr<CMainFrame> m_pMainFrame;
};

}  // namespace zelmor::ui
