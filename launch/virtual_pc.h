// The host build's start: the virtual PC built from the PICPULL_* variables
// (README and picpull(1); PICPULL_COM1_BASE, the first port's base in hex,
// is for tests), with what PICPULL_COM1 names in its first serial port.
#pragma once

// Has the first platform call build the machine from the environment; what
// PICPULL_COM1 names is made or opened when the program first looks up the
// port, so that a rejected command line touches neither.
void ConfigureVirtualPc();
