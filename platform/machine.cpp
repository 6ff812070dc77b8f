#include "platform/machine.h"

#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "camsim/camera.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/io.h"
#include "platform/keyboard.h"
#include "platform/keyboard_source.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/registers.h"
#include "platform/serial_device.h"
#include "platform/signals.h"
#include "platform/time.h"

namespace platform {

namespace {

// Machine time one ISA bus cycle takes, and one DOS service call.
constexpr Nanos kIoCost = 1000;
constexpr Nanos kServiceCost = 1000;
// How long a host serial device may go unread while the program is busy
// and nothing read from it is still on its way to the UART. Every wait
// looks at the device at once, so this only bounds how late input is seen
// by a program that runs without waiting: about what a USB adapter holds
// a character back anyway.
constexpr Nanos kHostReadInterval = 1'000'000;
// The longest a host device is left to collect a stream while the program
// pauses: at 115200 baud about 1150 characters, a fraction of what a pty
// or an adapter buffers.
constexpr Nanos kPauseCollectLimit = 10'000'000;
// How long, in character times, a host device is left to collect a stream
// while the program waits for an interrupt: at 115200 baud 1.4 ms, about
// what a pty or a USB adapter hands over at a time anyway.
constexpr Nanos kStreamCollect = 16;
// How long a keyboard on the standard input may go unread while no key
// comes: the program looks for a key at every step, each look would be a
// system call, and nobody notices a key seen 10 ms late. The span has to
// pass in machine time (so that the host's clock is not read at every
// step either) and in host time (the virtual clock runs far ahead of it).
// A wait that finds the keyboard ready, and a key taken, make the next
// look happen at once.
constexpr Nanos kKeyboardReadInterval = 10'000'000;

// BIOS timer: 1193182 / 65536 ticks a second.
constexpr int64_t kPitHz = 1193182;
constexpr int64_t kTickDivisor = 65536;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

volatile sig_atomic_t g_sigint = 0;
// A signal that ends the program (SIGTERM, SIGHUP, SIGPIPE, SIGQUIT...):
// the program ends at its next platform call, after the same cleanup as any
// other way out, and then by that signal.
volatile sig_atomic_t g_terminate = 0;
// The program's Ctrl-C handler is running: a run it ends, it ends on the
// user's word, and the console gets no more time than after a signal.
bool g_breakHandlerRunning = false;

// How long a program ended by a signal gives the console to write what it
// holds: text written just before the signal still shows, and a stopped
// terminal costs no more than this.
constexpr int kSignalConsoleGraceMs = 50;

void OnHostSigint(int) { g_sigint = 1; }
void OnHostTerminate(int sig) { g_terminate = sig; }
void RunExitHooks();
int FinishConsole(int status);

[[noreturn]] void TerminateBySignal(int sig) {
  RunExitHooks();
  DrainConsoleBriefly(kSignalConsoleGraceMs);
  signal(sig, SIG_DFL);
  raise(sig);
  _exit(128 + sig);
}

uint32_t HostTimeOfDayTicks() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  const int64_t seconds = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
  return static_cast<uint32_t>(seconds * kPitHz / kTickDivisor);
}

class Machine;
Machine* g_machine = nullptr;

// The board: what connects the UART's pins to the line, the trace and the
// interrupt controller.
class Machine : public Line {
 public:
  explicit Machine(MachineOptions options);
  ~Machine() override;

  // Line, as the UART sees it: the board passes characters on and traces them.
  void Transmit(const WireChar& c) override;
  void ModemControl(bool dtr, bool rts) override {
    if (line_) {
      line_->ModemControl(dtr, rts);
      lineNext_ = line_->NextEvent();
    }
  }
  void ReceiverSettings(uint32_t baud, uint8_t format) override {
    if (line_) {
      line_->ReceiverSettings(baud, format);
      lineNext_ = line_->NextEvent();
    }
  }
  Nanos NextEvent() const override { return kNever; }
  void Advance(Nanos, std::vector<WireChar>&) override {}

  // Every platform call starts here. Most only move the clock, so that
  // case is worked out inline and everything else out of line.
  void Service(Nanos cost) {
    if (clock_ == ClockKind::kVirtual && !g_terminate && !traceError_) {
      const Nanos target = now_ + cost;
      // Nothing of the line due, nothing on its way out of the UART (so no
      // UART event either), no interrupt to take: AdvanceTo would only
      // move the clock.
      if (target < lineNext_ && (uart_.Regs().lsr & kLsrTxEmpty) && (!interruptFlag_ || !RequestLatched())) {
        now_ = target;
        return;
      }
    }
    ServiceFully(cost);
  }
  [[gnu::noinline]] void ServiceFully(Nanos cost);
  void AdvanceTo(Nanos target);
  void CheckBreak();
  // The keyboard's next key, or -1; and taking it.
  int PeekKey();
  void TakeKey() {
    keyboard_.Take();
    keyReady_ = true;  // another may be queued behind it
  }
  // Waits, with interrupts being taken, until deadline; with stopAtTick
  // also returns at the next timer tick or when anything happened.
  void WaitUntil(Nanos deadline, bool stopAtTick);

  uint8_t BusRead(uint16_t port);
  [[gnu::noinline]] void LogBus(const BusAccess& access) { busLog_.push_back(access); }
  void BusWrite(uint16_t port, uint8_t value);

  uint32_t Ticks() const;
  Nanos NextTickTime() const;
  // The BIOS tick the clock is in, kept with the span of machine time it
  // covers: the program reads the tick count at nearly every step, and
  // working it out takes a 128-bit division.
  void FindTick() const;
  mutable uint32_t tickCount_ = 0;     // the BIOS tick count in it
  mutable Nanos tickFrom_ = 0;         // the span of machine time it covers
  mutable Nanos tickUntil_ = 0;
  // Looks up what is plugged into the first serial port, once.
  void ResolveCom1() {
    if (!com1Resolved_) LookUpCom1();
  }
  void LookUpCom1();

  Nanos now_ = 0;
  ClockKind clock_;
  Nanos realStart_ = 0;
  uint32_t startTicks_;
  bool interruptFlag_ = true;
  bool uartIrqLevel_ = false;  // the UART's IRQ line as the 8259 last saw it
  InterruptHandler vectors_[256] = {};
  Pic8259 pic_;
  Uart8250 uart_;
  uint16_t com1Base_;
  std::unique_ptr<Line> line_;
  // When the line next has work, as it last said: asked again only after
  // the machine has handed it something or let it run.
  Nanos lineNext_ = kNever;
  // The line is a host serial device: read when something it holds is
  // due, when a wait has ended for it, and otherwise at most every
  // kHostReadInterval, since every read is a system call (WaitUntil says
  // when the host waits for it).
  bool hostDevice_ = false;
  bool ownCamera_ = false;         // the simulated camera PICPULL_COM1=camera asked for
  bool hostReadable_ = false;      // a wait has ended for the device: read it first
  bool hostWatched_ = false;       // the wait was on the device: its input came just now
  bool collecting_ = false;        // the wait left it to collect a stream
  bool collectedNothing_ = false;  // which then had nothing more
  Nanos hostReadAt_ = 0;           // when the device was last run
  Nanos lastReceivedAt_ = 0;       // when the UART was last handed a character
  Nanos hostSeen_ = 0;             // the host's time when last read, in machine time
  bool com1Resolved_ = true;
  std::string pendingCom1_;
  KeyboardSource keyboard_;
  bool keyboardFromStdin_ = false;
  bool keyReady_ = false;         // a key may be there: look at once
  Nanos keyLookAt_ = 0;           // otherwise the next look, in machine time
  Nanos keyLookAtHost_ = 0;       // and in host time
  SignalHandler sigintHandler_ = nullptr;
  FILE* trace_ = nullptr;
  std::string traceName_;
  // A write to the trace failed: the record asked for is lost, and the run
  // ends at the next platform call. Its error number until reported.
  int traceError_ = 0;
  void LoseTrace();
  // Says that the trace could not be written (once).
  void ReportLostTrace();
  bool logBus_;
  std::vector<BusAccess> busLog_;
  std::vector<WireChar> arrivals_;
  uint64_t serviced_ = 0;
  uint64_t received_ = 0;  // characters the line has handed the UART
  int handlerDepth_ = 0;  // interrupt handlers running now
  uint64_t keyboardChecks_ = 0;  // bumps whenever an interrupt is taken or a key arrives

 private:
  void RunDevices();
  void TakeInterrupts();
  // An unmasked request waits in the 8259 (it may still be held back by
  // one in service): without one there is no interrupt to take.
  bool RequestLatched() const { return (pic_.Regs().irr & ~pic_.Regs().imr) != 0; }
  void TraceChar(char dir, Nanos at, const WireChar& c);
  uint16_t UartIrq() const { return static_cast<uint16_t>(::UartIrq(com1Base_)); }
};

Machine::Machine(MachineOptions o)
    : clock_(o.clock),
      startTicks_(o.clock == ClockKind::kReal ? HostTimeOfDayTicks() : o.startTicks),
      uart_(&now_,
            [this](bool intr, bool out2) {
              // The UART reports its output after every change of state;
              // the 8259 only cares when the level moves.
              const bool level = intr && out2;
              if (level == uartIrqLevel_) return;
              uartIrqLevel_ = level;
              pic_.SetIrq(UartIrq(), level);
            }),
      com1Base_(o.com1Base),
      line_(std::move(o.line)),
      logBus_(o.logBus) {
  realStart_ = HostMonotonicNs();
#ifdef __linux__
  // The host may let a timed wait run late by its timer slack, 50 us by
  // default. On the real clock every Delay is such a wait, one before each
  // byte the program sends, and the lateness would add up on the
  // protocol's timeline: ask for waits as exact as the host can make them.
  if (clock_ == ClockKind::kReal) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  uart_.AttachLine(this);
  if (!o.keys.empty()) {
    std::vector<std::pair<Nanos, uint8_t>> keys;
    std::string error;
    if (!KeyboardSource::ParseScript(o.keys, &keys, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    keyboard_.UseScript(std::move(keys));
  } else if (o.keyboardFromStdin) {
    keyboard_.UseStdin();
    keyboardFromStdin_ = true;
  }
  if (!o.trace.empty()) {
    traceName_ = o.trace;
    trace_ = fopen(o.trace.c_str(), "w");
    if (!trace_) {
      fprintf(stderr, "picpull: cannot write the line trace %s: %s\n", o.trace.c_str(), strerror(errno));
      std::exit(1);
    }
  }
  if (line_) ReceiverSettings(uart_.Baud(), uart_.Regs().lcr & kLcrFormat);
}

Machine::~Machine() {
  if (trace_) fclose(trace_);
}

void Machine::TraceChar(char dir, Nanos at, const WireChar& c) {
  if (fprintf(trace_, "%lld %c %02x %u%s\n", static_cast<long long>(at / 1000), dir, c.value, c.baud,
              c.framingError ? " FE" : "") < 0)
    LoseTrace();
}

void Machine::LoseTrace() {
  traceError_ = errno ? errno : EIO;
  fclose(trace_);
  trace_ = nullptr;
}

void Machine::ReportLostTrace() {
  fprintf(stderr, "picpull: cannot write the line trace %s: %s\n", traceName_.c_str(), strerror(traceError_));
  traceError_ = 0;
}

void Machine::Transmit(const WireChar& c) {
  if (trace_) TraceChar('>', c.endNs - CharacterTime(c.baud, c.format), c);
  if (line_) {
    line_->Transmit(c);
    lineNext_ = line_->NextEvent();
  }
}

void Machine::RunDevices() {
  uart_.RunDue();
  // A simulated line runs only when due. A host device also has to be
  // asked whether anything came, but not at every call (see hostDevice_).
  if (!line_ || (clock_ == ClockKind::kVirtual && now_ < lineNext_)) return;
  if (hostDevice_ && now_ < lineNext_ && !hostReadable_ && now_ - hostReadAt_ < kHostReadInterval) return;
  hostReadable_ = false;
  hostReadAt_ = now_;
  arrivals_.clear();
  line_->Advance(now_, arrivals_);
  lineNext_ = line_->NextEvent();
  received_ += arrivals_.size();
  if (!arrivals_.empty()) {
    lastReceivedAt_ = now_;
    collectedNothing_ = false;
  }
  for (const WireChar& c : arrivals_) {
    // The real clock stamps a character when it is read from the host.
    WireChar at = c;
    if (at.endNs > now_) at.endNs = now_;
    uart_.Receive(at);
    if (trace_) {
      WireChar seen = at;
      if (at.baud != uart_.Baud() || (at.format & kLcrFormat) != (uart_.Regs().lcr & kLcrFormat)) seen = Garble(at);
      TraceChar('<', at.endNs, seen);
    }
  }
  if (const char* failure = line_->Failure()) {
    fprintf(stderr, "\n%s\n", failure);
    Exit(1);
  }
}

void Machine::TakeInterrupts() {
  while (interruptFlag_ && RequestLatched()) {
    const int irq = pic_.Pending();
    if (irq < 0) return;
    const uint8_t vector = pic_.Acknowledge(irq);
    ++serviced_;
    InterruptHandler handler = vectors_[vector];
    const bool saved = interruptFlag_;
    interruptFlag_ = false;
    if (handler) {
      ++handlerDepth_;
      handler();
      --handlerDepth_;
    } else {
      // The BIOS's own handler for an unused IRQ only ends the interrupt.
      pic_.Write(kPicCommand, kPicEoi);
    }
    interruptFlag_ = saved;
  }
}

void Machine::AdvanceTo(Nanos target) {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    const Nanos ev = std::min(uart_.NextEvent(), lineNext_);
    if (ev > target) break;
    if (ev > now_) now_ = ev;
    RunDevices();
    TakeInterrupts();
    if (ev < now_ && guard > 0) {
      // An event stuck in the past would loop for ever; it has run once.
      if (std::min(uart_.NextEvent(), lineNext_) <= ev) break;
    }
  }
  if (target > now_) now_ = target;
  RunDevices();
  TakeInterrupts();
}

void Machine::ServiceFully(Nanos cost) {
  if (g_terminate) TerminateBySignal(g_terminate);
  if (traceError_) {
    // In the middle of a console line, as a device that went away.
    fputs("\n", stderr);
    ReportLostTrace();
    Exit(1);
  }
  if (clock_ == ClockKind::kReal) {
    // A PC takes the UART's interrupt within microseconds of a character,
    // this machine only at platform calls. Inside a handler the machine
    // moves by the call's cost alone, so that no second character lands on
    // an unread one while the handler is still at work; the call that took
    // the interrupt catches up with the host, one character at a time.
    // While the clock is that far behind the host anyway, taking in what
    // came while the machine slept, the host's clock is not read again.
    if (handlerDepth_ > 0 && !hostReadable_ && now_ + cost <= hostSeen_) {
      AdvanceTo(now_ + cost);
      return;
    }
    const Nanos host = HostMonotonicNs() - realStart_;
    hostSeen_ = host;
    if (hostReadable_) {
      // A wait has just ended and the device is to be read: before the
      // clock moves on, so that what came while the machine slept can be
      // placed where it came off the wire and taken in order. Input it
      // was waiting for ends when it was read; input it left to collect
      // follows on from what came before.
      if (hostWatched_) PlaceNextRead(*line_, host);
      const uint64_t received = received_;
      RunDevices();
      if (collecting_) collectedNothing_ = received_ == received;
      hostWatched_ = false;
      collecting_ = false;
      TakeInterrupts();
    }
    AdvanceTo(handlerDepth_ > 0 ? std::min(host, now_ + cost) : host);
  } else {
    AdvanceTo(now_ + cost);
  }
}

void Machine::FindTick() const {
  if (now_ >= tickFrom_ && now_ < tickUntil_) return;
  // Tick k begins at the first nanosecond t with t * kPitHz / den >= k.
  const unsigned __int128 den = static_cast<unsigned __int128>(kTickDivisor) * kNanosPerSecond;
  const unsigned __int128 k = static_cast<unsigned __int128>(now_) * kPitHz / den;
  tickCount_ = static_cast<uint32_t>((startTicks_ + k) % kTicksPerDay);
  tickFrom_ = static_cast<Nanos>((k * den + kPitHz - 1) / kPitHz);
  tickUntil_ = static_cast<Nanos>(((k + 1) * den + kPitHz - 1) / kPitHz);
}

uint32_t Machine::Ticks() const {
  FindTick();
  return tickCount_;
}

Nanos Machine::NextTickTime() const {
  FindTick();
  return tickUntil_;
}

void Machine::CheckBreak() {
  bool pressed = g_sigint != 0;
  g_sigint = 0;
  if (PeekKey() == 0x03) {
    TakeKey();
    pressed = true;
  }
  if (!pressed) return;
  if (sigintHandler_) {
    g_breakHandlerRunning = true;
    sigintHandler_(SIGINT);
    g_breakHandlerRunning = false;
    return;
  }
  // No handler installed: the host's default, the program is killed.
  signal(SIGINT, SIG_DFL);
  KeyboardSource::RestoreTerminal();
  RestoreSerialDevices();
  DrainConsoleBriefly(kSignalConsoleGraceMs);
  raise(SIGINT);
}

void Machine::WaitUntil(Nanos deadline, bool stopAtTick) {
  // A line fed from outside the machine (a test's script) may have news;
  // the machine's own camera hears only from the machine.
  if (line_ && !ownCamera_) lineNext_ = line_->NextEvent();
  const uint64_t before = serviced_;
  const uint64_t receivedBefore = received_;
  const uint32_t tickBefore = Ticks();
  if (clock_ == ClockKind::kVirtual) {
    Nanos target = deadline;
    if (stopAtTick) {
      // Jump to whatever comes next: a tick, a character, a key. Only
      // what lies ahead counts; what is due now has just run, and a key
      // already typed waits for the program to read it.
      target = std::min(target, NextTickTime());
      const Nanos ev = std::min(uart_.NextEvent(), lineNext_);
      if (ev > now_) target = std::min(target, ev);
      const Nanos key = keyboard_.NextKeyTime();
      if (key > now_) target = std::min(target, key);
    }
    AdvanceTo(target);
    return;
  }
  for (;;) {
    Service(0);
    if (now_ >= deadline) return;
    if (stopAtTick && (serviced_ != before || Ticks() != tickBefore)) return;
    Nanos wake = deadline;
    if (stopAtTick) wake = std::min(wake, NextTickTime());
    // A wakeup costs more host CPU than everything else the machine does
    // for a character, so a host device wakes the host neither for each
    // character nor for each burst of a stream:
    //  - what it has handed over is paced one character time apart; the
    //    host wakes once all of it has come due, and the machine then takes
    //    it in order, each character at its own time with its interrupt, as
    //    it would have on time;
    //  - while a stream comes in, the device is left to collect it for a
    //    while, then read; what it has is placed to follow on from what came
    //    before. A pause of the program's own (no stopAtTick) ends only at
    //    its deadline, and nothing the program could see changes before
    //    then: there the device collects until the deadline, or for
    //    kPauseCollectLimit at most, well before its buffer could fill. A
    //    program waiting for an interrupt sees the end of a stream at most
    //    kStreamCollect character times late;
    //  - otherwise, and once collecting has found nothing more, the host
    //    waits on the device, so that a stream's beginning is seen at once.
    Nanos collectUntil = kNever;
    if (hostDevice_ && !collectedNothing_ && LastHeldArrival(*line_) == kNever) {
      if (!stopAtTick) {
        if (received_ != receivedBefore) collectUntil = now_ + kPauseCollectLimit;
      } else if (received_ != 0) {
        const Nanos until =
            lastReceivedAt_ + kStreamCollect * CharacterTime(uart_.Baud(), uart_.Regs().lcr & kLcrFormat);
        if (until > now_) collectUntil = until;
      }
    }
    const bool collect = collectUntil != kNever;
    if (collect) {
      wake = std::min(wake, collectUntil);
    } else {
      wake = std::min(wake, hostDevice_ ? LastHeldArrival(*line_) : lineNext_);
    }
    wake = std::min(wake, uart_.NextEvent());
    if (g_sigint || g_terminate) return;
    struct pollfd fds[2];
    int n = 0;
    int lineSlot = -1;
    if (!collect && line_ && line_->WaitHandle() >= 0) {
      lineSlot = n;
      fds[n++] = {line_->WaitHandle(), POLLIN, 0};
    }
    if (stopAtTick && keyboard_.WaitHandle() >= 0) fds[n++] = {keyboard_.WaitHandle(), POLLIN, 0};
    const Nanos span = std::max<Nanos>(0, wake - (HostMonotonicNs() - realStart_));
    struct timespec ts = {static_cast<time_t>(span / kNanosPerSecond), static_cast<long>(span % kNanosPerSecond)};
    ppoll(fds, n, &ts, nullptr);
    if (lineSlot >= 0 && fds[lineSlot].revents) {
      hostReadable_ = true;
      hostWatched_ = true;
    } else if (collect) {
      hostReadable_ = true;
      collecting_ = true;
    }
    if (stopAtTick && n > 0 && fds[n - 1].fd == keyboard_.WaitHandle() && (fds[n - 1].revents & POLLIN)) {
      keyReady_ = true;
      Service(0);
      return;
    }
  }
}

int Machine::PeekKey() {
  if (!keyboardFromStdin_) return keyboard_.Peek(now_);
  if (!keyReady_ && now_ < keyLookAt_) return -1;
  const Nanos host = HostMonotonicNs();
  if (!keyReady_ && host < keyLookAtHost_) {
    keyLookAt_ = now_ + kKeyboardReadInterval;
    return -1;
  }
  const int key = keyboard_.Peek(now_);
  // A key seen stays peeked until taken, and is seen again without a
  // system call.
  keyReady_ = key >= 0;
  keyLookAt_ = now_ + kKeyboardReadInterval;
  keyLookAtHost_ = host + kKeyboardReadInterval;
  return key;
}

uint8_t Machine::BusRead(uint16_t port) {
  uint8_t value = 0xFF;  // nothing answers: the bus floats high
  if (com1Base_ != 0 && port >= com1Base_ && port < com1Base_ + 8) {
    value = uart_.Read(static_cast<uint8_t>(port - com1Base_));
  } else if (port == kPicCommand || port == kPicMask) {
    value = pic_.Read(port);
  }
  if (logBus_) LogBus({port, value, false, now_});
  return value;
}

void Machine::BusWrite(uint16_t port, uint8_t value) {
  if (logBus_) LogBus({port, value, true, now_});
  if (com1Base_ != 0 && port >= com1Base_ && port < com1Base_ + 8) {
    uart_.Write(static_cast<uint8_t>(port - com1Base_), value);
  } else if (port == kPicCommand || port == kPicMask) {
    pic_.Write(port, value);
  }
}

// What the environment plugs into the first serial port, looked up when the
// program first looks for the port, so that a rejected command line never
// touches a device.
void Machine::LookUpCom1() {
  com1Resolved_ = true;
  const std::string what = pendingCom1_;
  if (what == "none") {
    com1Base_ = 0;
    return;
  }
  std::string error;
  if (what == "camera") {
    camsim::CameraOptions options;
    const char* text = getenv("PICPULL_CAMERA");
    if (!camsim::ParseCameraOptions(text ? text : "", &options, &error)) {
      fprintf(stderr, "PICPULL_CAMERA: %s\n", error.c_str());
      Exit(1);
    }
    line_ = camsim::Camera::Create(options, &error);
    if (!line_) {
      fprintf(stderr, "PICPULL_CAMERA: %s\n", error.c_str());
      Exit(1);
    }
    ownCamera_ = true;
  } else {
    line_ = OpenSerialDevice(what, &error);
    if (!line_) {
      fprintf(stderr, "%s\n", error.c_str());
      Exit(1);
    }
    hostDevice_ = true;
  }
  ReceiverSettings(uart_.Baud(), uart_.Regs().lcr & kLcrFormat);
}

MachineOptions OptionsFromEnvironment(std::string* com1) {
  MachineOptions o;
  const char* port = getenv("PICPULL_COM1");
  if (port && !*port) {
    // Set but empty is more likely a script's mistake than a wish for the
    // host's first port, which may be a console.
    fputs("PICPULL_COM1 is empty: name a serial device, camera or none (unset means /dev/ttyS0)\n", stderr);
    std::exit(1);
  }
  *com1 = port ? port : "/dev/ttyS0";
  const char* clock = getenv("PICPULL_CLOCK");
  const bool device = *com1 != "camera" && *com1 != "none";
  if (clock && *clock) {
    if (strcmp(clock, "real") == 0) {
      o.clock = ClockKind::kReal;
    } else if (strcmp(clock, "virtual") == 0) {
      o.clock = device ? ClockKind::kReal : ClockKind::kVirtual;
    } else {
      fprintf(stderr, "PICPULL_CLOCK: '%s' is neither virtual nor real\n", clock);
      std::exit(1);
    }
  }
  // A real device runs in real time whatever was asked.
  if (device) o.clock = ClockKind::kReal;
  if (const char* base = getenv("PICPULL_COM1_BASE"); base && *base) {
    char* end = nullptr;
    const unsigned long v = strtoul(base, &end, 16);
    if (*end != '\0' || v > 0xFFF8) {
      fprintf(stderr, "PICPULL_COM1_BASE: '%s' is not an I/O address\n", base);
      std::exit(1);
    }
    o.com1Base = static_cast<uint16_t>(v);
  }
  if (const char* keys = getenv("PICPULL_KEYS"); keys && *keys) {
    o.keys = keys;
  } else {
    o.keyboardFromStdin = true;
  }
  if (const char* trace = getenv("PICPULL_TRACE"); trace && *trace) o.trace = trace;
  return o;
}

// The machine of the first platform call, built from the environment.
// Out of line: the platform calls inline TheMachine, and this runs once.
[[gnu::noinline]] Machine& FirstMachine() {
  {
    std::string com1;
    MachineOptions o = OptionsFromEnvironment(&com1);
    g_machine = new Machine(std::move(o));
    g_machine->com1Resolved_ = false;
    g_machine->pendingCom1_ = com1;
    StartConsole();
    atexit([] {
      RunExitHooks();
      FinishConsole(0);
    });
    CatchTerminatingSignals(OnHostTerminate);
  }
  return *g_machine;
}

inline Machine& TheMachine() { return g_machine ? *g_machine : FirstMachine(); }

std::vector<void (*)()> g_exitHooks;
bool g_exiting = false;
// SetExitTrap: where Exit and Abort go instead of ending the process, and
// the hooks registered under it, which every new machine starts with.
void (*g_exitTrap)(int) = nullptr;
std::vector<void (*)()> g_trappedHooks;

// A signal that came while the program waits for the console to take its
// text: the wait ends, and the signal ends the program as it would anywhere.
bool SignalArrived() { return g_terminate != 0 || g_sigint != 0; }

// Everything the console holds is written, however long that takes; a run
// that Ctrl-C ends gives it no more time than a signal would.
void WaitForConsole() {
  if (g_breakHandlerRunning) {
    DrainConsoleBriefly(kSignalConsoleGraceMs);
    return;
  }
  while (!DrainConsole(SignalArrived)) TerminateBySignal(g_terminate ? static_cast<int>(g_terminate) : SIGINT);
}

// Once the line's work is over (the port is closed and restored, so that a
// wait here holds nothing up): the console gets what it holds, and a failed
// write to the standard output is reported once and makes a run that
// succeeded fail.
bool g_consoleFinished = false;

int FinishConsole(int status) {
  if (g_consoleFinished) return status;
  g_consoleFinished = true;
  // A host serial device is let go before the console is waited for, so
  // that another program can open it meanwhile.
  if (g_machine && g_machine->hostDevice_) {
    g_machine->hostDevice_ = false;
    g_machine->line_.reset();
  }
  WaitForConsole();
  const int error = StandardOutputError();
  if (error == 0) return status;
  fprintf(stderr, "picpull: write error on standard output: %s\n", strerror(error));
  WaitForConsole();
  return status == 0 ? 1 : status;
}

void RunExitHooks() {
  if (g_exiting) return;
  g_exiting = true;
  while (!g_exitHooks.empty()) {
    void (*hook)() = g_exitHooks.back();
    g_exitHooks.pop_back();
    hook();
  }
  KeyboardSource::RestoreTerminal();
  RestoreSerialDevices();
  if (g_machine && g_machine->trace_) fflush(g_machine->trace_);
}

// The status a run ends with once its trace is complete: a trace that
// could not be written to its end turns success into failure.
int StatusWithTrace(int status) {
  if (!g_machine) return status;
  Machine& m = *g_machine;
  if (m.trace_ && (fflush(m.trace_) != 0 || ferror(m.trace_))) m.LoseTrace();
  if (!m.traceError_) return status;
  m.ReportLostTrace();
  return status == 0 ? 1 : status;
}

size_t g_lastAllocation = 0;
int g_allocSkip = 0;
int g_allocFail = 0;

bool AllocationFails() {
  if (g_allocFail <= 0) return false;
  if (g_allocSkip > 0) {
    --g_allocSkip;
    return false;
  }
  --g_allocFail;
  return true;
}

}  // namespace

void StartMachine(MachineOptions options) {
  delete g_machine;
  g_machine = new Machine(std::move(options));
  g_sigint = 0;
  g_exiting = false;
  g_breakHandlerRunning = false;  // a trap may have left a handler's Exit
  g_consoleFinished = false;
  g_exitHooks = g_trappedHooks;
}

void SetExitTrap(void (*trap)(int status)) {
  g_exitTrap = trap;
  g_trappedHooks.clear();
}

Nanos MachineTime() { return TheMachine().now_; }
const std::vector<BusAccess>& BusLog() { return TheMachine().busLog_; }
void ClearBusLog() { TheMachine().busLog_.clear(); }
const Uart8250& Com1Uart() { return TheMachine().uart_; }
const Pic8259& InterruptController() { return TheMachine().pic_; }
bool InterruptsEnabled() { return TheMachine().interruptFlag_; }
uint32_t BiosTicks() { return TheMachine().Ticks(); }

uint64_t KeyboardChecks() { return TheMachine().keyboardChecks_; }
size_t LastAllocationSize() { return g_lastAllocation; }

void FailAllocations(int skip, int count) {
  g_allocSkip = skip;
  g_allocFail = count;
}

}  // namespace platform

using platform::TheMachine;

uint8_t In(uint16_t port) {
  auto& m = TheMachine();
  m.ResolveCom1();
  m.Service(platform::kIoCost);
  return m.BusRead(port);
}

void Out(uint16_t port, uint8_t value) {
  auto& m = TheMachine();
  m.ResolveCom1();
  m.Service(platform::kIoCost);
  m.BusWrite(port, value);
}

void DisableInterrupts() {
  auto& m = TheMachine();
  m.Service(0);
  m.interruptFlag_ = false;
}

void EnableInterrupts() {
  auto& m = TheMachine();
  m.interruptFlag_ = true;
  m.Service(0);
}

InterruptHandler GetVector(uint8_t number) {
  auto& m = TheMachine();
  m.Service(platform::kServiceCost);
  return m.vectors_[number];
}

void SetVector(uint8_t number, InterruptHandler handler) {
  auto& m = TheMachine();
  m.Service(platform::kServiceCost);
  m.vectors_[number] = handler;
}

uint16_t ReadBiosWord(uint16_t offset) {
  auto& m = TheMachine();
  if (offset == kBiosSerialTable) m.ResolveCom1();
  m.Service(0);
  switch (offset) {
    case kBiosSerialTable:
      return m.com1Base_;
    case kBiosSerialTable + 2:
    case kBiosSerialTable + 4:
    case kBiosSerialTable + 6:
      return 0;  // no second, third or fourth serial port
    case kBiosTickCount:
      return static_cast<uint16_t>(m.Ticks());
    case kBiosTickCount + 2:
      return static_cast<uint16_t>(m.Ticks() >> 16);
    default:
      return 0;
  }
}

uint32_t ReadBiosDword(uint16_t offset) {
  if (offset == kBiosTickCount) {
    auto& m = TheMachine();
    m.Service(0);
    return m.Ticks();
  }
  return ReadBiosWord(offset) | (static_cast<uint32_t>(ReadBiosWord(static_cast<uint16_t>(offset + 2))) << 16);
}

bool KeyPressed() {
  auto& m = TheMachine();
  m.Service(platform::kServiceCost);
  ++m.keyboardChecks_;
  m.CheckBreak();
  return m.PeekKey() >= 0;
}

int ReadKey() {
  auto& m = TheMachine();
  m.Service(platform::kServiceCost);
  for (;;) {
    const int key = m.PeekKey();
    if (key >= 0) {
      m.TakeKey();
      return key;
    }
    m.WaitUntil(platform::kNever, true);
  }
}

void Delay(uint16_t ms) {
  auto& m = TheMachine();
  m.Service(0);
  m.WaitUntil(m.now_ + static_cast<platform::Nanos>(ms) * 1'000'000, false);
  m.CheckBreak();
}

void WaitForInterrupt() {
  auto& m = TheMachine();
  m.Service(0);
  m.WaitUntil(platform::kNever, true);
  m.CheckBreak();
}

void InstallSigintHandler(SignalHandler handler) {
  auto& m = TheMachine();
  m.sigintHandler_ = handler;
  // Started with SIGINT ignored (a script's background job, a trap ''),
  // the host's Ctrl-C stays ignored; a Ctrl-C key still reaches handler.
  platform::CatchUnlessIgnored(SIGINT, platform::OnHostSigint);
}

void Exit(int status) {
  platform::RunExitHooks();
  status = platform::StatusWithTrace(status);
  status = platform::FinishConsole(status);
  if (platform::g_exitTrap) platform::g_exitTrap(status);
  std::exit(status);
}

void Abort() {
  fputs("Abnormal program termination\n", stderr);
  platform::RunExitHooks();
  platform::StatusWithTrace(3);
  fflush(nullptr);
  platform::FinishConsole(3);
  if (platform::g_exitTrap) platform::g_exitTrap(3);
  _exit(3);
}

void AtProgramExit(void (*hook)()) {
  platform::g_exitHooks.push_back(hook);
  if (platform::g_exitTrap) platform::g_trappedHooks.push_back(hook);
}

void* FarMalloc(size_t size) {
  if (platform::AllocationFails()) return nullptr;
  platform::g_lastAllocation = size;
  return std::malloc(size);
}
void* FarCalloc(size_t count, size_t size) {
  if (platform::AllocationFails()) return nullptr;
  platform::g_lastAllocation = count * size;
  return std::calloc(count, size);
}
void* FarRealloc(void* block, size_t size) {
  if (platform::AllocationFails()) return nullptr;
  platform::g_lastAllocation = size;
  return std::realloc(block, size);
}
void FarFree(void* block) { std::free(block); }
