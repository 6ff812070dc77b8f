// The console: the program's standard output and standard error streams,
// which must never hold up the line.
//
// The program writes both streams through stdio, unbuffered. A terminal
// stopped with Ctrl-S, or a pipe nobody reads, makes such a write wait, and
// with it the exchange with the camera, which has real-time duties. Once
// the console is started, a write to either stream only queues its text,
// and a writer thread of the console hands it to the descriptor, waiting
// there as long as the descriptor needs. An idle writer is woken for a line
// end, for enough text, or when the program waits or drains, not for every
// progress dot. Each stream keeps its order; two
// streams that lead to the same file, pipe or terminal share one queue and
// one writer, so they keep their order between them too. The program's own
// thread never waits for the console except when it asks to (DrainConsole),
// once the line's work is over.
//
// The descriptors are set to nothing non-blocking: a terminal or a pipe is
// shared with the shell and other programs, and its file status flags with
// them.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "host/result.h"

namespace host {

// Takes over stdout and stderr. When it cannot, the streams are left
// unbuffered, writing straight to the descriptors.
Result<> StartConsole();

// The program is about to wait in the host: a writer that was left idle
// with text (text without a line end is queued without waking it) is woken
// now. One load when there is none.
void NudgeConsole();

// Waits until everything queued has been written. Before each wait stop()
// is asked with every signal held back, and a signal that comes during a
// wait ends it, so that a signal handler's flag is seen at once and never
// missed: when stop() says true, DrainConsole returns false at once.
// Without a console, true at once. Never from a signal handler: the wait
// takes a lock that the program's own writes take.
bool DrainConsole(bool (*stop)());

// For the program's very end: the writers end and, when everything was
// written, are joined, so that no thread outlives the program's own. Text
// written after it is lost.
void StopConsole();

// Waits at most ms for what is queued to be written, for a program that
// ends by a signal: text written just before is not lost, and a console
// that takes nothing does not keep the program from ending.
void DrainConsoleBriefly(int ms);

// Which standard stream, 1 or 2, leads to the file st describes (the same
// device and inode), or 0 for neither.
int StandardStreamOf(const struct stat& st);

// Queues whole lines on the standard stream fd (1 or 2) for a writer of
// much text (the line trace), so that each stands on a line of its own
// between the program's own text: while that text on fd's destination is
// in the middle of a line, the lines are held back and go out right after
// its line end, or where it stands once they are a minute old or 16 MiB,
// or when the console is drained. Otherwise it first waits, as
// DrainConsole does (stop() may end the wait), while the console holds
// more than a little, so that what it holds stays bounded. Without a
// console, writes to fd.
void WriteInBulk(int fd, const char* text, size_t size, bool (*stop)());

// Ends the line the program's own text stands in on each standard stream's
// destination, for a message that is to start a line of its own on the
// standard error stream: a line end on each that is in the middle of one.
// Without a console, where that is not known, one line end on the standard
// error stream.
void EndConsoleLines();

// The first error a write to the standard output met (an errno value), or
// 0. ENOBUFS: text was dropped because more was held back than the console
// keeps.
int StandardOutputError();

}  // namespace host
