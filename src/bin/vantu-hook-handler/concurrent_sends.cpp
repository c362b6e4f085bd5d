#include "concurrent_sends.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "common/unix_socket.hpp"

namespace vantu::hook {
namespace {

// Pauses between connects to a full queue: short at first, so a listener
// that was only busy is reached at once, then no more often than this.
constexpr std::chrono::steady_clock::duration first_retry = std::chrono::milliseconds(1);
constexpr std::chrono::steady_clock::duration longest_retry = std::chrono::milliseconds(50);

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

ConcurrentSends::ConcurrentSends(std::span<const std::string_view> message, std::size_t targets,
                                 const WaitBound& bound, RoundDirs& dirs)
    : message_(message),
      targets_(targets),
      bound_(bound),
      most_in_flight_(sends_in_flight_limit(targets)),
      dirs_(dirs),
      flights_(std::min<std::size_t>(targets, 1)),
      watched_(flights_.size()) {}

ConcurrentSends::Flight& ConcurrentSends::flight_of(std::size_t target) {
    return flights_[target % flights_.size()];
}

bool ConcurrentSends::can_start() {
    return started_ < targets_ && !short_of_descriptors_ && in_progress_ < most_in_flight_ && room_for_one_more();
}

bool ConcurrentSends::room_for_one_more() {
    if (started_ - taken_ < flights_.size()) {
        return true;
    }
    // Running out of memory is caught here, as it changes what the user
    // gets: without room for another flight, the flights there are serve
    // the targets that are left, each once those before it have been
    // taken, and every socket still gets the message.
    try {
        const std::size_t size = std::min(2 * flights_.size(), targets_);
        std::vector<Flight> flights(size);
        std::vector<pollfd> watched(size);
        for (std::size_t target = taken_; target < started_; ++target) {
            flights[target % size] = std::move(flight_of(target));
        }
        flights_.swap(flights);
        watched_.swap(watched);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ConcurrentSends::work_from(ConnectsFrom from, Failure* why) {
    return dirs_.work_from(from, why);
}

bool ConcurrentSends::take_socket(UniqueFd* socket, Failure* why) {
    if (unconnected_) {
        *socket = std::move(unconnected_);
        return true;
    }
    return open_unix_socket(socket, why);
}

bool ConcurrentSends::start(std::string_view socket_path, ConnectsFrom from) {
    Flight& flight = flight_of(started_);
    flight.record = SendRecord{};
    flight.record.stage = SendRecord::Stage::connect;
    flight.progress = WriteProgress{};
    // The directory before the socket: entering it may need a descriptor
    // for the way back, which a run at its limit has only before.
    if (!work_from(from, &flight.record.why) || !take_socket(&flight.socket, &flight.record.why)) {
        if (out_of_descriptors(flight.record.why.os_error) && in_progress_ > 0) {
            short_of_descriptors_ = true;
            return false;
        }
        ++started_;
        end(flight);
        return true;
    }
    ++started_;
    ++in_progress_;
    flight.state = Flight::State::connecting;
    flight.socket_path = socket_path;
    flight.from = from;
    flight.deadline = bound_.runs_out(Clock::now());
    flight.retry_after = first_retry;
    try_connect(flight);
    return true;
}

void ConcurrentSends::end_unaddressed(Failure why) {
    Flight& flight = flight_of(started_++);
    flight.record = SendRecord{};
    flight.record.why = std::move(why);
    flight.state = Flight::State::ended;
}

bool ConcurrentSends::take_ended(SendRecord* record) {
    if (taken_ == started_ || flight_of(taken_).state != Flight::State::ended) {
        return false;
    }
    Flight& flight = flight_of(taken_++);
    *record = std::move(flight.record);
    flight.state = Flight::State::free;
    return true;
}

void ConcurrentSends::end(Flight& flight) {
    if (flight.state == Flight::State::connecting || flight.state == Flight::State::writing) {
        --in_progress_;
    }
    // A descriptor is free again, or the unconnected socket is there.
    short_of_descriptors_ = false;
    flight.socket.reset();
    flight.record.written = flight.progress.written;
    flight.state = Flight::State::ended;
}

// Whether the bound fired; `why` then tells the wait ran out.
bool ConcurrentSends::bound_fired(Flight& flight, Clock::time_point now) {
    if (now < flight.deadline) {
        return false;
    }
    flight.record.why = Failure::os(EAGAIN);
    end(flight);
    return true;
}

void ConcurrentSends::try_connect(Flight& flight) {
    UnixAddress address;
    if (!unix_address(flight.socket_path, &address, &flight.record.why) ||
        !work_from(flight.from, &flight.record.why)) {
        end(flight);
        return;
    }
    switch (connect_step(flight.socket.get(), address, &flight.record.why)) {
        case ConnectStep::connected: break;
        case ConnectStep::failed:
            if (!unconnected_) {
                unconnected_ = std::move(flight.socket);
            }
            end(flight);
            return;
        case ConnectStep::queue_full: {
            const Clock::time_point now = Clock::now();
            if (!bound_fired(flight, now)) {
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
    flight.state = Flight::State::writing;
    flight.deadline = bound_.runs_out(Clock::now());
    try_write(flight);
}

void ConcurrentSends::try_write(Flight& flight) {
    const std::size_t before = flight.progress.written;
    switch (write_pieces_step(flight.socket.get(), message_, gather_send, &flight.progress, &flight.record.why)) {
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
    // Every byte taken starts the silence again, never past the round's end.
    if (flight.progress.written != before) {
        flight.deadline = bound_.runs_out(now);
    }
    (void)bound_fired(flight, now);
}

// How long poll may sleep: until the nearest bound or connect retry.
int ConcurrentSends::poll_timeout() {
    Clock::time_point wake = Clock::time_point::max();
    for (std::size_t target = taken_; target < started_; ++target) {
        const Flight& flight = flight_of(target);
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

void ConcurrentSends::wait_for_progress() {
    if (in_progress_ == 0) {
        return;
    }
    // Only the writing flights are watched, in target order: each holds a
    // descriptor, so there are never more than the limit, which poll would
    // refuse.
    std::size_t watched = 0;
    for (std::size_t target = taken_; target < started_; ++target) {
        const Flight& flight = flight_of(target);
        if (flight.state == Flight::State::writing) {
            watched_[watched++] = pollfd{flight.socket.get(), POLLOUT, 0};
        }
    }
    // An interrupted poll only means looking again sooner.
    (void)::poll(watched_.data(), watched, poll_timeout());
    const Clock::time_point now = Clock::now();
    std::size_t seen = 0;
    for (std::size_t target = taken_; target < started_; ++target) {
        Flight& flight = flight_of(target);
        if (flight.state == Flight::State::writing) {
            if (watched_[seen++].revents != 0) {
                try_write(flight);
            } else {
                (void)bound_fired(flight, now);
            }
        } else if (flight.state == Flight::State::connecting && (now >= flight.next_try || now >= flight.deadline)) {
            try_connect(flight);
        }
    }
}

}  // namespace vantu::hook
