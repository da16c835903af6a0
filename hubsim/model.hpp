// The stimulator's data: channels, session timing, settings, sham, and the
// history record type. Plain data; the command handlers (stimulator.cpp)
// and the history generator (history.cpp) both work on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codes.hpp"
#include "protocol/records.hpp"
#include "protocol/status.hpp"

namespace hubsim {

// The wire facts shared with the module.
namespace protocol = qlh::protocol;
namespace status = qlh::protocol::status;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The status byte of an EPG reply in the log's words ("bad parameter").
const char* status_name(std::uint8_t code);

inline constexpr std::size_t kRecordSize = protocol::kRecordSize;
using Record = std::array<std::uint8_t, kRecordSize>;

inline constexpr int kChannels = 2;  // numbered 1 and 2 on the wire

struct Channel {
    std::uint8_t amplitude = 0;
    std::uint16_t pulse_width = 200;  // microseconds
    std::uint8_t frequency = 20;      // hertz
    std::uint8_t stimulating = 0;     // 0 off, 1 on
    std::uint32_t impedance = 0;      // ohms
};

struct DeviceState {
    std::array<Channel, kChannels> channels{};
    std::uint32_t interval_time = 1'200'000;  // ms
    std::uint32_t interval_break = 300'000;   // ms
    std::array<std::uint32_t, 256> settings{};  // by sub-command code
    std::uint8_t sham = 0;
    std::uint8_t message = 0;

    // Factory state: every setting at its default.
    static DeviceState defaults();
};

// True for the sub-command codes of the code table.
bool is_setting(std::uint8_t sub);
const char* setting_name(std::uint8_t sub);  // "DIM", or nullptr
const char* command_name(std::uint8_t code);  // "SET_AMPLITUDE", or nullptr

// The Device Information strings and the battery level, as the Bluetooth
// characteristics return them.
struct DeviceInfo {
    std::string serial;
    std::uint8_t battery = 87;

    static constexpr std::string_view kModel = "QV20";
    static constexpr std::string_view kManufacturer = "Ilvex Medic";
    static constexpr std::string_view kFirmware = "02.04.11";
    static constexpr std::string_view kHardware = "01.03.00";
    static constexpr std::string_view kSoftware = "05.12.02";

    // Major, minor and patch of the firmware and hardware revisions, as the
    // System Startup history record carries them.
    static constexpr std::array<std::uint8_t, 3> kFirmwareParts{2, 4, 11};
    static constexpr std::array<std::uint8_t, 3> kHardwareParts{1, 3, 0};

    // The characteristic named by `uuid` (36 characters, any case).
    std::optional<std::string> characteristic(std::string_view uuid) const;
};

}  // namespace hubsim
