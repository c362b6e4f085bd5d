#include "status_line_event.hpp"

#include "common/decimal.hpp"
#include "common/json_escape.hpp"
#include "json_scan.hpp"

namespace vantu::hook {
namespace {

// "id" of the "model" object; a model given as a plain string has none.
std::optional<std::string> model_id(std::string_view input) {
    const std::optional<std::string_view> model = extract_json_object(input, "model");
    if (!model) {
        return std::nullopt;
    }
    return extract_json_string(*model, "id");
}

// Only a size inside the "context_window" object counts.
std::uint64_t context_window_size(std::string_view input) {
    const std::optional<std::string_view> window = extract_json_object(input, "context_window");
    if (!window) {
        return default_context_window_size;
    }
    return extract_json_uint(*window, "context_window_size").value_or(default_context_window_size);
}

}  // namespace

std::optional<std::string> status_line_event(std::string_view input) {
    const std::optional<std::string> session_id = extract_json_string(input, "session_id");
    if (!session_id) {
        return std::nullopt;
    }
    const std::optional<std::string> model = model_id(input);
    if (!model) {
        return std::nullopt;
    }
    // The ids come out decoded, so they are escaped again to keep the event
    // one valid JSON object.
    std::string event = "{\"hook_event_name\":\"StatusLine\",\"session_id\":\"";
    event += escape_json(*session_id);
    event += "\",\"model\":\"";
    event += escape_json(*model);
    event += "\",\"context_window_size\":";
    event += to_decimal(context_window_size(input));
    event += '}';
    return event;
}

}  // namespace vantu::hook
