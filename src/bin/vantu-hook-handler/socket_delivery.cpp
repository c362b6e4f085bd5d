#include "socket_delivery.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/decimal.hpp"
#include "common/path.hpp"
#include "common/shown_text.hpp"
#include "common/unix_socket.hpp"
#include "concurrent_sends.hpp"
#include "diagnostics.hpp"
#include "round_dirs.hpp"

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

// Whether a connect to `path` can be tried; `why` says why not.
bool addressable(std::string_view path, Failure* why) {
    if (path.find('\0') != std::string_view::npos) {
        *why = Failure::with_message(std::string(interior_nul_text));
        return false;
    }
    return socket_path_fits(path, why);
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
        print_diagnostic("invalid socket name for ", ShownValue(path), ": ", interior_nul_text, " (skipping)");
        return;
    }
    if (record.stage == SendRecord::Stage::address || record.stage == SendRecord::Stage::connect) {
        print_diagnostic("could not connect to ", ShownValue(path), ": ", texts->text_of(record.why), " (skipping)");
        return;
    }
    print_diagnostic("sending ", to_decimal(payload_size + 1), " bytes to ", ShownValue(path));
    if (record.stage == SendRecord::Stage::write) {
        const char* what = record.written < payload_size ? "write_all failed for " : "write newline failed for ";
        print_diagnostic(what, ShownValue(path), ": ", texts->text_of(record.why));
    } else if (record.shutdown_error != 0) {
        print_diagnostic("shutdown(Write) failed for ", ShownValue(path), ": ",
                         system_error_text(record.shutdown_error));
    }
}

// The ends of the round's targets, in target order: each one's lines, and
// its outcome added to the tally.
class RoundLines {
public:
    RoundLines(std::span<const std::string_view> targets, std::size_t payload_size, RoundTally* tally)
        : targets_(targets), payload_size_(payload_size), tally_(tally) {}

    void ended(const SendRecord& record) {
        report(targets_[next_], payload_size_, record, &texts_);
        tally_->add(outcome_of(record));
        ++next_;
    }
    // Before the round waits: lines are not held back while nothing happens.
    void flush() { batch_.flush(); }

private:
    std::span<const std::string_view> targets_;
    std::size_t payload_size_;
    RoundTally* tally_;
    std::size_t next_ = 0;
    ErrorTexts texts_;
    // One write per batch of lines, not one per target.
    DiagnosticBatch batch_;
};

ConnectsFrom connects_from(std::string_view path, std::string_view dir_path) {
    if (!is_absolute_path(path)) {
        return ConnectsFrom::working_dir;
    }
    return name_in_dir(path, dir_path) ? ConnectsFrom::runtime_dir : ConnectsFrom::anywhere;
}

// Starts the next target: by its name from inside the checked runtime
// directory when it is directly in it, else by its path.
void start_target(ConcurrentSends& sends, std::string_view path, std::string_view dir_path) {
    Failure why;
    if (!addressable(path, &why)) {
        sends.end_unaddressed(std::move(why));
        return;
    }
    const std::optional<std::string_view> name = name_in_dir(path, dir_path);
    // False when no descriptor is left now: the target starts again later.
    (void)sends.start(name ? *name : path, connects_from(path, dir_path));
}

}  // namespace

void RoundTally::add(SendOutcome outcome) {
    outcomes.push_back(outcome);
    switch (outcome) {
        case SendOutcome::delivered: ++delivered; break;
        case SendOutcome::failed: ++failed; break;
        // Its listener is alive, only slow or unwilling to take this event:
        // it stays registered.
        case SendOutcome::timed_out:
        case SendOutcome::cut_off:
        case SendOutcome::short_of: break;
    }
}

void send_to_sockets(std::span<const std::string_view> targets, std::string_view dir_path, UniqueFd* dir,
                     const Payload& payload, AfterRound after, RoundTally* tally) {
    // The payload's pieces and the line feed go out together.
    std::vector<std::string_view> message(payload.pieces().begin(), payload.pieces().end());
    message.emplace_back("\n");
    // The directory the run started in is needed again by a relative target
    // and by a command run after the round; a run that ends after its round
    // prunes through `dir`, and needs no way back.
    const bool relative_target = std::any_of(targets.begin(), targets.end(),
                                             [](std::string_view target) { return !is_absolute_path(target); });
    const bool keep_way_back = after == AfterRound::runs_command || relative_target;
    RoundDirs dirs(dir, keep_way_back);
    RoundLines lines(targets, payload.size(), tally);
    ConcurrentSends sends(message, targets.size(),
                          WaitBound::from_now(delivery_silence_seconds, delivery_round_seconds), dirs);
    SendRecord record;
    while (!sends.finished()) {
        if (sends.can_start()) {
            start_target(sends, targets[sends.started()], dir_path);
        } else {
            lines.flush();
            sends.wait_for_progress();
        }
        while (sends.take_ended(&record)) {
            lines.ended(record);
        }
    }
    // Back where the run started, which also opens `dir` again.
    if (keep_way_back) {
        Failure not_back;
        (void)dirs.leave(&not_back);
    }
}

SendOutcome report_unreachable(std::string_view path, const Failure& why) {
    // A path too long for a socket address says so first, as a connect would.
    Failure shown = why;
    (void)socket_path_fits(path, &shown);
    print_diagnostic("could not connect to ", ShownValue(path), ": ", shown.text(), " (skipping)");
    return SendOutcome::failed;
}

}  // namespace vantu::hook
