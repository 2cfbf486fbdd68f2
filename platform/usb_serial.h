// The USB serial number of a unit, as the backends hand it on.
#pragma once

#include <string>
#include <string_view>

namespace zelmor::platform {

// `text` when it can be the serial number string of a USB device: UTF-8 of 1 to 126
// characters (what a string descriptor holds), none of them a control character;
// otherwise empty, no serial number. A text cut or garbled on its way would name
// another unit, or one that does not exist.
std::string UsbSerialNumber(std::string_view text);

}  // namespace zelmor::platform
