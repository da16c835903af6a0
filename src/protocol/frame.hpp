// The hub's line protocol: the link settings, the frame that carries every
// request ("#!" + one operation letter + payload + "$^"; no length field,
// checksum or escaping), the operation letters and the sizes of the hub's
// raw answers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qlh::protocol {

inline constexpr long kBaudRate = 115200;
inline constexpr long kReadTimeoutSeconds = 3;
inline constexpr char kDefaultPort[] = "/dev/ttyUSB0";

inline constexpr char kFrameStart[] = "#!";  // then one letter, the payload
inline constexpr char kFrameEnd[] = "$^";
inline constexpr std::size_t kFrameHeadSize = 3;  // "#!" and the letter
inline constexpr std::size_t kFrameEndSize = 2;
inline constexpr std::size_t kFrameOverhead = kFrameHeadSize + kFrameEndSize;

// Hub operation letters.
inline constexpr char kConnect = 'A';             // + serial number, answer "1"
inline constexpr char kReadCharacteristic = 'B';  // + 36-char UUID, raw value
inline constexpr char kDisconnect = 'D';          // answer "1"
inline constexpr char kEpgCommand = 'E';          // + EPG command, EPG reply (reply.hpp)
inline constexpr char kToggle = 'F';              // + text, EPG reply
inline constexpr char kStatus = 'G';              // 2 raw bytes
inline constexpr char kReadKey = 'H';             // 21 raw bytes
inline constexpr char kWriteKey = 'I';            // + key text, answer "1"
inline constexpr char kVersion = 'V';             // 1 answer byte + 5 raw bytes
inline constexpr std::uint8_t kKeyRequest = 0x08;  // unframed, up to 100 bytes

inline constexpr char kLetters[] = {kConnect, kReadCharacteristic, kDisconnect, kEpgCommand, kToggle,
                                    kStatus,  kReadKey,            kWriteKey,   kVersion};

inline constexpr char kDone = '1';  // the one-character answer of a request that succeeded
inline constexpr int kAnswerSize = 1;

inline constexpr int kStatusSize = 2;
inline constexpr int kKeySize = 21;
inline constexpr int kVersionSize = 5;
inline constexpr int kKeyRequestSize = 100;

// "#!" + letter.
constexpr std::array<char, kFrameHeadSize> frame_head(char letter) {
    return {kFrameStart[0], kFrameStart[1], letter};
}

// Writes "#!" + letter + payload + "$^" to `out`, which holds
// payload.size() + kFrameOverhead bytes; returns the end.
constexpr char* write_frame(char* out, char letter, std::string_view payload) {
    for (char c : frame_head(letter)) *out++ = c;
    out = std::copy(payload.begin(), payload.end(), out);
    *out++ = kFrameEnd[0];
    *out++ = kFrameEnd[1];
    return out;
}

// The whole frame for a payload.
constexpr std::string frame(char letter, std::string_view payload = {}) {
    std::string out(payload.size() + kFrameOverhead, '\0');
    write_frame(out.data(), letter, payload);
    return out;
}

static_assert(frame(kStatus) == "#!G$^");

}  // namespace qlh::protocol
