/*
 * Builds a StationSettings from INI text: inih splits the lines and a handler matches each key to
 * a field. ReadStationSettings goes through the paths of StationSettingsFiles in order and hands
 * each file's text to ParseStationSettings with the same settings object, so later values
 * overwrite earlier ones. A file is parsed into a copy that replaces the caller's settings once
 * the whole file is accepted. Without ZELMOR_HAVE_INIH parsing fails with an error, so a file that
 * exists stops the reading.
 */
#include "record/station_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifdef ZELMOR_HAVE_INIH
#include <ini.h>

#include "platform/on_demand.h"
#endif

namespace zelmor {

namespace {

#ifdef ZELMOR_HAVE_INIH
// inih is opened when a settings file is first read (platform/on_demand.h): a run without
// a settings file never loads it.
using ParseString = int (*)(const char*, ini_handler, void*);
// Looks the function up once and keeps the answer, found or not. Null is the value
// ParseStationSettings tests for.
ParseString IniParseString() {
    static const ParseString parse = [] {
        ParseString function = nullptr;
        OnDemandLibrary("libinih.so.1").Find("ini_parse_string", function);
        return function;
    }();
    return parse;
}
#endif

// What TakeSetting gets through inih's user pointer. `settings` refers to the working copy in
// ParseStationSettings, which has to outlive the parse.
struct Parse {
    StationSettings& settings;
    std::string unknown;  // the first key or section this tool does not know
};

// Returns 1 even for an unknown key: inih takes 0 as an error on that line, and the message would
// then speak of a malformed line instead of naming the key.
[[maybe_unused]] int TakeSetting(void* user, const char* section, const char* name,
                                 const char* value) {
    Parse& parse = *static_cast<Parse*>(user);
    // Keys that stand before a section header arrive with an empty section name and are accepted
    // like those under [station].
    if (section[0] != '\0' && std::strcmp(section, "station") != 0) {
        if (parse.unknown.empty()) parse.unknown = std::string("section [") + section + "]";
        return 1;
    }
    const struct {
        const char* key;
        std::optional<std::string> StationSettings::*field;
    } keys[] = {{"station", &StationSettings::station},
                {"line", &StationSettings::line},
                {"operator", &StationSettings::operatorName},
                {"work-order", &StationSettings::workOrder},
                {"central", &StationSettings::central},
                {"mqtt", &StationSettings::mqtt},
                {"mqtt_user", &StationSettings::mqttUser},
                {"mqtt_password_file", &StationSettings::mqttPasswordFile}};
    // The comparison is exact, so "Station" or "work_order" count as unknown. A key given twice
    // keeps its later value.
    for (const auto& key : keys) {
        if (std::strcmp(name, key.key) == 0) {
            parse.settings.*key.field = value;
            return 1;
        }
    }
    if (parse.unknown.empty()) parse.unknown = std::string("key \"") + name + "\"";
    return 1;
}

}  // namespace

std::vector<std::string> StationSettingsFiles() {
#ifdef _WIN32
    return {};
#else
    std::vector<std::string> files = {"/etc/zelmor-tptool/station.conf"};
    // A relative XDG_CONFIG_HOME is to be ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty XDG_CONFIG_HOME fails this test like a relative one and falls through to HOME. With
    // neither usable, the system's file is the only one listed.
    if (config != nullptr && config[0] == '/') {
        files.push_back(std::string(config) + "/zelmor-tptool/station.conf");
    } else if (home != nullptr && home[0] != '\0') {
        files.push_back(std::string(home) + "/.config/zelmor-tptool/station.conf");
    }
    return files;
#endif
}

bool ParseStationSettings(const std::string& text, const std::string& file,
                          StationSettings& settings, std::string& error) {
#ifdef ZELMOR_HAVE_INIH
    const ParseString parse = IniParseString();
    if (parse == nullptr) {
        error = "cannot read the station settings " + file +
                ": the inih library (libinih.so.1) cannot be loaded";
        return false;
    }
    // Work on a copy, so that a file refused halfway leaves the caller's settings as they were.
    StationSettings read = settings;
    Parse state{read, {}};
    const int result = parse(text.c_str(), TakeSetting, &state);
    // A nonzero result is the line of the first error. It is checked before the unknown names, so
    // a file with both faults is reported for its malformed line.
    if (result != 0) {
        error = "the station settings " + file + ", line " + std::to_string(result) +
                ": not a setting (key = value)";
        return false;
    }
    if (!state.unknown.empty()) {
        error = "the station settings " + file + ": unknown " + state.unknown +
                " (known: station, line, operator, work-order, central, mqtt, "
                "mqtt_user, mqtt_password_file)";
        return false;
    }
    settings = read;
    return true;
#else
    (void)text;
    (void)settings;
    error = "this build reads no station settings file (" + file + ")";
    return false;
#endif
}

bool ReadStationSettings(StationSettings& settings, std::string& error) {
    for (const std::string& file : StationSettingsFiles()) {
        // The stream keeps no reason for a failed open, so errno is read instead. Without the
        // reset, an ENOENT left by an earlier call could make an unreadable file pass for a
        // missing one.
        errno = 0;
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            if (errno == ENOENT) continue;
            error = "cannot read the station settings " + file + ": " + std::strerror(errno);
            return false;
        }
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) {
            error = "cannot read the station settings " + file;
            return false;
        }
        // Stops at the first bad file. Values taken from a file before it are already in
        // `settings` by then.
        if (!ParseStationSettings(text.str(), file, settings, error)) return false;
    }
    return true;
}

}  // namespace zelmor
