// The stimulator's command and settings codes, carried after the hub's "E"
// letter: one table for the module (class attributes) and the virtual hub
// (its command handlers).
#pragma once

#include <cstdint>

namespace qlh::protocol {

inline constexpr int kUnknown = -1;

// Stimulator command codes, in class-attribute order:
// X(NAME, value, parameter bytes after the code, data bytes of the reply),
// kUnknown where this system does not know the layout. The attribute is
// "EPG_" + NAME.
#define QLH_EPG_COMMANDS(X)                                            \
    X(START_STIMULATION, 0x01, 1, 0)                                   \
    X(STOP_STIMULATION, 0x02, 1, 0)                                    \
    X(READ_STIMULATION_STATE, 0x03, 1, 1)                              \
    X(RESET_HISTORY_MARKER, 0x04, 0, 0)                                \
    X(CLEAR_HISTORY, 0x05, 0, 0)                                       \
    X(FACTORY_RESET, 0x06, 0, 0)                                       \
    X(SET_AMPLITUDE, 0x10, 2, 0)                                       \
    X(SET_PULSE_WIDTH, 0x11, 3, 0)                                     \
    X(SET_FREQUENCY, 0x12, 2, 0)                                       \
    X(SET_SESSION_INTERVAL_TIME, 0x13, 4, 0)                           \
    X(SET_SESSION_INTERVAL_BREAK, 0x14, 4, 0)                          \
    X(SET_SYSTEM_TIME, 0x15, 4, 0)                                     \
    X(SET_RAIL_ALERT_ENTRY, 0x16, kUnknown, kUnknown)                  \
    X(SET_RAIL_ALERT_COUNT, 0x17, kUnknown, kUnknown)                  \
    X(READ_AMPLITUDE, 0x20, 1, 1)                                      \
    X(READ_PULSE_WIDTH, 0x21, 1, 2)                                    \
    X(READ_FREQUENCY, 0x22, 1, 1)                                      \
    X(READ_SESSION_INTERVAL_TIME, 0x23, 0, 4)                          \
    X(READ_SESSION_INTERVAL_BREAK, 0x24, 0, 4)                         \
    X(READ_IMPEDANCE_VALUE, 0x25, 1, 4)                                \
    X(READ_AVAILABLE_HISTORY_EVENT, 0x26, 0, 18)                       \
    X(READ_HISTORY_BUFFER_COUNT, 0x27, 0, 4)                           \
    X(READ_AVAILABLE_HISTORY_COMPLETE_EVENT, 0x28, kUnknown, kUnknown) \
    X(READ_TIME, 0x29, 0, 4)                                           \
    X(READ_SHAM_MSG, 0xF1, 0, 2)                                       \
    X(SET_SHAM_MSG, 0xF2, 2, 0)                                        \
    X(SET_SETTING, 0xF4, 5, 0)                                         \
    X(READ_SETTING, 0xF5, 1, 5)                                        \
    X(SET_TRIGGER, 0xF6, kUnknown, kUnknown)

// Settings sub-command codes (after SET_SETTING / READ_SETTING), in
// class-attribute order: X(NAME, value). The attribute is "EPG_SUB_" + NAME.
// TIMER_STATE takes the free code 0x0D, between BINDAMP and SHAMSTATE.
#define QLH_EPG_SUBCOMMANDS(X) \
    X(BRIGHTNESS, 0x00)        \
    X(DIM, 0x01)               \
    X(LONG_DIM, 0x02)          \
    X(LOCK_TIME, 0x03)         \
    X(LOCK, 0x04)              \
    X(GREEN_LED, 0x05)         \
    X(RED_LED, 0x06)           \
    X(AUTO_DEC, 0x07)          \
    X(RAMPDOWN, 0x08)          \
    X(STEPTYPE, 0x09)          \
    X(SHAMTYPE, 0x0A)          \
    X(TIMER_TIME, 0x0B)        \
    X(BINDAMP, 0x0C)           \
    X(TIMER_STATE, 0x0D)       \
    X(SHAMSTATE, 0x0E)         \
    X(FIXEDSTEP, 0x0F)         \
    X(LINKAMP, 0x10)           \
    X(FIXEDTIMERAMP, 0x11)     \
    X(AMPMAX, 0x15)            \
    X(AMPMIN, 0x16)            \
    X(TRIGGER, 0x17)           \
    X(TRIGGER_MODE, 0x18)      \
    X(CYCLE_MODE, 0x19)        \
    X(TRIGGER_LOG, 0x1A)

enum class Cmd : std::uint8_t {
#define QLH_X(name, value, request, reply) name = value,
    QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
};

enum class Sub : std::uint8_t {
#define QLH_X(name, value) name = value,
    QLH_EPG_SUBCOMMANDS(QLH_X)
#undef QLH_X
};

struct Code {
    const char* attr;  // class attribute name
    std::uint8_t value;
};

inline constexpr Code kCommands[] = {
#define QLH_X(name, value, request, reply) {"EPG_" #name, value},
    QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
};

// The request and reply sizes of a command.
struct CommandLayout {
    Cmd code;
    int request;  // parameter bytes after the code, or kUnknown
    int reply;    // data bytes after echo and status, or kUnknown
};

inline constexpr CommandLayout kCommandLayouts[] = {
#define QLH_X(name, value, request, reply) {Cmd::name, request, reply},
    QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
};

constexpr CommandLayout command_layout(Cmd code) {
    for (const CommandLayout& c : kCommandLayouts) {
        if (c.code == code) return c;
    }
    return {code, kUnknown, kUnknown};
}

inline constexpr Code kSubcommands[] = {
#define QLH_X(name, value) {"EPG_SUB_" #name, value},
    QLH_EPG_SUBCOMMANDS(QLH_X)
#undef QLH_X
};

// Data bytes of a settings read (READ_SETTING + sub-command): one byte the
// host does not interpret, then the value, 4 bytes little-endian. A settings
// write (SET_SETTING) sends the sub-command and the value.
inline constexpr int kSettingReplySize = 5;
inline constexpr int kSettingValueAt = 1;
inline constexpr int kSettingValueSize = 4;
static_assert(command_layout(Cmd::READ_SETTING).reply == kSettingReplySize);
static_assert(command_layout(Cmd::READ_SETTING).request == 1);
static_assert(command_layout(Cmd::SET_SETTING).request == 1 + kSettingValueSize);

}  // namespace qlh::protocol
