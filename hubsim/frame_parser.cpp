/*
 * Buffers incoming bytes and cuts requests or skipped runs off the front, one per call. The caller
 * feeds bytes with their arrival time and calls next until it returns nothing; deadline tells when
 * to call again if no more bytes come. Each event removes at least one byte from the buffer, so
 * such a loop ends. An empty result leaves the buffer untouched, and the following call examines
 * it again from the start.
 */
#include "hubsim/frame_parser.hpp"

#include <algorithm>
#include <cstring>

#include "protocol/frame.hpp"

namespace hubsim {

namespace {


constexpr std::uint8_t kStart0 = protocol::kFrameStart[0], kStart1 = protocol::kFrameStart[1];
constexpr std::uint8_t kEnd0 = protocol::kFrameEnd[0], kEnd1 = protocol::kFrameEnd[1];
constexpr std::size_t kHeader = protocol::kFrameHeadSize;  // "#!" and the letter
constexpr std::size_t kTrailer = protocol::kFrameEndSize;  // "$^"
using protocol::kLetters;

// Offset of the first "$^" at or after `from` and ending within `limit`
// bytes, or npos.
std::size_t find_end(const Bytes& b, std::size_t from, std::size_t limit) {
    // Both terminator bytes must lie within the limit: with a limit of 512, the last offset that
    // can match is 510.
    for (std::size_t i = from; i + 1 < b.size() && i + 2 <= limit; ++i) {
        if (b[i] == kEnd0 && b[i + 1] == kEnd1) return i;
    }
    return std::string::npos;
}

// Offset of the next "#!" after offset 0, or of a trailing '#' that may
// become one, or the end of the buffer.
std::size_t next_start(const Bytes& b) {
    // Starting at 1 passes over the failed start at offset 0, so a skip always makes progress.
    for (std::size_t i = 1; i < b.size(); ++i) {
        if (b[i] == kStart0 && (i + 1 == b.size() || b[i + 1] == kStart1)) return i;
    }
    return b.size();
}

}  // namespace

bool is_hub_letter(char letter) {
    return std::find(std::begin(kLetters), std::end(kLetters), letter) != std::end(kLetters);
}

FrameParser::FrameParser(RequestLength request_length, std::chrono::milliseconds gap, std::size_t max_frame)
    : request_length_(request_length), gap_(gap), max_frame_(max_frame) {}

// An empty feed must not move last_byte_, or it would postpone the deadline of a stalled frame.
void FrameParser::feed(ByteView bytes, TimePoint at) {
    if (bytes.empty()) return;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    last_byte_ = at;
}

void FrameParser::reset() { buffer_.clear(); }

std::optional<TimePoint> FrameParser::deadline() const {
    if (buffer_.empty()) return std::nullopt;
    return last_byte_ + gap_;
}

// Count must not exceed the buffer size; the callers check this first.
Bytes FrameParser::take(std::size_t count) {
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
}

Request FrameParser::frame(std::size_t length, std::size_t payload_end) {
    Request request;
    // Letter and payload are copied before take, which erases these bytes from the buffer.
    request.letter = static_cast<char>(buffer_[2]);
    request.payload.assign(buffer_.begin() + kHeader, buffer_.begin() + static_cast<std::ptrdiff_t>(payload_end));
    request.at = last_byte_;
    request.raw = take(length);
    return request;
}

Skipped FrameParser::skip_frame(const char* reason) { return {take(next_start(buffer_)), reason}; }

// A frame that ends at its first "$^" (or is given up on).
std::optional<ParseEvent> FrameParser::terminated_frame(bool stalled) {
    std::size_t end = find_end(buffer_, kHeader, max_frame_);
    if (end != std::string::npos) {
        Request request = frame(end + kTrailer, end);
        // The whole frame has already been taken, so an unknown letter costs just that frame and
        // parsing resumes behind its terminator.
        if (!is_hub_letter(request.letter)) return Skipped{std::move(request.raw), "unknown operation letter"};
        return request;
    }
    if (buffer_.size() >= max_frame_) return skip_frame("unterminated frame (too long)");
    if (stalled) return skip_frame("unterminated frame (line idle)");
    return std::nullopt;
}

std::optional<ParseEvent> FrameParser::next(TimePoint now, bool more_coming) {
    if (buffer_.empty()) return std::nullopt;
    // More bytes on the way rule out a stall, whatever the clock says.
    const bool stalled = !more_coming && now - last_byte_ >= gap_;

    // Bytes that cannot begin a request.
    std::size_t junk = 0;
    while (junk < buffer_.size() && buffer_[junk] != kStart0 && buffer_[junk] != protocol::kKeyRequest) ++junk;
    if (junk > 0) return Skipped{take(junk), "garbage"};

    if (buffer_[0] == protocol::kKeyRequest) {
        Request request;
        request.kind = Request::Kind::KeyRequest;
        request.at = last_byte_;
        request.raw = take(1);
        return request;
    }

    // buffer_[0] is '#'.
    if (buffer_.size() < 2) return stalled ? std::optional<ParseEvent>(Skipped{take(1), "garbage"}) : std::nullopt;
    // Only the '#' is dropped, since the second byte may itself begin a request, as in "##!".
    if (buffer_[1] != kStart1) return Skipped{take(1), "garbage"};
    if (buffer_.size() < kHeader) {
        return stalled ? std::optional<ParseEvent>(skip_frame("unterminated frame (line idle)")) : std::nullopt;
    }
    const std::uint8_t letter = buffer_[2];
    // The third byte stays in the buffer because it could be a '#' or the key request. Capital
    // letters that are not hub letters go on, to be skipped later as whole frames.
    if (letter < 'A' || letter > 'Z') return Skipped{take(2), "frame start without an operation letter"};

    if (letter == protocol::kEpgCommand && buffer_.size() > kHeader) {
        int params = request_length_(buffer_[kHeader]);
        if (params >= 0) {
            // Head, command code, parameters and terminator: two parameter bytes give 3 + 1 + 2 +
            // 2 = 8.
            std::size_t length = kHeader + 1 + static_cast<std::size_t>(params) + kTrailer;
            if (buffer_.size() >= length) {
                if (buffer_[length - 2] == kEnd0 && buffer_[length - 1] == kEnd1) {
                    return frame(length, length - kTrailer);
                }
                // Not where the command's length puts it: a request of the
                // wrong length, ended by the first terminator.
            } else if (!stalled) {
                // Waiting here matters even if a "$^" is already buffered, because it may be
                // parameter data. Only after a stall is the first one accepted as the end.
                return std::nullopt;
            }
        }
    }
    return terminated_frame(stalled);
}

}  // namespace hubsim
