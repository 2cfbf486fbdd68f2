// What an interface of the vendor is, from its product ID and capabilities.
#pragma once

#include <cstdint>

#include "platform/hid.h"

namespace zelmor {

enum class Candidate { UsbTouch, Bridge, Bootloader, Ignored };

bool IsAcceptedProduct(uint16_t productId);
Candidate Classify(const platform::HidCaps& caps, uint16_t productId);
// The candidate a record of this kind was made from.
Candidate CandidateOfKind(uint32_t kind);

}  // namespace zelmor
