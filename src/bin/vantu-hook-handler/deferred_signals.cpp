#include "deferred_signals.hpp"

namespace vantu::hook {

DeferredTermination::DeferredTermination() {
    // Blocked rather than caught: a pending signal then takes its own course
    // (its default action, or the disposition this run inherited) once the
    // mask is restored, so nothing has to re-raise it.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGHUP);
    deferred_ = ::sigprocmask(SIG_BLOCK, &termination, &previous_) == 0;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    io_ignored_ = ::sigaction(SIGIO, &ignore, &previous_io_) == 0;
}

DeferredTermination::~DeferredTermination() {
    if (io_ignored_) {
        (void)::sigaction(SIGIO, &previous_io_, nullptr);
    }
    if (deferred_) {
        (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
}

}  // namespace vantu::hook
