/*
 * Supplies the stimulator's starting values and translates wire codes and characteristic UUIDs
 * into names and data. The lookups scan the protocol tables, so a code is known here exactly when
 * it is listed there. Static assertions compare the local tables with the protocol ones, so a
 * missing default or a string of the wrong length stops the build.
 */
#include "hubsim/model.hpp"

#include <cctype>
#include <string_view>

#include "protocol/device_info.hpp"

namespace hubsim {

namespace {

using protocol::Sub;

struct SettingDefault {
    Sub sub;
    std::uint32_t value;
};

// Factory values of every setting (times in milliseconds).
constexpr SettingDefault kSettingDefaults[] = {
    {Sub::BRIGHTNESS, 80},       {Sub::DIM, 30'000},        {Sub::LONG_DIM, 120'000},
    {Sub::LOCK_TIME, 60'000},    {Sub::LOCK, 0},            {Sub::GREEN_LED, 1},
    {Sub::RED_LED, 1},           {Sub::AUTO_DEC, 0},        {Sub::RAMPDOWN, 5'000},
    {Sub::STEPTYPE, 0},          {Sub::SHAMTYPE, 0},        {Sub::TIMER_TIME, 1'800'000},
    {Sub::BINDAMP, 0},           {Sub::TIMER_STATE, 0},     {Sub::SHAMSTATE, 0},
    {Sub::FIXEDSTEP, 500},       {Sub::LINKAMP, 0},         {Sub::FIXEDTIMERAMP, 10'000},
    {Sub::AMPMAX, 60},           {Sub::AMPMIN, 0},          {Sub::TRIGGER, 0},
    {Sub::TRIGGER_MODE, 0},      {Sub::CYCLE_MODE, 0},      {Sub::TRIGGER_LOG, 0},
};

// Looks for a default for each protocol code, then compares the table sizes. With distinct
// protocol codes, equal sizes also rule out a default listed twice or one for an unknown code.
constexpr bool defaults_cover_every_setting() {
    for (const auto& code : protocol::kSubcommands) {
        bool found = false;
        for (const auto& d : kSettingDefaults) found = found || static_cast<std::uint8_t>(d.sub) == code.value;
        if (!found) return false;
    }
    return std::size(kSettingDefaults) == std::size(protocol::kSubcommands);
}
static_assert(defaults_cover_every_setting(), "every settings sub-command needs a default");

template <std::size_t N>
const char* find_name(const protocol::Code (&table)[N], std::uint8_t value, std::size_t prefix) {
    // prefix is the number of leading characters to skip: with 8 for "EPG_SUB_", the name
    // "EPG_SUB_DIM" comes back as "DIM". The result points into the table's own string, so nobody
    // frees it.
    for (const auto& code : table) {
        if (code.value == value) return code.attr + prefix;
    }
    return nullptr;
}

// The fixed strings are exactly as long as the host reads them (the serial
// number comes from the command line and may differ on purpose).
constexpr std::string_view kFixedInfo[] = {DeviceInfo::kModel, DeviceInfo::kManufacturer, DeviceInfo::kFirmware,
                                           DeviceInfo::kHardware, DeviceInfo::kSoftware};
constexpr bool fixed_info_fits() {
    if (std::size(kFixedInfo) + 1 != std::size(protocol::kDeviceInfo)) return false;
    for (std::size_t i = 0; i < std::size(kFixedInfo); ++i) {
        // Entry 0 of the protocol table is the serial number, so fixed string i belongs to entry i
        // + 1.
        if (kFixedInfo[i].size() != static_cast<std::size_t>(protocol::kDeviceInfo[i + 1].size)) return false;
    }
    return true;
}
static_assert(fixed_info_fits(), "device information strings must match the sizes the host reads");

bool same_uuid(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // toupper is undefined for negative values, which a plain char may hold; hence the casts.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* status_name(std::uint8_t code) {
    switch (code) {
        case status::kOk: return "ok";
        case status::kBadCommand: return "bad command";
        case status::kBadParameter: return "bad parameter";
        case status::kOutOfRange: return "out of range";
        case status::kIncorrectState: return "incorrect state";
        default: return "error";
    }
}

DeviceState DeviceState::defaults() {
    DeviceState state;
    // Slots of codes that are not settings stay 0; channel and timing values come from the member
    // initialisers.
    for (const auto& d : kSettingDefaults) state.settings[static_cast<std::uint8_t>(d.sub)] = d.value;
    state.channels[0].impedance = 820;
    state.channels[1].impedance = 905;
    return state;
}

bool is_setting(std::uint8_t sub) { return setting_name(sub) != nullptr; }

const char* setting_name(std::uint8_t sub) {
    return find_name(protocol::kSubcommands, sub, sizeof "EPG_SUB_" - 1);
}

const char* command_name(std::uint8_t code) {
    return find_name(protocol::kCommands, code, sizeof "EPG_" - 1);
}

std::optional<std::string> DeviceInfo::characteristic(std::string_view uuid) const {
    // The order must follow protocol::kDeviceInfo, because index i pairs a value with its UUID.
    const std::string_view values[] = {serial, kModel, kManufacturer, kFirmware, kHardware, kSoftware};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        if (same_uuid(uuid, protocol::kDeviceInfo[i].uuid)) return std::string(values[i]);
    }
    // The battery level is one raw byte, not digits: 87 is returned as the byte 0x57.
    if (same_uuid(uuid, protocol::kBattery.uuid)) return std::string(1, static_cast<char>(battery));
    return std::nullopt;
}

}  // namespace hubsim
