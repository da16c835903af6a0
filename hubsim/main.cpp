// quorvel-hubsim: the hub and the stimulator behind it, on a pty.
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "hubsim/files.hpp"
#include "hubsim/hubsim.hpp"
#include "hubsim/options.hpp"
#include "hubsim/port.hpp"

namespace {

// SIGINT, SIGTERM and SIGHUP arrive on a descriptor the poll loop watches;
// SIGPIPE is ignored (a closed stdout must not kill the device).
hubsim::Descriptor stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) throw hubsim::SystemError("sigprocmask");
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) throw hubsim::SystemError("signal SIGPIPE");
    hubsim::Descriptor fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!fd) throw hubsim::SystemError("signalfd");
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<hubsim::Options> options;
    try {
        options = hubsim::parse_options(argc, argv);
        if (!options) return 0;
    } catch (const hubsim::UsageError& e) {
        std::fprintf(stderr, "quorvel-hubsim: %s\nTry 'quorvel-hubsim --help'.\n", e.what());
        return 2;
    }
    // Wake-ups within a few microseconds of their deadline (the default
    // timer slack of 50 us would add to every paced byte's lateness).
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    try {
        hubsim::Descriptor signal_fd = stop_signals();
        hubsim::HubSim hub_sim(*options);
        hub_sim.run(signal_fd.get());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel-hubsim: %s\n", e.what());
        return 1;
    }
    return 0;
}
