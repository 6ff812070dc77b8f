// The file a picture or thumbnail is stored in, from before its data is
// asked for until it holds the whole object under its name: a file with no
// name yet where the host has them, else one under a temporary name beside
// the final one, or, in a folder that cannot take a new file, the older
// file of that name written in place (docs/architecture.md says what each
// leaves after a crash).
#pragma once

#include <cstdint>

// Makes the file that is to become name, replacing any other one pending:
// nullptr, or why name cannot be stored (a directory, a file the user may
// not write, errno's text).
const char* OpenPendingFile(const char* name);

// Whether the pending file is the one OpenPendingFile made for name.
bool PendingFileIsFor(const char* name);

// Appends count bytes: nullptr, or why not (errno's text, or an older file
// written in place that may no longer be written).
const char* WritePendingFile(const uint8_t* bytes, int32_t count);

// Ends the file at size bytes, gives it the mode (and, where the user may
// set them, the owner and group) of the regular file it replaces, syncs it,
// puts it in its name's place and syncs the folder: nullptr, or why not,
// a name that may no longer be replaced (made read-only, or a directory
// now) among the reasons.
const char* CommitPendingFile(int32_t size);

// Leaves no trace of the pending file: an older file written in place is
// kept as far as it was written.
void DropPendingFile();
