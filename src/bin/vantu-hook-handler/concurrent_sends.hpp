#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/failure.hpp"
#include "common/unix_socket.hpp"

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

// The targets of concurrent sends, as the caller knows them.
class SendTargets {
public:
    virtual std::size_t count() const = 0;
    // Where target `index` listens; false and `why` when it cannot be addressed.
    virtual bool address(std::size_t index, UnixAddress* address, Failure* why) const = 0;
    // Called once per target, in index order: each as soon as it and every
    // target before it have ended.
    virtual void ended(std::size_t index, const SendRecord& record) = 0;
    // Called before the sends wait for a target to make progress.
    virtual void before_waiting() {}

protected:
    ~SendTargets() = default;
};

// Sends the message over a connection of its own to each target (connect,
// peer check, every byte, shutdown of the sending side), serving all the
// targets at once in one thread: targets start in index order, at most
// sends_in_flight_limit at a time, the next as one ends, so any number of
// stalled targets the limit allows costs one bound. Each target has its
// own bound of `silence_seconds` without progress: on a full queue (retried
// with growing pauses, as a local connect cannot be waited for in poll)
// and after the last byte it took. A target for which no descriptor is left
// waits for one that others hold. When everything goes out at once, no
// system call is made beyond those of one connect and one write per target.
void send_concurrently(std::span<const std::string_view> message, SendTargets& targets, int silence_seconds);

}  // namespace vantu::hook
