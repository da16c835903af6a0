// quorvel-guardian: stops stimulation when the program that holds the
// session dies without closing it, cannot act on a bound it set, or when
// another program asks for the emergency stop.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "guardian/guardian.hpp"
#include "guardian/options.hpp"
#include "guardian/speaker.hpp"

namespace {

void on_alarm(int) {}  // only interrupts a tcdrain that takes too long

// What ends the program's process group or its terminal must not end the
// guardian first; a program that no longer reads the control socket must
// not kill it with SIGPIPE, nor a log past ulimit -f with SIGXFSZ (the
// write fails with EFBIG instead, and its line is dropped).
void signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
        std::signal(sig, SIG_IGN);
    }
    struct sigaction alarm {};
    alarm.sa_handler = on_alarm;
    sigemptyset(&alarm.sa_mask);
    alarm.sa_flags = 0;  // no SA_RESTART: the call it lands in fails with EINTR
    ::sigaction(SIGALRM, &alarm, nullptr);
    // A mask the program had is inherited through exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<guardian::Options> options;
    try {
        options = guardian::parse_options(argc, argv);
        if (!options) return 0;
    } catch (const guardian::UsageError& e) {
        std::fprintf(stderr, "quorvel-guardian: %s\nTry 'quorvel-guardian --help'.\n", e.what());
        return 2;
    }
    signals();
    ::tzset();  // the time zone read now, not when it has something to say
    ::setsid();  // a session of its own (fails harmlessly when it already leads one)
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int status = 1;
    {
        guardian::Speaker say(options->pid, options->log_dir, STDERR_FILENO);
        try {
            guardian::Guardian watch(*options, say);
            status = watch.run();
        } catch (const std::exception& e) {
            say(std::string("the guardian failed: ") + e.what() + "; if stimulation is running on stimulator " +
                (options->serial.empty() ? "(serial number not given)" : options->serial) +
                ", stop it on the stimulator itself");
        }
        // What it did is said within a second; a standard error that takes
        // nothing does not keep it (nor the port) any longer.
        say.finish(1.0);
    }
    std::fflush(nullptr);
    ::_exit(status);
}
