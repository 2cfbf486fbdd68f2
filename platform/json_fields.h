// Reading hand-written JSON descriptions (bench files, profiles) with every field
// checked: its type, its range, and that it is a field we know at all. A broken rule
// throws DescriptionError naming the field by its JSON pointer, the value found and
// what is allowed ("/devices/0/index: 300 is not an integer from 0 to 255"), so a
// user sees what to fix and never a library's own text.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelmor::json_fields {

using nlohmann::json;

class DescriptionError : public std::runtime_error {
public:
    // "POINTER: what", or just "what" for the document itself (empty pointer).
    DescriptionError(const std::string& pointer, const std::string& what);
};

// Parses a whole document; a syntax error names its line and column, and a key given
// twice in one object names the member by its pointer.
json Parse(const std::string& text);

// The value as a message shows it: numbers, booleans and null as written, strings
// quoted (shortened, control characters escaped), "an array" or "an object".
std::string Describe(const json& value);

// A string made safe for a message: control characters escaped, at most 40 characters.
std::string Printable(std::string_view text);

// The pointer of `key` inside the object at `pointer`.
std::string Child(const std::string& pointer, std::string_view key);
std::string Child(const std::string& pointer, size_t index);

[[noreturn]] void Fail(const std::string& pointer, const std::string& what);

int64_t Integer(const json& value, const std::string& pointer, int64_t min, int64_t max);
bool Boolean(const json& value, const std::string& pointer);
// A 16-bit number: a JSON integer, or a string in decimal or hex ("0x2D1F").
uint16_t Id16(const json& value, const std::string& pointer, uint16_t min = 0,
              uint16_t max = 0xFFFF);
// An array of count bytes (0 to 255 each) when maxCount equals minCount, or of
// minCount to maxCount bytes.
std::vector<uint8_t> ByteList(const json& value, const std::string& pointer, size_t minCount,
                              size_t maxCount);
// A path as devices have them: a non-empty string without control characters.
std::string DevicePath(const json& value, const std::string& pointer);

// The members of one object, each of which must be among the known keys.
class Fields {
public:
    Fields(const json& object, std::string pointer, std::span<const std::string_view> known);
    Fields(const json& object, std::string pointer, std::initializer_list<std::string_view> known)
        : Fields(object, std::move(pointer), std::span(known.begin(), known.size())) {}

    const std::string& Pointer() const { return m_pointer; }
    std::string Pointer(std::string_view key) const { return Child(m_pointer, key); }
    // The member, or nullptr when it is not given.
    const json* Find(std::string_view key) const;
    // The member; a missing one fails with `expected` ("missing (bridge, usb-touch or hid)").
    const json& Required(std::string_view key, const std::string& expected) const;

    template <typename T>
    void Int(std::string_view key, T& out, int64_t min, int64_t max) const {
        if (const json* v = Find(key)) out = static_cast<T>(Integer(*v, Pointer(key), min, max));
    }
    void Bool(std::string_view key, bool& out) const;
    void Id(std::string_view key, uint16_t& out, uint16_t min = 0, uint16_t max = 0xFFFF) const;
    template <size_t N>
    void Bytes(std::string_view key, std::array<uint8_t, N>& out) const {
        if (const json* v = Find(key)) {
            const auto bytes = ByteList(*v, Pointer(key), N, N);
            std::copy(bytes.begin(), bytes.end(), out.begin());
        }
    }

private:
    const json& m_object;
    std::string m_pointer;
};

}  // namespace zelmor::json_fields
