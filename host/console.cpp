#include "host/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "host/host.h"

namespace host {

namespace {

// What a stalled console may hold back before text is dropped: 2 KiB for
// each of 32767 pictures, several times what a picture's lines, dots and
// retries print. Memory is taken only as text is actually held.
constexpr size_t kHeldLimit = size_t{64} << 20;

// An idle writer is woken for a line end or for this much text, and
// otherwise only when the program waits or drains: a wake-up is a switch
// of threads in the host, and a download prints a dot for every packet.
constexpr size_t kWakeBytes = 1024;

// How much a writer of much text (the line trace) may have held back
// before it waits for the console: enough that the console's writer is
// never short of text, little beside what the console keeps.
constexpr size_t kBulkHeldLimit = size_t{1} << 20;

// How long, and how much of, the line trace is held back while the
// console's text on its destination is in the middle of a line: about a
// minute of the trace of a line at 115200 baud. Past either, what is held
// goes out where the console's line stands, and holding starts over.
constexpr size_t kHeldTraceLimit = size_t{16} << 20;
constexpr int64_t kHeldTraceNs = int64_t{60} * 1'000'000'000;

constexpr int kStdout = 0;
constexpr int kStderr = 1;

// A run of text written to one stream, with nothing of the other between.
struct Segment {
  int stream;
  std::string text;
};

// One destination: a queue and the thread that writes it out.
struct Sink {
  std::deque<Segment> queue;
  size_t held = 0;       // bytes queued or being written
  bool writing = false;  // the writer has a segment in hand
  bool idle = false;     // the writer waits for text
  size_t unwoken = 0;    // bytes queued since, without waking it
  // The program's own text last queued here ends inside a line: the trace
  // waits in heldTrace, for its stream, since heldSince (host monotonic).
  bool midLine = false;
  std::string heldTrace;
  int heldTraceStream = 0;
  int64_t heldSince = 0;
  std::condition_variable ready;
  struct Console* console = nullptr;
  pthread_t thread;
};

struct Console {
  std::mutex lock;
  Sink sinks[2];
  int sinkCount = 0;
  int sinkOf[2] = {0, 0};  // each stream's sink
  int fd[2] = {-1, -1};    // each stream's own descriptor for its destination; -1: it had none
  int error[2] = {0, 0};   // the first error each stream met
  bool pipeSignalled = false;
  // A drain waits on this pipe; the writers put a byte in it once no more
  // than drainLimit bytes are held (0: everything is written).
  bool drainWaiting = false;
  size_t drainLimit = 0;
  int wake[2] = {-1, -1};
  // The writers are to end once their queues are empty (StopConsole).
  bool stopping = false;
  // Some writer is idle with text it was not woken for: the next wait of
  // the program wakes it (NudgeConsole). Read without the lock.
  std::atomic<bool> unwoken{false};
};

// Never freed: the writers run until the process ends.
Console* g_console = nullptr;
int g_streamIds[2] = {kStdout, kStderr};

// Writes all of text to fd, waiting as long as fd needs.
Result<> WriteAll(int fd, const char* text, size_t size) {
  if (fd < 0) return OsFailure(EBADF, "cannot write to a closed descriptor");
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n > 0) {
      text += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone else set the shared description non-blocking: wait for it
      // here, where waiting costs the line nothing.
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    const int e = errno;
    return OsFailure(e, "cannot write to descriptor " + std::to_string(fd));
  }
  return {};
}

// Bytes queued or being written, on every sink.
size_t Held(const Console& c) {
  size_t held = 0;
  for (int i = 0; i < c.sinkCount; ++i) held += c.sinks[i].held;
  return held;
}

// Queues text on a stream's sink, as it stands; with the lock held.
void QueueText(Console& c, int stream, const char* text, size_t size) {
  if (size == 0) return;
  Sink& sink = c.sinks[c.sinkOf[stream]];
  if (size > kHeldLimit - sink.held) {
    if (c.error[stream] == 0) c.error[stream] = ENOBUFS;
    return;
  }
  if (!sink.queue.empty() && sink.queue.back().stream == stream) {
    sink.queue.back().text.append(text, size);
  } else {
    sink.queue.push_back({stream, std::string(text, size)});
  }
  sink.held += size;
  if (!sink.idle) return;  // a busy writer comes back for it by itself
  sink.unwoken += size;
  if (sink.unwoken >= kWakeBytes || std::memchr(text, '\n', size)) {
    sink.unwoken = 0;
    sink.ready.notify_one();
  } else {
    c.unwoken.store(true, std::memory_order_relaxed);
  }
}

// Queues the trace a sink holds back; with the lock held.
void ReleaseHeldTrace(Console& c, Sink& sink) {
  if (sink.heldTrace.empty()) return;
  std::string text;
  text.swap(sink.heldTrace);
  QueueText(c, sink.heldTraceStream, text.data(), text.size());
}

// Releases what a sink has held back for longer than the console may hold
// it; with the lock held.
void ReleaseOverdueTrace(Console& c, Sink& sink) {
  if (!sink.heldTrace.empty() && HostMonotonicNs() - sink.heldSince >= kHeldTraceNs) ReleaseHeldTrace(c, sink);
}

void* RunWriter(void* arg) {
  Sink& sink = *static_cast<Sink*>(arg);
  Console& c = *sink.console;
  std::unique_lock<std::mutex> hold(c.lock);
  for (;;) {
    ReleaseOverdueTrace(c, sink);
    while (sink.queue.empty()) {
      if (c.drainWaiting && Held(c) <= c.drainLimit) {
        const char byte = 0;
        (void)!write(c.wake[1], &byte, 1);
      }
      if (c.stopping && sink.heldTrace.empty()) return nullptr;
      sink.idle = true;
      if (sink.heldTrace.empty()) {
        sink.ready.wait(hold);
      } else {
        // Held trace goes out by itself once it is overdue.
        const int64_t left = sink.heldSince + kHeldTraceNs - HostMonotonicNs();
        if (left > 0) sink.ready.wait_for(hold, std::chrono::nanoseconds(left));
        ReleaseOverdueTrace(c, sink);
      }
      sink.idle = false;
    }
    Segment segment = std::move(sink.queue.front());
    sink.queue.pop_front();
    sink.writing = true;
    hold.unlock();
    const int error = WriteAll(c.fd[segment.stream], segment.text.data(), segment.text.size()).Error();
    hold.lock();
    sink.writing = false;
    sink.held -= segment.text.size();
    if (c.drainWaiting && c.drainLimit > 0 && Held(c) <= c.drainLimit) {
      const char byte = 0;
      (void)!write(c.wake[1], &byte, 1);
    }
    if (error != 0 && c.error[segment.stream] == 0) c.error[segment.stream] = error;
    if (error == EPIPE && !c.pipeSignalled) {
      // The reader of a pipe went away. This thread holds every signal
      // back, so the one the host sent it ends nothing: unless the program
      // ignores SIGPIPE, it is sent to the process, where the program's
      // own thread takes it as it would have at its own write.
      struct sigaction action;
      if (sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
        c.pipeSignalled = true;
        kill(getpid(), SIGPIPE);
      }
    }
  }
  return nullptr;
}

// What stdio hands a stream's sink: queued, never waited for. Trace held
// back for the line this text ends goes right after its line end.
void Queue(int stream, const char* text, size_t size) {
  if (size == 0) return;
  Console& c = *g_console;
  std::lock_guard<std::mutex> hold(c.lock);
  Sink& sink = c.sinks[c.sinkOf[stream]];
  sink.midLine = text[size - 1] != '\n';
  if (!sink.heldTrace.empty()) {
    if (const void* end = std::memchr(text, '\n', size)) {
      const size_t line = static_cast<size_t>(static_cast<const char*>(end) - text) + 1;
      QueueText(c, stream, text, line);
      ReleaseHeldTrace(c, sink);
      text += line;
      size -= line;
    }
  }
  QueueText(c, stream, text, size);
}

// Wakes every idle writer that has text. With the lock held.
void WakeIdleWriters(Console& c) {
  c.unwoken.store(false, std::memory_order_relaxed);
  for (int i = 0; i < c.sinkCount; ++i) {
    Sink& sink = c.sinks[i];
    if (sink.idle && !sink.queue.empty()) {
      sink.unwoken = 0;
      sink.ready.notify_one();
    }
  }
}

void StreamWrite(void* cookie, const char* text, size_t size) { Queue(*static_cast<int*>(cookie), text, size); }

WriteStream g_streams[2] = {{StreamWrite, &g_streamIds[kStdout]}, {StreamWrite, &g_streamIds[kStderr]}};

bool SameDestination(int a, int b) {
  struct stat sa, sb;
  if (a < 0 || b < 0 || fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<> MakeWakePipe(int fds[2]) {
  if (pipe(fds) != 0) {
    const int e = errno;
    return OsFailure(e, "cannot make the console's wake pipe");
  }
  for (int i = 0; i < 2; ++i) {
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
  }
  return {};
}

// Starts the writers with every signal held back: a signal is the
// program's to take, at its own platform calls, never a writer's.
Result<> StartWriters(Console& c, bool* started) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int error = 0;
  for (int i = 0; i < c.sinkCount && error == 0; ++i) {
    c.sinks[i].console = &c;
    error = pthread_create(&c.sinks[i].thread, nullptr, RunWriter, &c.sinks[i]);
    if (error == 0) *started = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return OsFailure(error, "cannot start the console's writer");
  return {};
}

// Waits for the writers until they hold no more than limit bytes (0:
// everything is written), until stop() says so or, with deadline >= 0,
// until then (host monotonic time); true once they do.
bool WaitForWriters(bool (*stop)(), int64_t deadline, size_t limit = 0) {
  Console* c = g_console;
  if (!c) return true;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool done = false;
  if (limit == 0) {
    // Everything is to be written, the trace held back too, where the
    // console's text stands now.
    std::lock_guard<std::mutex> hold(c->lock);
    for (int i = 0; i < c->sinkCount; ++i) ReleaseHeldTrace(*c, c->sinks[i]);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(c->lock);
      WakeIdleWriters(*c);
      done = Held(*c) <= limit;
      c->drainWaiting = !done;
      c->drainLimit = limit;
    }
    if (done || (stop && stop())) break;
    struct timespec ts, *timeout = nullptr;
    if (deadline >= 0) {
      const int64_t left = deadline - HostMonotonicNs();
      if (left <= 0) break;
      ts = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      timeout = &ts;
    }
    // The signals held back above are let through only while this waits.
    struct pollfd p = {c->wake[0], POLLIN, 0};
    HostWait(&p, 1, timeout, &old);
    char bytes[16];
    while (read(c->wake[0], bytes, sizeof bytes) > 0) {
    }
  }
  {
    std::lock_guard<std::mutex> hold(c->lock);
    c->drainWaiting = false;
    c->drainLimit = 0;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return done;
}

}  // namespace

Result<> StartConsole() {
  if (g_console) return {};
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  auto* c = new Console;
  Result<> started;
  // Descriptors of the console's own, so that a standard descriptor that
  // was closed stays without a destination even once a file the program
  // opens takes its number.
  for (int i = 0; i < 2 && started; ++i) {
    c->fd[i] = fcntl(1 + i, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    if (c->fd[i] < 0 && e != EBADF) started = OsFailure(e, "cannot take over descriptor " + std::to_string(1 + i));
  }
  if (started) started = MakeWakePipe(c->wake);
  FILE* out = nullptr;
  FILE* err = nullptr;
  if (started) {
    out = OpenWriteStream(&g_streams[kStdout]);
    err = out ? OpenWriteStream(&g_streams[kStderr]) : nullptr;
    const int e = errno;
    if (!err) started = OsFailure(e, "cannot make the console's streams");
  }
  bool writerStarted = false;
  if (started) {
    c->sinkCount = SameDestination(c->fd[kStdout], c->fd[kStderr]) ? 1 : 2;
    c->sinkOf[kStderr] = c->sinkCount - 1;
    started = StartWriters(*c, &writerStarted);
  }
  if (!started) {
    if (err) fclose(err);
    if (out) fclose(out);
    for (int fd : {c->fd[0], c->fd[1], c->wake[0], c->wake[1]})
      if (fd >= 0) close(fd);
    // A writer that did start waits for text for ever, and keeps its console.
    if (!writerStarted) delete c;
    return started;
  }
  g_console = c;
  setvbuf(out, nullptr, _IONBF, 0);
  setvbuf(err, nullptr, _IONBF, 0);
  stdout = out;
  stderr = err;
  return {};
}

void NudgeConsole() {
  Console* c = g_console;
  if (!c || !c->unwoken.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(c->lock);
  WakeIdleWriters(*c);
}

bool DrainConsole(bool (*stop)()) { return WaitForWriters(stop, -1); }

void StopConsole() {
  Console* c = g_console;
  if (!c) return;
  bool drained;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    drained = Held(*c) == 0;
    for (int i = 0; i < c->sinkCount; ++i) drained = drained && c->sinks[i].heldTrace.empty();
    c->stopping = true;
    for (int i = 0; i < c->sinkCount; ++i) c->sinks[i].ready.notify_one();
  }
  // A writer still in a write (a stopped terminal, a pipe nobody reads)
  // may never return: it is left to end with the process.
  for (int i = 0; i < c->sinkCount; ++i) {
    if (drained) {
      pthread_join(c->sinks[i].thread, nullptr);
    } else {
      pthread_detach(c->sinks[i].thread);
    }
  }
}

void DrainConsoleBriefly(int ms) { WaitForWriters(nullptr, HostMonotonicNs() + static_cast<int64_t>(ms) * 1'000'000); }

int StandardStreamOf(const struct stat& st) {
  for (int fd : {1, 2}) {
    struct stat standard;
    if (fstat(fd, &standard) == 0 && standard.st_dev == st.st_dev && standard.st_ino == st.st_ino) return fd;
  }
  return 0;
}

void WriteInBulk(int fd, const char* text, size_t size, bool (*stop)()) {
  if (size == 0) return;
  if (!g_console) {
    (void)WriteAll(fd, text, size);  // what cannot be written is dropped
    return;
  }
  Console& c = *g_console;
  const int stream = fd == 1 ? kStdout : kStderr;
  bool full;
  {
    std::lock_guard<std::mutex> hold(c.lock);
    Sink& sink = c.sinks[c.sinkOf[stream]];
    if (sink.midLine) {
      if (sink.heldTrace.empty()) {
        sink.heldSince = HostMonotonicNs();
        sink.heldTraceStream = stream;
        // An idle writer now waits no longer than the hold may last.
        if (sink.idle) sink.ready.notify_one();
      }
      sink.heldTrace.append(text, size);
      if (sink.heldTrace.size() >= kHeldTraceLimit) ReleaseHeldTrace(c, sink);
      ReleaseOverdueTrace(c, sink);
      return;
    }
    full = Held(c) > kBulkHeldLimit;
  }
  if (full) WaitForWriters(stop, -1, kBulkHeldLimit);
  std::lock_guard<std::mutex> hold(c.lock);
  QueueText(c, stream, text, size);
}

void EndConsoleLines() {
  Console* c = g_console;
  if (!c) {
    fputs("\n", stderr);
    return;
  }
  bool open[2];
  {
    std::lock_guard<std::mutex> hold(c->lock);
    // A destination both streams share gets its line end once.
    open[kStdout] = c->sinkCount == 2 && c->sinks[c->sinkOf[kStdout]].midLine;
    open[kStderr] = c->sinks[c->sinkOf[kStderr]].midLine;
  }
  for (int stream : {kStdout, kStderr})
    if (open[stream]) Queue(stream, "\n", 1);
}

int StandardOutputError() {
  if (!g_console) return 0;
  std::lock_guard<std::mutex> hold(g_console->lock);
  return g_console->error[kStdout];
}

}  // namespace host
