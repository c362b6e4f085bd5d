#pragma once

#include "common/failure.hpp"
#include "common/unique_fd.hpp"

namespace vantu::hook {

// Where a target's connect resolves.
enum class ConnectsFrom {
    anywhere,     // an absolute path not directly in the runtime directory
    working_dir,  // a relative path: the working directory the run started in
    runtime_dir,  // named directly in the runtime directory: the checked one
};

// The round's working directory: the one the run started in, until a
// connect needs the checked runtime directory, and back whenever a connect
// needs the first again. A round whose targets are all in one of the two
// changes it once at most.
class RoundDirs {
public:
    // `runtime_dir` is the checked directory's descriptor. With
    // `keep_way_back`, the directory the run started in is kept while inside
    // (a relative target or a command needs it later), and `runtime_dir` is
    // closed meanwhile, so a run at its descriptor limit keeps as many for
    // its sends; it is open again when the round comes back.
    RoundDirs(UniqueFd* runtime_dir, bool keep_way_back) : runtime_dir_(runtime_dir), keep_way_back_(keep_way_back) {}
    RoundDirs(const RoundDirs&) = delete;
    RoundDirs& operator=(const RoundDirs&) = delete;

    // Makes the working directory the one a connect `from` resolves in.
    bool work_from(ConnectsFrom from, Failure* why);
    // Back to the directory the run started in, with the runtime directory
    // open again: opened from inside, it is the one that was checked.
    // Without it, pruning reads no registry and changes nothing.
    bool leave(Failure* why);

private:
    bool enter(Failure* why);

    UniqueFd* runtime_dir_;
    bool keep_way_back_;
    UniqueFd way_back_;  // the directory the run started in, while inside
    bool inside_ = false;
};

}  // namespace vantu::hook
