#include "cli/commands.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/session.h"
#include "device/touch_device_manager.h"
#include "frontend/device_info_text.h"
#include "frontend/environment.h"
#include "platform/format.h"

namespace zelmor::cli {

using platform::Format;

namespace {

// The record's identity, then the details the device texts show for its kind.
nlohmann::json DeviceJson(const TOUCH_DEVICE_INFO& r, int number) {
    nlohmann::json j;
    j["number"] = number;
    j["kind"] = DeviceKindName(r.dwKind);
    j["vendorId"] = r.dwVendorID;
    j["productId"] = r.dwProductID;
    j["path"] = r.szDevicePath;
    // A device without a port or serial number gets null under that key, so a reader of the JSON
    // finds both keys in every element.
    j["port"] = r.szPort[0] ? nlohmann::json(r.szPort) : nlohmann::json();
    const std::string serial = UnitSerial(r);
    j["serial"] = serial.empty() ? nlohmann::json() : nlohmann::json(serial);
    for (const DeviceField& field : DeviceFields(r)) {
        if (field.number) {
            j[field.key] = *field.number;
        } else {
            j[field.key] = field.text;
        }
    }
    return j;
}

}  // namespace

int RunList(const GlobalOptions& options, std::ostream& out, std::ostream& err) {
    Session session;
    if (!OpenSession(options, out, err, session)) return EXIT_USAGE;
    // The search's own lines go to standard error: standard output holds the listing.
    session.frame->SetLogStream(&err);
    const int count = Search(session);
    session.manager->Teardown();
    if (count < 0) {
        if (!session.manager->PublishedSearchFailed()) return EXIT_FAILED;
        // A listing of nothing, since nothing could be looked at; the error beside it.
        if (options.json) out << nlohmann::json::array().dump(2) << '\n' << std::flush;
        err << "zelmor-tptool-cli: " << SEARCH_FAILED << '\n' << std::flush;
        return EXIT_FAILED;
    }

    const std::vector<TOUCH_DEVICE_INFO> records = session.manager->PublishedDevices();
    const int listed = static_cast<int>(records.size());
    if (options.json) {
        nlohmann::json devices = nlohmann::json::array();
        for (int i = 0; i < listed; ++i)
            devices.push_back(DeviceJson(records[static_cast<size_t>(i)], i + 1));
        out << devices.dump(2) << '\n';
    } else {
        // The search's listing, with where each device sits and its serial number.
        std::string text = Format("Found %d ZELMOR Touch Device\n", listed);
        for (int i = 0; i < listed; ++i) {
            const TOUCH_DEVICE_INFO& record = records[static_cast<size_t>(i)];
            for (const std::string& line : DeviceLogBlock(record, i + 1))
                text += line;
            for (const std::string& line : DeviceWhereLines(record))
                text += line;
        }
        out << text << '\n' << std::flush;
    }
    return EXIT_OK;
}

}  // namespace zelmor::cli
