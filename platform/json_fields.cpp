#include "platform/json_fields.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/utf8.h"

namespace zelmor::json_fields {

namespace {

constexpr size_t MAX_SHOWN = 40;
constexpr size_t MAX_PATH_BYTES = 1024;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits between two short keys, ignoring case.
size_t Distance(std::string_view a, std::string_view b) {
    const std::string x = Lower(a);
    const std::string y = Lower(b);
    std::vector<size_t> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= x.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= y.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] != y[j - 1])});
            diagonal = above;
        }
    }
    return row[y.size()];
}

std::string UnknownField(std::string_view key, std::span<const std::string_view> known) {
    // Misspellings get a suggestion; anything else the list of what is known here.
    std::string_view nearest;
    size_t best = (key.size() >= 8 ? 2 : 1) + 1;  // a suggestion only for a slip or two
    if (key.size() <= 64) {
        for (std::string_view k : known) {
            const size_t d = Distance(key, k);
            if (d < best) {
                best = d;
                nearest = k;
            }
        }
    }
    if (!nearest.empty()) return "unknown field (did you mean \"" + std::string(nearest) + "\"?)";
    std::string list;
    for (std::string_view k : known) {
        if (!list.empty()) list += ", ";
        list += k;
    }
    return "unknown field (known here: " + list + ")";
}

bool ParseId(const std::string& text, uint32_t& value) {
    // Decimal without leading zeros (C would read "017" as octal), or hex after 0x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t first = hex ? 2 : 0;
    if (text.size() <= first || (!hex && text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (size_t i = first; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t digit;
        if (std::isdigit(c)) {
            digit = c - '0';
        } else if (hex && std::isxdigit(c)) {
            digit = static_cast<uint32_t>(std::tolower(c) - 'a' + 10);
        } else {
            return false;
        }
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0xFFFF) return false;
    }
    return true;
}

}  // namespace

DescriptionError::DescriptionError(const std::string& pointer, const std::string& what)
    : std::runtime_error(pointer.empty() ? what : pointer + ": " + what) {}

json Parse(const std::string& text) {
    // The containers being read, outermost first: where the next member of each goes,
    // and the keys an object has had, since the library keeps the last of a key given
    // twice without a word.
    struct Container {
        bool array = false;
        size_t index = 0;  // of the array's next value
        std::string key;   // of the object's member being read
        std::set<std::string> keys;
    };
    std::vector<Container> open;
    const auto valueRead = [&open] {
        if (!open.empty() && open.back().array) ++open.back().index;
    };
    const json::parser_callback_t track = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                open.emplace_back().array = event == json::parse_event_t::array_start;
                break;
            case json::parse_event_t::key: {
                Container& object = open.back();
                object.key = parsed.get<std::string>();
                if (!object.keys.insert(object.key).second) {
                    std::string pointer;
                    for (const Container& c : open)
                        pointer = c.array ? Child(pointer, c.index) : Child(pointer, c.key);
                    Fail(pointer, "given more than once");
                }
                break;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                open.pop_back();
                valueRead();
                break;
            case json::parse_event_t::value:
                valueRead();
                break;
        }
        return true;
    };
    // The line and column of the byte at `end`.
    const auto where = [&text](size_t end) {
        size_t line = 1;
        size_t column = 1;
        for (size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    };
    // The library takes a NUL byte for the end of the text, and would read what comes
    // before it alone: the whole text is read, or none of it.
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        throw DescriptionError("", where(nul) + ": not valid JSON (a NUL byte)");
    try {
        return json::parse(text, track);
    } catch (const json::parse_error& e) {
        // The error's position counts the characters read, the offending one included.
        throw DescriptionError(
            "",
            where(std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size())) + ": not valid JSON");
    }
}

std::string Printable(std::string_view text) {
    std::string out;
    size_t shown = std::min(text.size(), MAX_SHOWN);
    // Never cut a UTF-8 sequence in two.
    while (shown < text.size() && shown > 0 &&
           (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80)
        --shown;
    static constexpr char HEX[] = "0123456789ABCDEF";
    const auto hex = [&](uint32_t value, int digits) {
        for (int d = digits - 1; d >= 0; --d)
            out += HEX[(value >> (4 * d)) & 0x0F];
    };
    for (size_t i = 0; i < shown;) {
        const platform::Utf8CodePoint decoded = platform::DecodeUtf8At(text.substr(0, shown), i);
        const uint32_t c = decoded.c;
        if (decoded.length == 0) {
            // No UTF-8: the byte as it is in the file.
            out += "\\x";
            hex(static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex(c, 2);
        } else if (platform::IsControlCodePoint(c) || platform::IsLayoutControl(c)) {
            // Shown, never obeyed: the control would lay out the message itself.
            out += "\\u";
            hex(c, 4);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out.append(text, i, decoded.length);
        }
        i += decoded.length;
    }
    if (shown < text.size()) out += "...";
    return out;
}

std::string Describe(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return "\"" + Printable(value.get_ref<const std::string&>()) + "\"";
        case json::value_t::array:
            return "an array of " + std::to_string(value.size()) +
                   (value.size() == 1 ? " value" : " values");
        case json::value_t::object:
            return "an object";
        case json::value_t::binary:
        case json::value_t::discarded:
            return "nothing";
        default:
            return value.dump();  // a number, a boolean or null: one token
    }
}

std::string Child(const std::string& pointer, std::string_view key) {
    std::string escaped;
    for (char c : key) {
        if (c == '~') {
            escaped += "~0";
        } else if (c == '/') {
            escaped += "~1";
        } else {
            escaped += c;
        }
    }
    return pointer + "/" + Printable(escaped);
}

std::string Child(const std::string& pointer, size_t index) {
    return pointer + "/" + std::to_string(index);
}

void Fail(const std::string& pointer, const std::string& what) {
    throw DescriptionError(pointer, what);
}

int64_t Integer(const json& value, const std::string& pointer, int64_t min, int64_t max) {
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u <= static_cast<uint64_t>(max) && static_cast<int64_t>(u) >= min) {
            return static_cast<int64_t>(u);
        }
    } else if (value.is_number_integer()) {
        const int64_t i = value.get<int64_t>();
        if (i >= min && i <= max) return i;
    }
    Fail(pointer, Describe(value) + " is not an integer from " + std::to_string(min) + " to " +
                      std::to_string(max));
}

bool Boolean(const json& value, const std::string& pointer) {
    if (!value.is_boolean()) Fail(pointer, Describe(value) + " is not true or false");
    return value.get<bool>();
}

uint16_t Id16(const json& value, const std::string& pointer, uint16_t min, uint16_t max) {
    uint32_t id = 0x10000;
    if (value.is_string()) {
        if (!ParseId(value.get_ref<const std::string&>(), id)) id = 0x10000;
    } else if (value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFF) {
        id = static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (id < min || id > max) {
        Fail(pointer, Describe(value) + " is not a number from " + std::to_string(min) + " to " +
                          std::to_string(max) + " (an integer, or a string such as \"0x2D1F\")");
    }
    return static_cast<uint16_t>(id);
}

std::vector<uint8_t> ByteList(const json& value, const std::string& pointer, size_t minCount,
                              size_t maxCount) {
    if (!value.is_array() || value.size() < minCount || value.size() > maxCount) {
        const std::string count =
            minCount == maxCount ? std::to_string(minCount)
                                 : std::to_string(minCount) + " to " + std::to_string(maxCount);
        Fail(pointer, Describe(value) + " is not an array of " + count + " bytes");
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < value.size(); ++i) {
        bytes.push_back(static_cast<uint8_t>(Integer(value[i], Child(pointer, i), 0, 255)));
    }
    return bytes;
}

std::string DevicePath(const json& value, const std::string& pointer) {
    if (value.is_string()) {
        const std::string& path = value.get_ref<const std::string&>();
        const bool clean = std::none_of(path.begin(), path.end(), [](char c) {
            const unsigned char u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        });
        if (!path.empty() && path.size() <= MAX_PATH_BYTES && clean) return path;
    }
    Fail(pointer, Describe(value) + " is not a device path (1 to " +
                      std::to_string(MAX_PATH_BYTES) + " characters, no control characters)");
}

Fields::Fields(const json& object, std::string pointer, std::span<const std::string_view> known)
    : m_object(object), m_pointer(std::move(pointer)) {
    if (!object.is_object()) Fail(m_pointer, Describe(object) + " is not an object");
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            Fail(Pointer(key), UnknownField(key, known));
        }
    }
}

const json* Fields::Find(std::string_view key) const {
    const auto it = m_object.find(std::string(key));
    return it == m_object.end() ? nullptr : &*it;
}

const json& Fields::Required(std::string_view key, const std::string& expected) const {
    const json* v = Find(key);
    if (!v) Fail(Pointer(key), "missing (" + expected + ")");
    return *v;
}

void Fields::Bool(std::string_view key, bool& out) const {
    if (const json* v = Find(key)) out = Boolean(*v, Pointer(key));
}

void Fields::Id(std::string_view key, uint16_t& out, uint16_t min, uint16_t max) const {
    if (const json* v = Find(key)) out = Id16(*v, Pointer(key), min, max);
}

}  // namespace zelmor::json_fields
