// Method bodies of the hub link: the hub object, the exchange primitives,
// the hub's own commands, connection and device information.
#pragma once

#include "core/call.hpp"

namespace qlh::link {

// The hub object.
Ref init(const Call&);
Ref open(const Call&);
Ref close(const Call&);
Ref set_port(const Call&);
Ref get_last_error(const Call&);

// The exchange primitives.
Ref send_command_direct(const Call&);  // __sendCommandDirect(cmd, size)
Ref send_epg_command(const Call&);     // __sendCommand(cmd, size, response)
Ref toggle_channel(const Call&);       // __toggleChannel(cmd, size, response)
Ref send_command(const Call&);         // __send_command(command)

}  // namespace qlh::link
