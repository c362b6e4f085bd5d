#include "registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/path.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "diagnostics.hpp"
#include "socket_delivery.hpp"

namespace vantu::hook {
namespace {

constexpr std::string_view registry_file_name = "active-hook-sockets";

// Calls `visit` with every non-blank trimmed line of the text, in order.
template <typename Visit>
void for_each_entry(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        if (!line.empty()) {
            visit(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// Walks the components of a path the way `same_path` compares them.
class Components {
public:
    explicit Components(std::string_view path) : rest_(path) {
        if (!rest_.empty() && rest_.front() == '/') {
            root_ = true;
        } else if (rest_ == "." || rest_.substr(0, 2) == "./") {
            leading_current_ = true;
            rest_.remove_prefix(1);
        }
    }

    // The next component; "/" stands for the root, "" for the end.
    std::string_view next() {
        if (root_) {
            root_ = false;
            return "/";
        }
        if (leading_current_) {
            leading_current_ = false;
            return ".";
        }
        for (;;) {
            while (!rest_.empty() && rest_.front() == '/') {
                rest_.remove_prefix(1);
            }
            if (rest_.empty()) {
                return {};
            }
            const std::size_t end = rest_.find('/');
            const std::string_view part = rest_.substr(0, end);
            rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
            if (part != ".") {
                return part;
            }
        }
    }

private:
    std::string_view rest_;
    bool root_ = false;
    bool leading_current_ = false;
};

struct RegistryFile {
    std::string text;
    mode_t mode = 0;
};

std::optional<RegistryFile> read_registry_file(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::nullopt;
    }
    const std::optional<ReadBuffer> text = read_all(file.get());
    if (!text || !is_valid_utf8(text->view())) {
        return std::nullopt;
    }
    return RegistryFile{std::string(text->view()), status.st_mode & 07777};
}

// Writes `text` to a new file beside the registry and renames it over the
// registry, so that a failed write never leaves a partial registry behind.
std::optional<Failure> replace_registry(const std::string& path, std::string_view text, mode_t mode) {
    const std::string base = path + ".tmp-" + to_decimal(static_cast<unsigned long long>(::getpid()));
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = base + "-" + to_decimal(static_cast<unsigned long long>(attempt));
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!file && (errno != EEXIST || attempt == 16)) {
            return Failure::os(errno);
        }
    }
    std::optional<Failure> failure;
    if (::fchmod(file.get(), mode) != 0) {
        failure = Failure::os(errno);
    }
    if (!failure) {
        failure = write_all(file.get(), text);
    }
    if (const int close_error = file.close_now(); !failure && close_error != 0) {
        failure = Failure::os(close_error);
    }
    if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = Failure::os(errno);
    }
    if (failure) {
        ::unlink(temporary.c_str());
    }
    return failure;
}

}  // namespace

std::string registry_path() { return join_path(socket_dir(), registry_file_name); }

std::vector<std::string> parse_registry(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view line) { entries.emplace_back(line); });
    return entries;
}

bool same_path(std::string_view a, std::string_view b) {
    Components left(a);
    Components right(b);
    for (;;) {
        const std::string_view x = left.next();
        const std::string_view y = right.next();
        if (x != y) {
            return false;
        }
        if (x.empty()) {
            return true;
        }
    }
}

std::string prune_registry_text(std::string_view text, const std::vector<std::string>& stale) {
    std::string kept;
    kept.reserve(text.size());
    for_each_entry(text, [&](std::string_view line) {
        for (const std::string& path : stale) {
            if (same_path(line, path)) {
                return;
            }
        }
        kept.append(line);
        kept.push_back('\n');
    });
    return kept;
}

std::vector<std::string> read_registry() {
    const std::optional<ReadBuffer> text = read_file(registry_path());
    if (!text || !is_valid_utf8(text->view())) {
        return {};
    }
    return parse_registry(text->view());
}

void remove_stale_from_registry(const std::vector<std::string>& failed) {
    const std::string path = registry_path();
    const std::optional<RegistryFile> current = read_registry_file(path);
    if (!current) {
        return;
    }
    const std::string kept = prune_registry_text(current->text, failed);
    if (kept.empty()) {
        ::unlink(path.c_str());
        print_diagnostic({"registry now empty, removed file"});
        return;
    }
    if (auto failure = replace_registry(path, kept, current->mode)) {
        print_diagnostic({"failed to update registry: ", failure->text()});
        return;
    }
    print_diagnostic({"removed ", to_decimal(failed.size()), " stale socket(s) from registry"});
}

}  // namespace vantu::hook
