/*
 * Moves the process between two working directories; enter() secures the way back before it
 * changes directory, and leave() reopens the runtime directory before it returns, so inside_ flips
 * only after a change succeeded.
 */
#include "round_dirs.hpp"

#include "common/unix_socket.hpp"

namespace vantu::hook {

bool RoundDirs::work_from(ConnectsFrom from, Failure* why) {
    switch (from) {
        case ConnectsFrom::anywhere: break;
        case ConnectsFrom::working_dir: return leave(why);
        case ConnectsFrom::runtime_dir: return inside_ || enter(why);
    }
    return true;
}

bool RoundDirs::enter(Failure* why) {
    if (keep_way_back_ && !open_working_dir(&way_back_, why)) {
        return false;
    }
    if (!change_working_dir(runtime_dir_->get(), why)) {
        way_back_.reset();
        return false;
    }
    if (way_back_) {
        runtime_dir_->reset();
    }
    inside_ = true;
    return true;
}

bool RoundDirs::leave(Failure* why) {
    if (!inside_) {
        return true;
    }
    if (!keep_way_back_) {
        *why = Failure::with_message("the working directory from before was not kept");
        return false;
    }
    // A failed reopening does not stop the return and leaves the descriptor empty. If the change
    // below fails, inside_ stays true and a later call can retry with what is already open.
    if (!*runtime_dir_) {
        Failure not_reopened;
        (void)open_working_dir(runtime_dir_, &not_reopened);
    }
    if (!change_working_dir(way_back_.get(), why)) {
        return false;
    }
    way_back_.reset();
    inside_ = false;
    return true;
}

}  // namespace vantu::hook
