// Where the built programs are.
#pragma once

#include <string>

namespace testing_support {

inline const std::string kPicpull57 = PICPULL57_PATH;
inline const std::string kPicpull115 = PICPULL115_PATH;
inline const std::string kPicpull38 = PICPULL38_PATH;
// The simulated camera on its own, serving a pty in real time.
inline const std::string kCamsim = CAMSIM_PATH;
// The trace reader: picpull-trace --check TRACE says whether a run kept
// the protocol.
inline const std::string kPicpullTrace = PICPULL_TRACE_PATH;
// scripts/pc: a program on the bare PC, under QEMU.
inline const std::string kPcScript = PICPULL_PC_SCRIPT;

}  // namespace testing_support
