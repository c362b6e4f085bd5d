#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/trusted_path.hpp"

namespace vantu::hook {

// The environment values that decide where the desktop application keeps its
// settings; each absent when unset or not UTF-8.
struct DataDirectoryEnv {
    std::optional<std::string_view> vantu_data_dir;
    std::optional<std::string_view> xdg_data_home;
    std::optional<std::string_view> home;
};

DataDirectoryEnv data_directory_env();

// The first directory holding a settings.json: VANTU_DATA_DIR, then the
// release and then the development application directory in the data home.
// Relative and empty values are passed over: the settings name a command
// that gets run, and must never come from the working directory.
std::optional<std::string> find_data_directory(const DataDirectoryEnv& env, std::string_view release_app_id,
                                               std::string_view dev_app_id);

inline constexpr std::string_view settings_file_name = "settings.json";
// The key under which the desktop application keeps the user's own command.
inline constexpr std::string_view status_line_key = "originalStatusLine";

// The text of the directory's settings.json, by the rules the status line
// reads it with; nothing when it cannot be used, and then `why`, when not
// null, says why. Its command runs as this user, so the file, the folder
// holding its name and every folder above the file up to `home` (or "/")
// must be nobody's to change but the user's or root's (is_trusted_path);
// each one that is not goes to `untrusted` when not null.
std::optional<ReadBuffer> read_settings_text(const std::string& data_directory, std::optional<std::string_view> home,
                                             Failure* why, std::vector<UntrustedPath>* untrusted = nullptr);

// The command stored in settings text: nothing when the text is not JSON
// (the key seen in a broken file may not be what the application meant) or
// holds no string under "originalStatusLine".
std::optional<std::string> status_line_command_in(std::string_view settings);

// The user's own status-line command stored in the directory's settings.json;
// nothing when read_settings_text turns the file down or its text holds no
// command (status_line_command_in).
std::optional<std::string> read_user_status_line_command(const std::string& data_directory,
                                                         std::optional<std::string_view> home);

}  // namespace vantu::hook
