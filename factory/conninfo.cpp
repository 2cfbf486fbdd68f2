#include "factory/conninfo.h"

#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmor {

namespace {

constexpr const char* MASK = "****";

using Span = std::pair<size_t, size_t>;  // where a password is: its start and its end

// The keys whose value is a secret: the login's password, and the passphrase of the
// client's TLS key.
bool IsPasswordKey(const std::string& key) {
    return key == "password" || key == "sslpassword";
}

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// %XX decoded, for a URI parameter's name.
std::string Decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<Span> UriPasswords(const std::string& uri, size_t schemeEnd) {
    std::vector<Span> spans;
    const size_t authorityEnd = uri.find_first_of("/?", schemeEnd);
    const size_t end = authorityEnd == std::string::npos ? uri.size() : authorityEnd;
    const size_t at = uri.rfind('@', end);
    if (at != std::string::npos && at >= schemeEnd) {
        const size_t colon = uri.find(':', schemeEnd);
        if (colon != std::string::npos && colon < at) spans.push_back({colon + 1, at});
    }
    const size_t query = uri.find('?', schemeEnd);
    if (query == std::string::npos) return spans;
    size_t start = query + 1;
    while (start <= uri.size()) {
        size_t next = uri.find('&', start);
        if (next == std::string::npos) next = uri.size();
        const size_t equals = uri.find('=', start);
        if (equals != std::string::npos && equals < next &&
            IsPasswordKey(Decoded(std::string_view(uri).substr(start, equals - start)))) {
            spans.push_back({equals + 1, next});
        }
        start = next + 1;
    }
    return spans;
}

// key = value pairs, each value plain up to white space or in single quotes, with
// backslash escapes in either.
std::vector<Span> KeywordPasswords(const std::string& text) {
    std::vector<Span> spans;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && IsSpace(text[i]))
            ++i;
        const size_t keyStart = i;
        while (i < text.size() && text[i] != '=' && !IsSpace(text[i]))
            ++i;
        const std::string key = text.substr(keyStart, i - keyStart);
        while (i < text.size() && IsSpace(text[i]))
            ++i;
        if (i >= text.size() || text[i] != '=') break;  // libpq refuses it: nothing to hide
        ++i;
        while (i < text.size() && IsSpace(text[i]))
            ++i;
        const size_t valueStart = i;
        if (i < text.size() && text[i] == '\'') {
            ++i;
            while (i < text.size() && text[i] != '\'') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                ++i;
            }
            if (i < text.size()) ++i;  // the closing quote
        } else {
            while (i < text.size() && !IsSpace(text[i])) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                ++i;
            }
        }
        if (IsPasswordKey(key)) spans.push_back({valueStart, i});
        // A dbname that is itself a connection string or URI is read as one by libpq.
        if (key == "dbname") {
            std::string value = text.substr(valueStart, i - valueStart);
            if (value.size() >= 2 && value.front() == '\'')
                value = value.substr(1, value.size() - 2);
            if (ConninfoHasPassword(value)) spans.push_back({valueStart, i});
        }
    }
    return spans;
}

std::vector<Span> Passwords(const std::string& conninfo) {
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (conninfo.rfind(scheme, 0) == 0)
            return UriPasswords(conninfo, std::string_view(scheme).size());
    }
    return KeywordPasswords(conninfo);
}

}  // namespace

bool ConninfoHasPassword(const std::string& conninfo) {
    return !Passwords(conninfo).empty();
}

std::string MaskedConninfo(const std::string& conninfo) {
    std::string masked = conninfo;
    const std::vector<Span> spans = Passwords(conninfo);
    // From the last, so that the earlier positions stay right.
    for (auto it = spans.rbegin(); it != spans.rend(); ++it)
        masked.replace(it->first, it->second - it->first, MASK);
    return masked;
}

}  // namespace zelmor
