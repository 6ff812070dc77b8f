// The camera's picture count and the download of one picture.
#pragma once

#include <cstdint>

// How many pictures the camera holds, with up to ten tries; after the tenth
// failed try the port is closed and the program ends (status 1).
uint16_t GetNumberOfPages(int16_t port);

// Fetches the picture with 0-based index n into "pic%05d.jpg", numbered
// n + 1. 0 when stored; -1 on a failure worth retrying. A malformed size
// reply ends the program (status 1).
int16_t GetAPicture(int16_t port, int16_t n);
