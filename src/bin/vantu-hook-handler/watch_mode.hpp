#pragma once

#include <span>
#include <string_view>

namespace vantu::hook {

// `vantu-hook-handler watch [--raw]`, a person's live view of what the
// application receives: listens on a socket of its own in the runtime
// directory (checked as a hook run checks it), registers it as an
// application does, and prints each message as its connection ends: a time
// stamp and the message on one line, or with --raw the bytes as received;
// one that is not whole (its stream ended without the framing newline, or
// its text is not JSON) is marked as cut off.
// SIGINT, SIGTERM and SIGHUP stop it; it then removes its socket, so the
// next hook event prunes its registry line. `words` are those after
// "watch". Returns the exit status: 0 after a stop, 1 when it could not
// start.
int run_watch_mode(std::span<const std::string_view> words);

}  // namespace vantu::hook
