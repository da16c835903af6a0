/*
 * Answers parsed host requests as the simulated hub. handle() looks up the request's letter in a
 * table of handlers, and the one it finds fills an Answer with the bytes to send and with notes
 * for the log; key requests bypass the table. The connection flag ties the handlers together:
 * connect and disconnect set it, while characteristic reads, status and stimulator commands depend
 * on it. A command reaches the stimulator only while that flag is set.
 */
#include "hubsim/hub.hpp"

#include <algorithm>

#include "protocol/device_info.hpp"
#include "protocol/frame.hpp"
#include "protocol/reply.hpp"

namespace hubsim {

namespace {


constexpr std::uint8_t kDone = protocol::kDone;
constexpr std::uint8_t kRefused = '0';
constexpr std::uint8_t kSignalStrength = 58;  // -58 dBm
// The build number takes the last two bytes, low byte first: 0x12 + 0x01 * 256 = 18 + 256 = 274.
// version() spells the same numbers out as text for the log, so change both together.
constexpr std::uint8_t kVersionBytes[protocol::kVersionSize] = {1, 3, 0, 0x12, 0x01};  // 1.3.0 build 274
constexpr char kDefaultKey[] = "ILVEX-HUB-KEY-0000001";
// sizeof counts the closing zero of the literal, which is not part of the key.
static_assert(sizeof kDefaultKey - 1 == protocol::kKeySize);
constexpr std::size_t kKeyReplySize = 20;
static_assert(kKeyReplySize < protocol::kKeyRequestSize);

// ` "text"`, for log notes. (Built with += throughout: GCC 12 warns
// falsely about "literal" + std::string temporaries.)
std::string quoted(ByteView bytes) {
    std::string text = " \"";
    text += printable(bytes);
    text += '"';
    return text;
}

// Returns null for a uuid found in neither place, so callers must test the result before they
// append it.
const char* characteristic_name(std::string_view uuid) {
    for (const auto& c : protocol::kDeviceInfo) {
        if (uuid == c.uuid) return c.method;
    }
    if (uuid == protocol::kBattery.uuid) return protocol::kBattery.method;
    return nullptr;
}

std::string describe_command(ByteView command) {
    if (command.empty()) return "no command";
    const char* name = command_name(command[0]);
    // An unknown code is still logged, with its byte in hex after the 0x.
    std::string text = name ? name : "unknown code 0x";
    if (!name) text += to_hex(command.first(1), false);
    ByteView params = command.subspan(1);
    if (name && (command[0] == static_cast<std::uint8_t>(protocol::Cmd::SET_SETTING) ||
                 command[0] == static_cast<std::uint8_t>(protocol::Cmd::READ_SETTING)) &&
        !params.empty()) {
        const char* sub = setting_name(params[0]);
        text += ' ';
        text += sub ? sub : "unknown setting";
        // The setting byte has been named by now, so only the bytes after it are left for the hex
        // dump.
        params = params.subspan(1);
    }
    if (!params.empty()) {
        text += ' ';
        text += to_hex(params, true);
    }
    return text;
}

}  // namespace

// handle() takes the first row whose letter matches, so each letter may appear only once. A new
// operation needs a row here to be reached.
const Hub::Operation Hub::kOperations[] = {
    {protocol::kConnect, "connect", &Hub::connect},
    {protocol::kReadCharacteristic, "read characteristic", &Hub::read_characteristic},
    {protocol::kDisconnect, "disconnect", &Hub::disconnect},
    {protocol::kEpgCommand, "EPG command", &Hub::epg_command},
    {protocol::kToggle, "toggle", &Hub::toggle},
    {protocol::kStatus, "status", &Hub::status},
    {protocol::kReadKey, "read key", &Hub::read_key},
    {protocol::kWriteKey, "write key", &Hub::write_key},
    {protocol::kVersion, "version", &Hub::version},
};

// The stimulator is kept by reference and must outlive the hub. The key range ends one element
// early to leave out the closing zero of the literal.
Hub::Hub(DeviceInfo info, bool start_connected, Stimulator& stimulator)
    : info_(std::move(info)),
      start_connected_(start_connected),
      connected_(start_connected),
      key_(std::begin(kDefaultKey), std::end(kDefaultKey) - 1),
      stimulator_(stimulator) {}

// Sets the flag directly and not through set_connected(), so the stimulator gets no link_changed()
// call. The stored key also stays as it is.
void Hub::restart() { connected_ = start_connected_; }

void Hub::set_connected(bool connected) {
    // Only a real change is passed on: connecting twice with the right serial number calls
    // link_changed() once. The call comes before connected_ takes its new value.
    if (connected != connected_) stimulator_.link_changed(connected);
    connected_ = connected;
}

Answer Hub::handle(const Request& request) {
    Answer answer;
    if (request.kind == Request::Kind::KeyRequest) {
        answer.request = "key request";
        key_request(request, answer);
        return answer;
    }
    for (const auto& op : kOperations) {
        if (op.letter != request.letter) continue;
        // Filled in before the handler runs, because handlers append the payload to this text;
        // epg_command() replaces it instead.
        answer.request.assign(1, op.letter);
        answer.request += ' ';
        answer.request += op.name;
        (this->*op.handler)(request, answer);
        return answer;
    }
    // The parser passes only known letters; nothing to answer otherwise.
    answer.request.assign(1, request.letter);
    answer.request += " unknown";
    answer.silent = true;
    return answer;
}

void Hub::connect(const Request& request, Answer& answer) {
    answer.request += quoted(request.payload);
    // The whole payload is compared, length included, so a prefix of the serial number does not
    // match.
    bool match = std::string_view(reinterpret_cast<const char*>(request.payload.data()), request.payload.size()) ==
                 info_.serial;
    // A wrong serial number also ends a connection that was already up.
    set_connected(match);
    answer.bytes = {match ? kDone : kRefused};
    answer.result = match ? "connected" : "no stimulator with that serial number";
}

void Hub::read_characteristic(const Request& request, Answer& answer) {
    std::string uuid(request.payload.begin(), request.payload.end());
    const char* name = characteristic_name(uuid);
    answer.request += quoted(request.payload);
    if (name) {
        answer.request += " (";
        answer.request += name;
        answer.request += ')';
    }
    std::optional<std::string> value = info_.characteristic(uuid);
    // The name found above serves only the log; the value decides whether there is an answer. When
    // both conditions fail, the note says "not connected".
    if (!connected_ || !value) {
        answer.silent = true;
        answer.result = !connected_ ? "not connected" : "unknown characteristic";
        return;
    }
    answer.bytes = to_bytes(*value);
    answer.result = name ? name : "value";
}

void Hub::disconnect(const Request&, Answer& answer) {
    set_connected(false);
    answer.bytes = {kDone};
    answer.result = "disconnected";
}

void Hub::epg_command(const Request& request, Answer& answer) {
    const Bytes& command = request.payload;
    answer.request = "E ";
    answer.request += describe_command(command);
    // The code below reads command[0] for the echo, so an empty payload has to leave here.
    if (command.empty()) {
        answer.silent = true;
        answer.result = "no command code";
        return;
    }
    // Without a connection the stimulator is not asked. The host still gets an answer: the echoed
    // code and the incorrect-state status, with no data.
    Stimulator::Reply reply =
        connected_ ? stimulator_.execute(command) : Stimulator::Reply{status::kIncorrectState, {}};
    answer.bytes = {command[0], reply.status};  // echo and status, then the data
    // Ties the order written above to the protocol offsets, so that a change of layout stops the
    // build.
    static_assert(protocol::kEchoAt == 0 && protocol::kStatusAt == 1 && protocol::kDataAt == 2);
    answer.bytes.insert(answer.bytes.end(), reply.data.begin(), reply.data.end());
    const char* name = command_name(command[0]);
    answer.result = name ? name : "unknown code";
    answer.result += ": ";
    answer.result += connected_ ? status_name(reply.status) : "not connected";
}

void Hub::toggle(const Request& request, Answer& answer) {
    answer.request += quoted(request.payload);
    answer.bytes = {kDone};
    answer.result = "done";
}

void Hub::status(const Request&, Answer& answer) {
    // Both bytes are zero when idle, so the answer has the same length in either state.
    answer.bytes = {static_cast<std::uint8_t>(connected_ ? 1 : 0), connected_ ? kSignalStrength : std::uint8_t{0}};
    static_assert(protocol::kStatusSize == 2);
    answer.result = connected_ ? "connected" : "idle";
}

void Hub::read_key(const Request&, Answer& answer) {
    answer.bytes = key_;
    // quoted() starts with a space, meant for appending to other text; substr(1) takes it off.
    answer.result = quoted(key_).substr(1);
}

void Hub::write_key(const Request& request, Answer& answer) {
    answer.request += quoted(request.payload);
    // The key keeps its full size whatever the payload: a short one leaves zeros behind it and a
    // long one is cut. key_request() divides by key_.size(), so the key must never become empty.
    key_.assign(protocol::kKeySize, 0);
    std::copy_n(request.payload.begin(), std::min<std::size_t>(request.payload.size(), protocol::kKeySize), key_.begin());
    answer.bytes = {kDone};
    answer.result = "key stored";
}

void Hub::version(const Request&, Answer& answer) {
    answer.bytes = {kDone};
    answer.bytes.insert(answer.bytes.end(), std::begin(kVersionBytes), std::end(kVersionBytes));
    answer.result = "1.3.0 build 274";
}

// "QH", the protocol revision 1, then 17 bytes derived from the key.
void Hub::key_request(const Request&, Answer& answer) {
    answer.bytes = {'Q', 'H', 0x01};
    // The loop watches the answer's length, which already includes the three header bytes, so i
    // runs from 0 to 16.
    for (std::size_t i = 0; answer.bytes.size() < kKeyReplySize; ++i) {
        answer.bytes.push_back(static_cast<std::uint8_t>(key_[i % key_.size()] ^ 0x5A));
    }
    answer.result = "hub identity";
}

}  // namespace hubsim
