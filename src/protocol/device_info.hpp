// The Bluetooth Device Information and Battery Level characteristics that
// the host reads through the hub's "B" request: the method that reads each,
// its UUID text and how many bytes the host reads.
#pragma once

namespace qlh::protocol {

struct Characteristic {
    const char* method;
    const char* uuid;
    int size;
};

inline constexpr Characteristic kDeviceInfo[] = {
    {"ReadSerial", "00002A25-0000-1000-8000-00805F9B34FB", 6},
    {"ReadModel", "00002A24-0000-1000-8000-00805F9B34FB", 4},
    {"ReadManufacturer", "00002A29-0000-1000-8000-00805F9B34FB", 11},
    {"ReadFirmware", "00002A26-0000-1000-8000-00805F9B34FB", 8},
    {"ReadHardware", "00002A27-0000-1000-8000-00805F9B34FB", 8},
    {"ReadSoftware", "00002A28-0000-1000-8000-00805F9B34FB", 8},
};

inline constexpr Characteristic kBattery{"ReadBattery", "00002A19-0000-1000-8000-00805F9B34FB", 1};

}  // namespace qlh::protocol
