#pragma once

#include <algorithm>
#include <chrono>

namespace vantu {

// How long a wait on a peer may last: `silence` without progress, which
// every byte the peer takes or sends starts again, and in any case no later
// than `end`, fixed once for a whole exchange so that a peer that keeps
// making a little progress cannot hold it without limit.
struct WaitBound {
    using Clock = std::chrono::steady_clock;

    std::chrono::seconds silence{0};  // 0: no wait at all
    Clock::time_point end = Clock::time_point::max();

    // `silence_seconds` of silence, within `total_seconds` from now.
    static WaitBound from_now(int silence_seconds, int total_seconds) {
        return WaitBound{std::chrono::seconds(silence_seconds), Clock::now() + std::chrono::seconds(total_seconds)};
    }

    // When a wait whose last progress was at `now` runs out: the earlier of
    // the silence and the end.
    Clock::time_point runs_out(Clock::time_point now) const { return std::min(now + silence, end); }
};

// For blocking files and pipes, which are never waited for.
inline constexpr WaitBound no_wait{};

}  // namespace vantu
