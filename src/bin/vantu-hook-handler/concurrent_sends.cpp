#include "concurrent_sends.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/io.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {
namespace {

using Clock = std::chrono::steady_clock;

// Pauses between connects to a full queue: short at first, so a listener
// that was only busy is reached at once, then no more often than this.
constexpr Clock::duration first_retry = std::chrono::milliseconds(1);
constexpr Clock::duration longest_retry = std::chrono::milliseconds(50);

// One target being served, from its first connect to its end.
struct Flight {
    enum class State : unsigned char { free, connecting, writing, ended };
    State state = State::free;
    std::size_t index = 0;
    UnixAddress address;
    UniqueFd socket;
    WriteProgress progress;
    SendRecord record;
    Clock::time_point deadline;  // the end of the silence bound
    Clock::time_point next_try;  // connecting: when to connect again
    Clock::duration retry_after{};
};

void end(Flight& flight) {
    flight.socket.reset();
    flight.record.written = flight.progress.written;
    flight.state = Flight::State::ended;
}

// Whether the bound fired; `why` then tells the wait ran out.
bool bound_fired(Flight& flight, Clock::time_point now) {
    if (now < flight.deadline) {
        return false;
    }
    flight.record.why = Failure::os(EAGAIN);
    end(flight);
    return true;
}

void try_write(Flight& flight, std::span<const std::string_view> message, int silence_seconds) {
    const std::size_t before = flight.progress.written;
    switch (write_pieces_step(flight.socket.get(), message, gather_send, &flight.progress, &flight.record.why)) {
        case WriteStep::done:
            if (::shutdown(flight.socket.get(), SHUT_WR) != 0) {
                flight.record.shutdown_error = errno;
            }
            flight.record.stage = SendRecord::Stage::sent;
            end(flight);
            return;
        case WriteStep::failed: end(flight); return;
        case WriteStep::blocked: break;
    }
    const Clock::time_point now = Clock::now();
    // The bound is on silence: every byte taken starts it again.
    if (flight.progress.written != before) {
        flight.deadline = now + std::chrono::seconds(silence_seconds);
    }
    if (!bound_fired(flight, now)) {
        flight.state = Flight::State::writing;
    }
}

void try_connect(Flight& flight, std::span<const std::string_view> message, int silence_seconds) {
    switch (connect_step(flight.socket.get(), flight.address, &flight.record.why)) {
        case ConnectStep::connected: break;
        case ConnectStep::failed: end(flight); return;
        case ConnectStep::queue_full: {
            const Clock::time_point now = Clock::now();
            if (!bound_fired(flight, now)) {
                flight.state = Flight::State::connecting;
                flight.next_try = now + flight.retry_after;
                flight.retry_after = std::min(flight.retry_after * 2, longest_retry);
            }
            return;
        }
    }
    if (!peer_is_trusted(flight.socket.get(), &flight.record.why)) {
        end(flight);
        return;
    }
    flight.record.stage = SendRecord::Stage::write;
    flight.deadline = Clock::now() + std::chrono::seconds(silence_seconds);
    try_write(flight, message, silence_seconds);
}

bool in_progress(const Flight& flight) {
    return flight.state == Flight::State::connecting || flight.state == Flight::State::writing;
}

// False, with the flight still free, when no descriptor is left while other
// targets hold some: it can start once one of them has ended.
bool start(Flight& flight, std::size_t index, const SendTargets& targets, std::span<const std::string_view> message,
           int silence_seconds, std::span<const Flight> flights) {
    flight.index = index;
    flight.progress = WriteProgress{};
    flight.record = SendRecord{};
    if (!targets.address(index, &flight.address, &flight.record.why)) {
        end(flight);
        return true;
    }
    flight.record.stage = SendRecord::Stage::connect;
    if (!open_unix_socket(&flight.socket, &flight.record.why)) {
        if (out_of_descriptors(flight.record.why.os_error) && std::any_of(flights.begin(), flights.end(), in_progress)) {
            return false;
        }
        end(flight);
        return true;
    }
    flight.deadline = Clock::now() + std::chrono::seconds(silence_seconds);
    flight.retry_after = first_retry;
    try_connect(flight, message, silence_seconds);
    return true;
}

// Records of ended targets that wait for those before them, then hands them
// to the caller in order.
class InOrder {
public:
    explicit InOrder(SendTargets& targets) : targets_(targets) {}

    std::size_t reported() const { return reported_; }

    // Takes the ended flight's record and frees the flight, unless it has to
    // wait and there is no memory to keep it: the flight then holds it.
    void take(Flight& flight) {
        if (flight.index == reported_) {
            report(flight.record);
            flight.state = Flight::State::free;
            return;
        }
        try {
            const std::size_t place = first_ + (flight.index - reported_);
            if (waiting_.size() <= place) {
                waiting_.resize(place + 1);
            }
            waiting_[place] = std::move(flight.record);
            flight.state = Flight::State::free;
        } catch (const std::bad_alloc&) {
        }
    }

    // Reports the records that no longer wait for anyone, held here or by
    // flights.
    void report_ready(std::span<Flight> flights) {
        for (;;) {
            if (first_ < waiting_.size() && waiting_[first_]) {
                report(*waiting_[first_]);
                continue;
            }
            const auto held = std::find_if(flights.begin(), flights.end(), [&](const Flight& flight) {
                return flight.state == Flight::State::ended && flight.index == reported_;
            });
            if (held == flights.end()) {
                return;
            }
            report(held->record);
            held->state = Flight::State::free;
        }
    }

private:
    void report(const SendRecord& record) {
        targets_.ended(reported_++, record);
        if (first_ < waiting_.size() && ++first_ == waiting_.size()) {
            waiting_.clear();
            first_ = 0;
        }
    }

    SendTargets& targets_;
    std::size_t reported_ = 0;
    // From first_ on, for targets reported_, reported_ + 1, ...: empty until
    // a target ends before one ahead of it.
    std::vector<std::optional<SendRecord>> waiting_;
    std::size_t first_ = 0;
};

// How long poll may sleep: until the nearest bound or connect retry.
int poll_timeout(std::span<const Flight> flights) {
    Clock::time_point wake = Clock::time_point::max();
    for (const Flight& flight : flights) {
        if (flight.state == Flight::State::writing) {
            wake = std::min(wake, flight.deadline);
        } else if (flight.state == Flight::State::connecting) {
            wake = std::min({wake, flight.deadline, flight.next_try});
        }
    }
    if (wake == Clock::time_point::max()) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// Whether every flight is busy, so another target can only start in a new one.
bool none_free(std::span<const Flight> flights) {
    return std::none_of(flights.begin(), flights.end(),
                        [](const Flight& flight) { return flight.state == Flight::State::free; });
}

}  // namespace

std::size_t sends_in_flight_limit(std::size_t targets) {
    if (targets <= least_sends_in_flight) {
        return targets;
    }
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) {
        return targets;
    }
    const auto limit = static_cast<std::size_t>(descriptors.rlim_cur);
    const std::size_t allowed = limit > descriptors_kept_for_the_run ? limit - descriptors_kept_for_the_run : 0;
    return std::min(targets, std::max(allowed, least_sends_in_flight));
}

void send_concurrently(std::span<const std::string_view> message, SendTargets& targets, int silence_seconds) {
    const std::size_t most_in_flight = sends_in_flight_limit(targets.count());
    // Flights are added only while every one is busy: targets that end at
    // once, however many, reuse one, and stalled ones take memory only for
    // themselves (a flight is a few hundred bytes, and each page the run
    // touches costs it a fault).
    std::vector<Flight> flights(std::min<std::size_t>(targets.count(), 1));
    std::vector<pollfd> ready(flights.size());  // room for every flight
    InOrder in_order(targets);
    std::size_t next = 0;
    // Starts the next target on the flight; false, with nothing started,
    // when no descriptor is left for it.
    const auto start_next = [&](Flight& flight) {
        if (!start(flight, next, targets, message, silence_seconds, flights)) {
            return false;
        }
        ++next;
        if (flight.state == Flight::State::ended) {
            in_order.take(flight);
        }
        return true;
    };
    while (in_order.reported() < targets.count()) {
        // Start targets in order while there is room; a target that ends at
        // once (the common case) frees its place straight away.
        bool short_of_descriptors = false;
        for (Flight& flight : flights) {
            if (flight.state == Flight::State::ended) {
                in_order.take(flight);
            }
            if (flight.state == Flight::State::free && next < targets.count() && !start_next(flight)) {
                short_of_descriptors = true;
                break;
            }
        }
        while (!short_of_descriptors && next < targets.count() && flights.size() < most_in_flight &&
               none_free(flights)) {
            try {
                // Room in both first, so they never differ in size; grown
                // by doubling.
                ready.reserve(std::max(flights.size() + 1, 2 * ready.size()));
                flights.emplace_back();
                ready.emplace_back();
            } catch (const std::bad_alloc&) {
                break;  // the flights there are serve the rest
            }
            if (!start_next(flights.back())) {
                flights.pop_back();
                ready.pop_back();
                break;
            }
        }
        in_order.report_ready(flights);
        // A flight whose target ended at once is free again: the next
        // targets start on it before anything waits.
        if (std::none_of(flights.begin(), flights.end(), in_progress) ||
            (!short_of_descriptors && next < targets.count() && !none_free(flights))) {
            continue;
        }

        // Only the writing flights are watched, in flight order: each holds a
        // descriptor, so there are never more than the limit, which poll
        // would refuse.
        std::size_t watched = 0;
        for (const Flight& flight : flights) {
            if (flight.state == Flight::State::writing) {
                ready[watched++] = pollfd{flight.socket.get(), POLLOUT, 0};
            }
        }
        targets.before_waiting();
        // An interrupted poll only means looking again sooner.
        (void)::poll(ready.data(), watched, poll_timeout(flights));
        const Clock::time_point now = Clock::now();
        std::size_t seen = 0;
        for (Flight& flight : flights) {
            if (flight.state == Flight::State::writing) {
                if (ready[seen++].revents != 0) {
                    try_write(flight, message, silence_seconds);
                } else {
                    (void)bound_fired(flight, now);
                }
            } else if (flight.state == Flight::State::connecting && (now >= flight.next_try || now >= flight.deadline)) {
                try_connect(flight, message, silence_seconds);
            }
        }
    }
}

}  // namespace vantu::hook
