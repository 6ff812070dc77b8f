// What the virtual PC the program runs on has plugged in, configured the
// way a PC emulator is, from the environment:
//
//   PICPULL_COM1       the first serial port: a host serial device's path,
//                      camera (the simulated camera) or none; unset:
//                      /dev/ttyS0
//   PICPULL_CAMERA     the simulated camera's options
//   PICPULL_CLOCK      virtual (the default with the camera) or real
//                      (always with a device)
//   PICPULL_COM1_BASE  the first port's I/O address in hex (tests)
//   PICPULL_TRACE      a file for the line trace
//   PICPULL_KEYS       keys typed at machine times (tests); unset: the
//                      terminal on the standard input (a standard input
//                      that is no terminal is never read)
//
// Only the host build has a virtual PC; on the bare PC the machine is the
// real one.
#pragma once

// Makes the first platform call build its machine from the environment.
// The environment is read then, and the line PICPULL_COM1 names is opened
// only when the program first looks up the port, so that a command line
// that is rejected never touches either.
void ConfigureVirtualPc();
