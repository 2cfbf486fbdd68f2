// The frame's message boxes: the request a box is made from, and the function that
// shows one. Tests replace the function to answer boxes without a modal loop.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>

class QWidget;

namespace zelmor::ui {

struct BoxRequest {
    QWidget* owner = nullptr;
    QString text;
    QString caption;
    uint32_t style = 0;  // platform::MB_* buttons and icon
};

// Returns platform::IDOK or platform::IDCANCEL; IDYES or IDNO for MB_YESNO.
using BoxPresenter = std::function<int(const BoxRequest&)>;

// A modal QMessageBox owned by request.owner, with the buttons and icon of the style.
int RunMessageBox(const BoxRequest& request);

}  // namespace zelmor::ui
