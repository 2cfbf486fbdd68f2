/*
 * Opens the session a command works in, and holds the shared steps for confirming, refusing and
 * searching. OpenSession makes the frame first, because the trace may go through it, then the
 * environment, then the manager that uses both. Search needs a session that opened successfully:
 * it starts the manager and reads the result from the frame's messages.
 */
#include "cli/session.h"

#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace zelmor::cli {

// A false return can leave the session partly filled, with a frame but no usable manager.
bool OpenSession(const GlobalOptions& options, std::ostream& out, std::ostream& err,
                 Session& session, std::shared_ptr<std::ostream> trace, FramePrinting printing) {
    FrontendOptions frontend;
    frontend.simulate = options.simulate;
    frontend.benchFile = options.benchFile;
    frontend.virtualTime = options.virtualTime;
    frontend.trace = options.trace;
    session.frame = std::make_shared<CliFrame>(out, err, printing);
    frontend.traceStream = trace ? std::move(trace) : session.frame->ErrorLineStream();
    frontend.profileFile = options.profileFile;
    std::string error;
    auto environment = MakeFrontendEnvironment(frontend, error);
    if (!environment) {
        err << "zelmor-tptool-cli: " << error << '\n';
        return false;
    }
    session.environment = std::move(*environment);
    // Managers made from this environment later (one per unit) share the bus with this
    // one: one lock keeps their searches and opens apart.
    session.environment.manager.deviceLock = std::make_shared<std::recursive_mutex>();
    // Copied after the lock is set, so both share it. The desktop goes into the copy alone, which
    // keeps this frame out of the environment later managers are made from.
    DeviceManagerEnvironment managerEnvironment = session.environment.manager;
    managerEnvironment.desktop = session.frame;
    session.manager = CTouchDeviceManager::Create(std::move(managerEnvironment));
    if (!session.manager->HasBuffers()) {
        err << "zelmor-tptool-cli: Not enough memory\n";
        return false;
    }
    session.manager->SetMainFrame(session.frame);
    session.manager->SetRestartWait(options.waitForDevice ? RestartWait::Device
                                                          : RestartWait::Fixed);
    return true;
}

std::string ConfirmationRefusal(const GlobalOptions& options, const std::string& what) {
    if (options.json) return what + " needs a confirmation, and --json never prompts: pass --yes";
    return what + " needs a confirmation: run it on a terminal or pass --yes";
}

bool ConfirmQuestion(const GlobalOptions& options, std::istream& in, std::ostream& err,
                     const std::string& caption, const std::string& text) {
    if (options.yes) return true;
    // Captions every line: "A\nB" prints two, and an empty text still prints one.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        err << caption << ": " << text.substr(start, end - start) << '\n';
        start = end + 1;
    }
    err << "Continue? [y/N] " << std::flush;
    std::string answer;
    // End of input counts as no, as does any answer but the three below, "Yes" included.
    if (!std::getline(in, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

// Returns the code unchanged, so a caller can report and return in one statement.
int Refuse(const GlobalOptions& options, std::ostream& err, std::ostream& out, const char* command,
           const std::string& text, int code) {
    if (options.json) {
        out << nlohmann::json{{"command", command},
                              {"outcome", code == EXIT_USAGE ? "refused" : "failed"},
                              {"error", text}}
                   .dump(2)
            << '\n'
            << std::flush;
    } else {
        err << "zelmor-tptool-cli: " << text << '\n';
    }
    return code;
}

// Returns the count from the finished search, or -1 when it could not start or failed, which keeps
// failure apart from a count of 0. Other messages that arrive meanwhile are taken from the frame
// and dropped.
int Search(Session& session) {
    if (!session.manager->StartSearch(session.frame)) return -1;
    for (;;) {
        PostedMessage message = session.frame->Next();
        if (message.msg != platform::UWM_SEARCH_DONE) continue;
        // A search that saw no interface at all found nothing: its count is no answer.
        if (session.manager->PublishedSearchFailed()) return -1;
        return static_cast<int>(message.wParam);
    }
}

}  // namespace zelmor::cli
