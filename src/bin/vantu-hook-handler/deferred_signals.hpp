#pragma once

#include <signal.h>

namespace vantu::hook {

// While it lives, SIGTERM, SIGINT and SIGHUP wait: a run asked to stop in
// the middle of replacing the registry first puts it in order. When it goes,
// a signal that came meanwhile ends the run as it would have at once.
// SIGIO, which a read lease on a registry file sends when someone opens the
// file for writing, is ignored meanwhile: the lease is only a question
// asked and given back at once, and the signal's default would end the run.
// Only the pruning step holds one, so runs that prune nothing pay nothing.
class DeferredTermination {
public:
    DeferredTermination();
    ~DeferredTermination();
    DeferredTermination(const DeferredTermination&) = delete;
    DeferredTermination& operator=(const DeferredTermination&) = delete;

private:
    sigset_t previous_{};
    bool deferred_ = false;
    struct sigaction previous_io_ {};
    bool io_ignored_ = false;
};

}  // namespace vantu::hook
