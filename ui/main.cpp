// zelmor-tptool: the desktop program.
#include <QStringList>
#include <cstdio>

#include "ui/tptool_app.h"

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const zelmor::ui::CommandLine command = zelmor::ui::ParseCommandLine(arguments);
    switch (command.action) {
        case zelmor::ui::CommandLine::Help:
        case zelmor::ui::CommandLine::Version:
            std::printf("%s\n", qPrintable(command.message));
            return 0;
        case zelmor::ui::CommandLine::Error:
            std::fprintf(stderr, "zelmor-tptool: %s\n", qPrintable(command.message));
            return 2;
        case zelmor::ui::CommandLine::Run:
            break;
    }
    zelmor::ui::CzelmorTPToolApp app(argc, argv);
    if (!app.InitInstance(command.options, command.history)) return 1;
    if (command.quitAfterFirstPaint) app.QuitAfterFirstPaint();
    return app.exec();
}
