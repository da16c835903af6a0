// quorvel-guardian: stops stimulation when the program that holds the
// session dies without closing it, or cannot act on a bound it set.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include "guardian/guardian.hpp"
#include "guardian/log.hpp"
#include "guardian/options.hpp"

namespace {

void on_alarm(int) {}  // only interrupts a tcdrain that takes too long

// What ends the program's process group or its terminal must not end the
// guardian first; a program that no longer reads the control socket must
// not kill it with SIGPIPE.
void signals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) std::signal(sig, SIG_IGN);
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
    ::setsid();  // a session of its own (fails harmlessly when it already leads one)
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    guardian::Log log(options->pid, options->log_path);
    try {
        guardian::Guardian watch(*options);
        return watch.run();
    } catch (const std::exception& e) {
        log(std::string("the guardian failed: ") + e.what() + "; if stimulation is running on stimulator " +
            options->serial + ", stop it on the stimulator itself");
        return 1;
    }
}
