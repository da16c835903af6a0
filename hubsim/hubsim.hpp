// The device on its port: one poll loop that reads the host's bytes at the
// line's pace, answers each request through the hub, and writes answers
// when they are due; it also makes the device vanish and reappear.
#pragma once

#include <deque>
#include <optional>

#include "hubsim/faults.hpp"
#include "hubsim/frame_parser.hpp"
#include "hubsim/hub.hpp"
#include "hubsim/line.hpp"
#include "hubsim/log.hpp"
#include "hubsim/options.hpp"
#include "hubsim/port.hpp"
#include "hubsim/stimulator.hpp"

namespace hubsim {

class HubSim {
public:
    // Builds the device (loading or generating its history, writing
    // --dump-history). Throws std::runtime_error on a file problem.
    explicit HubSim(const Options& options);
    ~HubSim();
    HubSim(const HubSim&) = delete;
    HubSim& operator=(const HubSim&) = delete;

    // Serves until a signal arrives on `signal_fd` (a signalfd). Throws
    // SystemError when a system call fails.
    void run(int signal_fd);

private:
    struct Pending {
        TimePoint ready;
        Bytes bytes;
        std::string note;
    };

    void publish();
    bool ready_to_vanish(TimePoint now) const;
    void vanish(TimePoint now);
    void reappear(TimePoint now);
    void read_input(TimePoint now);
    void process_input(TimePoint now);
    void handle(const Request& request);
    void release_answers(TimePoint now);
    void write_output(TimePoint now);
    std::optional<TimePoint> next_wakeup() const;

    const Options& options_;
    TimePoint start_;
    Log log_;
    Port port_;
    Stimulator stimulator_;
    Hub hub_;
    FrameParser parser_;
    Faults faults_;
    Line in_;
    Line out_;
    std::deque<Pending> answers_;
    unsigned long requests_ = 0;
    bool vanishing_ = false;  // the last answer is going out, then the port closes
    bool dropped_ = false;    // --drop-after has been carried out
    std::optional<TimePoint> reappear_at_;
    bool write_blocked_ = false;  // the pty is full: wait for POLLOUT
    TimePoint last_write_{};
};

}  // namespace hubsim
