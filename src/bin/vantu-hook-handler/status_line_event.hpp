#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantu::hook {

// Context window size reported when the input gives none that fits.
inline constexpr std::uint64_t default_context_window_size = 200000;

// The StatusLine event for a trimmed status-line input: session id, model id
// and context window size as one line of JSON. Nothing when the input lacks
// the session id or the model id.
std::optional<std::string> status_line_event(std::string_view input);

}  // namespace vantu::hook
