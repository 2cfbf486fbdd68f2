// The application: parses the command line, builds the device manager's environment
// (the real HID backend, or the simulated bench with --simulate), creates the
// document, the frame and its view, and shows the frame.
#pragma once

#include <QApplication>
#include <memory>

namespace zelmor::sim {
class Bench;
}

namespace zelmor::ui {

class CMainFrame;
class CzelmorTPToolDoc;

class CzelmorTPToolApp final : public QApplication {
    Q_OBJECT
public:
    CzelmorTPToolApp(int& argc, char** argv);
    ~CzelmorTPToolApp() override;

    // The start-up sequence; false ends the program before its event loop.
    bool InitInstance();
    // The About box, modal, owned by the frame.
    void OnAppAbout();

    CMainFrame* MainFrame() const { return m_pMainFrame.get(); }

private:
    std::unique_ptr<CzelmorTPToolDoc> m_pDocument;
    std::shared_ptr<sim::Bench> m_bench;
    std::unique_ptr<CMainFrame> m_pMainFrame;
};

}  // namespace zelmor::ui
