#include "listening_sockets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "common/io.hpp"
#include "common/path.hpp"
#include "common/unique_fd.hpp"
#include "registry.hpp"

namespace vantu::hook {
namespace {

constexpr unsigned long accepting_connections = 0x10000;  // __SO_ACCEPTCON in the Flags column
constexpr unsigned long stream_type = 1;                  // SOCK_STREAM in the Type column
constexpr unsigned long unconnected_state = 1;            // SS_UNCONNECTED in the St column

// Splits off the next field of blank-separated hexadecimal columns.
std::string_view next_field(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

bool hex_value(std::string_view field, unsigned long* value) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *value, 16);
    return error == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::vector<std::string> parse_listening_sockets(std::string_view table) {
    // Num RefCount Protocol Flags Type St Inode Path, after a header line.
    std::vector<std::string> paths;
    bool header = true;
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (header) {
            header = false;
            continue;
        }
        std::string_view fields[7];
        for (std::string_view& field : fields) {
            field = next_field(line);
        }
        unsigned long flags = 0;
        unsigned long type = 0;
        unsigned long state = 0;
        if (!hex_value(fields[3], &flags) || !hex_value(fields[4], &type) || !hex_value(fields[5], &state) ||
            (flags & accepting_connections) == 0 || type != stream_type || state != unconnected_state) {
            continue;
        }
        // One blank separates the inode from the path, which may hold blanks.
        if (line.size() < 2 || line.front() != ' ' || line[1] == '@') {
            continue;
        }
        paths.emplace_back(line.substr(1));
    }
    return paths;
}

std::optional<std::vector<std::string>> listening_sockets() {
    UniqueFd table;
    struct stat status {};
    if (!open_regular_file(AT_FDCWD, "/proc/net/unix", &table, &status)) {
        return std::nullopt;
    }
    const std::optional<ReadBuffer> text = read_all(table.get());
    if (!text) {
        return std::nullopt;
    }
    return parse_listening_sockets(text->view());
}

bool is_listening(const std::vector<std::string>& listening, std::string_view path) {
    std::string absolute;
    if (!path.empty() && path.front() != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr) {
            absolute = join_path(cwd, path);
        }
    }
    for (const std::string& socket : listening) {
        if (same_path(socket, path) || (!absolute.empty() && same_path(socket, absolute))) {
            return true;
        }
    }
    return false;
}

}  // namespace vantu::hook
