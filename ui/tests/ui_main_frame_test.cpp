// The frame's commands and their states through search, selection, upgrade, stop and
// calibration, on the default bench (a bridge with a controller behind it, and a USB
// touch controller) with the virtual clock.
#include <QAction>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "frontend/device_info_text.h"
#include "ui/about_dlg.h"
#include "ui/frame_target.h"
#include "ui/log_page.h"
#include "ui/resource.h"
#include "ui/tools/hex_text.h"
#include "ui/tptool_view.h"
#include "ui/upgrade_page.h"
#include "ui_fixture.h"

using namespace zelmor;
using namespace zelmor::platform;
using namespace zelmor::ui;
using namespace zelmor::ui::test;

namespace {

// Device-table indexes of the default bench after a search.
constexpr int BRIDGE = 0;
constexpr int I2C_TOUCH = 1;
// Indexes count from zero while the texts shown to the user count from one: this device is "3. USB
// Touch Device" in the list and "device 3" in the log.
constexpr int USB_TOUCH = 2;
// A whole number of blocks, so the controller's flash can be compared with the image byte for
// byte, with no padded last block to allow for.
constexpr size_t IMAGE_SIZE = 2048;  // 64 blocks of 32 bytes

// The expected command states, filled by position here and in Flags, so the order of the members
// matters. {true, false, false} is the idle state with no device chosen; {false, false, false} is
// the state while a worker runs.
struct Commands {
    bool search, upgrade, calibrate;
};

Commands Flags(const CMainFrame& f) {
    return {f.m_bSearchEnabled, f.m_bUpgradeEnabled, f.m_bCalibrateEnabled};
}

// The flags and what the menu and toolbar show must agree.
void CheckCommands(const CMainFrame& f, Commands expected) {
    // A failing QCOMPARE returns from this helper only. The test is marked as failed, but its
    // caller goes on with the next line.
    const Commands flags = Flags(f);
    QCOMPARE(flags.search, expected.search);
    QCOMPARE(flags.upgrade, expected.upgrade);
    QCOMPARE(flags.calibrate, expected.calibrate);
    QCOMPARE(f.CommandAction(ID_ACTION_SEARCH_DEVICE)->isEnabled(), expected.search);
    QCOMPARE(f.CommandAction(ID_ACTION_UPGRADE_DEVICE)->isEnabled(), expected.upgrade);
    QCOMPARE(f.CommandAction(ID_ACTION_CALIBRATE_DEVICE)->isEnabled(), expected.calibrate);
}

// The expected page states, also filled by position. Idle without a device is {false, false, true,
// true, true}; a running upgrade turns that round to {false, true, false, false, false}, where
// Stop alone can be used.
struct PageControls {
    bool start, stop, list, path, load;
};

void CheckPage(const CzelmorTPToolTabCtrlDlg2& p, PageControls expected) {
    QCOMPARE(p.m_btnStartUpgrade->isEnabled(), expected.start);
    QCOMPARE(p.m_btnStopUpgrade->isEnabled(), expected.stop);
    QCOMPARE(p.m_listDevice->isEnabled(), expected.list);
    QCOMPARE(p.m_editHexPath->isEnabled(), expected.path);
    QCOMPARE(p.m_btnLoadHexFile->isEnabled(), expected.load);
}

QStringList ListLabels(const CzelmorTPToolTabCtrlDlg2& p) {
    QStringList labels;
    for (int i = 0; i < p.m_listDevice->count(); ++i)
        labels << p.m_listDevice->item(i)->text();
    return labels;
}

// The bench's USB touch controller; the caller holds the bench's lock.
sim::UsbUnit& UsbTouch(sim::Bench& bench) {
    for (auto& d : bench.Devices()) {
        if (d.usb) return *d.usb;
    }
    // qFatal ends the program, so control does not run off the end of a function that must return
    // a reference.
    qFatal("no USB touch controller on the bench");
}

}  // namespace

// Each test builds its own FrameFixture as a local, so the frame is gone before cleanup() removes
// the settings folder it was using. Qt Test calls init() and cleanup() around every test function
// and every row of a data-driven one, so a path stored by one test is not found by the next.
class MainFrameTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporarySettings> m_settings;
    // Unlike the settings, this folder is shared by all tests of the class. File names are
    // therefore kept apart, and "missing.hex" has to remain a name that no test writes.
    QTemporaryDir m_files;

    // A searched bench with the device at `index` selected in the page's list.
    void SearchAndSelect(FrameFixture& f, int index) {
        // The search must come first: it fills the list and leaves its current row at -1, so that
        // setting even row 0 is a change of row. If the search fails, the return leaves the caller
        // running with nothing selected.
        QVERIFY(f.Search());
        f.View().m_wndTab->setCurrentIndex(1);
        f.Page().m_listDevice->setCurrentRow(index);
    }

private slots:
    void init() { m_settings = std::make_unique<TemporarySettings>(); }
    void cleanup() { m_settings.reset(); }

    void startsIdleWithTheVersionAndTheCommandTexts() {
        FrameFixture f;
        CheckCommands(*f.frame, {true, false, false});
        QCOMPARE(f.frame->m_nSelectedDevice, -1);
        QVERIFY(f.frame->m_szHexPath.isEmpty());
        QCOMPARE(f.frame->StatusText(1), QString("Version: 1.0.0.4"));
        QCOMPARE(f.frame->size(), QSize(600, 620));

        struct Expected {
            int id;
            const char* menu;
            const char* button;
            const char* tip;
        };
        const Expected commands[] = {
            {ID_ACTION_SEARCH_DEVICE, "&Search Device", "Search", "Search Touch Device"},
            {ID_ACTION_UPGRADE_DEVICE, "&Upgrade Device", "Upgrade", "Upgrade Touch Device"},
            {ID_ACTION_CALIBRATE_DEVICE, "&Calibrate Device", "Calibrate",
             "Calibrate Touch Device"},
            {ID_APP_ABOUT, "&About ZELMOR TP Tool...", "Help", "About"},
        };
        // Separators are actions of the toolbar too, so they are filtered out before the buttons
        // are matched with the commands by position. The seven actions are four commands and three
        // separators.
        QList<QAction*> buttons;
        for (QAction* a : f.frame->m_wndToolBar->actions()) {
            if (!a->isSeparator()) buttons << a;
        }
        QCOMPARE(buttons.size(), 4);
        QCOMPARE(f.frame->m_wndToolBar->actions().size(), 7);  // separators between
        for (int i = 0; i < 4; ++i) {
            QAction* a = f.frame->CommandAction(commands[i].id);
            // Compares pointers: the toolbar holds the very action that CommandAction returns. One
            // action carries both labels, text() with its mnemonic for the menu and iconText() for
            // the button, and enabling it changes both places together.
            QCOMPARE(buttons[i], a);
            QCOMPARE(a->text(), QString(commands[i].menu));
            QCOMPARE(a->iconText(), QString(commands[i].button));
            QCOMPARE(a->toolTip(), QString(commands[i].tip));
            auto* button = qobject_cast<QToolButton*>(f.frame->m_wndToolBar->widgetForAction(a));
            QVERIFY(button);
            QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
            QCOMPARE(f.frame->m_wndToolBar->iconSize(), QSize(48, 48));
        }
        QCOMPARE(f.frame->CommandAction(ID_APP_EXIT)->text(), QString("E&xit"));

        // A highlighted command shows its prompt in status part 0; Search has none.
        f.frame->CommandAction(ID_ACTION_UPGRADE_DEVICE)->hover();
        QCOMPARE(f.frame->StatusText(0), QString("Upgrade Touch Device"));
        // Hovered second on purpose: the empty text shows that the prompt of the Upgrade command
        // is cleared, where a first hover could not tell cleared from not yet set.
        f.frame->CommandAction(ID_ACTION_SEARCH_DEVICE)->hover();
        QCOMPARE(f.frame->StatusText(0), QString());
    }

    void searchListsTheDevicesInTheLogTheListAndTheStatusBar() {
        FrameFixture f;
        // The log already holds text from the start of the frame, so the search's output is
        // compared as an addition to it.
        const QString before = f.LogText();
        QVERIFY(f.Search());
        CheckCommands(*f.frame, {true, false, false});
        QCOMPARE(f.frame->StatusText(0), QString("3 ZELMOR Touch Device"));
        QCOMPARE(ListLabels(f.Page()),
                 QStringList({"1. Bridge Device", "2. I2C Touch Device", "3. USB Touch Device"}));
        // Where each unit sits is the item's tooltip: the controller behind the bridge
        // shares its port and has no serial number of its own.
        QStringList tips;
        for (int i = 0; i < f.Page().m_listDevice->count(); ++i)
            tips << f.Page().m_listDevice->item(i)->toolTip();
        QCOMPARE(tips,
                 QStringList({"Port: 1-1", "Port: 1-1", "Port: 1-2\nSerial Number: ZTP20417"}));
        QCOMPARE(f.Page().m_listDevice->currentRow(), -1);
        CheckPage(f.Page(), {false, false, true, true, true});

        // The expected listing is formatted from the manager's own records by DeviceListing. Since
        // a mistake in that function could appear on both sides of the comparison below, the
        // beginning of the text is also checked against a literal.
        std::vector<TOUCH_DEVICE_INFO> records(3);
        for (int i = 0; i < 3; ++i)
            QVERIFY(f.frame->m_DeviceManager->CopyDeviceRecord(i, records[i]));
        const QString listing = QString::fromStdString(DeviceListing(records.data(), 3));
        QVERIFY(
            listing.startsWith("Found 3 ZELMOR Touch Device\n\t1. Bridge Device\n\t\tUSB VID:"));
        QCOMPARE(f.LogText(),
                 before + "Search touch device...\nSearch touch device completed\n" + listing);
    }

    // Finding nothing is a completed search, not a failure: the count is reported as 0, Search is
    // available again, and the page's path and load controls stay usable.
    void searchOfAnEmptyBenchListsNothing() {
        FrameFixture f(FrameFixture::EmptyBench);
        const QString before = f.LogText();
        QVERIFY(f.Search());
        QCOMPARE(f.frame->StatusText(0), QString("0 ZELMOR Touch Device"));
        QVERIFY(f.LogText().endsWith("Found 0 ZELMOR Touch Device\n\n"));
        QVERIFY(f.LogText().startsWith(before));
        QCOMPARE(f.Page().m_listDevice->count(), 0);
        CheckPage(f.Page(), {false, false, true, true, true});
        CheckCommands(*f.frame, {true, false, false});
    }

    // The frame is built by hand because the constructor of FrameFixture ends the program when
    // OnCreate fails, and that failure is what is wanted here. The last member of the environment
    // is an allocator that returns null for any size.
    void withoutItsBuffersTheFrameIsNotCreated() {
        auto clock = std::make_shared<VirtualClock>();
        auto bench = sim::Bench::MakeDefault(clock, {});
        CMainFrame frame(DeviceManagerEnvironment{
            bench->Backend(), clock, nullptr, {}, [](size_t) -> std::unique_ptr<uint8_t[]> {
                return nullptr;
            }});
        std::vector<BoxRequest> boxes;
        frame.m_showBox = [&](const BoxRequest& request) {
            boxes.push_back(request);
            return IDOK;
        };
        QVERIFY(!frame.OnCreate());
        QCOMPARE(boxes.size(), size_t{1});
        QCOMPARE(boxes[0].text, QString("Not enough memory"));
        QCOMPARE(boxes[0].caption, QString("Error"));
        QCOMPARE(boxes[0].style, uint32_t{MB_OK | MB_ICONERROR});
    }

    // The upgrade column is used twice, for the Upgrade command and for the page's Start button,
    // which have to agree. An empty info text means that the row does not check the device
    // information, as for the USB controller.
    void selectingADeviceEnablesTheCommandsByKind_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<bool>("calibrate");
        QTest::addColumn<QString>("info");
        // The bridge can be started; its starter refuses it (below).
        QTest::newRow("bridge") << BRIDGE << true << false
                                << "USB VID: 0x2D1F\nUSB PID: 0x0003\nProtocol Version: 1.0.2.0\n";
        QTest::newRow("i2c touch")
            << I2C_TOUCH << true << true
            << "X Channel: 30\nY Channel: 18\nX Resolution: 1024\nY Resolution: 600\n"
               "Firmware Version: 1.0.0.4\nProtocol Version: 2.1\n";
        QTest::newRow("usb touch") << USB_TOUCH << true << true << QString();
    }
    void selectingADeviceEnablesTheCommandsByKind() {
        QFETCH(int, row);
        QFETCH(bool, upgrade);
        QFETCH(bool, calibrate);
        QFETCH(QString, info);
        FrameFixture f;
        f.Page().SetHexPathText("/typed/by/hand.hex");
        SearchAndSelect(f, row);
        CheckCommands(*f.frame, {true, upgrade, calibrate});
        CheckPage(f.Page(), {upgrade, false, true, true, true});
        QCOMPARE(f.frame->m_nSelectedDevice, row);
        // After the selection the frame holds the path typed into the page, though no file dialog
        // was used and no file of that name is needed yet.
        QCOMPARE(f.frame->m_szHexPath, QString("/typed/by/hand.hex"));
        if (!info.isEmpty()) QCOMPARE(f.Page().m_editDeviceInfo->toPlainText(), info);

        // Selecting again leaves one copy of the lines.
        const QString shown = f.Page().m_editDeviceInfo->toPlainText();
        f.Page().OnLbnSelchangeDeviceList();
        QCOMPARE(f.Page().m_editDeviceInfo->toPlainText(), shown);

        // A new search keeps the selection in the frame but disables the commands.
        QVERIFY(f.Search());
        CheckCommands(*f.frame, {true, false, false});
        // The index outlives the search although no row is selected any more, so m_nSelectedDevice
        // alone does not tell whether a command may run. The enabled flags do.
        QCOMPARE(f.frame->m_nSelectedDevice, row);
        QVERIFY(f.Page().m_editDeviceInfo->toPlainText().isEmpty());
        CheckPage(f.Page(), {false, false, true, true, true});
    }

    void keyboardFocusAloneSelectsNothing() {
        FrameFixture f;
        QVERIFY(f.Search());
        f.View().m_wndTab->setCurrentIndex(1);
        f.frame->show();
        // The window has to be on screen before the list is given the focus, or the focus change
        // that sets the current row may not take place.
        QVERIFY(QTest::qWaitForWindowExposed(f.frame.get()));
        QListWidget* list = f.Page().m_listDevice;
        // Tab into the list: Qt gives it a current row, but the user chose nothing.
        list->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        // The current row and the selection differ here: row 0 is current while nothing is
        // selected. Code that took currentRow() for the user's choice would enable an upgrade of
        // the bridge after a mere press of Tab.
        QCOMPARE(list->currentRow(), 0);
        QVERIFY(list->selectedItems().isEmpty());
        CheckCommands(*f.frame, {true, false, false});
        CheckPage(f.Page(), {false, false, true, true, true});
        QCOMPARE(f.frame->m_nSelectedDevice, -1);

        // A click on the controller behind the bridge chooses it.
        const QRect item = list->visualItemRect(list->item(I2C_TOUCH));
        // visualItemRect gives viewport coordinates, so the click goes to the viewport and not to
        // the list widget itself.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
        QCOMPARE(f.frame->m_nSelectedDevice, I2C_TOUCH);
        CheckCommands(*f.frame, {true, true, true});
        CheckPage(f.Page(), {true, false, true, true, true});
    }

    void upgradeWithoutASelectedDeviceSaysSo() {
        FrameFixture f;
        QVERIFY(f.Search());
        // Calls the handler directly, because the Upgrade action is disabled without a device and
        // triggering a disabled action does nothing. The handler has to check the selection for
        // itself.
        f.frame->OnUpgradeDevice();
        QCOMPARE(f.boxes.size(), size_t{1});
        QCOMPARE(f.boxes[0].text, QString("No selected device"));
        QCOMPARE(f.boxes[0].caption, QString("Upgrade Firmware"));
        QCOMPARE(f.boxes[0].style, uint32_t{MB_OK | MB_ICONINFORMATION});
        QVERIFY(!f.frame->m_DeviceManager->IsWorkerRunning());
        CheckCommands(*f.frame, {true, false, false});
    }

    void upgradeThroughTheBridgeThenSearchesAgain() {
        FrameFixture f;
        const QString hex = WriteHexFile(m_files, "bridge.hex", IMAGE_SIZE);
        f.Page().SetHexPathText(hex);
        SearchAndSelect(f, I2C_TOUCH);

        // What the user sees while the worker waits for this line.
        bool checked = false;
        QObject::connect(f.frame.get(), &CMainFrame::LogTextHandled, f.frame.get(),
                         [&](const QString& text) {
                             if (text != "Start to upgrade firmware...") return;
                             checked = true;
                             CheckCommands(*f.frame, {false, false, false});
                             CheckPage(f.Page(), {false, true, false, false, false});
                             QCOMPARE(f.frame->StatusText(0), text);
                         });
        QTest::mouseClick(f.Page().m_btnStartUpgrade, Qt::LeftButton);
        QVERIFY(f.frame->m_DeviceManager->IsWorkerRunning() || !f.boxes.empty());
        // Waits through two pieces of work, the upgrade and the search that follows it. That is
        // why the checks below find the list filled again with three devices but no selection.
        QVERIFY(f.WaitIdle());
        QVERIFY(checked);

        // The queue of answers is empty, so the confirmation was answered with OK. Exactly two
        // boxes are expected: the automatic search adds none.
        QCOMPARE(f.BoxTexts(),
                 std::vector<QString>({"Hex File:\n" + hex, "Upgrade firmware success"}));
        QCOMPARE(f.boxes[0].caption, QString("Upgrade Firmware"));
        QCOMPARE(f.boxes[0].style, uint32_t{MB_OKCANCEL | MB_ICONINFORMATION});
        QCOMPARE(f.boxes[1].style, uint32_t{MB_OK | MB_ICONINFORMATION});

        // The automatic search left the idle state without a selection.
        CheckCommands(*f.frame, {true, false, false});
        CheckPage(f.Page(), {false, false, true, true, true});
        QCOMPARE(f.Page().m_listDevice->count(), 3);
        QVERIFY(f.LogText().contains("Upgrade firmware success\n\nSearch touch device...\n"));
        QCOMPARE(f.frame->m_hProgressBar->value(), 100);
        // The search after the upgrade found the controller back in its application,
        // behind the same bridge: a controller there has no serial number of its own.
        QVERIFY(
            f.LogText().contains("\nUpgrade verified by port only: device 2 is back in "
                                 "application mode on port 1-1 with firmware version "));

        const auto expected = HexPattern(IMAGE_SIZE);
        // The bench is shared with the worker, so its state is read under the lock. Being declared
        // after the fixture, the lock is released before the fixture is torn down at the end of
        // the test.
        std::lock_guard lock(f.bench->Lock());
        QCOMPARE(BridgedController(*f.bench).Flash(), expected);
    }

    void upgradeThroughTheUsbBootloader() {
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(m_files, "usb.hex", IMAGE_SIZE));
        SearchAndSelect(f, USB_TOUCH);
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        QCOMPARE(f.BoxTexts().back(), QString("Upgrade firmware success"));
        QVERIFY(f.LogText().contains("Wait device to Bootloader mode...\n"));
        QVERIFY(f.LogText().contains("\nUpgrade verified: device 3 is back in application mode"));
        // The marquee went off after each restart wait: the bar shows its position.
        QCOMPARE(f.frame->m_hProgressBar->maximum(), 100);
        CheckCommands(*f.frame, {true, false, false});
        std::lock_guard lock(f.bench->Lock());
        // The bootloader's flash may be larger than the image, so its size is checked first and
        // only its leading 2048 bytes are compared; an equality test of the whole vectors would be
        // too strict.
        const auto& flashed = UsbTouch(*f.bench).bootFlash;
        const auto expected = HexPattern(IMAGE_SIZE);
        QVERIFY(flashed.size() >= expected.size());
        QVERIFY(std::equal(expected.begin(), expected.end(), flashed.begin()));
    }

    // A progress bar whose range is 0 to 0 shows a busy indicator, so a maximum of 0 means that
    // the marquee is on. The position 40 is posted before it and has to survive the change of
    // range and back.
    void marqueeOffShowsThePositionAgain() {
        FrameFixture f;
        auto& target = *f.frame->Target();
        target.Post(UWM_PROGRESS, 40, 0);
        target.Post(UWM_MARQUEE, 1, 100);
        // This wait is needed before the marquee is switched off: the bar's maximum is normally
        // 100, so the second wait alone could succeed before either message had been handled.
        QVERIFY(WaitUntil([&] { return f.frame->m_hProgressBar->maximum() == 0; }));
        target.Post(UWM_MARQUEE, 0, 100);
        QVERIFY(WaitUntil([&] { return f.frame->m_hProgressBar->maximum() == 100; }));
        QCOMPARE(f.frame->m_hProgressBar->value(), 40);
    }

    void cancelledConfirmationChangesNothing() {
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(m_files, "cancel.hex", IMAGE_SIZE));
        SearchAndSelect(f, I2C_TOUCH);
        f.answers = {IDCANCEL};
        // With IDCANCEL queued the handler returns without starting a worker, so the states can be
        // checked at once. They are those left by the selection, not the idle ones, as no search
        // follows.
        f.Page().OnBnClickedStartUpgrade();
        QCOMPARE(f.boxes.size(), size_t{1});
        QVERIFY(!f.frame->m_DeviceManager->IsWorkerRunning());
        CheckCommands(*f.frame, {true, true, true});
        CheckPage(f.Page(), {true, false, true, true, true});
    }

    void rejectedHexFileLeavesTheStatesAlone() {
        FrameFixture f;
        const QString missing = m_files.filePath("missing.hex");
        f.Page().SetHexPathText(missing);
        SearchAndSelect(f, I2C_TOUCH);
        f.Page().OnBnClickedStartUpgrade();
        // The confirmation comes before the file is opened, so a missing file yields two boxes.
        // The second has OK alone and takes no answer.
        QCOMPARE(f.BoxTexts(), std::vector<QString>(
                                   {"Hex File:\n" + missing, "Open Hex file failed:\n" + missing}));
        QCOMPARE(f.boxes[1].style, uint32_t{MB_OK | MB_ICONERROR});
        QVERIFY(f.LogText().endsWith("Open Hex file failed:\n" + missing + "\n"));
        QVERIFY(!f.frame->m_DeviceManager->IsWorkerRunning());
        CheckCommands(*f.frame, {true, true, true});
        CheckPage(f.Page(), {true, false, true, true, true});
    }

    // The bridge itself takes no image: Start Upgrade reaches the starter, whose box
    // names the device to choose, and nothing else changes.
    void startingTheBridgeIsRefusedByTheStartersBox() {
        FrameFixture f;
        const QString hex = WriteHexFile(m_files, "bridge-itself.hex", IMAGE_SIZE);
        f.Page().SetHexPathText(hex);
        SearchAndSelect(f, BRIDGE);
        QTest::mouseClick(f.Page().m_btnStartUpgrade, Qt::LeftButton);
        // The confirmation is shown first here too; the bridge is refused only after it has been
        // accepted.
        QCOMPARE(f.BoxTexts(),
                 std::vector<QString>({"Hex File:\n" + hex, QString(BRIDGE_NOT_UPGRADABLE)}));
        QCOMPARE(f.boxes[1].caption, QString("Upgrade Firmware"));
        QCOMPARE(f.boxes[1].style, uint32_t{MB_OK | MB_ICONERROR});
        QVERIFY(!f.frame->m_DeviceManager->IsWorkerRunning());
        CheckCommands(*f.frame, {true, true, false});
        CheckPage(f.Page(), {true, false, true, true, true});
    }

    void anEmptyPathAsksForAFileAndStoresIt() {
        FrameFixture f;
        const QString hex = WriteHexFile(m_files, "asked.hex", IMAGE_SIZE);
        SearchAndSelect(f, I2C_TOUCH);

        // With the queue of files empty the hook returns an empty path, which stands for a
        // cancelled dialog. No confirmation may follow, and the stored path has to stay empty.
        f.frame->OnUpgradeDevice();  // cancelled file dialog: nothing else happens
        QCOMPARE(f.fileDialogs, 1);
        QVERIFY(f.boxes.empty());
        QVERIFY(f.frame->m_szHexPath.isEmpty());

        f.files = {hex};
        // The upgrade is cancelled at its confirmation, yet the chosen path must already be in the
        // frame, the page and the settings: it is stored when the file is picked, not when the
        // upgrade runs.
        f.answers = {IDCANCEL};
        f.frame->OnUpgradeDevice();
        QCOMPARE(f.fileDialogs, 2);
        QCOMPARE(f.frame->m_szHexPath, hex);
        QCOMPARE(f.Page().HexPathText(), hex);
        QCOMPARE(QSettings().value(SETTINGS_HEX_PATH).toString(), QString());  // not ours
        // Opened by its path, so the check is on the file in the temporary folder and not merely
        // on the value held by the frame.
        QSettings stored(m_settings->FilePath(), QSettings::IniFormat);
        QCOMPARE(stored.value(SETTINGS_HEX_PATH).toString(), hex);
        QCOMPARE(f.BoxTexts(), std::vector<QString>({"Hex File:\n" + hex}));
        QVERIFY(!f.frame->m_DeviceManager->IsWorkerRunning());

        // With the path set there is no dialog: the confirmation comes at once.
        f.frame->OnUpgradeDevice();
        QCOMPARE(f.fileDialogs, 2);
        QVERIFY(f.WaitIdle());
        QCOMPARE(f.BoxTexts().back(), QString("Upgrade firmware success"));
    }

    void stopUpgradeCancelsAfterTheBlockInFlight() {
        FrameFixture f;
        f.Page().SetHexPathText(WriteHexFile(m_files, "stop.hex", IMAGE_SIZE));
        SearchAndSelect(f, I2C_TOUCH);
        QObject::connect(f.frame.get(), &CMainFrame::LogTextHandled, f.frame.get(),
                         [&](const QString& text) {
                             // The click lands while the worker waits for this line to be handled,
                             // so the stop request is in place before the worker can go on to
                             // finish the image.
                             if (text == "Start to upgrade firmware...")
                                 QTest::mouseClick(f.Page().m_btnStopUpgrade, Qt::LeftButton);
                         });
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(f.WaitIdle());
        QCOMPARE(f.BoxTexts().back(), QString("Cancel firmware upgrade"));
        QCOMPARE(f.boxes.back().style, uint32_t{MB_OK | MB_ICONERROR});
        // A stopped upgrade ends as a successful one does, with a search that clears the
        // selection. A cancelled confirmation, by contrast, leaves the device chosen and the
        // commands enabled.
        CheckCommands(*f.frame, {true, false, false});
        CheckPage(f.Page(), {false, false, true, true, true});
        std::lock_guard lock(f.bench->Lock());
        // The test asks only for less than the full 2048 bytes; how many blocks got through before
        // the stop is left open.
        QVERIFY(BridgedController(*f.bench).Flash().size() < IMAGE_SIZE);
    }

    void calibrationRestoresTheCommandsItFound() {
        FrameFixture f;
        SearchAndSelect(f, I2C_TOUCH);
        bool checked = false;
        QObject::connect(f.frame.get(), &CMainFrame::LogTextHandled, f.frame.get(),
                         [&](const QString& text) {
                             if (text != "Please, do not touch screen") return;
                             checked = true;
                             CheckCommands(*f.frame, {false, false, false});
                             // Stop is disabled as well, unlike during an upgrade: the page offers
                             // no way to break off a calibration.
                             CheckPage(f.Page(), {false, false, false, false, false});
                         });
        // Triggered through the action, which works only because the selection has enabled
        // Calibrate.
        f.frame->CommandAction(ID_ACTION_CALIBRATE_DEVICE)->trigger();
        QVERIFY(f.WaitIdle());
        QVERIFY(checked);
        QCOMPARE(f.BoxTexts(), std::vector<QString>(
                                   {"Calibrate touch device ?", "Calibrate touch device success"}));
        QCOMPARE(f.boxes[0].caption, QString("Calibrate Device"));
        QCOMPARE(f.boxes[0].style, uint32_t{MB_OKCANCEL | MB_ICONEXCLAMATION});
        // No search follows a calibration, so the device is still selected and all three commands
        // come back. The log check below confirms it: the success line is the last text.
        CheckCommands(*f.frame, {true, true, true});
        CheckPage(f.Page(), {true, false, true, true, true});
        QVERIFY(f.LogText().endsWith("Remain 1 second(s)\nCalibrate touch device success\n\n"));
        std::lock_guard lock(f.bench->Lock());
        QCOMPARE(BridgedController(*f.bench).Calibrations(), 1);
    }

    void cancelledCalibrationStartsNothing() {
        FrameFixture f;
        SearchAndSelect(f, I2C_TOUCH);
        f.answers = {IDCANCEL};
        f.frame->OnCalibrateDevice();
        QVERIFY(!f.frame->m_DeviceManager->IsWorkerRunning());
        CheckCommands(*f.frame, {true, true, true});
        std::lock_guard lock(f.bench->Lock());
        QCOMPARE(BridgedController(*f.bench).Calibrations(), 0);
    }

    // Exit while an upgrade runs asks first; Yes stops the upgrade by its own path and
    // quits once it has ended (the controller back in its application), No goes on.
    void exitDuringAnUpgradeAsksAndQuitsOnceTheUpgradeHasEnded() {
        // Each answer gets a fixture of its own, since with Yes the frame has closed by the end of
        // its round.
        for (const int answer : {IDYES, IDNO}) {
            FrameFixture f;
            f.Page().SetHexPathText(WriteHexFile(m_files, "exit.hex", IMAGE_SIZE));
            SearchAndSelect(f, I2C_TOUCH);
            bool openWhenDone = false;
            QObject::connect(
                f.frame.get(), &CMainFrame::LogTextHandled, f.frame.get(),
                [&](const QString& text) {
                    if (text == "Start to upgrade firmware...")
                        f.frame->CommandAction(ID_APP_EXIT)->trigger();
                    // Both texts mark the end of the upgrade, one for each answer. The frame has
                    // to be visible still when they are handled; closing earlier would mean
                    // quitting with the upgrade under way.
                    if (text == "Cancel firmware upgrade" || text == "Upgrade firmware success")
                        openWhenDone = f.frame->isVisible();
                });
            f.answers = {IDOK, answer};  // the confirmation, then the question
            f.Page().OnBnClickedStartUpgrade();
            QVERIFY(WaitUntil([&] {
                // With Yes the sign to wait for is the closed window, which comes after the
                // worker's end. With No the program goes on, and the condition is the same as in
                // WaitIdle.
                return answer == IDYES ? !f.frame->isVisible()
                                       : !f.frame->m_DeviceManager->IsWorkerRunning() &&
                                             f.frame->m_bSearchEnabled;
            }));
            QVERIFY(openWhenDone);
            QVERIFY(f.boxes.size() >= 2);
            QCOMPARE(f.boxes[1].caption, QString("ZELMOR Touch Panel Tool"));
            QCOMPARE(f.boxes[1].text,
                     QString("An upgrade is running. Quitting now leaves the controller in its "
                             "bootloader with a partial image. Stop the upgrade and quit when it "
                             "has ended?"));
            QCOMPARE(f.boxes[1].style, uint32_t{MB_YESNO | MB_ICONQUESTION});
            QCOMPARE(f.BoxTexts().back(), QString(answer == IDYES ? "Cancel firmware upgrade"
                                                                  : "Upgrade firmware success"));
            QCOMPARE(f.frame->isVisible(), answer == IDNO);
            std::lock_guard lock(f.bench->Lock());
            QCOMPARE(BridgedController(*f.bench).Mode(), 'Z');
            // Compares two truth values: after Yes the flash is shorter than 2048 bytes and both
            // sides are true; after No it holds the whole image and both are false.
            QCOMPARE(BridgedController(*f.bench).Flash().size() < IMAGE_SIZE, answer == IDYES);
        }
    }

    // The program ending otherwise while an upgrade runs (the frame destroyed, not
    // closed by Exit) still releases the worker and stops the upgrade.
    void destroyingTheFrameDuringAnUpgradeReleasesTheWorker() {
        FrameFixture f;
        // 64 KiB is 2048 blocks of 32 bytes, against 64 blocks in the other tests, so that the
        // upgrade is still far from its end when the first progress shows.
        f.Page().SetHexPathText(WriteHexFile(m_files, "close.hex", 64 * 1024));
        SearchAndSelect(f, I2C_TOUCH);
        // The manager and the target are both kept here because they are asked for their state
        // after the frame has been destroyed.
        const auto manager = f.frame->m_DeviceManager;
        const auto target = f.frame->Target();
        f.Page().OnBnClickedStartUpgrade();
        QVERIFY(WaitUntil([&] { return f.frame->m_hProgressBar->value() > 0; }));
        // No more events are handled here: the worker soon waits in a send, as it does
        // when the user closes the window; then the frame closes.
        for (int i = 0; i < 20000 && target->WaitingCallers() == 0; ++i)
            QTest::qSleep(1);
        QCOMPARE(target->WaitingCallers(), 1);
        // Destroying the frame has to close the target and let the waiting worker go. If it stayed
        // in its send, the count of waiting callers would not fall back to 0.
        f.DestroyFrame();
        QVERIFY(target->IsClosed());
        QCOMPARE(target->WaitingCallers(), 0);
        // Teardown stopped the upgrade; its end reached no frame.
        QVERIFY(WaitUntil([&] { return !manager->IsWorkerRunning(); }));
        std::lock_guard lock(f.bench->Lock());
        QVERIFY(BridgedController(*f.bench).Flash().size() < 64 * 1024);
    }

    void f1OpensTheAboutBox() {
        FrameFixture f;
        f.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.frame.get()));
        QString title, name;
        bool hasIcon = false;
        // The About box is modal and runs its own event loop until it is closed, so the code that
        // inspects and closes it has to be queued before the key is pressed.
        QTimer::singleShot(0, [&] {
            auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
            // If another widget or none is active, the locals keep their empty values and the
            // comparisons after the key press fail. They are made out there because a failing
            // QCOMPARE in this slot would return before the click on OK and leave the box open.
            if (!about) return;
            title = about->windowTitle();
            if (auto* label = about->findChild<QLabel*>("aboutTitle")) name = label->text();
            if (auto* icon = about->findChild<QLabel*>("aboutIcon"))
                hasIcon = !icon->pixmap().isNull();
            QTest::mouseClick(about->findChild<QPushButton*>("aboutOk"), Qt::LeftButton);
        });
        QTest::keyClick(f.frame.get(), Qt::Key_F1);
        QCOMPARE(title, QString("About ZELMOR TP Tool"));
        QCOMPARE(name, QString("ZELMOR Touch Panel Tool"));
        QVERIFY(hasIcon);
    }
};

// Supplies main(), which runs the private slots as tests. init(), cleanup() and the slot ending in
// _data are not tests themselves; the last feeds its rows to the test of the same name.
QTEST_MAIN(MainFrameTest)
#include "ui_main_frame_test.moc"
