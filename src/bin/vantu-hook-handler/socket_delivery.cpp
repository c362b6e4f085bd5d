#include "socket_delivery.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include "common/decimal.hpp"
#include "common/env.hpp"
#include "common/path.hpp"
#include "common/real_uid.hpp"
#include "common/runtime_dir.hpp"
#include "common/unix_socket.hpp"
#include "concurrent_sends.hpp"
#include "diagnostics.hpp"
#include "registry.hpp"

namespace vantu::hook {
namespace {

constexpr std::string_view interior_nul_text = "filesystem paths cannot contain interior nuls";

// The name of a file directly in the directory `dir_path` that `path` names,
// if it names one.
std::optional<std::string_view> name_in_dir(std::string_view path, std::string_view dir_path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = path.substr(slash + 1);
    const std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    if (name.empty() || name == "." || name == ".." || !same_path(parent, dir_path)) {
        return std::nullopt;
    }
    return name;
}

// Running short of descriptors or memory says nothing about the listener.
bool is_shortage(const Failure& why) {
    switch (why.os_error) {
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOBUFS: return true;
        default: return false;
    }
}

SendOutcome outcome_of(const SendRecord& record) {
    switch (record.stage) {
        case SendRecord::Stage::address: return SendOutcome::failed;
        case SendRecord::Stage::connect:
            if (record.why.wait_ran_out()) {
                return SendOutcome::timed_out;
            }
            return is_shortage(record.why) ? SendOutcome::short_of : SendOutcome::failed;
        case SendRecord::Stage::write:
            return record.why.wait_ran_out() ? SendOutcome::timed_out : SendOutcome::cut_off;
        case SendRecord::Stage::sent: break;
    }
    return SendOutcome::delivered;
}

// The text of the error a delivery failed with last: a registry of
// thousands of gone sockets fails each of them for the same reason.
class ErrorTexts {
public:
    std::string_view text_of(const Failure& why) {
        if (why.os_error == 0) {
            return why.message;
        }
        if (why.os_error != error_) {
            text_ = system_error_text(why.os_error);
            error_ = why.os_error;
        }
        return text_;
    }

private:
    int error_ = 0;
    std::string text_;
};

// The lines one delivery prints, from the connect to the shutdown.
void report(std::string_view path, std::size_t payload_size, const SendRecord& record, ErrorTexts* texts) {
    if (record.stage == SendRecord::Stage::address && path.find('\0') != std::string_view::npos) {
        print_diagnostic("invalid socket name for ", path, ": ", interior_nul_text, " (skipping)");
        return;
    }
    if (record.stage == SendRecord::Stage::address || record.stage == SendRecord::Stage::connect) {
        print_diagnostic("could not connect to ", path, ": ", texts->text_of(record.why), " (skipping)");
        return;
    }
    print_diagnostic("sending ", to_decimal(payload_size + 1), " bytes to ", path);
    if (record.stage == SendRecord::Stage::write) {
        const char* what = record.written < payload_size ? "write_all failed for " : "write newline failed for ";
        print_diagnostic(what, path, ": ", texts->text_of(record.why));
    } else if (record.shutdown_error != 0) {
        print_diagnostic("shutdown(Write) failed for ", path, ": ", system_error_text(record.shutdown_error));
    }
}

class RoundTargets final : public SendTargets {
public:
    RoundTargets(std::span<const std::string_view> targets, std::string_view dir_path, DirectoryVisit* visit,
                 std::size_t payload_size, RoundTally* tally)
        : targets_(targets), dir_path_(dir_path), visit_(visit), payload_size_(payload_size), tally_(tally) {}

    std::size_t count() const override { return targets_.size(); }

    bool address(std::size_t index, UnixAddress* address, Failure* why) const override {
        const std::string_view path = targets_[index];
        if (path.find('\0') != std::string_view::npos) {
            *why = Failure::with_message(std::string(interior_nul_text));
            return false;
        }
        // A socket of the checked directory is reached from inside it, so a
        // directory swapped in since is never connected into.
        if (const std::optional<std::string_view> name = name_in_dir(path, dir_path_)) {
            return unix_address_in_dir(path, visit_, *name, address, why);
        }
        return unix_address(path, address, why, visit_);
    }

    void ended(std::size_t index, const SendRecord& record) override {
        report(targets_[index], payload_size_, record, &texts_);
        tally_->add(targets_[index], outcome_of(record));
    }

    // The lines of targets that have ended are not held back while the
    // round waits for the others.
    void before_waiting() override { lines_.flush(); }

private:
    std::span<const std::string_view> targets_;
    std::string_view dir_path_;
    DirectoryVisit* visit_;
    std::size_t payload_size_;
    RoundTally* tally_;
    ErrorTexts texts_;
    // One write per batch of lines, not one per target.
    DiagnosticBatch lines_;
};

}  // namespace

std::string socket_dir() { return runtime_dir_path(temp_base(env_value("TMPDIR"), env_value("TMP")), real_uid()); }

void RoundTally::add(std::string_view target, SendOutcome outcome) {
    if (outcome != SendOutcome::failed) {
        // Short of memory, an alive target goes unnoted; at worst every
        // spelling of its path is pruned when another one failed.
        try {
            alive.push_back(target);
        } catch (const std::bad_alloc&) {
        }
    }
    switch (outcome) {
        case SendOutcome::delivered: ++delivered; break;
        case SendOutcome::failed:
            // Short of memory, a dead target stays listed until a later run
            // prunes it; the round itself goes on.
            try {
                stale.push_back(target);
            } catch (const std::bad_alloc&) {
            }
            break;
        // Its listener is alive, only slow or unwilling to take this event:
        // it stays registered.
        case SendOutcome::timed_out:
        case SendOutcome::cut_off:
        case SendOutcome::short_of: break;
    }
}

void send_to_sockets(std::span<const std::string_view> targets, std::string_view dir_path, int dir_fd,
                     const Payload& payload, AfterRound after, RoundTally* tally) {
    // The payload's pieces and the line feed go out together.
    std::vector<std::string_view> message(payload.pieces().begin(), payload.pieces().end());
    message.emplace_back("\n");
    // The working directory is the checked one only while connects need it:
    // it is back before a relative target is connected to or a command
    // starts. A run that ends after its round (the prune goes through the
    // directory's descriptor) needs no way back.
    const bool relative_target = std::any_of(targets.begin(), targets.end(),
                                             [](std::string_view target) { return !is_absolute_path(target); });
    DirectoryVisit visit(dir_fd, after == AfterRound::run_ends && !relative_target ? WayBack::not_needed
                                                                                    : WayBack::kept);
    RoundTargets round_targets(targets, dir_path, &visit, payload.size(), tally);
    send_concurrently(message, round_targets, delivery_silence_seconds);
}

SendOutcome report_unreachable(std::string_view path, const Failure& why) {
    // A path too long for a socket address says so first, as a connect would.
    Failure shown = why;
    (void)socket_path_fits(path, &shown);
    print_diagnostic("could not connect to ", path, ": ", shown.text(), " (skipping)");
    return SendOutcome::failed;
}

}  // namespace vantu::hook
