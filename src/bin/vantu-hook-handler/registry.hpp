#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/io.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"

namespace vantu::hook {

inline constexpr const char* registry_file_name = "active-hook-sockets";
// The socket hook runs send to while the registry lists none.
inline constexpr const char* legacy_socket_name = "hooks.sock";
// Beside it while a run prunes it: the lock, and the run's temporary files.
inline constexpr const char* prune_lock_name = "active-hook-sockets.lock";
inline constexpr std::string_view temporary_prefix = "active-hook-sockets.tmp-";

// Calls `visit` with every non-blank trimmed line of a registry text, in order.
template <typename Visit>
void for_each_entry(std::string_view text, Visit visit) {
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        const char* const line_end = feed != nullptr ? static_cast<const char*>(feed) : end;
        std::string_view entry(at, static_cast<std::size_t>(line_end - at));
        // A line between printable ASCII bytes has no white space to trim.
        if (entry.empty() || entry.front() <= ' ' || entry.front() >= '\x7f' || entry.back() <= ' ' ||
            entry.back() >= '\x7f') {
            entry = trim(entry);
        }
        if (!entry.empty()) {
            visit(entry);
        }
        at = line_end == end ? end : line_end + 1;
    }
}

// Paths found by hash in one table of views: no allocation per path. The
// paths viewed must outlive the set.
class PathSet {
public:
    // False when it was there already. No entry is empty: an empty path is
    // never taken.
    bool insert(std::string_view path);
    bool contains(std::string_view path) const;
    // Room for `count` paths without growing.
    void reserve(std::size_t count);

private:
    // The slot holding `path`, or the free one where it goes.
    std::size_t slot_of(std::string_view path) const;
    void rehash(std::size_t slots);

    std::vector<std::string_view> slots_;  // a free slot views nothing
    std::size_t size_ = 0;
};

// Which registry entries a prune drops: every spelling of a `failed` path,
// but of a path that also answered (`alive`) only the spellings that failed.
// The failed paths may come in any order. A line spelled as the next failed
// path is told by that alone, so in registry order most lines cost no hash;
// the others are looked up by hash, by canonical form only when they are no
// alive spelling. Both lists must outlive this.
class StaleEntries {
public:
    StaleEntries(const std::vector<std::string_view>& failed, const std::vector<std::string_view>& alive);
    ~StaleEntries();
    StaleEntries(const StaleEntries&) = delete;
    StaleEntries& operator=(const StaleEntries&) = delete;

    // The entries of `text` that stay, each followed by a line feed.
    std::string kept_of(std::string_view text);
    // The same for a text read in pieces of whole lines: `start_text`, then
    // each piece in order.
    void start_text();
    void add_kept(std::string_view lines, std::string* kept);

private:
    struct Keys;
    bool is_stale(std::string_view line);
    bool is_stale_by_key(std::string_view line);

    const std::vector<std::string_view>& failed_;
    const std::vector<std::string_view>& alive_;
    std::size_t next_failed_ = 0;
    // Made when first needed: the alive spellings, the failed paths that may
    // also have answered, and every path by its canonical form.
    std::optional<PathSet> alive_spellings_;
    std::optional<PathSet> failed_like_alive_;
    std::unique_ptr<Keys> keys_;
};

// `text`, ending in a line feed, followed by the entries of `more` that it
// does not list, each once, one per line.
std::string with_entries_of(std::string_view text, std::string_view more);

// Whether `a` and `b` describe one file as it was, unchanged: appending
// changes a file's size and modification time, replacing it changes the
// file.
bool same_state(const struct stat& a, const struct stat& b);

// A file of registry entries: the registry, or a temporary file of a prune.
struct EntryFile {
    ReadBuffer text;
    // Taken before the read; its size is that of what was read.
    struct stat status {};
    UniqueFd file;  // open on that file, so that its identity holds
};

// The text of an open file, a piece of whole lines at a time: a file of any
// size costs one piece of memory (or one line, when a line is longer).
class LinePieces {
public:
    explicit LinePieces(int fd) : fd_(fd) {}
    // The next piece: lines with their line feeds, the file's last line
    // perhaps without; empty at the end of the file. False when a read fails
    // or the piece is not UTF-8 (a line feed is never part of a character,
    // so only an invalid text has an invalid piece).
    bool next(std::string_view* piece);
    std::size_t size_read() const { return size_read_; }

private:
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;  // of what is not yet given: the start of a line
    std::size_t end_ = 0;    // of what was read
    std::size_t size_read_ = 0;
    bool at_end_ = false;
};

enum class RegistryState {
    usable,       // `file` holds it open (and its text, once read)
    absent,       // no file of that name
    unusable,     // not a regular file of this user's or root's, unreadable, or not UTF-8
    not_private,  // its own mode lets group or others write it: never read
};

// The entry file `name` in the runtime directory open at `dir_fd`: only a
// regular UTF-8 file of this user's or root's that nobody else could have
// written counts. With `after_writers`, read once nobody has it open for
// writing. `why`, when not null, says why there is none.
RegistryState read_entry_file(int dir_fd, EntryFile* file, Failure* why = nullptr,
                              const char* name = registry_file_name, bool after_writers = false);

// As read_entry_file, but the text is left to read: `file` is open at its
// start, and its status has the size stated.
RegistryState open_entry_file(int dir_fd, EntryFile* file, Failure* why = nullptr,
                              const char* name = registry_file_name, bool after_writers = false);

struct RegistryEntries {
    ReadBuffer text;
    std::vector<std::string_view> entries;  // views of `text`
};

// The target sockets the registry lists, in file order; none unless `usable`.
RegistryState read_registry(int dir_fd, RegistryEntries* registry, Failure* why);

}  // namespace vantu::hook
