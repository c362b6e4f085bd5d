#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "common/wait_bound.hpp"
#include "round_dirs.hpp"

namespace vantu::hook {

// Connections that may always be open at once, whatever the descriptor limit.
inline constexpr std::size_t least_sends_in_flight = 64;

// Descriptors left to the run itself while its sends hold the rest: its
// standard streams, the runtime directory and what pruning opens.
inline constexpr std::size_t descriptors_kept_for_the_run = 32;

// How many of `targets` sends may be in flight at once: all of them up to
// least_sends_in_flight, beyond that as many as the descriptor limit leaves
// after descriptors_kept_for_the_run. Asks the limit only past that floor,
// so a round of a few targets makes no extra system call.
std::size_t sends_in_flight_limit(std::size_t targets);

// Where one send ended, and why.
struct SendRecord {
    enum class Stage : unsigned char {
        address,  // the target cannot be addressed: `why`
        connect,  // no connection to a trusted peer: `why` (EAGAIN: its queue stayed full)
        write,    // connected, but the message did not go out whole: `why` (EAGAIN: it stopped taking bytes)
        sent,     // the whole message went out
    };
    Stage stage = Stage::address;
    Failure why;
    std::size_t written = 0;  // bytes of the message that went out
    int shutdown_error = 0;   // sent, but the shutdown of the sending side failed with this error
};

// Sends one message over a connection of its own to each of a number of
// targets (connect, peer check, every byte, shutdown of the sending side),
// serving them all at once in one thread, in a loop the caller drives:
//
//     while (!sends.finished()) {
//         if (sends.can_start()) {
//             sends.start(where the next target listens, and from where);  // or end_unaddressed
//         } else {
//             sends.wait_for_progress();
//         }
//         while (sends.take_ended(&record)) { ... }
//     }
//
// Targets start in order, at most sends_in_flight_limit in progress at a
// time, the next as one ends, so any number of stalled targets the limit
// allows costs one bound; their records come back in the same order. Each
// target has its own silence bound: on a full queue (retried with growing
// pauses, as a local connect cannot be waited for in poll) and after the
// last byte it took; and every target, however it trickles, ends by the
// bound's end, shared by the whole round (one that can start only after
// it, for want of descriptors, gets one connect and one write that do not
// wait). When everything goes out at once,
// no system call is made beyond those of one connect and one write per
// target, and a socket whose connect failed, still unconnected, is the next
// target's.
class ConcurrentSends {
public:
    // Each connect is made from the directory `dirs` says its target's path
    // resolves in.
    ConcurrentSends(std::span<const std::string_view> message, std::size_t targets, const WaitBound& bound,
                    RoundDirs& dirs);

    // How many targets have started (or ended unaddressed): the number of
    // the next one.
    std::size_t started() const { return started_; }
    // Whether the next target may start now, making room for it: false once
    // all have, while as many as allowed are in progress, or while the run
    // has no descriptor left and others hold some.
    bool can_start();
    // Starts the next target, a socket at `socket_path`, which resolves in
    // the directory `from` names (every connect to it, retries included,
    // is made from there). False, with nothing started, when no descriptor
    // is left while other targets hold some: it can start once one of them
    // has ended.
    bool start(std::string_view socket_path, ConnectsFrom from);
    // Ends the next target at once: it cannot be addressed, for `why`.
    void end_unaddressed(Failure why);
    // The record of the next target in order whose send has ended, if any.
    bool take_ended(SendRecord* record);
    // Whether every target has ended and been taken.
    bool finished() const { return taken_ == targets_; }
    // Waits until a send in progress can go on or its bound or retry comes,
    // and takes every step that can be taken then. Returns at once when no
    // send is in progress.
    void wait_for_progress();

private:
    using Clock = std::chrono::steady_clock;

    // One target being served, from its start until its record is taken.
    struct Flight {
        enum class State : unsigned char { free, connecting, writing, ended };
        State state = State::free;
        UniqueFd socket;
        std::string_view socket_path;
        ConnectsFrom from = ConnectsFrom::anywhere;
        WriteProgress progress;
        SendRecord record;
        Clock::time_point deadline;  // when the bound runs out: silence, or the round's end
        Clock::time_point next_try;  // connecting: when to connect again
        Clock::duration retry_after{};
    };

    Flight& flight_of(std::size_t target);
    bool room_for_one_more();
    bool work_from(ConnectsFrom from, Failure* why);
    bool take_socket(UniqueFd* socket, Failure* why);
    void end(Flight& flight);
    bool bound_fired(Flight& flight, Clock::time_point now);
    void try_connect(Flight& flight);
    void try_write(Flight& flight);
    int poll_timeout();

    std::span<const std::string_view> message_;
    std::size_t targets_;
    WaitBound bound_;
    std::size_t most_in_flight_;
    RoundDirs& dirs_;
    // The flights of the targets started and not yet taken, target i at
    // i modulo the size. Grown only while every one is taken up: targets
    // that end at once, however many, reuse one.
    std::vector<Flight> flights_;
    std::vector<pollfd> watched_;  // as large as flights_, so a wait never allocates
    std::size_t started_ = 0;
    std::size_t taken_ = 0;
    std::size_t in_progress_ = 0;
    bool short_of_descriptors_ = false;
    // A socket whose connect failed: a Unix stream socket is then still
    // unconnected, and serves the next target.
    UniqueFd unconnected_;
};

}  // namespace vantu::hook
