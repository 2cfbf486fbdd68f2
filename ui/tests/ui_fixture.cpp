/*
 * Runs the real main frame on a simulated bench and feeds its message boxes and file dialogs from
 * queues the test fills, so that whole commands run unattended. A test starts a command, a worker
 * carries it out, and WaitUntil keeps handling events until the wanted state is reached.
 * TemporarySettings has to exist before the frame, because redirecting the settings path affects
 * only QSettings objects made afterwards.
 */
#include "ui_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>

#include "frontend/environment.h"
#include "ui/log_page.h"
#include "ui/tools/hex_text.h"
#include "ui/tptool_app.h"
#include "ui/tptool_view.h"
#include "ui/upgrade_page.h"

namespace zelmor::ui::test {

TemporarySettings::TemporarySettings() {
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
}

QString TemporarySettings::FilePath() const {
    return m_dir.filePath("ZELMOR/TPTool.conf");
}

FrameFixture::FrameFixture(BenchKind kind) : clock(std::make_shared<platform::VirtualClock>()) {
    // The program's own style, fonts and icons, set anew for every window as the
    // program sets them once.
    InstallApplicationLook();
    const DeviceProfile profile{};
    bench = kind == DefaultBench ? sim::Bench::MakeDefault(clock, ToBenchProfile(profile))
                                 : std::make_shared<sim::Bench>(clock, ToBenchProfile(profile));
    frame = std::make_unique<CMainFrame>(
        DeviceManagerEnvironment{bench->Backend(), clock, nullptr, profile});
    // This hook goes in before OnCreate because creation can raise a box itself, as it does when
    // its buffers cannot be allocated.
    frame->m_showBox = [this](const BoxRequest& request) -> int {
        const RecordedBox box{request.text, request.caption, request.style};
        boxes.push_back(box);
        if (onBox) onBox(box);
        const uint32_t buttons = request.style & platform::MB_BUTTONMASK;
        if (buttons == platform::MB_YESNO && answers.empty()) return platform::IDYES;
        // A box with OK alone takes nothing from the queue: with answers {IDCANCEL}, an
        // information box leaves that entry for the next OK/Cancel or Yes/No box.
        if ((buttons != platform::MB_OKCANCEL && buttons != platform::MB_YESNO) || answers.empty())
            return platform::IDOK;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    };
    auto fileDialog = [this](QWidget*) {
        ++fileDialogs;
        if (files.empty()) return QString();
        QString path = files.front();
        files.pop_front();
        return path;
    };
    frame->m_openHexFile = fileDialog;
    if (!frame->OnCreate()) qFatal("the frame was not created");
    frame->InitialUpdateFrame();
    // The page is reached through the active view, so its hook has to wait until the frame has
    // been created.
    Page().m_openHexFile = fileDialog;
    frame->show();
}

FrameFixture::~FrameFixture() {
    DestroyFrame();
}

void FrameFixture::DestroyFrame() {
    frame.reset();
}

CzelmorTPToolView& FrameFixture::View() const {
    return *frame->GetActiveView();
}
CzelmorTPToolTabCtrlDlg1& FrameFixture::LogPage() const {
    return *View().m_pageLog;
}
CzelmorTPToolTabCtrlDlg2& FrameFixture::Page() const {
    return *View().UpgradePage();
}
QString FrameFixture::LogText() const {
    return LogPage().m_wndLog->toPlainText();
}

bool FrameFixture::Search() {
    frame->OnSearchDevice();
    return WaitIdle();
}

bool FrameFixture::WaitIdle() {
    // A finished worker is not enough: an upgrade is followed by an automatic search, so the
    // Search flag is asked as well.
    return WaitUntil(
        [&] { return !frame->m_DeviceManager->IsWorkerRunning() && frame->m_bSearchEnabled; });
}

std::vector<QString> FrameFixture::BoxTexts() const {
    std::vector<QString> texts;
    for (const RecordedBox& box : boxes)
        texts.push_back(box.text);
    return texts;
}

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // The condition is tested before the time, so one that already holds succeeds without any
        // event being handled.
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

QString WriteHexFile(const QTemporaryDir& dir, const QString& name, size_t size) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(QByteArray::fromStdString(HexText(0, HexPattern(size))));
    return path;
}

sim::ControllerModel& BridgedController(sim::Bench& bench) {
    for (auto& d : bench.Devices()) {
        if (d.name == "bridge") return *d.controller;
    }
    qFatal("no bridge on the bench");
}

}  // namespace zelmor::ui::test
