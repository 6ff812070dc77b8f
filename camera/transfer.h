// Receiving one data object (a picture or a thumbnail) into a file.
#pragma once

#include <cstdint>

// Receives a data object of size bytes, whose request has just gone out, and
// stores it as fileName in the current directory. 0 when the file is
// written; -1 when the transfer failed in a way worth retrying (nothing is
// then written and an existing file is untouched). No memory for the object,
// a packet head of the wrong type and a file that cannot be written end the
// program.
int16_t ReceiveToFile(const char* fileName, int16_t port, int32_t size);
