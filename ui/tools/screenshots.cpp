// Renders the main window on the default simulated bench to PNG files: the log after
// a search, the upgrade page with a device selected, and the upgrade page while an
// upgrade runs. Every box is answered with OK. Run on the offscreen platform:
//   QT_QPA_PLATFORM=offscreen zelmor_ui_screenshots OUTPUT_DIR
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <cstdio>

#include "frontend/environment.h"
#include "platform/message.h"
#include "sim/bench.h"
#include "ui/about_dlg.h"
#include "ui/frame_target.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/tools/hex_text.h"
#include "ui/tptool_app.h"
#include "ui/tptool_view.h"
#include "ui/upgrade_page.h"
#include "ui/win_metrics.h"

using namespace zelmor;
using namespace zelmor::ui;

namespace {

template <typename Predicate>
bool WaitUntil(Predicate done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 60000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool Save(QWidget& window, const QString& path) {
    QCoreApplication::processEvents();
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QDir out(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    QTemporaryDir scratch;
    // Keep the user's own settings out of it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
    InstallApplicationLook();

    FrontendOptions options;
    options.simulate = true;
    options.virtualTime = true;
    std::string error;
    auto environment = MakeFrontendEnvironment(options, error);
    if (!environment) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    CMainFrame frame(environment->manager);
    frame.m_showBox = [](const BoxRequest&) { return platform::IDOK; };
    if (!frame.OnCreate()) return 1;
    frame.InitialUpdateFrame();
    frame.setWindowTitle(APP_TITLE);
    frame.show();
    CzelmorTPToolView& view = *frame.GetActiveView();
    CzelmorTPToolTabCtrlDlg2& page = *view.UpgradePage();

    frame.OnSearchDevice();
    if (!WaitUntil([&] { return frame.m_bSearchEnabled; })) return 1;
    bool ok = Save(frame, out.filePath("log-page.png"));

    // A short relative path: the pictures show no folder of this machine.
    const QString outDir = out.absolutePath();
    QDir::setCurrent(scratch.path());
    QDir().mkdir("firmware");
    const QString hexPath = "firmware/touch-1.0.0.5.hex";
    QFile hex(hexPath);
    if (!hex.open(QIODevice::WriteOnly) ||
        hex.write(QByteArray::fromStdString(HexText(0, HexPattern(4096)))) < 0)
        return 1;
    hex.close();
    view.m_wndTab->setCurrentIndex(1);
    page.SetHexPathText(hexPath);
    page.m_listDevice->setCurrentRow(1);  // the controller behind the bridge
    ok = Save(frame, QDir(outDir).filePath("upgrade-page.png")) && ok;

    // Taken while the worker waits for the frame to take this line.
    bool grabbed = false;
    int completeLines = 0;
    QObject::connect(&frame, &CMainFrame::LogTextHandled, &frame, [&](const QString& text) {
        if (!text.contains("(Complete")) return;
        ++completeLines;
        if (completeLines == 4) {
            ok = Save(frame, QDir(outDir).filePath("upgrade-running.png")) && ok;
        } else if (completeLines == 6) {
            view.m_wndTab->setCurrentIndex(0);
            ok = Save(frame, QDir(outDir).filePath("log-running.png")) && ok;
            grabbed = true;
        }
    });
    page.OnBnClickedStartUpgrade();
    if (!WaitUntil([&] { return grabbed && frame.m_bSearchEnabled; })) return 1;

    CAboutDlg about(&frame);
    about.show();
    ok = Save(about, QDir(outDir).filePath("about.png")) && ok;
    return ok ? 0 : 1;
}
