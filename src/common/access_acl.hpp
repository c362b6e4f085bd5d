#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace vantu {

// One entry of a POSIX access ACL as the kernel stores it.
struct AclEntry {
    enum Tag : std::uint16_t {
        user_obj = 0x01,
        user = 0x02,  // a named user: `id` is the uid
        group_obj = 0x04,
        group = 0x08,  // a named group: `id` is the gid
        mask = 0x10,
        other = 0x20,
    };
    static constexpr std::uint16_t write = 0x02;

    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};

// The entries of a `system.posix_acl_access` value: a little-endian header
// (version 2) and 8-byte entries (tag, permissions, id). False for anything
// else, with `why` saying so.
bool parse_access_acl(std::string_view value, std::vector<AclEntry>* entries, Failure* why);

// The access ACL of the directory open at `dir` (an O_PATH descriptor
// will do): no entries when it has none, or its file system keeps none.
// The value is read through a descriptor of the directory itself opened
// relative to `dir`, which the user must be able to read; false when it
// cannot be read or is malformed.
bool read_directory_access_acl(int dir, std::vector<AclEntry>* entries, Failure* why);

}  // namespace vantu
