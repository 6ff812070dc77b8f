// A shell function for the tests' scripts that start a program in the
// background and wait for it to get somewhere.
#pragma once

#include <string>

namespace testing_support {

// Defines `await PID COMMAND...`: runs COMMAND every 50 ms until it
// succeeds. When the background job PID ends first, or 50 s go by, it says
// so on the standard error stream and ends the script with status 124, as
// timeout(1) does, a status no program here ends with; a job still
// running is killed.
inline const std::string kAwait =
    "await() {\n"
    "  await_pid=$1; shift; await_tries=0\n"
    "  until \"$@\"; do\n"
    "    kill -0 \"$await_pid\" 2>/dev/null ||\n"
    "      { wait \"$await_pid\"; echo \"await: the job ended with status $? before $*\" >&2; exit 124; }\n"
    "    await_tries=$((await_tries + 1))\n"
    "    [ \"$await_tries\" -lt 1000 ] || { echo \"await: no $* after 50 s\" >&2; kill \"$await_pid\"; exit 124; }\n"
    "    sleep 0.05\n"
    "  done\n"
    "}\n";

}  // namespace testing_support
