#include "sim/report_descriptor.h"

#include "sim/protocol.h"

namespace zelmor::sim {

namespace {
uint8_t Low(unsigned value) {
    return static_cast<uint8_t>(value & 0xFF);
}
uint8_t High(unsigned value) {
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}
}  // namespace

std::vector<uint8_t> ReportDescriptorFor(const platform::HidCaps& caps) {
    std::vector<uint8_t> d = {0x06, Low(caps.usagePage), High(caps.usagePage)};  // Usage Page
    if (caps.usage <= 0xFF) {
        d.insert(d.end(), {0x09, Low(caps.usage)});  // Usage
    } else {
        d.insert(d.end(), {0x0A, Low(caps.usage), High(caps.usage)});
    }
    d.insert(d.end(), {0xA1, 0x01});  // Collection (Application)
    if (caps.usagePage == protocol::COMMAND_USAGE_PAGE) {
        d.insert(d.end(), {0x85, protocol::COMMAND_ID});  // Report ID
    }
    // Logical Minimum 0, Logical Maximum 255, Report Size 8.
    d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08});
    // The counted length is the data bytes plus the report ID byte (0 without IDs).
    auto field = [&d](uint16_t length, uint8_t mainItem) {
        if (length < 2) return;
        const unsigned count = length - 1u;
        if (count <= 0xFF) {
            d.insert(d.end(), {0x95, Low(count)});  // Report Count
        } else {
            d.insert(d.end(), {0x96, Low(count), High(count)});
        }
        d.insert(d.end(), {0x09, 0x01, mainItem, 0x02});  // Usage, Input/Output (Data, Var)
    };
    field(caps.inputReportByteLength, 0x81);
    field(caps.outputReportByteLength, 0x91);
    d.push_back(0xC0);  // End Collection
    return d;
}

}  // namespace zelmor::sim
