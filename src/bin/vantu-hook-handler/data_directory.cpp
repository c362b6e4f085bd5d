#include "data_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/env.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/trusted_path.hpp"
#include "common/utf8.hpp"
#include "json_scan.hpp"

namespace vantu::hook {
namespace {

// Follows symbolic links: a dangling one does not count, a directory does.
bool settings_exist_in(const std::string& directory) {
    struct stat status {};
    return ::stat(join_path(directory, settings_file_name).c_str(), &status) == 0;
}

// XDG_DATA_HOME when absolute, else HOME/.local/share.
std::string data_home(const DataDirectoryEnv& env) {
    if (is_absolute_path(env.xdg_data_home)) {
        return std::string(*env.xdg_data_home);
    }
    return join_path(*env.home, ".local/share");
}

}  // namespace

DataDirectoryEnv data_directory_env() {
    return DataDirectoryEnv{env_value("VANTU_DATA_DIR"), env_value("XDG_DATA_HOME"), env_value("HOME")};
}

std::optional<std::string> find_data_directory(const DataDirectoryEnv& env, std::string_view release_app_id,
                                               std::string_view dev_app_id) {
    if (is_absolute_path(env.vantu_data_dir)) {
        std::string directory(*env.vantu_data_dir);
        if (settings_exist_in(directory)) {
            return directory;
        }
    }
    // Without an absolute HOME the data home is not looked for, XDG_DATA_HOME
    // or not: an empty or relative one would resolve against the working
    // directory.
    if (!is_absolute_path(env.home)) {
        return std::nullopt;
    }
    const std::string home = data_home(env);
    for (const std::string_view app_id : {release_app_id, dev_app_id}) {
        std::string directory = join_path(home, app_id);
        if (settings_exist_in(directory)) {
            return directory;
        }
    }
    return std::nullopt;
}

std::optional<ReadBuffer> read_settings_text(const std::string& data_directory, std::optional<std::string_view> home,
                                             Failure* why, std::vector<UntrustedPath>* untrusted) {
    // Not a FIFO or a device: those could hang the status line or flood it.
    UniqueFd file;
    struct stat status {};
    const std::string path = join_path(data_directory, settings_file_name);
    if (!open_regular_file(AT_FDCWD, path.c_str(), &file, &status)) {
        if (why != nullptr) {
            *why = regular_file_failure(AT_FDCWD, path.c_str());
        }
        return std::nullopt;
    }
    // Judged by what was opened: the name may have been swapped since.
    std::vector<UntrustedPath> faults;
    if (!is_trusted_path(path, home, real_uid(), &status, nullptr, &faults)) {
        if (why != nullptr) {
            *why = Failure::with_message(untrusted_path_text(faults.front()));
        }
        if (untrusted != nullptr) {
            *untrusted = std::move(faults);
        }
        return std::nullopt;
    }
    std::optional<ReadBuffer> settings = read_all(file.get());
    if (!settings || !is_valid_utf8(settings->view())) {
        if (why != nullptr) {
            *why = Failure::with_message(settings ? "not valid UTF-8" : "cannot be read");
        }
        return std::nullopt;
    }
    return settings;
}

std::optional<std::string> status_line_command_in(std::string_view settings) {
    if (json_text_error(settings)) {
        return std::nullopt;
    }
    return extract_json_string(settings, status_line_key);
}

std::optional<std::string> read_user_status_line_command(const std::string& data_directory,
                                                         std::optional<std::string_view> home) {
    const std::optional<ReadBuffer> settings = read_settings_text(data_directory, home, nullptr);
    if (!settings) {
        return std::nullopt;
    }
    return status_line_command_in(settings->view());
}

}  // namespace vantu::hook
