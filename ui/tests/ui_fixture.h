// What the desktop tests start from: the real frame, view and pages on a simulated
// bench with the virtual clock, every message box and file dialog answered by the
// test, and the settings in a temporary folder.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "sim/bench.h"
#include "ui/main_frame.h"

namespace zelmor::ui {
class CzelmorTPToolView;
class CzelmorTPToolTabCtrlDlg1;
class CzelmorTPToolTabCtrlDlg2;
}  // namespace zelmor::ui

namespace zelmor::ui::test {

struct RecordedBox {
    QString text;
    QString caption;
    uint32_t style = 0;
};

// Points the user's settings at a fresh temporary folder for the test's lifetime.
class TemporarySettings {
public:
    TemporarySettings();
    // $folder/ZELMOR/TPTool.conf
    QString FilePath() const;
    QString Folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

class FrameFixture {
public:
    enum BenchKind { DefaultBench, EmptyBench };
    explicit FrameFixture(BenchKind kind = DefaultBench);
    ~FrameFixture();

    // Answers for the boxes with OK and Cancel or Yes and No, in order; IDOK (IDYES)
    // once they run out.
    std::deque<int> answers;
    // Called for every box, before it is answered (on the GUI thread).
    std::function<void(const RecordedBox&)> onBox;
    std::vector<RecordedBox> boxes;
    // Answers for the file dialogs, in order; cancel (empty) once they run out.
    std::deque<QString> files;
    int fileDialogs = 0;

    std::shared_ptr<platform::VirtualClock> clock;
    std::shared_ptr<sim::Bench> bench;
    std::unique_ptr<CMainFrame> frame;

    CzelmorTPToolView& View() const;
    CzelmorTPToolTabCtrlDlg1& LogPage() const;
    CzelmorTPToolTabCtrlDlg2& Page() const;
    QString LogText() const;

    // Runs the Search command and waits for its end; false if it never ends.
    bool Search();
    // Waits until no worker runs and Search is enabled again.
    bool WaitIdle();
    std::vector<QString> BoxTexts() const;
    // Closes the frame and tears it down (the bench stays).
    void DestroyFrame();
};

// Processes events until `done` holds; false after `timeoutMs` of real time (a guard
// against a hang, not a measurement: on the virtual clock every wait passes at once).
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// A valid HEX file of `size` pattern bytes from address 0 in `dir`; its path.
QString WriteHexFile(const QTemporaryDir& dir, const QString& name, size_t size);

// The model of the controller behind the bench's bridge; the test ends without one. The
// caller holds the bench's lock.
sim::ControllerModel& BridgedController(sim::Bench& bench);

}  // namespace zelmor::ui::test
