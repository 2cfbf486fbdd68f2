#include "record/record_json.h"

#include <charconv>
#include <iterator>

namespace zelmor {

namespace {

// Whole milliseconds of a duration, rounded half up. Durations are never negative;
// integer rounding keeps libm out of the programs (it would be loaded for this alone).
// A history edited by hand may hold any REAL: a NaN is no duration, and one past what
// whole milliseconds in a long long can hold is held to its bound.
long long Milliseconds(double seconds) {
    constexpr double LIMIT = 9e15;  // seconds
    if (seconds != seconds) return 0;
    if (seconds > LIMIT) seconds = LIMIT;
    if (seconds < -LIMIT) seconds = -LIMIT;
    return static_cast<long long>(seconds * 1000 + 0.5);
}

// The record's fields, in the order the library's object keeps its keys (by name), so
// that the text written directly is the one the object dumps.
enum class Kind { Text, Id, Seconds, Simulated };
struct Field {
    const char* name;
    Kind kind;
    std::string HistoryEntry::*text = nullptr;
    uint16_t HistoryEntry::*id = nullptr;
};
const Field FIELDS[] = {
    {"approvedImage", Kind::Text, &HistoryEntry::approvedImage},
    {"approvedVersion", Kind::Text, &HistoryEntry::approvedVersion},
    {"deviceKind", Kind::Text, &HistoryEntry::deviceKind},
    {"failure", Kind::Text, &HistoryEntry::failure},
    {"firmwareAfter", Kind::Text, &HistoryEntry::firmwareAfter},
    {"firmwareBefore", Kind::Text, &HistoryEntry::firmwareBefore},
    {"fixture", Kind::Text, &HistoryEntry::fixture},
    {"hexFile", Kind::Text, &HistoryEntry::hexPath},
    {"host", Kind::Text, &HistoryEntry::host},
    {"imageSha256", Kind::Text, &HistoryEntry::imageSha256},
    {"line", Kind::Text, &HistoryEntry::line},
    {"manifestKey", Kind::Text, &HistoryEntry::manifestKey},
    {"manifestSha256", Kind::Text, &HistoryEntry::manifestSha256},
    {"operation", Kind::Text, &HistoryEntry::operation},
    {"operator", Kind::Text, &HistoryEntry::operatorName},
    {"outcome", Kind::Text, &HistoryEntry::outcome},
    {"overrideLogin", Kind::Text, &HistoryEntry::overrideLogin},
    {"overrideReason", Kind::Text, &HistoryEntry::overrideReason},
    {"port", Kind::Text, &HistoryEntry::port},
    {"productId", Kind::Id, nullptr, &HistoryEntry::productId},
    {"seconds", Kind::Seconds},
    {"serial", Kind::Text, &HistoryEntry::serial},
    {"simulated", Kind::Simulated},
    {"station", Kind::Text, &HistoryEntry::station},
    {"time", Kind::Text, &HistoryEntry::time},
    {"toolVersion", Kind::Text, &HistoryEntry::toolVersion},
    {"uuid", Kind::Text, &HistoryEntry::uuid},
    {"vendorId", Kind::Id, nullptr, &HistoryEntry::vendorId},
    {"verifiedBy", Kind::Text, &HistoryEntry::verifiedBy},
    {"workOrder", Kind::Text, &HistoryEntry::workOrder},
};

double SecondsValue(const HistoryEntry& e) {
    return static_cast<double>(Milliseconds(e.seconds)) / 1000.0;
}

// A text as the library writes it. Printable ASCII but the quote and the backslash is
// written as it is, as the library does; anything else (escapes, UTF-8, bytes that are
// not UTF-8) is left to the library's serializer.
void AppendString(const std::string& text, std::string& out) {
    bool plain = true;
    for (const unsigned char c : text) {
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Whole milliseconds as seconds, as the library writes the double they make: the
// shortest text that reads back as it, with ".0" after a whole number. Below 10^15 ms
// that is the decimal itself; beyond, the library writes it.
void AppendSeconds(const HistoryEntry& e, std::string& out) {
    const long long ms = Milliseconds(e.seconds);
    if (ms < 0 || ms >= 1000000000000000LL) {
        out += nlohmann::json(SecondsValue(e)).dump();
        return;
    }
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, ms / 1000).ptr;
    *end++ = '.';
    int fraction = static_cast<int>(ms % 1000);
    if (fraction == 0) {
        *end++ = '0';
    } else {
        for (int place = 100; fraction != 0; place /= 10) {
            *end++ = static_cast<char>('0' + fraction / place);
            fraction %= place;
        }
    }
    out.append(text, end);
}

}  // namespace

nlohmann::json RecordJson(const HistoryEntry& e) {
    nlohmann::json object = nlohmann::json::object();
    for (const Field& field : FIELDS) {
        switch (field.kind) {
            case Kind::Text:
                object[field.name] = e.*field.text;
                break;
            case Kind::Id:
                object[field.name] = e.*field.id;
                break;
            case Kind::Seconds:
                object[field.name] = SecondsValue(e);
                break;
            case Kind::Simulated:
                object[field.name] = e.simulated;
                break;
        }
    }
    return object;
}

void AppendRecordJson(const HistoryEntry& e, std::string& out, int indent, int level) {
    const bool pretty = indent >= 0;
    const std::string::size_type inner = pretty ? static_cast<size_t>(indent * (level + 1)) : 0;
    out += pretty ? "{\n" : "{";
    bool first = true;
    for (const Field& field : FIELDS) {
        if (!first) out += pretty ? ",\n" : ",";
        first = false;
        out.append(inner, ' ');
        out += '"';
        out += field.name;
        out += pretty ? "\": " : "\":";
        switch (field.kind) {
            case Kind::Text:
                AppendString(e.*field.text, out);
                break;
            case Kind::Id: {
                char text[8];
                out.append(text, std::to_chars(text, text + sizeof text, e.*field.id).ptr);
                break;
            }
            case Kind::Seconds:
                AppendSeconds(e, out);
                break;
            case Kind::Simulated:
                out += e.simulated ? "true" : "false";
                break;
        }
    }
    if (pretty) {
        out += '\n';
        out.append(static_cast<size_t>(indent * level), ' ');
    }
    out += '}';
}

}  // namespace zelmor
