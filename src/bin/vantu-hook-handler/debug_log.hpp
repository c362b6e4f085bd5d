#pragma once

#include <string_view>

namespace vantu::hook {

inline constexpr const char* debug_log_path = "/tmp/vantu-hook-debug.log";

// Appends "--- <epoch seconds> ---", the event and an empty line to the debug
// log. Any failure skips the record silently; so does a log that is not a
// regular file owned by this user with one link, since its name sits in a
// shared directory.
void append_debug_record(std::string_view event);

}  // namespace vantu::hook
