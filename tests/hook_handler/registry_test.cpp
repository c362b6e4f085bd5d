// The socket registry as text: parsing and pruning.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/path.hpp"
#include "common/unique_fd.hpp"
#include "harness.hpp"
#include "registry.hpp"

namespace {

std::vector<std::string> entries_of(std::string_view text) {
    std::vector<std::string> entries;
    vantu::hook::for_each_entry(text, [&](std::string_view entry) { entries.emplace_back(entry); });
    return entries;
}

std::string kept_of(std::string_view text, const std::vector<std::string_view>& failed,
                    const std::vector<std::string_view>& alive = {}) {
    return vantu::hook::StaleEntries(failed, alive).kept_of(text);
}

TEST(RegistryText, ParsesTrimmedNonBlankLinesInOrder) {
    using Entries = std::vector<std::string>;
    EXPECT_EQ(entries_of("  /a.sock  \r\n\n\n/b.sock"), (Entries{"/a.sock", "/b.sock"}));
    EXPECT_EQ(entries_of(" \n\t\n\xE3\x80\x80\n"), Entries{});
    EXPECT_EQ(entries_of("#c\n/a\n/a\n"), (Entries{"#c", "/a", "/a"}));
    EXPECT_EQ(entries_of("\xEF\xBB\xBF/a"), Entries{"\xEF\xBB\xBF/a"});
}

TEST(RegistryText, PruningRemovesEveryStaleLineAndNormalises) {
    EXPECT_EQ(kept_of("/a.sock\n/b.sock\n", {"/a.sock"}), "/b.sock\n");
    EXPECT_EQ(kept_of("/a\n /b \r\n\n/a\n/c", {"/a"}), "/b\n/c\n");
    EXPECT_EQ(kept_of("/run/x//a.sock/\n/b\n", {"/run/x/a.sock"}), "/b\n");
    EXPECT_EQ(kept_of("  /b\r\n\n", {"/gone"}), "/b\n");
    EXPECT_EQ(kept_of("/a\n/a\n", {"/a", "/a"}), "");
    // A failed path no line can spell (the legacy socket's, under a TMPDIR
    // that starts with a space or holds a line feed) is no line's entry.
    EXPECT_EQ(kept_of(" /a\n/b\n", {" /a"}), "/a\n/b\n");
    EXPECT_EQ(kept_of("/a\n/b\n", {"/a\n/b"}), "/a\n/b\n");
}

TEST(RegistryText, StaleSpellingOfAnAliveSocketRemovesOnlyThatSpelling) {
    const std::string text = "/r/h.sock\n/r//h.sock/\n/r/./h.sock\n/r//h.sock/\n/r/d.sock\n";
    // Nothing alive: every spelling of a stale path goes.
    EXPECT_EQ(kept_of(text, {"/r//h.sock/"}), "/r/d.sock\n");
    // Another spelling answered: only the failing one goes, however often.
    EXPECT_EQ(kept_of(text, {"/r//h.sock/"}, {"/r/h.sock"}), "/r/h.sock\n/r/./h.sock\n/r/d.sock\n");
    EXPECT_EQ(kept_of(text, {"/r//h.sock/", "/r/d.sock"}, {"/r/./h.sock"}),
              "/r/h.sock\n/r/./h.sock\n");
    // An alive path that is not stale changes nothing.
    EXPECT_EQ(kept_of(text, {"/r/d.sock"}, {"/r/h.sock"}),
              "/r/h.sock\n/r//h.sock/\n/r/./h.sock\n/r//h.sock/\n");
}

// Paths whose bytes order differently from their components ("a" before
// "a-b" before "a/b" by components, "a-b" before "a/b" before "ab" by bytes),
// each spelled plainly and otherwise, absolute and relative: pruning any
// stale subset must remove exactly the lines that are the same path as one
// of them, as a line-by-line comparison with every stale path says.
TEST(RegistryText, PruningFindsEverySpellingWhateverTheirOrder) {
    const std::vector<std::string> names = {"a", "a-b", "a/b", "ab", "a!", "a/-", "a/b/c", "a0", "!a", "-a", "..", ".a"};
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        for (const std::string& form : {"/r/" + name, "/r//" + name + "/", "/r/./" + name, "r/" + name, "./r/" + name,
                                         "-/" + name, "/" + name}) {
            lines.push_back(form);
        }
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    for (std::size_t step = 1; step <= 7; ++step) {
        for (std::size_t offset = 0; offset < step; ++offset) {
            std::vector<std::string_view> stale;
            for (std::size_t i = offset; i < lines.size(); i += step) {
                stale.emplace_back(lines[i]);
            }
            std::string expected;
            for (const std::string& line : lines) {
                bool gone = false;
                for (const std::string_view path : stale) {
                    gone = gone || vantu::same_path(line, path);
                }
                if (!gone) {
                    expected += line + "\n";
                }
            }
            EXPECT_EQ(kept_of(text, stale), expected) << "every " << step << " from " << offset;
        }
    }
}

// A round's view of the registry: every line read is a target that failed or
// not, and the round moves each failed one to the front of its target list,
// so that the failed targets are in registry order and the others in any.
// The text pruned is read afresh, so it may be the same, have grown, have
// lost lines or been written anew in another order. Whatever the case, a line goes exactly when the rule says: it names
// a failed path, and either no alive path is that path or it is spelled as a
// failed one is.
TEST(RegistryText, PruningKeepsExactlyWhatTheRuleSaysWhateverTheFileBecame) {
    const std::vector<std::string> pool = {
        "/r/a.sock",   "/r//a.sock/", "/r/./a.sock", "/r/b.sock", "/r/b.sock/.", "r/b.sock", "./r/b.sock",
        "/r/c.sock",   "/r/cc.sock",  "/r/.c.sock",  "/r/c.sock/x", "/r/../c.sock", "/s/app-1.sock", "/s/app-2.sock",
        "/s/app-10.sock", "/s//app-10.sock",
    };
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> read_lines;
        const std::uint32_t count = 1 + next(40);
        for (std::uint32_t i = 0; i < count; ++i) {
            read_lines.push_back(pool[next(static_cast<std::uint32_t>(pool.size()))]);
        }
        std::string read_text;
        for (const std::string& line : read_lines) {
            read_text += line + "\n";
        }
        std::vector<std::string_view> targets;
        vantu::hook::for_each_entry(read_text, [&](std::string_view target) { targets.push_back(target); });
        std::size_t failed_count = 0;
        for (std::size_t target = 0; target < targets.size(); ++target) {
            if (next(5) < 3) {
                std::swap(targets[failed_count++], targets[target]);
            }
        }
        const std::vector<std::string_view> failed(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(failed_count));
        const std::vector<std::string_view> alive(targets.begin() + static_cast<std::ptrdiff_t>(failed_count), targets.end());
        std::vector<std::string> fresh_lines = read_lines;
        switch (next(5)) {
            case 0: break;
            case 1: fresh_lines.push_back(pool[next(static_cast<std::uint32_t>(pool.size()))]); break;
            case 2: fresh_lines.erase(fresh_lines.begin() + next(static_cast<std::uint32_t>(fresh_lines.size()))); break;
            case 3: std::reverse(fresh_lines.begin(), fresh_lines.end()); break;
            case 4: fresh_lines.insert(fresh_lines.begin(), " " + pool[next(static_cast<std::uint32_t>(pool.size()))] + "\r"); break;
        }
        std::string fresh;
        std::string expected;
        for (const std::string& raw : fresh_lines) {
            fresh += raw + "\n";
            const std::string_view line = vantu::trim(raw);
            const auto same = [&](std::string_view path) { return vantu::same_path(line, path); };
            const auto spelled = [&](std::string_view path) { return path == line; };
            const bool gone = std::any_of(failed.begin(), failed.end(), same) &&
                              (std::none_of(alive.begin(), alive.end(), same) ||
                               std::any_of(failed.begin(), failed.end(), spelled));
            if (!gone) {
                expected += std::string(line) + "\n";
            }
        }
        EXPECT_EQ(kept_of(fresh, failed, alive), expected) << fresh;
        // Read in pieces of whole lines, the text keeps the same.
        vantu::hook::StaleEntries stale(failed, alive);
        std::string kept;
        stale.start_text();
        std::string_view rest = fresh;
        while (!rest.empty()) {
            const std::size_t lines = 1 + next(3);
            std::size_t size = 0;
            for (std::size_t i = 0; i < lines && size < rest.size(); ++i) {
                size = rest.find('\n', size) + 1;
            }
            stale.add_kept(rest.substr(0, size), &kept);
            rest.remove_prefix(size);
        }
        EXPECT_EQ(kept, expected) << "in pieces: " << fresh;
    }
}

TEST(RegistryText, EntriesOfAnotherTextAreAddedOnceEachAfterItsOwn) {
    using vantu::hook::with_entries_of;
    EXPECT_EQ(with_entries_of("/a\n/b\n", "/b\n/c\n /c\r\n\n/a\n/d"), "/a\n/b\n/c\n/d\n");
    // Its own lines stay as they are, duplicates too; a last line feed is added.
    EXPECT_EQ(with_entries_of("/a\n/a", "/a\n/b"), "/a\n/a\n/b\n");
    EXPECT_EQ(with_entries_of("", "/b\n/b\n"), "/b\n");
    EXPECT_EQ(with_entries_of("/a\n", ""), "/a\n");
    // Enough entries that the table of those listed grows more than once.
    std::string many;
    std::string more;
    for (int i = 0; i < 300; ++i) {
        many += "/r/" + std::to_string(i) + ".sock\n";
        more += "/r/" + std::to_string(i * 2) + ".sock\n";
    }
    std::string expected = many;
    for (int i = 300; i < 600; i += 2) {
        expected += "/r/" + std::to_string(i) + ".sock\n";
    }
    EXPECT_EQ(with_entries_of(many, more), expected);
}

// Pieces of whole lines whatever the file holds: lines longer than a piece,
// no line feed at the end, nothing at all; a file that is not UTF-8 past its
// first pieces is refused.
TEST(LinePieces, ReadAFileInWholeLinesWhateverItsShape) {
    const vantu::test::TempDir dir;
    std::string short_lines;
    for (int i = 0; i < 20000; ++i) {
        short_lines += "/run/vantu/app-" + std::to_string(i) + ".sock\n";
    }
    const std::string long_line(300 * 1024, 'x');
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"nothing", "", true},
        {"one line without a line feed", "/a.sock", true},
        {"one line", "/a.sock\n", true},
        {"many short lines", short_lines, true},
        {"many short lines, the last without a line feed", short_lines + "/last", true},
        {"a line longer than several pieces", "/a\n" + long_line + "\n/b\n" + long_line, true},
        {"not UTF-8 past the first pieces", short_lines + "/\xff\n" + short_lines, false},
        {"not UTF-8 on its last line", short_lines + "/\xc3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "registry";
        vantu::test::write_file(path, c.text);
        const vantu::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.valid());
        vantu::hook::LinePieces pieces(file.get());
        std::string read;
        std::string_view piece;
        bool ended = false;
        while (pieces.next(&piece)) {
            if (piece.empty()) {
                ended = true;
                break;
            }
            read.append(piece);
            // Every piece but the file's last line ends where a line does.
            if (read.size() < c.text.size()) {
                EXPECT_EQ(piece.back(), '\n');
            }
        }
        EXPECT_EQ(ended, c.valid);
        if (c.valid) {
            EXPECT_TRUE(read == c.text);
            EXPECT_EQ(pieces.size_read(), c.text.size());
        }
    }
}

}  // namespace
