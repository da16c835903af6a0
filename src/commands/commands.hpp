// Method bodies of the stimulator command set and the row data that lets
// one generic body serve a whole family.
//
// A command is built at call time: the code attributes are read through the
// hub object (so a code rebound on the object or the class is the one sent),
// the parameters follow in parameter order, each converted by the integer's
// own to_bytes(width, "little"), and the pieces are joined by the host's `+`.
// The exchange primitives are called through the object by their stored
// names, so a primitive replaced on an instance or a subclass takes effect.
//
// Row data is spelled in the method table itself, so adding a command or a
// setting is one row there:
//   row("SetDimTimeMs", {"value"}, Shape::Fixed,
//       with<&commands::write_setting, &commands::setting<&names::EPG_SUB_DIM>>),
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/call.hpp"
#include "core/names.hpp"
#include "protocol/codes.hpp"

namespace qlh::commands {

// The interned name of a code attribute, e.g. &names::EPG_SET_AMPLITUDE.
using Code = PyObject* const*;

// The code attribute of a command: Cmd::SET_AMPLITUDE -> &names::EPG_SET_AMPLITUDE.
constexpr Code code_name(protocol::Cmd command) {
    switch (command) {
#define QLH_X(id, value, request, reply) \
    case protocol::Cmd::id: return &names::EPG_##id;
        QLH_EPG_COMMANDS(QLH_X)
#undef QLH_X
    }
    return nullptr;
}

// The row data below names its command by the code table's enumerator: it
// takes the reply size from the command table (protocol/codes.hpp) and is
// checked against the request size, so the module and the virtual hub agree.
using protocol::Cmd;
constexpr protocol::CommandLayout layout_of(Cmd command) { return protocol::command_layout(command); }

// Byte widths of the parameters after self, in parameter order.
struct Widths {
    std::uint8_t count;
    std::array<std::uint8_t, 3> width;
};

// code + parameters through __sendCommand(command, size, ""); the result is
// the exchange's outcome (True, False or 144) unchanged.
struct Writer {
    Code code;
    std::uint8_t size;  // reply data bytes asked for (and discarded)
    Widths params;
};

template <Cmd C, std::uint8_t... W>
    requires(sizeof...(W) <= 3 && layout_of(C).request == (0 + ... + W) && layout_of(C).reply == 0)
inline constexpr Writer writer{code_name(C), 0, {sizeof...(W), {W...}}};

// A command without parameters whose reply carries data bytes that the
// caller does not want: only the outcome is returned.
template <Cmd C>
    requires(layout_of(C).request == 0 && layout_of(C).reply >= 0)
inline constexpr Writer outcome_of{code_name(C), static_cast<std::uint8_t>(layout_of(C).reply), {0, {}}};

// code (+ channel, one byte) through __sendCommandDirect(command, size); the
// data bytes are returned as one unsigned little-endian integer.
enum class Takes : bool { Nothing, Channel };

struct IntegerReader {
    Code code;
    Takes takes;
    std::uint8_t size;
};

template <Cmd C>
    requires(layout_of(C).request == 0 && layout_of(C).reply > 0)
inline constexpr IntegerReader reader{code_name(C), Takes::Nothing, static_cast<std::uint8_t>(layout_of(C).reply)};

// A reader that asks for only the first `Size` data bytes of a longer reply
// (ReadAvailableHistoryEvent: 4 of a record's 18); the rest of the reply
// stays in the port's input.
template <Cmd C, std::uint8_t Size>
    requires(layout_of(C).request == 0 && Size < layout_of(C).reply)
inline constexpr IntegerReader first_bytes_reader{code_name(C), Takes::Nothing, Size};

template <Cmd C>
    requires(layout_of(C).request == 1 && layout_of(C).reply > 0)
inline constexpr IntegerReader channel_reader{code_name(C), Takes::Channel,
                                              static_cast<std::uint8_t>(layout_of(C).reply)};

// EPG_SET_SETTING + sub-command + value (4 bytes) through __sendCommand.
struct SettingWriter {
    Code sub;
};

template <Code Sub>
inline constexpr SettingWriter setting{Sub};

// EPG_READ_SETTING + sub-command through __sendCommandDirect with 5 data
// bytes; data bytes 1 to 4 are the value.
enum class Result : bool { Integer, Boolean };

struct SettingReader {
    Code sub;
    Result result;
};

template <Code Sub, Result R = Result::Integer>
inline constexpr SettingReader setting_reader{Sub, R};

// The generic bodies, each with its row data.
Ref write(const Call&, const Writer&);
Ref read_integer(const Call&, const IntegerReader&);
Ref write_setting(const Call&, const SettingWriter&);
Ref read_setting(const Call&, const SettingReader&);

// SetSystemCurrentTime(): EPG_SET_SYSTEM_TIME + the host clock in whole
// seconds (time_module.time(), fraction dropped toward zero), 4 bytes.
Ref set_system_current_time(const Call&);

}  // namespace qlh::commands
