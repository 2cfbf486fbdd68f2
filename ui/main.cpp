// zelmor-tptool: the desktop program.
#include "ui/tptool_app.h"

int main(int argc, char** argv) {
    zelmor::ui::CzelmorTPToolApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    return app.exec();
}
