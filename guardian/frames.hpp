// The three requests the guardian ever sends, and the answer that confirms
// each: the stop of channel 1, the stop of channel 2, the disconnect. The
// very frames the driver writes for StopStimulation(1), StopStimulation(2)
// and Disconnect().
#pragma once

#include <array>
#include <string>

#include "protocol/codes.hpp"
#include "protocol/frame.hpp"
#include "protocol/reply.hpp"
#include "protocol/status.hpp"

namespace guardian {

struct Request {
    const char* name;  // for --print-frames
    const char* what;  // for the log
    std::string frame;
    std::string answer;
};

namespace detail {
inline std::array<Request, 3> make_requests() {
    namespace p = qlh::protocol;
    const char stop = static_cast<char>(p::Cmd::STOP_STIMULATION);
    // The EPG reply of a stop: its echo and status 0, no data.
    std::string stopped(p::kReplyHeadSize, '\0');
    stopped[p::kEchoAt] = stop;
    stopped[p::kStatusAt] = static_cast<char>(p::status::kOk);
    return {{
        {"stop-1", "the stop of channel 1", p::frame(p::kEpgCommand, std::string{stop, '\x01'}), stopped},
        {"stop-2", "the stop of channel 2", p::frame(p::kEpgCommand, std::string{stop, '\x02'}), stopped},
        {"disconnect", "the disconnect", p::frame(p::kDisconnect), std::string(p::kAnswerSize, p::kDone)},
    }};
}
}  // namespace detail

// [0] the stop of channel 1, [1] of channel 2, [2] the disconnect.
inline const std::array<Request, 3>& requests() {
    static const std::array<Request, 3> all = detail::make_requests();
    return all;
}

inline const Request& stop_request(int channel) { return requests()[channel == 1 ? 0 : 1]; }
inline const Request& disconnect_request() { return requests()[2]; }

}  // namespace guardian
