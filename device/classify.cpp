/*
 * Sorts a HID interface into the kind of device behind it. Classify decides from the report
 * lengths, usage and product ID; CandidateOfKind goes the other way, from a record's kind back to
 * the candidate. Both give Ignored for what they do not recognise.
 */
#include "device/classify.h"

#include "device/device_types.h"

namespace zelmor {

bool IsAcceptedProduct(uint16_t productId) {
    return productId == PRODUCT_USB_TOUCH || productId == PRODUCT_CASE_C ||
           productId == PRODUCT_BRIDGE || productId == PRODUCT_CASE_C_ALT;
}

Candidate Classify(const platform::HidCaps& caps, uint16_t productId) {
    const bool command64 = caps.usagePage == 0xFF00 && caps.usage == 1 &&
                           caps.inputReportByteLength == COMMAND_REPORT_LENGTH &&
                           caps.outputReportByteLength == COMMAND_REPORT_LENGTH;
    // The product ID matters only for the command interface; the two bootloader tests below go by
    // usage alone and need just non-zero report lengths.
    if (command64 && productId == PRODUCT_USB_TOUCH) return Candidate::UsbTouch;
    if (command64 && productId == PRODUCT_BRIDGE) return Candidate::Bridge;
    // Product IDs 2 and 16 with these capabilities name no device the program knows
    // how to talk to; they are not counted, so every counted record holds a device.
    const bool lengths = caps.inputReportByteLength != 0 && caps.outputReportByteLength != 0;
    if (lengths && caps.usagePage == 0xFFA0 && caps.usage == 1) return Candidate::Bootloader;
    if (lengths && caps.usagePage == 0x0001 && caps.usage == 0) return Candidate::Bootloader;
    return Candidate::Ignored;
}

Candidate CandidateOfKind(uint32_t kind) {
    switch (kind) {
        case DEVICE_USB_TOUCH:
            return Candidate::UsbTouch;
        // Several kinds lead back to one candidate, so the I2C kinds count as Bridge, not as
        // candidates of their own.
        case DEVICE_BRIDGE:
        case DEVICE_I2C_TOUCH:
        case DEVICE_I2C_BOOTLOADER:
            return Candidate::Bridge;
        case DEVICE_USB_BOOTLOADER:
            return Candidate::Bootloader;
        default:
            return Candidate::Ignored;
    }
}

}  // namespace zelmor
