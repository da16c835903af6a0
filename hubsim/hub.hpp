// The hub: its own operations (connect, characteristic reads, key, status,
// version) and the relay of EPG commands to the stimulator.
#pragma once

#include <string>

#include "hubsim/frame_parser.hpp"
#include "hubsim/model.hpp"
#include "hubsim/stimulator.hpp"

namespace hubsim {

struct Answer {
    Bytes bytes;
    bool silent = false;  // the hub sends nothing at all
    std::string request;  // short decode of the request, for the log
    std::string result;   // short decode of the answer, for the log
};

class Hub {
public:
    Hub(DeviceInfo info, bool start_connected, Stimulator& stimulator);

    Answer handle(const Request& request);

    // Power-on state again (after the device was unplugged): connected
    // only if started with --connected. The stimulator keeps its state.
    void restart();

    bool connected() const { return connected_; }

private:
    using Handler = void (Hub::*)(const Request&, Answer&);
    struct Operation {
        char letter;
        const char* name;
        Handler handler;
    };
    static const Operation kOperations[];

    void connect(const Request&, Answer&);
    void read_characteristic(const Request&, Answer&);
    void disconnect(const Request&, Answer&);
    void epg_command(const Request&, Answer&);
    void toggle(const Request&, Answer&);
    void status(const Request&, Answer&);
    void read_key(const Request&, Answer&);
    void write_key(const Request&, Answer&);
    void version(const Request&, Answer&);
    void key_request(const Request&, Answer&);
    void set_connected(bool connected);

    DeviceInfo info_;
    bool start_connected_;
    bool connected_;
    Bytes key_;
    Stimulator& stimulator_;
};

}  // namespace hubsim
