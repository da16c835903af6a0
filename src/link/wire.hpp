// The hub's line protocol: frame markers, operation letters and the
// Bluetooth characteristics read through it. Plain data only: the emulator
// includes it too.
#pragma once

#include <cstdint>

namespace qlh::wire {

inline constexpr char kFrameStart[] = "#!";  // then one letter, the payload
inline constexpr char kFrameEnd[] = "$^";

inline constexpr long kBaudRate = 115200;
inline constexpr long kReadTimeoutSeconds = 3;
inline constexpr char kDefaultPort[] = "/dev/ttyUSB0";

// Hub operation letters.
inline constexpr char kConnect = 'A';         // + serial number, answer "1"
inline constexpr char kReadCharacteristic = 'B';  // + 36-char UUID, raw value
inline constexpr char kDisconnect = 'D';      // answer "1"
inline constexpr char kEpgCommand = 'E';      // + EPG command, EPG reply
inline constexpr char kToggle = 'F';          // + text, answer "1"
inline constexpr char kStatus = 'G';          // 2 raw bytes
inline constexpr char kReadKey = 'H';         // 21 raw bytes
inline constexpr char kWriteKey = 'I';        // + key text, answer "1"
inline constexpr char kVersion = 'V';         // 1 answer byte + 5 raw bytes
inline constexpr std::uint8_t kKeyRequest = 0x08;  // unframed, up to 100 bytes

inline constexpr int kStatusSize = 2;
inline constexpr int kKeySize = 21;
inline constexpr int kVersionSize = 5;
inline constexpr int kKeyRequestSize = 100;

// Device Information and Battery Level characteristics:
// X(method name, UUID text, bytes read).
#define QLH_DEVICE_INFO(X)                                         \
    X(ReadSerial, "00002A25-0000-1000-8000-00805F9B34FB", 6)       \
    X(ReadModel, "00002A24-0000-1000-8000-00805F9B34FB", 4)        \
    X(ReadManufacturer, "00002A29-0000-1000-8000-00805F9B34FB", 11) \
    X(ReadFirmware, "00002A26-0000-1000-8000-00805F9B34FB", 8)     \
    X(ReadHardware, "00002A27-0000-1000-8000-00805F9B34FB", 8)     \
    X(ReadSoftware, "00002A28-0000-1000-8000-00805F9B34FB", 8)

inline constexpr char kBatteryUuid[] = "00002A19-0000-1000-8000-00805F9B34FB";
inline constexpr int kBatterySize = 1;

struct Characteristic {
    const char* method;
    const char* uuid;
    int size;
};

inline constexpr Characteristic kDeviceInfo[] = {
#define QLH_X(method, uuid, size) {#method, uuid, size},
    QLH_DEVICE_INFO(QLH_X)
#undef QLH_X
};

}  // namespace qlh::wire
