// The program's only top-level window. It owns the device manager, carries out the
// Search, Upgrade and Calibrate commands, keeps them disabled while a worker runs,
// and is the one receiver of the workers' messages (through its FrameTarget).
//
// Everything here runs on the GUI thread. Closing the frame while an upgrade runs asks
// first, and quits only once the upgrade has stopped by its own path: torn down midway,
// the controller would stay in its bootloader, writing enabled, its flash partly
// written. Otherwise closing first closes its target, which releases a worker blocked
// in a send or a message box, then tears the device manager down, which stops a
// running upgrade and waits for it at most 500 ms.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "device/touch_device_manager.h"
#include "frontend/unit_history.h"
#include "ui/hex_path.h"
#include "ui/message_box.h"

class QAction;
class QProgressBar;
class QToolBar;

namespace zelmor::ui {

class CzelmorTPToolDoc;
class CzelmorTPToolView;
class FrameTarget;
class StatusWindow;

// The record of a procedure the frame has started, until it is stored. (Outside the
// frame's class: a nested type's member initializers would not be usable in it yet.)
struct PendingRecord {
    UnitResult result;
    std::string hexPath;
    std::string imageSha256;
    uint32_t startedMs = 0;  // on the manager's clock
    ProcedureOutcome outcome = ProcedureOutcome::Failed;
    bool imageWritten = false;  // ProcedureResult::imageWritten
};

class CMainFrame final : public QMainWindow {
    Q_OBJECT
public:
    // The device manager is built with the frame, on the given environment.
    explicit CMainFrame(DeviceManagerEnvironment environment, CzelmorTPToolDoc* document = nullptr);
    ~CMainFrame() override;

    // The creation steps: message target, buffer check, view, toolbar, status bar,
    // progress bar, version. False when the frame cannot be created.
    bool OnCreate();
    // The view's initial update: the tab control and both pages.
    void InitialUpdateFrame();

    CzelmorTPToolView* GetActiveView() const { return m_pView; }

    // Commands. OnSearchDevice: false when the search could not start.
    bool OnSearchDevice();
    void OnUpgradeDevice();
    void OnCalibrateDevice();
    // Enables the commands' menu items and toolbar buttons from their flags.
    void UpdateCommandUI();

    // Called by the upgrade page when its selection changes and after it loads a file.
    void SelectDevice(int index, const QString& path);
    // Called by the upgrade page when the user selected a device of this kind: the
    // selection, and the commands that apply to it.
    void OnDeviceSelected(int index, uint32_t kind, const QString& path);

    // A modal box owned by the frame; IDOK or IDCANCEL.
    int MessageBox(const QString& text, const QString& caption, uint32_t style);

    void LayoutStatusBar();
    void ShowVersion();
    // Height of the status bar, 0 while there is none.
    int StatusBarHeight() const;
    QString StatusText(int part) const;

    const std::shared_ptr<FrameTarget>& Target() const { return m_target; }
    QAction* CommandAction(int id) const;

    // The dialogs, replaceable by tests.
    BoxPresenter m_showBox = RunMessageBox;
    HexFileDialog m_openHexFile = RunHexFileDialog;

    // Members in the order of the original frame.
    StatusWindow* m_hStatusBar = nullptr;
    QToolBar* m_wndToolBar = nullptr;
    std::vector<QPixmap> m_ilToolBar;
    std::vector<QPixmap> m_ilToolBarDisabled;
    QProgressBar* m_hProgressBar = nullptr;
    std::shared_ptr<CTouchDeviceManager> m_DeviceManager;
    bool m_bUpgradeEnabled = false;
    bool m_bSavedUpgradeEnabled = false;
    bool m_bSearchEnabled = true;
    bool m_bCalibrateEnabled = false;
    bool m_bSavedCalibrateEnabled = false;
    int m_nSelectedDevice = -1;
    QString m_szHexPath;
    // Where the frame records its upgrades and calibrations (frontend/unit_history.h):
    // nowhere until the application sets it from its command line.
    HistoryTarget m_history{.file = {}, .disabled = true, .simulated = false, .context = {}};
    // The release policy from the settings (PolicyFile, TrustedKey); no manifest: none.
    PolicySources m_policy;
    // The settings file, when it is there but could not be read: whether it names a
    // release policy is unknown, and every upgrade is refused.
    std::string m_unreadableSettings;

signals:
    // A worker's log line has been appended to the log and shown in the status bar.
    void LogTextHandled(const QString& text);

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // Worker messages; each handled one answers 1.
    intptr_t OnFrameMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    void OnLogText(const char* text);
    void OnProgress(uintptr_t percent);
    void OnUpgradeDone();
    void OnMarquee(bool on);
    void OnSearchDone(int count);
    void OnCalibrateDone();

    // The record of the procedure that has just started; its outcome is added when its
    // completion message comes (ProcedureEnded), and it is stored then, or for a
    // successful upgrade once the search after it has checked the controller
    // (StoreRecord).
    void BeginRecord(Operation operation, const TOUCH_DEVICE_INFO& device);
    void ProcedureEnded(ProcedureOutcome outcome);
    void StoreRecord(const std::optional<UpgradeCheck>& check);
    // Stores a unit's record; one the history cannot take is logged instead.
    void Record(const UnitResult& result, const std::string& hexPath,
                const std::string& imageSha256);
    // Whether the release policy, where the settings name one, lets the checked image
    // be flashed onto `chosen`. A refusal or a skip is logged, shown in a box that names
    // the rule and recorded; the desktop program offers no override.
    bool PolicyAllowsUpgrade(const TOUCH_DEVICE_INFO& chosen, const std::string& hexPath,
                             const std::string& imageSha256, std::optional<PolicyRecord>& policy);

    bool CreateToolBar();
    void CreateMenus();
    void OnFrameMoved();
    // Closes the frame, later, when the user chose to quit once the upgrade has ended.
    void QuitIfAsked();
    // Closes the target and tears the device manager down; idempotent.
    void Shutdown();

    CzelmorTPToolDoc* m_pDocument = nullptr;
    CzelmorTPToolView* m_pView = nullptr;
    std::shared_ptr<FrameTarget> m_target;
    QAction* m_actSearch = nullptr;
    QAction* m_actUpgrade = nullptr;
    QAction* m_actCalibrate = nullptr;
    QAction* m_actAbout = nullptr;
    QAction* m_actExit = nullptr;
    int m_nProgressPos = 0;
    // The record that was upgraded, for the check after the search that follows.
    TOUCH_DEVICE_INFO m_upgraded{};
    CheckBasis m_upgradeBasis;  // what the check after the upgrade knows besides it
    bool m_bVerifyAfterSearch = false;
    bool m_bShutDown = false;
    // An upgrade worker runs: from its start to its completion message.
    bool m_bUpgradeRunning = false;
    // The user chose to quit once the running upgrade has ended.
    bool m_bQuitAfterUpgrade = false;
    std::optional<PendingRecord> m_record;
};

}  // namespace zelmor::ui
