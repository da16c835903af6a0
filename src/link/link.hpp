// Method bodies of the hub link: the hub object, the exchange primitives,
// the hub's own commands, connection and device information.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "core/call.hpp"
#include "core/py.hpp"
#include "core/names.hpp"
#include "protocol/device_info.hpp"
#include "protocol/frame.hpp"

namespace qlh::link {

// The hub object.
Ref init(const Call&);
Ref open(const Call&);
Ref close(const Call&);
Ref set_port(const Call&);
Ref get_last_error(const Call&);

// The bytes of a hub frame: "#!" + letter + payload + "$^".
inline Ref hub_frame(char letter, std::string_view payload, Where where = Where::current()) {
    Ref out = Ref::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(payload.size() + protocol::kFrameOverhead)), where);
    protocol::write_frame(PyBytes_AS_STRING(out.get()), letter, payload);
    return out;
}

// The exchange primitives, named by what they give back.
Ref epg_data(const Call&);        // __sendCommandDirect(cmd, size): the reply's data bytes
Ref epg_outcome(const Call&);     // __sendCommand(cmd, size, response): the status as a boolean
Ref toggle_channel(const Call&);  // __toggleChannel(cmd, size, response)
Ref text_request(const Call&);    // __send_command(command): a text request, its one-character answer

// The hub's own requests.

// A request answered by one character, "1" meaning done:
// "#!" + letter [+ the text argument] + "$^".
struct AnswerRequest {
    char letter;
    bool takes_text;  // the method's one parameter is the payload
};
inline constexpr AnswerRequest kConnectRequest{protocol::kConnect, true};
inline constexpr AnswerRequest kDisconnectRequest{protocol::kDisconnect, false};
inline constexpr AnswerRequest kWriteKeyRequest{protocol::kWriteKey, true};
inline constexpr AnswerRequest kToggleRequest{protocol::kToggle, true};

// A request with an empty payload answered by a fixed number of raw bytes.
struct RawRequest {
    char letter;
    int size;
};
inline constexpr RawRequest kStatusRequest{protocol::kStatus, protocol::kStatusSize};
inline constexpr RawRequest kReadKeyRequest{protocol::kReadKey, protocol::kKeySize};

Ref answer_request(const Call&, const AnswerRequest&);  // __connect, __disconnect, __writeKey, __sendToggle
Ref raw_request(const Call&, const RawRequest&);        // __readStatus, __readKey
Ref read_characteristic(const Call&);  // __readDICharacteristic2(uuid, size)
Ref send_version(const Call&);         // __sendVersion()
Ref key_request(const Call&);          // __key()

// Connection and hub information.

// A public operation that hands its arguments to a private one and returns
// its result: the stored name of the method it calls and how many
// parameters it passes on.
struct Forward {
    PyObject* const* method;
    int nargs;
};
inline constexpr Forward kToConnect{&names::m_connect, 1};
inline constexpr Forward kToDisconnect{&names::m_disconnect, 0};
inline constexpr Forward kToReadStatus{&names::m_readStatus, 0};
inline constexpr Forward kToReadKey{&names::m_readKey, 0};
inline constexpr Forward kToWriteKey{&names::m_writeKey, 1};
inline constexpr Forward kToSendVersion{&names::m_sendVersion, 0};

Ref forward(const Call&, const Forward&);  // Connect, Disconnect, ReadStatus, ...
Ref connect_sync(const Call&);       // ConnectSync(serial)
Ref read_api_version(const Call&);   // ReadAPIVersion()

// Device information.

// The characteristic row of a device-information read, by its method name
// (device_info<"ReadSerial">); a name without a row does not compile.
template <std::size_t N>
struct MethodName {
    char text[N];
    constexpr MethodName(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
};

constexpr std::size_t device_info_index(std::string_view method) {
    for (std::size_t i = 0; i < std::size(protocol::kDeviceInfo); ++i) {
        if (method == protocol::kDeviceInfo[i].method) return i;
    }
    throw "no device-information row for this method";
}

template <MethodName M>
inline constexpr protocol::Characteristic device_info = protocol::kDeviceInfo[device_info_index(M.text)];

Ref read_device_info(const Call&, const protocol::Characteristic&);  // ReadSerial, ReadModel, ...
Ref read_battery(const Call&);      // ReadBattery()

}  // namespace qlh::link
