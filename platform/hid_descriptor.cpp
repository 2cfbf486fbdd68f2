#include "platform/hid_descriptor.h"

#include <array>
#include <cstddef>

namespace zelmor::platform {

namespace {

// Item types of the short item prefix (bits 2-3).
constexpr unsigned kTypeMain = 0;
constexpr unsigned kTypeGlobal = 1;
constexpr unsigned kTypeLocal = 2;

// Main item tags.
constexpr unsigned kMainInput = 0x8;
constexpr unsigned kMainOutput = 0x9;
constexpr unsigned kMainCollection = 0xA;
constexpr unsigned kMainEndCollection = 0xC;
// (Feature, 0xB, declares no input or output data and needs no handling.)

// Global item tags.
constexpr unsigned kGlobalUsagePage = 0x0;
constexpr unsigned kGlobalReportSize = 0x7;
constexpr unsigned kGlobalReportId = 0x8;
constexpr unsigned kGlobalReportCount = 0x9;
constexpr unsigned kGlobalPush = 0xA;
constexpr unsigned kGlobalPop = 0xB;
constexpr unsigned kGlobalLastDefined = kGlobalPop;  // tags above are reserved

// Local item tags.
constexpr unsigned kLocalUsage = 0x0;
constexpr unsigned kLocalUsageMinimum = 0x1;

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint32_t kCollectionApplication = 0x01;

// Bounds that keep every count in range of the uint16 lengths and the work finite.
constexpr size_t kGlobalStackDepth = 8;
constexpr uint32_t kMaxReportSizeBits = 256;
constexpr uint32_t kMaxReportBytes = UINT16_MAX - 1;  // +1 for the ID must still fit
constexpr uint64_t kMaxReportBits = uint64_t{kMaxReportBytes} * 8;
constexpr uint32_t kMaxReportId = 255;

struct GlobalState {
    uint32_t usagePage = 0;
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;  // 0 while the descriptor has declared no report ID
};

enum Direction : size_t { kInput = 0, kOutput = 1, kDirections = 2 };

enum class TopLevel { Before, Inside, After };

uint16_t LongestReportLength(const std::array<uint32_t, kMaxReportId + 1>& bitsPerId) {
    uint32_t longest = 0;
    for (uint32_t bits : bitsPerId) {
        const uint32_t bytes = (bits + 7) / 8;
        if (bytes > longest) longest = bytes;
    }
    return longest == 0 ? uint16_t{0} : static_cast<uint16_t>(longest + 1);
}

}  // namespace

bool ReadHidCaps(std::span<const uint8_t> descriptor, HidCaps& caps) {
    GlobalState global;
    std::array<GlobalState, kGlobalStackDepth> stack{};
    size_t stackDepth = 0;

    // The first usage declared since the last main item names a collection.
    bool haveUsage = false;
    uint32_t firstUsage = 0;
    bool firstUsageExtended = false;

    size_t collectionDepth = 0;
    TopLevel topLevel = TopLevel::Before;
    HidCaps found;
    std::array<std::array<uint32_t, kMaxReportId + 1>, kDirections> bits{};

    const size_t size = descriptor.size();
    size_t pos = 0;
    while (pos < size) {
        const uint8_t prefix = descriptor[pos];
        const size_t left = size - pos - 1;  // bytes after the prefix

        if (prefix == kLongItemPrefix) {
            // bDataSize, bLongItemTag, data: no long item tags are defined, so the
            // item is skipped whole.
            if (left < 2) return false;
            const size_t dataSize = descriptor[pos + 1];
            if (left - 2 < dataSize) return false;
            pos += 3 + dataSize;
            continue;
        }

        const size_t dataSize = (prefix & 0x3u) == 3 ? 4 : (prefix & 0x3u);
        if (left < dataSize) return false;
        uint32_t value = 0;
        for (size_t i = 0; i < dataSize; ++i) {
            value |= uint32_t{descriptor[pos + 1 + i]} << (8 * i);
        }
        pos += 1 + dataSize;

        const unsigned type = (prefix >> 2) & 0x3u;
        const unsigned tag = prefix >> 4;

        if (type == kTypeMain) {
            switch (tag) {
                case kMainInput:
                case kMainOutput: {
                    if (topLevel != TopLevel::Inside) break;
                    uint32_t& total = bits[tag == kMainInput ? kInput : kOutput][global.reportId];
                    // Both factors are bounded when set, so the product cannot wrap.
                    const uint64_t sum =
                        uint64_t{total} + uint64_t{global.reportSize} * global.reportCount;
                    if (sum > kMaxReportBits) return false;
                    total = static_cast<uint32_t>(sum);
                    break;
                }
                case kMainCollection:
                    if (collectionDepth == 0 && topLevel == TopLevel::Before &&
                        value == kCollectionApplication) {
                        topLevel = TopLevel::Inside;
                        const uint32_t page =
                            firstUsageExtended ? firstUsage >> 16 : global.usagePage;
                        found.usagePage = static_cast<uint16_t>(page);
                        found.usage = haveUsage ? static_cast<uint16_t>(firstUsage & 0xFFFFu) : 0;
                    }
                    ++collectionDepth;
                    break;
                case kMainEndCollection:
                    if (collectionDepth == 0) return false;
                    --collectionDepth;
                    if (collectionDepth == 0 && topLevel == TopLevel::Inside) {
                        topLevel = TopLevel::After;
                    }
                    break;
                default:  // Feature and reserved tags carry no input or output data
                    break;
            }
            // Local items apply to the next main item only.
            haveUsage = false;
            firstUsage = 0;
            firstUsageExtended = false;
        } else if (type == kTypeGlobal) {
            if (tag > kGlobalLastDefined) return false;
            switch (tag) {
                case kGlobalUsagePage:
                    if (value > UINT16_MAX) return false;
                    global.usagePage = value;
                    break;
                case kGlobalReportSize:
                    if (value > kMaxReportSizeBits) return false;
                    global.reportSize = value;
                    break;
                case kGlobalReportCount:
                    if (value > kMaxReportBits) return false;
                    global.reportCount = value;
                    break;
                case kGlobalReportId:
                    if (value == 0 || value > kMaxReportId) return false;
                    global.reportId = value;
                    break;
                case kGlobalPush:
                    if (stackDepth == stack.size()) return false;
                    stack[stackDepth++] = global;
                    break;
                case kGlobalPop:
                    if (stackDepth == 0) return false;
                    global = stack[--stackDepth];
                    break;
                default:  // logical/physical extents, units: no bearing on the caps
                    break;
            }
        } else if (type == kTypeLocal) {
            if ((tag == kLocalUsage || tag == kLocalUsageMinimum) && !haveUsage) {
                haveUsage = true;
                firstUsage = value;
                // A four-byte usage carries its usage page in the upper half.
                firstUsageExtended = dataSize == 4;
            }
        }
        // Short items of the reserved type are skipped.
    }

    if (collectionDepth != 0 || topLevel == TopLevel::Before) return false;

    found.inputReportByteLength = LongestReportLength(bits[kInput]);
    found.outputReportByteLength = LongestReportLength(bits[kOutput]);
    caps = found;
    return true;
}

}  // namespace zelmor::platform
