#include "registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <unordered_set>

#include "common/decimal.hpp"
#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "diagnostics.hpp"

namespace vantu::hook {
namespace {

constexpr const char* registry_file_name = "active-hook-sockets";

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

// Walks the components of a path the way `path_key` records them.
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

// Fills `why`, when asked for, with what made the registry unreadable; a
// hook run does not ask, and pays nothing for the words.
void explain(Failure* why, const char* reason) {
    if (why != nullptr) {
        *why = Failure::with_message(reason);
    }
}

// The registry as it is now, read through the runtime directory's descriptor.
// Only a regular file of this user's or root's counts: anything else in its
// place (a FIFO, a device, a file someone else planted) is unreadable. `why`,
// when not null, says why there is none (ENOENT: there is no registry).
std::optional<RegistryFile> read_registry_file(int dir_fd, Failure* why = nullptr) {
    UniqueFd file;
    struct stat status {};
    if (dir_fd < 0) {
        explain(why, "the runtime directory is not open");
        return std::nullopt;
    }
    if (!open_regular_file(dir_fd, registry_file_name, &file, &status)) {
        if (why != nullptr) {
            *why = regular_file_failure(dir_fd, registry_file_name);
        }
        return std::nullopt;
    }
    if (!is_owned_by_user_or_root(status, real_uid())) {
        if (why != nullptr) {
            *why = Failure::with_message("owned by uid " + to_decimal(status.st_uid));
        }
        return std::nullopt;
    }
    const std::optional<ReadBuffer> text = read_all(file.get());
    if (!text) {
        explain(why, "cannot be read");
        return std::nullopt;
    }
    if (!is_valid_utf8(text->view())) {
        explain(why, "not valid UTF-8");
        return std::nullopt;
    }
    return RegistryFile{std::string(text->view()), status.st_mode & 07777};
}

bool set_mode(int fd, mode_t mode, Failure* why) {
    if (::fchmod(fd, mode) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

bool rename_in(int dir_fd, const char* from, const char* to, Failure* why) {
    if (::renameat(dir_fd, from, dir_fd, to) != 0) {
        *why = Failure::os(errno);
        return false;
    }
    return true;
}

// Writes `text` to a new file beside the registry and renames it over the
// registry, so that a failed write never leaves a partial registry behind.
// The new file is private until it holds the new text and only then gets the
// registry's mode.
bool replace_registry(int dir_fd, std::string_view text, mode_t mode, Failure* why) {
    const std::string base =
        std::string(registry_file_name) + ".tmp-" + to_decimal(static_cast<unsigned long long>(::getpid()));
    std::string temporary;
    UniqueFd file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = base + "-" + to_decimal(static_cast<unsigned long long>(attempt));
        file.reset(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file && (errno != EEXIST || attempt == 16)) {
            *why = Failure::os(errno);
            return false;
        }
    }
    const bool ok = write_all(file.get(), text, why) && set_mode(file.get(), mode, why) && file.close_now(why) &&
                    rename_in(dir_fd, temporary.c_str(), registry_file_name, why);
    if (!ok) {
        ::unlinkat(dir_fd, temporary.c_str(), 0);
    }
    return ok;
}

}  // namespace

std::vector<std::string> parse_registry(std::string_view text) {
    std::vector<std::string> entries;
    for_each_entry(text, [&](std::string_view line) { entries.emplace_back(line); });
    return entries;
}

std::string path_key(std::string_view path) {
    // No component holds a "/", and only the root one is "/" itself, so
    // ending every component with "/" keeps distinct sequences distinct.
    std::string key;
    key.reserve(path.size() + 2);
    Components components(path);
    for (std::string_view part = components.next(); !part.empty(); part = components.next()) {
        key.append(part);
        key.push_back('/');
    }
    return key;
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

std::string prune_registry_text(std::string_view text, const std::vector<std::string>& stale) {
    std::unordered_set<std::string> stale_keys;
    stale_keys.reserve(stale.size());
    for (const std::string& path : stale) {
        stale_keys.insert(path_key(path));
    }
    std::string kept;
    kept.reserve(text.size());
    for_each_entry(text, [&](std::string_view line) {
        if (!stale_keys.contains(path_key(line))) {
            kept.append(line);
            kept.push_back('\n');
        }
    });
    return kept;
}

std::vector<std::string> read_registry(int dir_fd) {
    try {
        const std::optional<RegistryFile> registry = read_registry_file(dir_fd);
        return registry ? parse_registry(registry->text) : std::vector<std::string>{};
    } catch (const std::bad_alloc&) {
        // A registry too large to hold counts as unreadable.
        return {};
    }
}

RegistryState inspect_registry(int dir_fd, std::vector<std::string>* entries, Failure* why) {
    try {
        const std::optional<RegistryFile> registry = read_registry_file(dir_fd, why);
        if (!registry) {
            return why->os_error == ENOENT ? RegistryState::absent : RegistryState::unusable;
        }
        *entries = parse_registry(registry->text);
        return RegistryState::read;
    } catch (const std::bad_alloc&) {
        *why = Failure::os(ENOMEM);
        return RegistryState::unusable;
    }
}

void remove_stale_from_registry(int dir_fd, const std::vector<std::string>& failed) {
    std::string kept;
    mode_t mode = 0;
    try {
        const std::optional<RegistryFile> current = read_registry_file(dir_fd);
        if (!current) {
            return;
        }
        kept = prune_registry_text(current->text, failed);
        mode = current->mode;
    } catch (const std::bad_alloc&) {
        return;  // as for a registry that cannot be read: nothing changes
    }
    if (kept.empty()) {
        ::unlinkat(dir_fd, registry_file_name, 0);
        print_diagnostic("registry now empty, removed file");
        return;
    }
    Failure why;
    if (!replace_registry(dir_fd, kept, mode, &why)) {
        print_diagnostic("failed to update registry: ", why.text());
        return;
    }
    print_diagnostic("removed ", to_decimal(failed.size()), " stale socket(s) from registry");
}

}  // namespace vantu::hook
