// libFuzzer target: any bytes sent to the line view. The gate takes a request whole,
// waits for more, or refuses it with one of its statuses; a request taken whole is
// answered by the server's own checks, and nothing is answered 200 unless it names the
// line view's address (or an allowed name) and carries the access token.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "dashboard/http_gate.h"

namespace {

using namespace zelmor::dashboard;

constexpr const char* TOKEN = "fuzz-token-0123456789abcdef";

GatedServer& Server() {
    static GatedServer* server = [] {
        auto* made = new GatedServer(GateLimits{}, 1);
        InstallAccessRules(*made, {TOKEN, false, 8080, {"line-3.example"}});
        made->Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("page", "text/plain");
        });
        return made;
    }();
    return *server;
}

bool Holds(const std::string& text, const std::string& part) {
    return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const GateLimits limits;
    const RequestScan scan = ScanRequest(bytes, limits);
    switch (scan.kind) {
        case RequestScan::Kind::Incomplete:
            // Waiting for more is bounded by the head's limit.
            if (bytes.size() > limits.maxHead + limits.maxBody) __builtin_trap();
            return 0;
        case RequestScan::Kind::Refused:
            if (scan.status != 400 && scan.status != 411 && scan.status != 413 &&
                scan.status != 431) {
                __builtin_trap();
            }
            return 0;
        case RequestScan::Kind::Complete:
            break;
    }
    if (scan.length > bytes.size() || scan.length < 4 ||
        scan.length > limits.maxHead + limits.maxBody) {
        __builtin_trap();
    }
    const std::string request = bytes.substr(0, scan.length);
    const std::string answer = Server().Answer(request, "127.0.0.1", 8080);
    if (answer.empty()) return 0;  // no request line: the connection is closed unanswered
    if (answer.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0 &&
        (request.find(TOKEN) == std::string::npos ||
         !(Holds(request, "127.0.0.1:8080") || Holds(request, "line-3.example:8080")))) {
        __builtin_trap();
    }
    return 0;
}
