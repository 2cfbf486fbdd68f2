#include "ui/message_box.h"

#include <QMessageBox>

#include "platform/message.h"

namespace zelmor::ui {

int RunMessageBox(const BoxRequest& request) {
    using namespace platform;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (request.style & MB_ICONMASK) {
        case MB_ICONERROR:
            icon = QMessageBox::Critical;
            break;
        case MB_ICONQUESTION:
            icon = QMessageBox::Question;
            break;
        case MB_ICONEXCLAMATION:
            icon = QMessageBox::Warning;
            break;
        case MB_ICONINFORMATION:
            icon = QMessageBox::Information;
            break;
        default:
            break;
    }
    const uint32_t buttons = request.style & MB_BUTTONMASK;
    if (buttons == MB_YESNO) {
        QMessageBox box(icon, request.caption, request.text, QMessageBox::Yes | QMessageBox::No,
                        request.owner);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        box.exec();
        // Closed without an answer: No, which changes nothing.
        return box.clickedButton() == box.button(QMessageBox::Yes) ? IDYES : IDNO;
    }
    const bool okCancel = buttons == MB_OKCANCEL;
    QMessageBox box(icon, request.caption, request.text,
                    okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok,
                    request.owner);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(okCancel ? QMessageBox::Cancel : QMessageBox::Ok);
    box.exec();
    // Closing a box that has a Cancel button counts as Cancel; a box with only OK
    // answers OK however it is closed.
    if (!okCancel) return IDOK;
    return box.clickedButton() == box.button(QMessageBox::Ok) ? IDOK : IDCANCEL;
}

}  // namespace zelmor::ui
