// zelmor-tptool: the desktop program.
#include <QStringList>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/tptool_app.h"

namespace {

// What to do instead when the window cannot be shown.
constexpr const char* WITHOUT_DISPLAY =
    "start it in a desktop session, or use zelmor-tptool-cli on a terminal (zelmor-tptool-cli "
    "--help)";

#ifdef __linux__
bool Unset(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

// What the platform was to use: "QT_QPA_PLATFORM=xcb", "DISPLAY=:0".
std::string Platform() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (!Unset(name)) return std::string(name) + "=" + std::getenv(name);
    return "none";
}

// Qt ends the program with an abort when no platform plugin starts, after a page of
// its own about plugins: a display that was named but cannot be opened says how to run
// the program instead, and ends it with status 1.
QtMessageHandler qtHandler = nullptr;
void ExitWithoutPlatform(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg && text.contains("platform plugin")) {
        std::fprintf(stderr, "zelmor-tptool: cannot show the window (%s): %s\n", Platform().c_str(),
                     WITHOUT_DISPLAY);
        std::_Exit(1);
    }
    if (qtHandler) qtHandler(type, context, text);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const zelmor::ui::CommandLine command = zelmor::ui::ParseCommandLine(arguments);
    switch (command.action) {
        case zelmor::ui::CommandLine::Help:
        case zelmor::ui::CommandLine::Version:
            // A text that could not be written (a full disk, a closed output) is a
            // failure, as it is to the command-line tool.
            if (std::printf("%s\n", qPrintable(command.message)) < 0 || std::fflush(stdout) != 0) {
                std::fprintf(stderr, "zelmor-tptool: standard output could not be written\n");
                return 1;
            }
            return 0;
        case zelmor::ui::CommandLine::Error:
            std::fprintf(stderr, "zelmor-tptool: %s\n", qPrintable(command.message));
            return 2;
        case zelmor::ui::CommandLine::Run:
            break;
    }
#ifdef __linux__
    // Nowhere to show the window (a terminal over SSH, a service): say so before Qt
    // tries. QT_QPA_PLATFORM chooses a platform that needs none, such as offscreen.
    if (Unset("QT_QPA_PLATFORM") && Unset("DISPLAY") && Unset("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "zelmor-tptool: no display to show the window on (neither DISPLAY nor "
                     "WAYLAND_DISPLAY is set): %s\n",
                     WITHOUT_DISPLAY);
        return 1;
    }
    qtHandler = qInstallMessageHandler(ExitWithoutPlatform);
#endif
    zelmor::ui::CzelmorTPToolApp app(argc, argv);
#ifdef __linux__
    qInstallMessageHandler(qtHandler);
#endif
    if (!app.InitInstance(command.options, command.history)) return 1;
    if (command.quitAfterFirstPaint) app.QuitAfterFirstPaint();
    return app.exec();
}
