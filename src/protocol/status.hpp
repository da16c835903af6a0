// Status codes: the status byte of an EPG reply, and the two codes that
// only the host side uses (a closed serial port, a bad history record).
// GetLastError turns a code into its text.
#pragma once

#include <cstdint>

namespace qlh::protocol {

namespace status {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kBadCommand = 0x80;      // unknown or unsupported code
inline constexpr std::uint8_t kBadParameter = 0x81;    // wrong length, unknown sub-command
inline constexpr std::uint8_t kOutOfRange = 0x82;      // channel, or no history record left
inline constexpr std::uint8_t kNotCompleted = 0x83;
inline constexpr std::uint8_t kIncorrectState = 0x84;  // hub not connected to the stimulator
inline constexpr std::uint8_t kPortNotOpen = 0x90;     // host side: the serial port is closed (144)
inline constexpr std::uint8_t kBadHistoryRecord = 0x91;  // host side
}  // namespace status

struct StatusText {
    std::uint8_t code;
    const char* text;
};

// Compared in this order; a code without a row has the text "None".
inline constexpr StatusText kStatusTexts[] = {
    {status::kBadCommand, "Bad Command"},
    {status::kBadParameter, "Bad Parameter"},
    {status::kOutOfRange, "Parameter Out Of Range"},
    {status::kNotCompleted, "Command Unable To Be Completed"},
    {status::kIncorrectState, "Device In Incorrect State"},
    {status::kPortNotOpen, "Serial Connection Not Open"},
    {status::kBadHistoryRecord, "Bad History Record"},
};
inline constexpr const char* kNoStatusText = "None";

}  // namespace qlh::protocol
