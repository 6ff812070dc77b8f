// The command line scanned from an input of arbitrary bytes: the words of
// argv are the input's pieces between NUL bytes, the first one the
// program's name. Shared by the fuzzer and the replay of its findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Scans the input's command line with ScanCommandLine and reads each word
// with ParseNumber. Empty, or what the scan got wrong: a status other than
// 0 or 1, an accepted range that ends before it starts, a speed index
// outside the table, a number read otherwise than as a 32-bit decimal.
std::string CheckCommandLine(const uint8_t* data, size_t size);

}  // namespace fuzzing
