#include "registry_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "common/decimal.hpp"
#include "common/io.hpp"

namespace vantu::hook {
namespace {

constexpr std::string_view scratch_prefix = "active-hook-sockets.tmp-";

struct CloseDir {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

enum class StartLookup { found, no_process, unknown };

// The start time of process `pid` (field 22 of /proc/PID/stat, after the
// command name, which may hold spaces and parentheses).
StartLookup process_start(unsigned long pid, std::string* start) {
    const std::string path = "/proc/" + to_decimal(pid) + "/stat";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return errno == ENOENT ? StartLookup::no_process : StartLookup::unknown;
    }
    const std::optional<ReadBuffer> stat = read_all(file.get());
    if (!stat) {
        return StartLookup::unknown;
    }
    std::string_view rest = stat->view();
    const std::size_t name_end = rest.rfind(')');
    if (name_end == std::string_view::npos) {
        return StartLookup::unknown;
    }
    rest.remove_prefix(name_end + 1);
    // Fields 3 to 21 come before the start time.
    for (int field = 3; field <= 22; ++field) {
        while (rest.starts_with(' ')) {
            rest.remove_prefix(1);
        }
        const std::size_t end = rest.find(' ');
        if (field == 22) {
            *start = std::string(rest.substr(0, end));
            return start->empty() ? StartLookup::unknown : StartLookup::found;
        }
        if (end == std::string_view::npos) {
            return StartLookup::unknown;
        }
        rest.remove_prefix(end);
    }
    return StartLookup::unknown;
}

bool parse_number(std::string_view text, unsigned long* value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Whether the run that named a scratch file "PID-START-N" (or "PID-N", as
// older releases did) is certainly gone; anything that cannot be told
// counts as a live run.
bool owner_is_gone(std::string_view owner) {
    const std::size_t first = owner.find('-');
    const std::size_t last = owner.rfind('-');
    unsigned long pid = 0;
    unsigned long count = 0;
    if (first == std::string_view::npos || !parse_number(owner.substr(0, first), &pid) ||
        !parse_number(owner.substr(last + 1), &count)) {
        return false;
    }
    std::string start;
    switch (process_start(pid, &start)) {
        case StartLookup::no_process: return true;
        case StartLookup::unknown: return false;
        case StartLookup::found: break;
    }
    // An older release's name has no start time: a process with its id
    // may be that run.
    return first != last && owner.substr(first + 1, last - first - 1) != start;
}

}  // namespace

bool RegistryScratch::begin(Failure* why) {
    std::string start;
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    if (process_start(pid, &start) != StartLookup::found) {
        *why = Failure::with_message("cannot read this run's start time from /proc");
        return false;
    }
    owner_ = to_decimal(pid) + "-" + start;
    UniqueFd directory(::openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, CloseDir> listing(directory ? ::fdopendir(directory.get()) : nullptr);
    if (!listing) {
        return true;  // unlisted, leftovers wait for a later run
    }
    (void)directory.release();  // the listing owns it now
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        if (name.starts_with(scratch_prefix) && owner_is_gone(name.substr(scratch_prefix.size()))) {
            ::unlinkat(dir_fd_, entry->d_name, 0);
        }
    }
    return true;
}

std::string RegistryScratch::next_name() {
    std::string name(scratch_prefix);
    name.append(owner_);
    name.push_back('-');
    name.append(to_decimal(created_++));
    return name;
}

bool RegistryScratch::create(std::string_view text, mode_t mode, std::string* name, UniqueFd* file, Failure* why) {
    // A name still taken (a file of a dead run with the same id and start
    // time, from before a reboot) is skipped.
    for (int attempt = 0;; ++attempt) {
        *name = next_name();
        file->reset(::openat(dir_fd_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (*file) {
            break;
        }
        if (errno != EEXIST || attempt == 16) {
            *why = Failure::os(errno);
            return false;
        }
    }
    // Private until it holds the whole text; only then the registry's mode.
    if (!write_all(file->get(), text, why)) {
        remove(*name);
        return false;
    }
    if (::fchmod(file->get(), mode) != 0) {
        *why = Failure::os(errno);
        remove(*name);
        return false;
    }
    return true;
}

void RegistryScratch::remove(const std::string& name) const { ::unlinkat(dir_fd_, name.c_str(), 0); }

}  // namespace vantu::hook
