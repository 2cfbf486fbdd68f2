#include "platform/usb_port.h"

#include <cstddef>

namespace zelmor::platform {

bool IsUsbPortPath(std::string_view port) {
    size_t pos = 0;
    int numbers = 0;
    while (pos < port.size()) {
        const size_t start = pos;
        unsigned value = 0;
        while (pos < port.size() && port[pos] >= '0' && port[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(port[pos] - '0');
            ++pos;
        }
        if (pos == start || port[start] == '0' || value > 255) return false;
        ++numbers;
        if (pos == port.size()) break;
        const char separator = numbers == 1 ? '-' : '.';
        if (port[pos] != separator || numbers > MAX_USB_PORT_NUMBERS) return false;
        ++pos;
        if (pos == port.size()) return false;
    }
    return numbers >= 2;
}

}  // namespace zelmor::platform
