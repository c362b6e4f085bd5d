#pragma once

namespace vantu {

// What the start learned about standard input.
struct ProgramStart {
    // It had data, or its end, to read at once: no terminal waits there
    // for a person to type.
    bool input_ready = false;
};

// The first step of both programs' main, before anything is opened:
// /dev/null stands in for a closed standard stream, so that a socket or
// file opened later never takes descriptor 2 and receives diagnostics (nor,
// in a started application, whatever it opens first); and SIGPIPE and
// SIGXFSZ are ignored, so that a closed reader or a write past the
// file-size limit shows up as a write error instead of ending the run.
ProgramStart start_program();

}  // namespace vantu
