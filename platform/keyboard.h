// The keyboard, as the DOS console services offer it.
#pragma once

// The keyboard status service: true when a key is waiting. Like DOS it
// also runs the Ctrl-C check, so a pending Ctrl-C calls the SIGINT handler
// here.
bool KeyPressed();

// Direct console input without echo: the next key's code (waits for one).
int ReadKey();
