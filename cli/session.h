// One command's device manager, with the command-line frame as its message target.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "cli/cli_frame.h"
#include "cli/commands.h"
#include "device/touch_device_manager.h"
#include "frontend/environment.h"

namespace zelmor::cli {

struct Session {
    std::shared_ptr<CliFrame> frame;
    std::shared_ptr<CTouchDeviceManager> manager;
    FrontendEnvironment environment;

    ~Session() {
        if (manager) manager->Teardown();
    }
};

// Builds the device manager for a command, with a frame that prints to `out` and `err`;
// false with a message on `err` on error. `trace`: where the report trace goes (empty:
// standard error, in order with the frame's other texts).
bool OpenSession(const GlobalOptions& options, std::ostream& out, std::ostream& err,
                 Session& session, std::shared_ptr<std::ostream> trace = {},
                 FramePrinting printing = FramePrinting::OnOwnThread);

// A failure before a procedure starts, a usage error (2) or a failed step (1): a JSON
// object on `out` with --json, a line on `err` otherwise. Returns `code`.
int Refuse(const GlobalOptions& options, std::ostream& err, std::ostream& out, const char* command,
           const std::string& text, int code);

// Why a command that needs a confirmation does not start without --yes: `what` ("the
// upgrade") needs one, and --json never prompts, or there is no terminal to ask on.
std::string ConfirmationRefusal(const GlobalOptions& options, const std::string& what);

// Asks an OK/Cancel question on the terminal, each line of it under the caption;
// --yes answers OK.
bool ConfirmQuestion(const GlobalOptions& options, std::istream& in, std::ostream& err,
                     const std::string& caption, const std::string& text);

// What a command says of a search that could not enumerate the HID interfaces.
inline constexpr const char* SEARCH_FAILED =
    "the search failed: the HID devices could not be enumerated";

// Runs a search on its worker and waits for its end; the count, or -1 when the search
// could not start or could not enumerate the HID interfaces (the manager's
// PublishedSearchFailed tells which).
int Search(Session& session);

}  // namespace zelmor::cli
