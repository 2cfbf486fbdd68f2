// The frame's "window" as the workers see it: blocking sends for log lines, posts for
// everything else, and modal message boxes that block the calling worker until closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelmor::platform {

inline constexpr uint32_t WM_USER = 0x0400;

// Frame messages sent by the workers.
enum : uint32_t {
    UWM_LOG_TEXT = WM_USER + 1,        // sent; wParam: const char* (UTF-8, NUL-terminated)
    UWM_PROGRESS = WM_USER + 2,        // posted; wParam: percent 0..100
    UWM_UPGRADE_DONE = WM_USER + 3,    // posted once at the end of every upgrade
    UWM_MARQUEE = WM_USER + 4,         // posted; wParam 1 on / 0 off, lParam interval ms
    UWM_SEARCH_DONE = WM_USER + 5,     // posted; wParam: number of devices found
    UWM_CALIBRATE_DONE = WM_USER + 6,  // posted once at the end of every calibration
};

// Message box styles and answers, with the values of the original platform so the
// styles read the same everywhere.
enum : uint32_t {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNO = 0x04,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_BUTTONMASK = 0x0F,
    MB_ICONMASK = 0xF0,
};
enum : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

class MessageTarget {
public:
    virtual ~MessageTarget() = default;

    // Delivers the message and returns when the receiver has handled it. For
    // UWM_LOG_TEXT the text behind wParam is valid only during the call.
    virtual intptr_t Send(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;

    // Queues the message and returns at once.
    virtual bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;

    // A modal box owned by this target; returns IDOK or IDCANCEL when it is closed.
    virtual int MessageBox(std::string_view text, std::string_view caption, uint32_t style) = 0;
};

// Shows a box that no window owns (used when a starter is given no frame at all).
class DesktopBoxes {
public:
    virtual ~DesktopBoxes() = default;
    virtual int MessageBox(std::string_view text, std::string_view caption, uint32_t style) = 0;
};

}  // namespace zelmor::platform
