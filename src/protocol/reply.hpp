// The EPG reply: the hub's answer to an "E" frame. One echo byte (the
// command code), one status byte (status.hpp), then as many data bytes as
// the command defines; the host asks for that many, or marks a reply of
// variable length with the size 255.
#pragma once

namespace qlh::protocol {

inline constexpr int kEchoAt = 0;
inline constexpr int kStatusAt = 1;
inline constexpr int kDataAt = 2;
inline constexpr int kReplyHeadSize = kDataAt;  // echo and status, before the data
inline constexpr long kVariableSize = 255;

}  // namespace qlh::protocol
