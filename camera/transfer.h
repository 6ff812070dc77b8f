// Receiving one data object (a picture or a thumbnail) into a file.
#pragma once

#include <cstdint>

// Before the object's request goes out: makes the pending file that
// ReceiveToFile writes (camera/pending_file.h), and ends the run ("Cannot
// write to") unless an existing fileName is a regular file the user may
// write or a symbolic link (either is replaced).
void PrepareFile(const char* fileName, int16_t port);

// Receives the size-byte object just requested (nothing for size 0, whose
// data is not requested) and stores it as fileName: 0 once it is on disk;
// -1 on a failure worth retrying, which writes nothing. No memory, a wrong
// packet head or a file that cannot be written end the program.
int16_t ReceiveToFile(const char* fileName, int16_t port, int32_t size);
