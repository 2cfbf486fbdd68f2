/*
 * Turns the argument list into a CommandLine value and brings up the window in a fixed order.
 * ParseCommandLine needs no application object and prints nothing: help, version and errors come
 * back as an action with a message for the caller to show. InitInstance sets the common look,
 * makes the environment from the parsed options, then builds the document and the frame on top of
 * it, and gives up with a message box at the first failure. What it builds stays in members until
 * the destructor releases it.
 */
#include "ui/tptool_app.h"

#include <QCommandLineParser>
#include <QIcon>
#include <QStringList>
#include <iostream>

#include "frontend/environment.h"
#include "sim/bench.h"
#include "ui/about_dlg.h"
#include "ui/deferred_icon.h"
#include "ui/first_paint_quit.h"
#include "ui/main_frame.h"
#include "ui/message_box.h"
#include "ui/resource.h"
#include "ui/resources.h"
#include "ui/svg_pixmap.h"
#include "ui/tptool_doc.h"
#include "ui/win_metrics.h"

namespace zelmor::ui {

namespace {

constexpr const char* SIMULATE = "simulate";
constexpr const char* SIMULATE_BENCH = "simulate-bench";

// "--simulate=BENCH.json" becomes "--simulate --simulate-bench=BENCH.json": the
// parser's options either always or never take a value.
QStringList SplitSimulate(const QStringList& arguments) {
    QStringList out;
    const QString prefix = QStringLiteral("--simulate=");
    // Arguments without the prefix pass through unchanged and in order, the program name at the
    // front included, which the parser expects there and skips.
    for (const QString& argument : arguments) {
        if (argument.startsWith(prefix)) {
            out << QStringLiteral("--simulate")
                << QStringLiteral("--simulate-bench=") + argument.mid(prefix.size());
        } else {
            out << argument;
        }
    }
    return out;
}

void ShowStartupError(const QString& text) {
    std::cerr << "zelmor-tptool: " << text.toStdString() << "\n";
    // Both callers run while there is no frame, so the box has no parent window.
    RunMessageBox(BoxRequest{nullptr, text, QCoreApplication::applicationName(),
                             platform::MB_OK | platform::MB_ICONERROR});
}

}  // namespace

CzelmorTPToolApp::CzelmorTPToolApp(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName("zelmor-tptool");
    setApplicationVersion(ZELMOR_VERSION_TEXT);
}

CzelmorTPToolApp::~CzelmorTPToolApp() {
    // The frame goes first: its teardown stops a running worker while the bench that
    // the worker talks to still exists.
    m_pMainFrame.reset();
    m_bench.reset();
    // The frame was given a plain pointer to the document, so the document must outlive it.
    m_pDocument.reset();
}

CommandLine ParseCommandLine(const QStringList& arguments) {
    CommandLine result;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "ZELMOR Touch Panel Tool: find the vendor's touch controllers, upgrade their "
        "firmware from Intel HEX files and calibrate them.");
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    QCommandLineOption simulate(
        SIMULATE,
        "Use the simulated bench instead of real devices: the default bench, or with "
        "--simulate=BENCH.json the bench described in that file.");
    QCommandLineOption simulateBench(SIMULATE_BENCH, "The bench file of --simulate.", "BENCH.json");
    // The parser keeps copies of its options, so the flag has to be set before addOptions.
    simulateBench.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption virtualTime("virtual-time",
                                   "With --simulate: every wait and time-out passes at once.");
    QCommandLineOption trace("trace", "Every HID report to standard error.");
    QCommandLineOption profile(
        "profile", "A JSON file with the vendor ID and the bootloader keys to use.", "FILE");
    QCommandLineOption history(
        "history",
        "The history database of upgrades and calibrations (default: "
        "$XDG_DATA_HOME/zelmor-tptool/history.db; with --simulate, none unless given).",
        "FILE");
    QCommandLineOption noHistory("no-history", "Record no upgrade or calibration.");
    QCommandLineOption quitAfterFirstPaint(
        "quit-after-first-paint",
        "Quit as soon as the window has been painted once (for measuring the start-up).");
    parser.addOptions({simulate, simulateBench, virtualTime, trace, profile, history, noHistory,
                       quitAfterFirstPaint});
    // parse() only reports a failure, where process() would print and exit by itself and needs an
    // application object. A bad option wins over the rest: "--help --bogus" ends as Error, while
    // "--help extra" still ends as Help because positional arguments are checked later.
    if (!parser.parse(SplitSimulate(arguments))) {
        result.action = CommandLine::Error;
        result.message = parser.errorText();
        return result;
    }
    if (parser.isSet(help) || parser.isSet("help-all")) {
        result.action = CommandLine::Help;
        // Parsed before the application exists, so the parser cannot name the program.
        result.message =
            parser.helpText().replace(QStringLiteral("<executable_name>"), "zelmor-tptool");
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Version;
        result.message = QString("zelmor-tptool ") + ZELMOR_VERSION_TEXT;
        return result;
    }
    // A bench file is accepted only after an equals sign: "--simulate b.json" leaves b.json as a
    // positional argument and ends here with "unexpected argument b.json".
    if (!parser.positionalArguments().isEmpty()) {
        result.action = CommandLine::Error;
        result.message = "unexpected argument " + parser.positionalArguments().front();
        return result;
    }
    FrontendOptions& options = result.options;
    // "--simulate=b.json" arrives as two options and gives simulate = true and benchFile =
    // "b.json"; a bare "--simulate" leaves benchFile empty. The hidden option alone also turns
    // simulation on.
    options.simulate = parser.isSet(simulate) || parser.isSet(simulateBench);
    options.benchFile = parser.value(simulateBench).toStdString();
    options.virtualTime = parser.isSet(virtualTime);
    options.trace = parser.isSet(trace);
    // The deleter does nothing because std::cerr is not ours to delete; the shared pointer merely
    // lends it out.
    options.traceStream = std::shared_ptr<std::ostream>(&std::cerr, [](std::ostream*) {});
    options.profileFile = parser.value(profile).toStdString();
    result.history.file = parser.value(history).toStdString();
    result.history.disabled = parser.isSet(noHistory);
    result.history.simulated = options.simulate;
    result.quitAfterFirstPaint = parser.isSet(quitAfterFirstPaint);
    return result;
}

void InstallApplicationLook() {
    InitResources();
    // The name of the current style is read before setStyle replaces that style. The application
    // takes ownership of the new one.
    QApplication::setStyle(new DeferredIconStyle(QApplication::style()->name()));
    InstallFontSubstitutions();
    // The sizes X11 takes a window icon at, drawn at build time.
    QApplication::setWindowIcon(PrerenderedIcon(":/res/zelmor-tptool.svg", {16, 32, 64, 128}));
}

bool CzelmorTPToolApp::InitInstance(const FrontendOptions& options, const HistoryTarget& history) {
    InstallApplicationLook();

    std::string error;
    auto environment = MakeFrontendEnvironment(options, error);
    if (!environment) {
        ShowStartupError(QString::fromStdString(error));
        return false;
    }
    // The environment is a local that ends with this function; this member keeps a share of the
    // bench for as long as the application needs it.
    m_bench = environment->bench;

    m_pDocument = std::make_unique<CzelmorTPToolDoc>();
    m_pDocument->OnNewDocument();
    m_pMainFrame = std::make_unique<CMainFrame>(environment->manager, m_pDocument.get());
    // Set before OnCreate, so that the frame already knows its history target while it creates
    // itself.
    m_pMainFrame->m_history = history;
    if (!m_pMainFrame->OnCreate()) {
        // The half-built frame is dropped before the box opens, so MainFrame() returns null from
        // here on. The document and the bench stay until the destructor.
        m_pMainFrame.reset();
        ShowStartupError("Failed to create empty document.");
        return false;
    }
    m_pMainFrame->InitialUpdateFrame();
    m_pMainFrame->show();
    m_pMainFrame->setWindowTitle(APP_TITLE);
    return true;
}

void CzelmorTPToolApp::QuitAfterFirstPaint() {
    // An event filter sees only events delivered after it is installed, so this belongs between a
    // successful InitInstance and the start of the event loop. Without a frame the call does
    // nothing.
    if (m_pMainFrame) m_pMainFrame->installEventFilter(new FirstPaintQuit(m_pMainFrame.get()));
}

void CzelmorTPToolApp::OnAppAbout() {
    CAboutDlg::Run(m_pMainFrame.get());
}

}  // namespace zelmor::ui
