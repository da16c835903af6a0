// Splits the byte stream from the host into hub requests.
//
// A frame is "#!", an operation letter, the payload and "$^", with no
// length and no escaping; the one unframed request is the byte 0x08. An
// "E" payload is binary (an amplitude of 0x24 followed by 0x5E looks like
// "$^"), so an E frame whose command code has a fixed request length is
// cut at exactly that length when the terminator stands there. Everything
// else (text frames, unknown codes, E frames of the wrong length) ends at
// the first "$^". Bytes that cannot start a request, frames with an
// unknown letter and frames that never end are returned as Skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "hubsim/bytes.hpp"
#include "hubsim/model.hpp"

namespace hubsim {

struct Request {
    enum class Kind { Frame, KeyRequest };
    Kind kind = Kind::Frame;
    char letter = 0;  // frames only
    Bytes payload;
    Bytes raw;     // as received
    TimePoint at;  // when its last byte was received
};

struct Skipped {
    Bytes raw;
    std::string reason;
};

using ParseEvent = std::variant<Request, Skipped>;

bool is_hub_letter(char letter);

class FrameParser {
public:
    // Parameter bytes after an E command code, or a negative number when
    // the frame has to be ended by its terminator.
    using RequestLength = int (*)(std::uint8_t code);

    // A frame stops being waited for once `gap` passes without a byte, or
    // once `max_frame` bytes have come without its terminator.
    FrameParser(RequestLength request_length, std::chrono::milliseconds gap, std::size_t max_frame = 512);

    void feed(ByteView bytes, TimePoint at);

    // The next request or skipped run, if the buffered bytes settle one.
    // While `more_coming` (bytes still crossing a paced line) an
    // incomplete frame is waited for, however long the gap.
    std::optional<ParseEvent> next(TimePoint now, bool more_coming = false);

    // When a frame that has stopped arriving will be given up, if one is
    // pending.
    std::optional<TimePoint> deadline() const;

    void reset();

private:
    Bytes take(std::size_t count);
    Request frame(std::size_t length, std::size_t payload_end);
    std::optional<ParseEvent> terminated_frame(bool stalled);
    Skipped skip_frame(const char* reason);

    RequestLength request_length_;
    std::chrono::milliseconds gap_;
    std::size_t max_frame_;
    Bytes buffer_;
    TimePoint last_byte_{};
};

}  // namespace hubsim
