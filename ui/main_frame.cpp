#include "ui/main_frame.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QProgressBar>
#include <QSettings>
#include <QShortcut>
#include <QStatusTipEvent>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "device/unit_identity.h"
#include "frontend/device_info_text.h"
#include "frontend/unit_policy.h"
#include "frontend/upgrade_check.h"
#include "frontend/verdict.h"
#include "ui/about_dlg.h"
#include "ui/frame_target.h"
#include "ui/resource.h"
#include "ui/resources.h"
#include "ui/status_window.h"
#include "ui/svg_pixmap.h"
#include "ui/tptool_view.h"

namespace zelmor::ui {

using namespace platform;

namespace {
constexpr int FRAME_WIDTH = 600;
constexpr int FRAME_HEIGHT = 620;
constexpr int TOOLBAR_IMAGE = 48;
constexpr int VERSION_PART_WIDTH = 100;
constexpr int PROGRESS_WIDTH = 100;
constexpr const char* QUIT_DURING_UPGRADE =
    "An upgrade is running. Quitting now leaves the controller in its bootloader with a "
    "partial image. Stop the upgrade and quit when it has ended?";

// The prompt shown in status part 0 while a command is highlighted; the Search and
// Calibrate commands have none, so highlighting them empties the part.
const char* CommandPrompt(int id) {
    switch (id) {
        case ID_ACTION_UPGRADE_DEVICE:
            return "Upgrade Touch Device";
        case ID_APP_ABOUT:
            return "Display program information, version number and copyright";
        default:
            return "";
    }
}
}  // namespace

CMainFrame::CMainFrame(DeviceManagerEnvironment environment, CzelmorTPToolDoc* document)
    : m_DeviceManager(CTouchDeviceManager::Create(std::move(environment))), m_pDocument(document) {
    if (auto key = OpenHexPathKey()) {
        const bool device = key->value(SETTINGS_RESTART_WAIT).toString() == "device";
        m_DeviceManager->SetRestartWait(device ? RestartWait::Device : RestartWait::Fixed);
        m_policy.manifest = key->value(SETTINGS_POLICY_FILE).toString().toStdString();
        const QString trusted = key->value(SETTINGS_TRUSTED_KEY).toString();
        if (!trusted.isEmpty()) m_policy.trustedKeys = {trusted.toStdString()};
    }
    m_unreadableSettings = UnreadableSettingsFile().toStdString();
    InitResources();
    setObjectName("mainFrame");
    resize(FRAME_WIDTH, FRAME_HEIGHT);
}

CMainFrame::~CMainFrame() {
    Shutdown();
}

void CMainFrame::Shutdown() {
    // Both closeEvent and the destructor come here; the flag makes the second call return at once.
    // The target is null if OnCreate never ran.
    if (m_bShutDown) return;
    m_bShutDown = true;
    // The stop flag first, so that a released upgrade ends after its block in flight;
    // then release any worker that waits for this thread; then the teardown.
    m_DeviceManager->RequestStop();
    if (m_target) m_target->Close();
    m_DeviceManager->Teardown();
}

// The order of the steps matters: the target exists before the manager is given it, the menus
// create the actions that the toolbar takes as buttons, and the status bar is the parent of the
// progress bar. A false result comes after a box that names the failure.
bool CMainFrame::OnCreate() {
    // The target takes the thread it is created on as the GUI thread, so this has to run there.
    // Its handlers capture this frame, while the target is shared and can outlive it; Close in
    // Shutdown is what ends the calls to them.
    m_target = FrameTarget::Create(
        this,
        [this](uint32_t msg, uintptr_t wParam, intptr_t lParam) {
            return OnFrameMessage(msg, wParam, lParam);
        },
        [this](std::string_view text, std::string_view caption, uint32_t style) {
            // The views carry their length and need not end in a null character, so the size is
            // passed along.
            return MessageBox(
                QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())), style);
        });
    m_DeviceManager->SetMainFrame(m_target);

    if (!m_DeviceManager->HasBuffers()) {
        MessageBox("Not enough memory", "Error", MB_OK | MB_ICONERROR);
        return false;
    }

    CreateMenus();
    m_pView = new CzelmorTPToolView(m_pDocument, this);
    setCentralWidget(m_pView);

    if (!CreateToolBar()) {
        MessageBox("Create toolbar failed", "Error", MB_OK | MB_ICONERROR);
        return false;
    }

    // The status bar is a plain child of the frame kept at its bottom edge; the view
    // reaches under it, and the view's layout leaves the room (see LayoutPages).
    m_hStatusBar = new StatusWindow(this);
    m_hStatusBar->setObjectName("statusBar");
    m_hStatusBar->show();

    m_hProgressBar = new QProgressBar(m_hStatusBar);
    m_hProgressBar->setObjectName("progressBar");
    m_hProgressBar->setTextVisible(false);
    m_hProgressBar->setRange(0, 100);
    m_hProgressBar->setValue(0);
    // It has no size until LayoutStatusBar below gives it its place.
    m_hProgressBar->setGeometry(0, 0, 0, 0);
    m_hProgressBar->show();

    LayoutStatusBar();
    ShowVersion();

    m_wndToolBar->setAllowedAreas(Qt::AllToolBarAreas);
    addToolBar(Qt::TopToolBarArea, m_wndToolBar);
    UpdateCommandUI();
    return true;
}

// Search, Upgrade, Calibrate and About each have one action that the menu and the toolbar share,
// so a change made in UpdateCommandUI shows in both places.
void CMainFrame::CreateMenus() {
    auto command = [this](int id, const char* text, const char* iconText, const char* tip) {
        auto* action = new QAction(QString::fromUtf8(text), this);
        action->setData(id);
        action->setIconText(QString::fromUtf8(iconText));
        action->setToolTip(QString::fromUtf8(tip));
        action->setStatusTip(QString::fromUtf8(CommandPrompt(id)));
        // The menus are built before the status bar, hence the null test when the handler runs.
        connect(action, &QAction::hovered, this, [this, id] {
            if (m_hStatusBar) m_hStatusBar->SetPartText(0, QString::fromUtf8(CommandPrompt(id)));
        });
        return action;
    };
    m_actSearch =
        command(ID_ACTION_SEARCH_DEVICE, "&Search Device", "Search", "Search Touch Device");
    m_actUpgrade =
        command(ID_ACTION_UPGRADE_DEVICE, "&Upgrade Device", "Upgrade", "Upgrade Touch Device");
    m_actCalibrate = command(ID_ACTION_CALIBRATE_DEVICE, "&Calibrate Device", "Calibrate",
                             "Calibrate Touch Device");
    m_actAbout = command(ID_APP_ABOUT, "&About ZELMOR TP Tool...", "Help", "About");
    m_actExit = new QAction("E&xit", this);
    m_actExit->setData(ID_APP_EXIT);

    connect(m_actSearch, &QAction::triggered, this, [this] { OnSearchDevice(); });
    connect(m_actUpgrade, &QAction::triggered, this, [this] { OnUpgradeDevice(); });
    connect(m_actCalibrate, &QAction::triggered, this, [this] { OnCalibrateDevice(); });
    connect(m_actAbout, &QAction::triggered, this, [this] { CAboutDlg::Run(this); });
    connect(m_actExit, &QAction::triggered, this, &QWidget::close);

    QMenu* action = menuBar()->addMenu("&Action");
    action->addAction(m_actSearch);
    action->addAction(m_actUpgrade);
    action->addAction(m_actCalibrate);
    action->addSeparator();
    action->addAction(m_actExit);
    QMenu* help = menuBar()->addMenu("&Help");
    help->addAction(m_actAbout);
    // A closed menu leaves no prompt behind.
    for (QMenu* menu : {action, help}) {
        connect(menu, &QMenu::aboutToHide, this, [this] {
            if (m_hStatusBar) m_hStatusBar->SetPartText(0, QString());
        });
    }

    // The accelerator: F1 anywhere in the window opens the About box.
    auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), this);
    // The shortcut triggers the action rather than opening the box itself, so it takes the same
    // path as the menu entry.
    connect(f1, &QShortcut::activated, m_actAbout, &QAction::trigger);
}

bool CMainFrame::CreateToolBar() {
    m_ilToolBarDisabled = SvgStrip(":/res/toolbar_disabled.svg", TOOLBAR_IMAGE, 4);
    m_ilToolBar = SvgStrip(":/res/toolbar.svg", TOOLBAR_IMAGE, 4);
    // The loop below reads pictures 0 to 3 of both strips, so any other count ends here and makes
    // OnCreate fail.
    if (m_ilToolBar.size() != 4 || m_ilToolBarDisabled.size() != 4) return false;

    m_wndToolBar = new QToolBar(this);
    m_wndToolBar->setObjectName("toolBar");
    m_wndToolBar->setWindowTitle("Toolbar");
    m_wndToolBar->setIconSize(QSize(TOOLBAR_IMAGE, TOOLBAR_IMAGE));
    m_wndToolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_wndToolBar->setMovable(true);

    // This order has to match the order of the pictures in both strips, because button i gets
    // picture i.
    QAction* buttons[] = {m_actSearch, m_actUpgrade, m_actCalibrate, m_actAbout};
    for (size_t i = 0; i < 4; ++i) {
        QIcon icon;
        icon.addPixmap(m_ilToolBar[i], QIcon::Normal);
        // With a disabled picture supplied, Qt does not derive a greyed one from the normal
        // picture.
        icon.addPixmap(m_ilToolBarDisabled[i], QIcon::Disabled);
        buttons[i]->setIcon(icon);
        if (i > 0) m_wndToolBar->addSeparator();
        m_wndToolBar->addAction(buttons[i]);
    }
    // Every button takes the size of the largest, as the original toolbar sizes all
    // buttons alike to fit their texts.
    QSize size;
    // The largest width and the largest height are found separately: hints of 60 by 70 and 75 by
    // 68 give 75 by 70. A default QSize is -1 by -1, so the first hint replaces it.
    for (QAction* a : buttons) {
        if (QWidget* w = m_wndToolBar->widgetForAction(a)) size = size.expandedTo(w->sizeHint());
    }
    for (QAction* a : buttons) {
        if (QWidget* w = m_wndToolBar->widgetForAction(a)) w->setMinimumSize(size);
    }
    return true;
}

void CMainFrame::InitialUpdateFrame() {
    if (m_pView) m_pView->OnInitialUpdate();
}

// An id outside these five gives null, so a caller has to test the result.
QAction* CMainFrame::CommandAction(int id) const {
    switch (id) {
        case ID_ACTION_SEARCH_DEVICE:
            return m_actSearch;
        case ID_ACTION_UPGRADE_DEVICE:
            return m_actUpgrade;
        case ID_ACTION_CALIBRATE_DEVICE:
            return m_actCalibrate;
        case ID_APP_ABOUT:
            return m_actAbout;
        case ID_APP_EXIT:
            return m_actExit;
        default:
            return nullptr;
    }
}

// The flags hold the state and the actions only show it: a method that changes a flag has to call
// this afterwards, or the menu and toolbar keep the old state.
void CMainFrame::UpdateCommandUI() {
    if (m_actSearch) m_actSearch->setEnabled(m_bSearchEnabled);
    if (m_actUpgrade) m_actUpgrade->setEnabled(m_bUpgradeEnabled);
    if (m_actCalibrate) m_actCalibrate->setEnabled(m_bCalibrateEnabled);
}

// An index of -1 means that no device is selected, and an empty path makes OnUpgradeDevice ask for
// a file.
void CMainFrame::SelectDevice(int index, const QString& path) {
    m_nSelectedDevice = index;
    m_szHexPath = path;
}

void CMainFrame::OnDeviceSelected(int index, uint32_t kind, const QString& path) {
    // Upgrade stays enabled for the Bridge Device too: its starter's box says that the
    // controller behind it is the one to choose, which a disabled command would not.
    m_bUpgradeEnabled = true;
    m_bCalibrateEnabled = CanCalibrate(kind);
    SelectDevice(index, path);
    UpdateCommandUI();
}

int CMainFrame::MessageBox(const QString& text, const QString& caption, uint32_t style) {
    // With no box function set, the answer is Cancel, so the questions before calibrating and
    // upgrading count as declined.
    if (!m_showBox) return IDCANCEL;
    return m_showBox(BoxRequest{this, text, caption, style});
}

void CMainFrame::LayoutStatusBar() {
    if (!m_hStatusBar) return;
    const QRect client = rect();
    const int height = m_hStatusBar->sizeHint().height();
    m_hStatusBar->setGeometry(0, client.height() - height, client.width(), height);
    m_hStatusBar->SetParts({client.width() - VERSION_PART_WIDTH, -1});
    // The view reaches under the bar, so the bar has to be above it in the stacking order.
    m_hStatusBar->raise();
    if (m_hProgressBar) {
        // In a frame 600 wide, part 0 ends at 500 and the progress bar runs from 400 to 500: it
        // covers the right end of part 0 and leaves the version visible.
        const QRect bar = m_hStatusBar->rect();
        m_hProgressBar->setGeometry(bar.width() - VERSION_PART_WIDTH - PROGRESS_WIDTH, 0,
                                    PROGRESS_WIDTH, bar.height());
    }
}

void CMainFrame::ShowVersion() {
    if (!m_hStatusBar) return;
    m_hStatusBar->SetPartText(
        1, QString::asprintf("Version: %d.%d.%d.%d", ZELMOR_VERSION_MAJOR, ZELMOR_VERSION_MINOR,
                             ZELMOR_VERSION_PATCH, ZELMOR_VERSION_TWEAK));
}

int CMainFrame::StatusBarHeight() const {
    return m_hStatusBar ? m_hStatusBar->height() : 0;
}

QString CMainFrame::StatusText(int part) const {
    return m_hStatusBar ? m_hStatusBar->PartText(part) : QString();
}

bool CMainFrame::OnSearchDevice() {
    // The commands are disabled only once the search has started, so a refused start leaves them
    // as they were. OnUpgradeDone uses the result to learn whether a search result will follow.
    if (!m_DeviceManager->StartSearch(m_target)) return false;
    m_bSearchEnabled = false;
    m_bUpgradeEnabled = false;
    m_bCalibrateEnabled = false;
    UpdateCommandUI();
    return true;
}

void CMainFrame::OnCalibrateDevice() {
    if (MessageBox("Calibrate touch device ?", "Calibrate Device",
                   MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK)
        return;
    if (!m_DeviceManager->StartCalibrate(m_target, m_nSelectedDevice)) return;
    TOUCH_DEVICE_INFO device{};
    m_DeviceManager->CopyDeviceRecord(m_nSelectedDevice, device);
    BeginRecord(Operation::Calibrate, device);
    m_bSavedUpgradeEnabled = m_bUpgradeEnabled;
    m_bSavedCalibrateEnabled = m_bCalibrateEnabled;
    m_bUpgradeEnabled = false;
    m_bCalibrateEnabled = false;
    m_bSearchEnabled = false;
    UpdateCommandUI();
    if (CzelmorTPToolView* view = GetActiveView()) view->DisableUpgradePage();
}

void CMainFrame::OnUpgradeDevice() {
    CzelmorTPToolView* view = GetActiveView();
    if (!view) return;
    if (m_nSelectedDevice == -1) {
        MessageBox("No selected device", "Upgrade Firmware", MB_OK | MB_ICONINFORMATION);
        return;
    }
    if (m_szHexPath.isEmpty()) {
        const QString chosen = m_openHexFile ? m_openHexFile(this) : QString();
        if (chosen.isEmpty()) return;
        m_szHexPath = chosen;
        StoreHexPath(m_szHexPath);  // a failed store does not stop the upgrade
        view->SetHexPathText(m_szHexPath);
    }
    if (MessageBox("Hex File:\n" + m_szHexPath, "Upgrade Firmware",
                   MB_OKCANCEL | MB_ICONINFORMATION) != IDOK)
        return;
    TOUCH_DEVICE_INFO chosen{};
    m_DeviceManager->CopyDeviceRecord(m_nSelectedDevice, chosen);
    // The file is checked here rather than by the starter, so that the record takes the
    // digest of the range as checked (the one hex-check prints): the upgrade raises the
    // range's end to whole blocks. While a worker runs, the starter refuses, and the
    // image that worker may be sending is not read again meanwhile.
    const std::string path = m_szHexPath.toStdString();
    const bool idle = !m_DeviceManager->IsWorkerRunning();
    if (idle && !m_DeviceManager->CheckHexFile(path)) return;
    const std::string imageSha256 = idle ? ImageSha256(*m_DeviceManager) : std::string();
    std::optional<PolicyRecord> policy;
    if (idle && !PolicyAllowsUpgrade(chosen, path, imageSha256, policy)) return;
    // The devices listed beside it before the upgrade are other units, whatever the
    // search after it finds.
    const std::vector<TOUCH_DEVICE_INFO> listed = m_DeviceManager->PublishedDevices();
    if (!m_DeviceManager->StartCheckedUpgrade(m_target, m_nSelectedDevice)) return;
    m_upgradeBasis = {OtherAppearances(listed, m_nSelectedDevice),
                      policy ? policy->imageVersion : std::string()};
    m_bUpgradeRunning = true;
    BeginRecord(Operation::Upgrade, chosen);
    m_record->hexPath = path;
    m_record->imageSha256 = imageSha256;
    m_record->result.policy = policy;
    m_upgraded = chosen;
    m_bVerifyAfterSearch = false;
    m_bSavedUpgradeEnabled = m_bUpgradeEnabled;
    m_bUpgradeEnabled = false;
    m_bCalibrateEnabled = false;
    m_bSearchEnabled = false;
    UpdateCommandUI();
    view->SetUpgradingState();
}

intptr_t CMainFrame::OnFrameMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    (void)lParam;  // the marquee's interval: the style animates at its own pace
    switch (msg) {
        case UWM_LOG_TEXT:
            OnLogText(reinterpret_cast<const char*>(wParam));
            return 1;
        case UWM_PROGRESS:
            OnProgress(wParam);
            return 1;
        case UWM_UPGRADE_DONE: {
            const auto outcome = static_cast<ProcedureOutcome>(wParam);
            m_bUpgradeRunning = false;
            ProcedureEnded(outcome);
            // The search that follows a success checks that the controller came back.
            m_bVerifyAfterSearch = outcome == ProcedureOutcome::Succeeded;
            if (!m_bVerifyAfterSearch) StoreRecord(std::nullopt);
            OnUpgradeDone();
            return 1;
        }
        case UWM_MARQUEE:
            OnMarquee(wParam != 0);
            return 1;
        case UWM_SEARCH_DONE:
            OnSearchDone(static_cast<int>(wParam));
            return 1;
        case UWM_CALIBRATE_DONE:
            ProcedureEnded(static_cast<ProcedureOutcome>(wParam));
            StoreRecord(std::nullopt);
            OnCalibrateDone();
            return 1;
        default:
            return 0;
    }
}

void CMainFrame::OnLogText(const char* text) {
    // A null text is logged as an empty line. The line break is added here, so the messages come
    // without one.
    const QString line = QString::fromUtf8(text ? text : "");
    if (CzelmorTPToolView* view = GetActiveView()) {
        view->AppendLog(line);
        view->AppendLog("\n");
    }
    if (m_hStatusBar) m_hStatusBar->SetPartText(0, line);
    emit LogTextHandled(line);
}

void CMainFrame::OnProgress(uintptr_t percent) {
    // The limit is applied while the value is still unsigned: 250 becomes 100, and a huge value
    // cannot turn negative in the cast.
    m_nProgressPos = static_cast<int>(std::min<uintptr_t>(percent, 100));
    if (m_hProgressBar) m_hProgressBar->setValue(m_nProgressPos);
}

void CMainFrame::OnMarquee(bool on) {
    if (!m_hProgressBar) return;
    if (on) {
        // A range of 0..0 is the progress bar's busy animation.
        m_hProgressBar->setRange(0, 0);
    } else {
        m_hProgressBar->setRange(0, 100);
        // Progress is remembered in m_nProgressPos, also while the animation runs, so the bar
        // returns to the latest percentage.
        m_hProgressBar->setValue(m_nProgressPos);
    }
}

void CMainFrame::OnUpgradeDone() {
    m_bUpgradeEnabled = false;
    m_bSavedUpgradeEnabled = false;
    m_bSearchEnabled = false;
    m_bCalibrateEnabled = false;
    m_bSavedCalibrateEnabled = false;
    UpdateCommandUI();
    if (CzelmorTPToolView* view = GetActiveView()) {
        view->EnableUpgradePage();
        view->AppendLog("\n");
    }
    // Every upgrade, whatever its end, is followed by a new search. Without one, a
    // success is recorded as not found back.
    if (!OnSearchDevice()) {
        if (std::exchange(m_bVerifyAfterSearch, false))
            StoreRecord(CheckUpgradedDevice(m_upgraded, nullptr, 0, {}, m_upgradeBasis));
        QuitIfAsked();
    }
}

void CMainFrame::QuitIfAsked() {
    // After the message that ended it has been handled: closed from a later turn of the
    // event loop.
    if (m_bQuitAfterUpgrade) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void CMainFrame::OnSearchDone(int count) {
    count = std::clamp(count, 0, MAX_TOUCH_DEVICES);
    CzelmorTPToolView* view = GetActiveView();
    if (view) view->ClearDeviceList();
    if (m_hStatusBar)
        m_hStatusBar->SetPartText(0, QString::asprintf("%d ZELMOR Touch Device", count));
    if (view) {
        view->AppendLog(QString::asprintf("Found %d ZELMOR Touch Device\n", count));
        const std::vector<TOUCH_DEVICE_INFO> records = m_DeviceManager->PublishedDevices();
        for (int i = 0; i < count && i < static_cast<int>(records.size()); ++i) {
            const TOUCH_DEVICE_INFO& record = records[static_cast<size_t>(i)];
            // Unsorted: list position i stays device-table index i.
            view->AddDeviceLabel(QString::fromStdString(DeviceLabel(record, i + 1)),
                                 QString::fromStdString(DeviceWhereTip(record)));
            for (const std::string& line : DeviceLogBlock(record, i + 1))
                view->AppendLog(QString::fromStdString(line));
        }
        view->AppendLog("\n");
    }
    if (std::exchange(m_bVerifyAfterSearch, false)) {
        const std::vector<TOUCH_DEVICE_INFO> records = m_DeviceManager->PublishedDevices();
        const UpgradeCheck check =
            m_DeviceManager->PublishedSearchFailed()
                ? UnsearchedCheck()
                : CheckUpgradedDevice(m_upgraded, records.data(), static_cast<int>(records.size()),
                                      {}, m_upgradeBasis);
        OnLogText(check.line.c_str());
        StoreRecord(check);
    }
    m_bSearchEnabled = true;
    UpdateCommandUI();
    // The upgrade the user quit during has ended, and its record is stored.
    QuitIfAsked();
}

// Unlike an upgrade, a calibration is not followed by a search, so the commands return to the
// state saved at its start.
void CMainFrame::OnCalibrateDone() {
    m_bUpgradeEnabled = m_bSavedUpgradeEnabled;
    m_bCalibrateEnabled = m_bSavedCalibrateEnabled;
    m_bSearchEnabled = true;
    UpdateCommandUI();
    if (CzelmorTPToolView* view = GetActiveView()) {
        view->EnableUpgradePage();
        view->AppendLog("\n");
    }
}

void CMainFrame::BeginRecord(Operation operation, const TOUCH_DEVICE_INFO& device) {
    m_record.emplace();
    m_record->result.operation = operation;
    m_record->result.record = device;
    m_record->startedMs = m_DeviceManager->GetClock().TickMs();
}

void CMainFrame::ProcedureEnded(ProcedureOutcome outcome) {
    if (!m_record) return;
    m_record->outcome = outcome;
    m_record->result.seconds =
        (m_DeviceManager->GetClock().TickMs() - m_record->startedMs) / 1000.0;
    // Read now: the search that follows starts a worker, which clears it.
    const ProcedureResult ended = m_DeviceManager->LastResult();
    m_record->imageWritten = ended.imageWritten;
    if (outcome != ProcedureOutcome::Succeeded) m_record->result.failure = ended.failure;
}

void CMainFrame::StoreRecord(const std::optional<UpgradeCheck>& check) {
    if (!m_record) return;
    PendingRecord pending = std::move(*m_record);
    m_record.reset();
    UnitResult& result = pending.result;
    result.check = check;
    SetVerdict(result, pending.outcome, pending.imageWritten);
    Record(result, pending.hexPath, pending.imageSha256);
}

void CMainFrame::Record(const UnitResult& result, const std::string& hexPath,
                        const std::string& imageSha256) {
    // A record the history cannot take never fails the procedure: it is shown instead.
    if (const std::optional<UnkeptRecord> unkept =
            RecordInHistory(m_history, HistoryEntryOf(result, hexPath, imageSha256))) {
        const std::string warning = "Warning: " + unkept->warning;
        // The entry's own line follows the warning, here and in the log, so its content can still
        // be read although the history did not take it.
        std::cerr << "zelmor-tptool: warning: " << unkept->warning << '\n'
                  << unkept->line << '\n'
                  << std::flush;
        OnLogText(warning.c_str());
        OnLogText(unkept->line.c_str());
    }
}

bool CMainFrame::PolicyAllowsUpgrade(const TOUCH_DEVICE_INFO& chosen, const std::string& hexPath,
                                     const std::string& imageSha256,
                                     std::optional<PolicyRecord>& policy) {
    if (m_policy.manifest.empty() && m_unreadableSettings.empty()) return true;
    UnitResult result;
    result.operation = Operation::Upgrade;
    result.record = chosen;
    std::string override;  // how the command-line tool would override it
    PolicyRefusal refusal;
    if (!m_unreadableSettings.empty()) {
        // A policy that cannot be read is never taken for no policy.
        refusal.rule = PolicyRule::Manifest;
        refusal.text = std::string("Refused by the release policy, rule \"") +
                       PolicyRuleName(refusal.rule) + "\": the settings file " +
                       m_unreadableSettings +
                       " cannot be read, so whether it names a release policy (PolicyFile) is "
                       "not known";
        ApplyPolicyRefusal(result, refusal);
    } else if (const std::optional<ReleasePolicy> loaded = LoadReleasePolicy(m_policy, refusal)) {
        const std::optional<PolicyDecision> decision =
            DecideForUnit(*loaded, imageSha256, chosen, {});
        if (!decision) return true;  // the starter refuses a kind that takes no image
        policy = decision->record;
        if (ApplyPolicyDecision(result, *decision)) return true;
        if (decision->rule == PolicyRule::Downgrade) {
            override =
                "a downgrade needs zelmor-tptool-cli with --allow-downgrade and --reason "
                "TEXT, which are recorded";
        } else if (result.verdict == Verdict::Skipped) {
            override = "flashing the same version again needs zelmor-tptool-cli with --reflash";
        }
    } else {
        ApplyPolicyRefusal(result, refusal);
    }
    OnLogText(result.failure.c_str());
    const bool skipped = result.verdict == Verdict::Skipped;
    MessageBox(
        QString::fromStdString(
            result.failure + (override.empty()
                                  ? ""
                                  : "\nThe desktop program offers no override: " + override + ".")),
        "Upgrade Firmware", MB_OK | (skipped ? MB_ICONINFORMATION : MB_ICONERROR));
    Record(result, hexPath, imageSha256);
    return false;
}

bool CMainFrame::event(QEvent* event) {
    // Command prompts go to status part 0 (the status bar is not the window's own).
    if (event->type() == QEvent::StatusTip) {
        // Qt sends an empty tip when the pointer leaves a command, which clears the part again.
        if (m_hStatusBar) m_hStatusBar->SetPartText(0, static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }
    return QMainWindow::event(event);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (m_bUpgradeRunning) {
        // Asked once; while the upgrade ends, Exit only waits for it.
        if (!m_bQuitAfterUpgrade && MessageBox(QUIT_DURING_UPGRADE, "ZELMOR Touch Panel Tool",
                                               MB_YESNO | MB_ICONQUESTION) == IDYES) {
            m_bQuitAfterUpgrade = true;
            m_DeviceManager->RequestStop();
        }
        event->ignore();
        return;
    }
    Shutdown();
    event->accept();
}

// Serves both moves and resizes. Such an event can arrive before OnCreate has built the children,
// so both steps allow for their absence.
void CMainFrame::OnFrameMoved() {
    if (CzelmorTPToolView* view = GetActiveView()) view->LayoutPages();
    LayoutStatusBar();
}

void CMainFrame::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    OnFrameMoved();
}

void CMainFrame::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    OnFrameMoved();
}

}  // namespace zelmor::ui
