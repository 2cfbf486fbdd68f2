#include "cli/session.h"

#include <ostream>

namespace zelmor::cli {

bool OpenSession(const GlobalOptions& options, std::ostream& out, std::ostream& err,
                 Session& session) {
    FrontendOptions frontend;
    frontend.simulate = options.simulate;
    frontend.benchFile = options.benchFile;
    frontend.virtualTime = options.virtualTime;
    frontend.trace = options.trace;
    session.frame = std::make_shared<CliFrame>(out, err);
    frontend.traceStream = session.frame->ErrorLineStream();
    frontend.profileFile = options.profileFile;
    std::string error;
    auto environment = MakeFrontendEnvironment(frontend, error);
    if (!environment) {
        err << "zelmor-tptool-cli: " << error << '\n';
        return false;
    }
    session.environment = std::move(*environment);
    DeviceManagerEnvironment managerEnvironment = session.environment.manager;
    managerEnvironment.desktop = session.frame;
    session.manager = CTouchDeviceManager::Create(std::move(managerEnvironment));
    if (!session.manager->HasBuffers()) {
        err << "zelmor-tptool-cli: Not enough memory\n";
        return false;
    }
    session.manager->SetMainFrame(session.frame);
    return true;
}

int Search(Session& session) {
    if (!session.manager->StartSearch(session.frame)) return -1;
    for (;;) {
        PostedMessage message = session.frame->Next();
        if (message.msg == platform::UWM_SEARCH_DONE) return static_cast<int>(message.wParam);
    }
}

}  // namespace zelmor::cli
