#include "registry.hpp"

#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <utility>

#include "common/decimal.hpp"
#include "common/file_identity.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"

namespace vantu::hook {

bool PathSet::insert(std::string_view path) {
    if (path.empty()) {
        return false;  // no entry is empty
    }
    // At most three slots in four taken, so that a search soon meets a free one.
    if (4 * (size_ + 1) > 3 * slots_.size()) {
        rehash(slots_.empty() ? 16 : 2 * slots_.size());
    }
    std::string_view& slot = slots_[slot_of(path)];
    if (slot.data() != nullptr) {
        return false;
    }
    slot = path;
    ++size_;
    return true;
}

bool PathSet::contains(std::string_view path) const {
    return !path.empty() && !slots_.empty() && slots_[slot_of(path)].data() != nullptr;
}

void PathSet::reserve(std::size_t count) {
    std::size_t slots = 16;
    while (3 * slots < 4 * count) {
        slots *= 2;
    }
    if (slots > slots_.size()) {
        rehash(slots);
    }
}

std::size_t PathSet::slot_of(std::string_view path) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(path) & mask;; at = (at + 1) & mask) {
        const std::string_view slot = slots_[at];
        if (slot.data() == nullptr ||
            (slot.size() == path.size() && std::memcmp(slot.data(), path.data(), path.size()) == 0)) {
            return at;
        }
    }
}

void PathSet::rehash(std::size_t slots) {
    std::vector<std::string_view> old(slots);
    old.swap(slots_);
    for (const std::string_view path : old) {
        if (path.data() != nullptr) {
            slots_[slot_of(path)] = path;
        }
    }
}

namespace {

bool same_bytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// A path's length and last eight bytes, mixed: read in one step where a
// hash reads every byte, and enough to tell most paths apart.
std::uint64_t tail_mark(std::string_view path) {
    std::uint64_t tail = 0;
    if (path.size() >= sizeof tail) {
        std::memcpy(&tail, path.data() + path.size() - sizeof tail, sizeof tail);
    } else if (!path.empty()) {
        std::memcpy(&tail, path.data(), path.size());
    }
    return (tail ^ path.size()) * 0x9e3779b97f4a7c15u;
}

// The `failed` paths whose tail mark an `alive` one shares: every spelling
// both lists hold, found without hashing the many that no alive path
// resembles.
PathSet failed_like_alive(const std::vector<std::string_view>& failed, const std::vector<std::string_view>& alive) {
    // Sixteen bits for each alive path, up to 64 Ki bits.
    unsigned bits_log2 = 6;
    while (bits_log2 < 16 && (std::size_t{1} << bits_log2) < 16 * alive.size()) {
        ++bits_log2;
    }
    std::vector<std::uint64_t> marked(std::size_t{1} << (bits_log2 - 6));
    for (const std::string_view path : alive) {
        const std::uint64_t bit = tail_mark(path) >> (64 - bits_log2);
        marked[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    PathSet like;
    for (const std::string_view path : failed) {
        const std::uint64_t bit = tail_mark(path) >> (64 - bits_log2);
        if ((marked[bit / 64] >> (bit % 64) & 1) != 0) {
            like.insert(path);
        }
    }
    return like;
}

}  // namespace

// Paths by canonical form, for the lines that are neither the next failed
// path nor an alive one.
struct StaleEntries::Keys {
    PathSet failed;
    PathSet alive;
    // Needed apart from `failed` only when a failed path is not spelled
    // canonically.
    PathSet failed_spellings;
    bool failed_canonical = true;
    std::deque<std::string> copies;  // canonical forms that are no view of a path
    std::string storage;

    std::string_view lasting_key_of(std::string_view path) {
        const std::string_view key = canonical_path(path, &storage);
        return key.data() == storage.data() ? copies.emplace_back(key) : key;
    }
};

StaleEntries::StaleEntries(const std::vector<std::string_view>& failed, const std::vector<std::string_view>& alive)
    : failed_(failed), alive_(alive) {}

StaleEntries::~StaleEntries() = default;

std::string StaleEntries::kept_of(std::string_view text) {
    start_text();
    std::string kept;
    // Room for every line, trimmed, and a last line feed: touched only as
    // far as lines are kept.
    kept.reserve(text.size() + 1);
    add_kept(text, &kept);
    return kept;
}

void StaleEntries::start_text() { next_failed_ = 0; }

void StaleEntries::add_kept(std::string_view text, std::string* kept) {
    for_each_entry(text, [&](std::string_view entry) {
        if (!is_stale(entry)) {
            kept->append(entry);
            kept->push_back('\n');
        }
    });
}

bool StaleEntries::is_stale(std::string_view line) {
    if (next_failed_ < failed_.size() && same_bytes(line, failed_[next_failed_])) {
        ++next_failed_;
        return true;
    }
    if (!alive_spellings_) {
        alive_spellings_.emplace();
        alive_spellings_->reserve(alive_.size());
        for (const std::string_view path : alive_) {
            alive_spellings_->insert(path);
        }
    }
    // A spelling that answered goes only if it also failed: its path being
    // alive, no other spelling of it counts.
    if (alive_spellings_->contains(line)) {
        if (!failed_like_alive_) {
            failed_like_alive_ = failed_like_alive(failed_, alive_);
        }
        return failed_like_alive_->contains(line);
    }
    return is_stale_by_key(line);
}

bool StaleEntries::is_stale_by_key(std::string_view line) {
    if (!keys_) {
        keys_ = std::make_unique<Keys>();
        keys_->failed.reserve(failed_.size());
        for (const std::string_view path : failed_) {
            const std::string_view key = keys_->lasting_key_of(path);
            keys_->failed_canonical = keys_->failed_canonical && key.size() == path.size();
            keys_->failed.insert(key);
        }
        if (!keys_->failed_canonical) {
            keys_->failed_spellings.reserve(failed_.size());
            for (const std::string_view path : failed_) {
                keys_->failed_spellings.insert(path);
            }
        }
        keys_->alive.reserve(alive_.size());
        for (const std::string_view path : alive_) {
            keys_->alive.insert(keys_->lasting_key_of(path));
        }
    }
    const std::string_view key = canonical_path(line, &keys_->storage);
    if (!keys_->failed.contains(key)) {
        return false;
    }
    if (!keys_->alive.contains(key)) {
        return true;
    }
    return (keys_->failed_canonical ? keys_->failed : keys_->failed_spellings).contains(line);
}

std::string with_entries_of(std::string_view text, std::string_view more) {
    PathSet listed;
    for_each_entry(text, [&](std::string_view line) { listed.insert(line); });
    std::string all;
    all.reserve(text.size() + more.size() + 2);
    all.append(text);
    if (!all.empty() && all.back() != '\n') {
        all.push_back('\n');
    }
    for_each_entry(more, [&](std::string_view line) {
        if (listed.insert(line)) {
            all.append(line);
            all.push_back('\n');
        }
    });
    return all;
}

bool same_state(const struct stat& a, const struct stat& b) {
    return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

namespace {

// A read lease is granted only while no descriptor has the file open for
// writing; it is released as soon as it is granted. Where leases cannot be
// had (a file of root's for a user's run, a file system without them) or a
// writer keeps the file open, the wait ends after a bound.
constexpr int lease_attempts = 200;
constexpr long lease_retry_nanoseconds = 100'000;

void wait_until_nobody_writes(int fd) {
    for (int attempt = 0; attempt < lease_attempts; ++attempt) {
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
            return;
        }
        if (errno != EAGAIN) {
            return;
        }
        const timespec pause{0, lease_retry_nanoseconds};
        ::nanosleep(&pause, nullptr);
    }
}

// A hook run does not ask why, and pays nothing for the words.
void explain(Failure* why, Failure failure) {
    if (why != nullptr) {
        *why = std::move(failure);
    }
}

}  // namespace

RegistryState open_entry_file(int dir_fd, EntryFile* file, Failure* why, const char* name, bool after_writers) {
    if (dir_fd < 0) {
        explain(why, Failure::with_message("the runtime directory is not open"));
        return RegistryState::unusable;
    }
    UniqueFd opened;
    struct stat status {};
    errno = 0;
    if (!open_regular_file(dir_fd, name, &opened, &status)) {
        const bool absent = errno == ENOENT;
        if (why != nullptr) {
            *why = absent ? Failure::os(ENOENT) : regular_file_failure(dir_fd, name);
        }
        return absent ? RegistryState::absent : RegistryState::unusable;
    }
    // Others who could ever write it may still hold a link or a descriptor,
    // whatever its directory is now: only its own mode says it is ours.
    Failure not_ours;
    PrivacyFault fault = PrivacyFault::none;
    if (!only_user_can_write(status, real_uid(), why != nullptr ? &not_ours : nullptr, &fault)) {
        explain(why, std::move(not_ours));
        return fault == PrivacyFault::foreign_owner ? RegistryState::unusable : RegistryState::not_private;
    }
    if (after_writers) {
        wait_until_nobody_writes(opened.get());
        if (::fstat(opened.get(), &status) != 0) {
            explain(why, Failure::with_message("cannot be read"));
            return RegistryState::unusable;
        }
    }
    *file = EntryFile{ReadBuffer(), status, std::move(opened)};
    return RegistryState::usable;
}

RegistryState read_entry_file(int dir_fd, EntryFile* file, Failure* why, const char* name, bool after_writers) {
    EntryFile opened;
    const RegistryState state = open_entry_file(dir_fd, &opened, why, name, after_writers);
    if (state != RegistryState::usable) {
        return state;
    }
    std::optional<ReadBuffer> text = read_all(opened.file.get(), opened.status.st_size);
    if (!text) {
        explain(why, Failure::with_message("cannot be read"));
        return RegistryState::unusable;
    }
    if (!is_valid_utf8(text->view())) {
        explain(why, Failure::with_message("not valid UTF-8"));
        return RegistryState::unusable;
    }
    // An append that came during the read is in the text already: the size
    // read, not the size stated, tells what a later append adds.
    opened.status.st_size = static_cast<off_t>(text->view().size());
    opened.text = std::move(*text);
    *file = std::move(opened);
    return RegistryState::usable;
}

namespace {

// A file is read this much at a time, more only for a longer line.
constexpr std::size_t line_piece_size = 64 * 1024;

}  // namespace

bool LinePieces::next(std::string_view* piece) {
    // What is left, the start of a line, moves to the front.
    if (start_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (!at_end_) {
        if (end_ == capacity_) {
            // A line longer than the room there is: room for twice as much.
            capacity_ = std::max(line_piece_size, 2 * capacity_);
            std::unique_ptr<char[]> larger(new char[capacity_]);
            if (end_ > 0) {
                std::memcpy(larger.get(), buffer_.get(), end_);
            }
            buffer_ = std::move(larger);
        }
        const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        at_end_ = got == 0;
        const char* const read_from = buffer_.get() + end_;
        end_ += static_cast<std::size_t>(got);
        size_read_ += static_cast<std::size_t>(got);
        // Only what was just read can hold the last line feed.
        if (const void* feed = got == 0 ? nullptr : ::memrchr(read_from, '\n', static_cast<std::size_t>(got))) {
            start_ = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.get()) + 1;
            *piece = std::string_view(buffer_.get(), start_);
            return is_valid_utf8(*piece);
        }
    }
    // The file's last line, without a line feed, then nothing.
    start_ = end_;
    *piece = std::string_view(buffer_.get(), end_);
    return is_valid_utf8(*piece);
}

RegistryState read_registry(int dir_fd, RegistryEntries* registry, Failure* why) {
    try {
        EntryFile file;
        const RegistryState state = read_entry_file(dir_fd, &file, why);
        if (state != RegistryState::usable) {
            return state;
        }
        registry->text = std::move(file.text);
        // One entry per line at most: the list is sized once, not doubled.
        const std::string_view text = registry->text.view();
        std::size_t lines = 1;
        for (const char *at = text.data(), *const end = at + text.size(); at != end; ++at) {
            at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (at == nullptr) {
                break;
            }
            ++lines;
        }
        registry->entries.reserve(lines);
        for_each_entry(text, [&](std::string_view line) { registry->entries.push_back(line); });
        return RegistryState::usable;
    } catch (const std::bad_alloc&) {
        // Too large to hold, it reads as unreadable: the round falls back to
        // the legacy socket, and a status-line run still starts its command.
        registry->entries.clear();
        *why = Failure::os(ENOMEM);
        return RegistryState::unusable;
    }
}

}  // namespace vantu::hook
