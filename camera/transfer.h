// Receiving one data object (a picture or a thumbnail) into a file.
#pragma once

#include <cstdint>

// Makes sure, before the object's request goes out, that fileName can be
// stored: creates the temporary file that ReceiveToFile then writes, and
// accepts an existing fileName only as a regular file the user may write
// or a symbolic link (either is replaced). Ends the run with "Cannot write
// to" and the reason otherwise, before any data is asked for.
void PrepareFile(const char* fileName, int16_t port);

// Receives a data object of size bytes, whose request has just gone out, and
// stores it as fileName in the current directory (in the file PrepareFile
// made ready, or one it makes ready once the object is in). 0 when the file
// is written and on disk; -1 when the transfer failed in a way worth
// retrying (nothing is then written and an existing file is untouched). No
// memory for the object, a packet head of the wrong type and a file that
// cannot be written end the program.
int16_t ReceiveToFile(const char* fileName, int16_t port, int32_t size);
