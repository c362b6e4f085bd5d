#include "common/access_acl.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>

#include "common/unique_fd.hpp"

namespace vantu {
namespace {

constexpr std::uint32_t acl_version = 2;
constexpr std::size_t header_size = 4;
constexpr std::size_t entry_size = 8;
// The largest value an extended attribute can have.
constexpr std::size_t max_value_size = 65536;

std::uint32_t little_endian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

}  // namespace

bool parse_access_acl(std::string_view value, std::vector<AclEntry>* entries, Failure* why) {
    if (value.size() < header_size || (value.size() - header_size) % entry_size != 0 ||
        little_endian(value.substr(0, header_size)) != acl_version) {
        *why = Failure::with_message("malformed ACL");
        return false;
    }
    entries->clear();
    for (std::size_t at = header_size; at < value.size(); at += entry_size) {
        const std::string_view entry = value.substr(at, entry_size);
        entries->push_back({static_cast<std::uint16_t>(little_endian(entry.substr(0, 2))),
                            static_cast<std::uint16_t>(little_endian(entry.substr(2, 2))),
                            little_endian(entry.substr(4, 4))});
    }
    return true;
}

bool read_directory_access_acl(int dir, std::vector<AclEntry>* entries, Failure* why) {
    // An O_PATH descriptor cannot read extended attributes, and a path
    // looked up again could name another directory by now: "." opened
    // relative to the descriptor is the very directory it holds.
    const UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) {
        *why = Failure::os(errno);
        return false;
    }
    // On the stack: a group-writable directory should not cost the heap.
    char value[max_value_size];
    const ssize_t size = ::fgetxattr(readable.get(), "system.posix_acl_access", value, sizeof value);
    if (size < 0) {
        const int error = errno;
        if (error == ENODATA || error == ENOTSUP) {
            entries->clear();
            return true;
        }
        *why = Failure::os(error);
        return false;
    }
    return parse_access_acl(std::string_view(value, static_cast<std::size_t>(size)), entries, why);
}

}  // namespace vantu
