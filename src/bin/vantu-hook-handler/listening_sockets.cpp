/*
 * Builds a snapshot of the Unix-domain stream sockets that are listening and matches a given path
 * against it. listening_sockets asks the kernel over netlink first and collects device and inode
 * numbers; if that fails it parses /proc/net/unix and collects names instead. The source it
 * records decides which of the two lists the last is_listening overload consults. A netlink answer
 * is taken apart in layers: the receive loop takes datagrams, take_answer walks the messages in
 * one, and listening_file_of walks the attributes of one message.
 */
#include "listening_sockets.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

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
    // Columns may be padded with several blanks, so leading ones are skipped here. The blank that
    // ends a field stays in `line`: "  0001 01 5" gives "0001" and leaves " 01 5".
    // parse_listening_sockets relies on that blank to find where the path starts.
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

// The whole field must be a hexadecimal number: "00010000" gives 0x10000, while an empty field or
// one with trailing characters fails. A row with too few columns is therefore rejected by its
// empty fields.
bool hex_value(std::string_view field, unsigned long* value) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), *value, 16);
    return error == std::errc() && end == field.data() + field.size();
}

constexpr unsigned char listen_state = 10;  // TCP_LISTEN, as sock_diag names socket states

// A structure at `offset` of a kernel answer, copied out: the answer's
// bytes need not be aligned for it.
template <typename T>
bool read_at(std::string_view bytes, std::size_t offset, T* value) {
    // The offset is compared first, so the subtraction after it cannot wrap around.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(value, bytes.data() + offset, sizeof(T));
    return true;
}

// The file of one SOCK_DIAG_BY_FAMILY message's socket, when it is a
// listening stream socket bound to one.
bool listening_file_of(std::string_view message, SocketFile* file) {
    unix_diag_msg socket{};
    // The request filters by state but has no filter for the type, so listening sockets of other
    // types, such as SOCK_SEQPACKET, are dropped here.
    if (!read_at(message, 0, &socket) || socket.udiag_type != SOCK_STREAM || socket.udiag_state != listen_state) {
        return false;
    }
    for (std::size_t at = NLMSG_ALIGN(sizeof socket); at < message.size();) {
        rtattr attribute{};
        // rta_len counts the attribute's own header. A smaller value, such as 0, would keep the
        // loop from advancing, and a larger one than the bytes left would reach past the message.
        if (!read_at(message, at, &attribute) || attribute.rta_len < sizeof attribute ||
            attribute.rta_len > message.size() - at) {
            return false;
        }
        unix_diag_vfs vfs{};
        // A longer attribute is accepted, as only its first bytes are read. A device number of
        // 0x800002 comes out as major 8, minor 2.
        if (attribute.rta_type == UNIX_DIAG_VFS && attribute.rta_len >= RTA_LENGTH(sizeof vfs) &&
            read_at(message, at + RTA_LENGTH(0), &vfs)) {
            // The kernel's own device number: 12 bits of major, 20 of minor.
            *file = SocketFile{vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff, vfs.udiag_vfs_ino};
            return true;
        }
        // Attributes start on 4-byte boundaries, so a length of 10 advances by 12. Padding may
        // carry the offset past the end, which the loop condition allows for.
        at += RTA_ALIGN(attribute.rta_len);
    }
    // Without a UNIX_DIAG_VFS attribute the socket has no file, as with unbound and abstract ones.
    return false;
}

// `more` means that the datagram ran out before the end mark, so another has to be received.
enum class AnswerPart { more, done, failed };

// Takes the sockets out of one datagram of the kernel's answer.
AnswerPart take_answer(std::string_view datagram, std::vector<SocketFile>* files, Failure* why) {
    for (std::size_t at = 0; at < datagram.size();) {
        nlmsghdr header{};
        // nlmsg_len includes the header, so this check also keeps the body's length below from
        // wrapping.
        if (!read_at(datagram, at, &header) || header.nlmsg_len < sizeof header ||
            header.nlmsg_len > datagram.size() - at) {
            *why = Failure::with_message("the kernel's answer is malformed");
            return AnswerPart::failed;
        }
        const std::string_view body = datagram.substr(at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        if (header.nlmsg_type == NLMSG_DONE) {
            return AnswerPart::done;
        }
        // The kernel sends error codes negated: -2 becomes errno 2, ENOENT. A zero or cut-off code
        // gets the general message.
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            *why = read_at(body, 0, &error) && error.error < 0 ? Failure::os(-error.error)
                                                               : Failure::with_message("the kernel refused the query");
            return AnswerPart::failed;
        }
        SocketFile file;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && listening_file_of(body, &file)) {
            files->push_back(file);
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return AnswerPart::more;
}

}  // namespace

// `files` is complete only on true: sockets are appended as datagrams arrive, so a failure midway
// leaves a partial list.
bool query_listening_socket_files(std::vector<SocketFile>* files, Failure* why) {
    const UniqueFd query(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!query) {
        *why = Failure::os(errno);
        return false;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_DUMP asks for every matching socket rather than a single one; the answer may span
    // several datagrams and ends with NLMSG_DONE.
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    // One bit per state: 1 << 10 selects listening sockets.
    message.request.udiag_states = 1U << listen_state;
    // Without this flag the answers carry no file, and listening_file_of would accept none of
    // them.
    message.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(query.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        *why = Failure::os(errno);
        return false;
    }
    files->clear();
    std::string datagram(65536, '\0');
    for (;;) {
        sockaddr_nl sender{};
        socklen_t sender_length = sizeof sender;
        const ssize_t got = ::recvfrom(query.get(), datagram.data(), datagram.size(), 0,
                                       reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *why = Failure::os(errno);
            return false;
        }
        // Only the kernel's answer counts.
        if (sender.nl_pid != 0) {
            continue;
        }
        // Tested after the sender, so an empty datagram from another process does not end the
        // query.
        if (got == 0) {
            *why = Failure::with_message("the kernel's answer ended early");
            return false;
        }
        switch (take_answer(std::string_view(datagram.data(), static_cast<std::size_t>(got)), files, why)) {
            case AnswerPart::done:
                return true;
            case AnswerPart::failed:
                return false;
            case AnswerPart::more:
                break;
        }
    }
}

// The inode is cut to 32 bits because the kernel's answer holds no more: 0x100000005 is compared
// as 5.
bool is_listening_file(const std::vector<SocketFile>& files, const struct stat& status) {
    for (const SocketFile& file : files) {
        if (file.major == ::major(status.st_dev) && file.minor == ::minor(status.st_dev) &&
            file.inode == static_cast<std::uint32_t>(status.st_ino)) {
            return true;
        }
    }
    return false;
}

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
        // A listening socket is still shown as unconnected; the flag is what sets it apart. Flags
        // 00010000, Type 0001 and St 01 pass.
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

ListeningSockets listening_sockets() {
    ListeningSockets listening;
    if (query_listening_socket_files(&listening.files, &listening.query_failure)) {
        listening.source = ListeningSockets::Source::kernel;
        return listening;
    }
    UniqueFd table;
    struct stat status {};
    // If the table cannot be opened or read, the source stays unknown, and query_failure still
    // tells why the kernel query failed.
    if (!open_regular_file(AT_FDCWD, "/proc/net/unix", &table, &status)) {
        return listening;
    }
    if (const std::optional<ReadBuffer> text = read_all(table.get())) {
        listening.paths = parse_listening_sockets(text->view());
        listening.source = ListeningSockets::Source::socket_table;
    }
    return listening;
}

// The path is also compared as given, since the table shows a name as it was bound, possibly
// relative. If the working directory cannot be had, `absolute` stays empty and is not compared.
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

// The kernel's list is matched by `status` alone and the table's by `path` alone. With an unknown
// source, false does not mean that nothing listens.
bool is_listening(const ListeningSockets& listening, std::string_view path, const struct stat& status) {
    switch (listening.source) {
        case ListeningSockets::Source::kernel:
            return is_listening_file(listening.files, status);
        case ListeningSockets::Source::socket_table:
            return is_listening(listening.paths, path);
        case ListeningSockets::Source::unknown:
            break;
    }
    return false;
}

}  // namespace vantu::hook
