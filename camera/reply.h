// Readers of the camera's replies.
#pragma once

#include <cstdint>

// Consumes an answer of n bytes whose content is not needed. Returns its
// address in the serial line's internal buffer, or null when it came back
// short, after reporting that with a dump of the bytes that did arrive.
uint8_t* ReadAnswer(int16_t port, int32_t n);

// Reads the head of one data packet and returns its payload length
// (0-65535), or -1 when the head did not arrive whole. A head of a type
// other than 0x02 or 0x03 closes the port and ends the program (status 1).
int32_t ReadPacketHead(int16_t port);
