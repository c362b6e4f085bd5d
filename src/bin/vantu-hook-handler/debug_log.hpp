#pragma once

#include <sys/stat.h>

#include <string_view>

#include "common/failure.hpp"

namespace vantu::hook {

inline constexpr const char* debug_log_path = "/tmp/vantu-hook-debug.log";

// Whether a record may go to the file the log's path opened: a regular file
// of this user's with no other link; `why`, when not null, says why not.
bool debug_log_accepts(const struct stat& status, Failure* why);

// Appends "--- <epoch seconds> ---", the event and an empty line to the debug
// log. Any failure skips the record silently; so does a log that is not a
// regular file owned by this user with one link, since its name sits in a
// shared directory.
void append_debug_record(std::string_view event);

}  // namespace vantu::hook
