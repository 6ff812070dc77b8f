// The virtual PC itself: the I/O bus and what answers on it (the 8250 of
// the first serial port, the 8259), the UART's interrupt wired through OUT2
// to its IRQ, the CPU's interrupt flag and vector table, the BIOS's tick
// count, the keyboard, and the line plugged into the UART (wrapped in the
// line trace when one is kept). Its clock moves it on (virtualpc/clock.h).
//
// There are no threads. Every platform call services the board first: it
// advances the clock by the call's cost, moves due characters between the
// line and the UART, and, while the interrupt flag is set, calls the handler
// of any interrupt the 8259 lets through. So the program's interrupt handler
// runs only at platform calls, exactly as if the CPU had taken the interrupt
// between two instructions there.
//
// The platform calls (io.cpp, cpu.cpp, bios.cpp, keyboard.cpp, time.cpp,
// process.cpp) are thin functions over TheBoard(); tests build boards with
// StartMachine (virtualpc/machine.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "virtualpc/clock.h"
#include "platform/cpu.h"
#include "host/keyboard_source.h"
#include "host/line.h"
#include "virtualpc/machine.h"
#include "virtualpc/pic8259.h"
#include "platform/registers.h"
#include "host/signals.h"
#include "virtualpc/trace.h"
#include "virtualpc/uart8250.h"

namespace platform {

class SerialDevice;

// Machine time a DOS service call costs, and one ISA bus cycle.
inline constexpr Nanos kServiceCost = 1000;
inline constexpr Nanos kIoCost = 1000;

class Board {
 public:
  Board(ClockKind clock, uint32_t startTicks, uint16_t com1Base, bool logBus);
  // The stand-in g_board points at before the first board is built.
  struct UnbuiltTag {};
  explicit Board(UnbuiltTag);
  bool Unbuilt() const { return unbuilt_; }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- Set up, before the program runs ----------------------------------

  void UseKeyScript(std::vector<std::pair<Nanos, uint8_t>> keys) { keyboard_.UseScript(std::move(keys)); }
  void UseStdinKeyboard() { keyboardFromStdin_ = keyboard_.UseStdin(); }
  // Keeps the line trace: whatever is plugged in goes behind it.
  void AttachTrace(std::unique_ptr<TraceLine> trace);
  // Plugs line into the first serial port. A line that hears only from the
  // board (the simulated camera) is not asked for news before each wait.
  void Plug(std::unique_ptr<Line> line, bool heardOnlyFromBoard);
  // Plugs a host serial device in; on the real clock, which paces it.
  void PlugDevice(std::unique_ptr<SerialDevice> device);
  // The BIOS lists no first serial port.
  void RemoveCom1() {
    com1Base_ = 0;
    uartIrq_ = UartIrq(0);
    uartDecode_ = kNoDecode;
    quietDecode_ = kNoDecode;
    RequietAll();
  }
  // What the first serial port has is looked up by lookUp when the program
  // first looks for the port (so a rejected command line never touches a
  // device); lookUp plugs it in.
  void LookUpCom1Later(void (*lookUp)()) {
    com1LookUp_ = lookUp;
    RequietAll();
  }
  void ResolveCom1() {
    if (com1LookUp_) LookUpCom1();
  }
  // Lets go of a host serial device (at the end, so that another program
  // can open it while this one still writes its console).
  void ReleaseDevice();

  // --- What the platform calls do --------------------------------------

  // Every platform call starts here. Most only move the clock (see
  // quietUntil_): that case is worked out inline (ServiceQuietly says
  // whether it was the case) and everything else out of line.
  bool ServiceQuietly(Nanos cost) {
    const Nanos target = now_ + cost;
    if (target < quietUntil_.load(std::memory_order_relaxed)) {
      now_ = target;
      return true;
    }
    return false;
  }
  void Service(Nanos cost) {
    if (!ServiceQuietly(cost)) ServiceFully(cost);
  }
  // The same for an I/O port access, which first has the first serial
  // port looked up (LookUpCom1Later keeps quietUntil_ in the past until
  // then).
  void ServiceIo() {
    if (!ServiceQuietly(kIoCost)) ServiceIoFully();
  }
  // IN and OUT. What the driver's interrupt handler does for every
  // character (reads of the UART, the 8259's end of interrupt) is done
  // here without a call when the board is quiet and the bus is not
  // logged; the rest goes through ServiceIo and the bus.
  uint8_t In(uint16_t port) {
    const uint32_t offset = static_cast<uint32_t>(port) - quietDecode_;
    if (offset < 8 && ServiceQuietly(kIoCost)) {
      bool updated;
      const uint8_t value = uart_.Read(static_cast<uint8_t>(offset), updated);
      if (updated) UartIrqFollows();
      return value;
    }
    return InFully(port);
  }
  void Out(uint16_t port, uint8_t value) {
    if (port == quietEoiPort_ && value == kPicEoi && ServiceQuietly(kIoCost)) {
      pic_.EndInterrupt();
      RequietInterrupts();
      return;
    }
    OutFully(port, value);
  }
  // The bus decodes the UART's eight ports at the first serial port's
  // base (one comparison: the driver's interrupt handler reads three of
  // them for every character) and the 8259's two; nothing else answers.
  uint8_t BusRead(uint16_t port) {
    uint8_t value;
    const uint32_t offset = static_cast<uint32_t>(port) - uartDecode_;
    if (offset < 8) {
      value = uart_.Read(static_cast<uint8_t>(offset));
      UartIrqFollows();
    } else {
      value = ReadOtherPort(port);
    }
    if (logBus_) LogBus({port, value, false, now_});
    return value;
  }
  void BusWrite(uint16_t port, uint8_t value) {
    if (logBus_) LogBus({port, value, true, now_});
    const uint32_t offset = static_cast<uint32_t>(port) - uartDecode_;
    if (offset < 8) {
      uart_.Write(static_cast<uint8_t>(offset), value);
      UartIrqFollows();
      Requiet();
    } else if (port == kPicCommand && value == kPicEoi) {
      // The end of interrupt every handler sends.
      pic_.EndInterrupt();
      RequietInterrupts();
    } else {
      WriteOtherPort(port, value);
    }
  }
  bool InterruptFlag() const { return interruptFlag_; }
  void SetInterruptFlag(bool set) {
    if (set) {
      SetInterruptFlag();
    } else {
      ClearInterruptFlag();
    }
  }
  // CLI and STI, as the driver uses them several times for every
  // character: with the flag clear no interrupt can be taken, so the
  // board is as quiet as its devices allow; setting it can only make an
  // interrupt due that a request already waits for.
  void ClearInterruptFlag() {
    interruptFlag_ = false;
    SetQuietUntil(quietBase_);
  }
  void SetInterruptFlag() {
    interruptFlag_ = true;
    if (RequestLatched()) SetQuietUntil(kQuietNever);
  }
  // A terminating signal came (called from its handler): the next platform
  // call goes the full way, which ends the program. A recompute the handler
  // interrupted may put the span back; the next one sees g_terminate.
  void EndQuietSpan() { SetQuietUntil(kQuietNever); }
  InterruptHandler Vector(uint8_t number) const { return vectors_[number]; }
  void SetVector(uint8_t number, InterruptHandler handler) { vectors_[number] = handler; }
  uint16_t Com1Base() const { return com1Base_; }
  uint32_t Ticks() const {
    FindTick();
    return tickCount_;
  }
  Nanos NextTickTime() const {
    FindTick();
    return tickUntil_;
  }
  // The keyboard's next key, or -1; and taking it.
  int PeekKey();
  void TakeKey() {
    keyboard_.Take();
    keyReady_ = true;  // another may be queued behind it
  }
  void CountKeyboardCheck() { ++keyboardChecks_; }
  void WaitUntil(Nanos deadline, bool stopAtTick);

  // --- What the clocks move ----------------------------------------------

  Nanos Now() const { return now_; }
  // Runs every event up to target, then moves the clock there.
  void AdvanceTo(Nanos target);
  // Runs the UART and the line at the current time.
  void RunDevices() {
    if (uart_.Transmitting()) RunUart();
    // A simulated line runs only when due (without a line lineNext_ is
    // kNever). A host device also has to be asked whether anything came,
    // but not at every call: its clock says.
    if (virtual_) {
      if (now_ >= lineNext_) RunSimulatedLine();
    } else if (line_ && real_->ReadDue(now_, lineNext_)) {
      RunLine();
    }
  }
  // What AdvanceTo(target) does when nothing is due by target, no
  // interrupt can be taken and the caller knows the line need not be
  // asked: false, and nothing done, otherwise.
  bool SkipTo(Nanos target) {
    if (target < now_ || target >= std::min(uart_.NextEvent(), lineNext_) || InterruptDue() || uart_.Transmitting())
      return false;
    now_ = target;
    return true;
  }
  void TakeInterrupts() {
    if (InterruptDue()) TakeDueInterrupts();
  }
  bool InHandler() const { return handlerDepth_ > 0; }
  uint64_t InterruptsTaken() const { return serviced_; }
  uint64_t CharactersReceived() const { return received_; }
  Nanos UartNextEvent() const { return uart_.NextEvent(); }
  // When the line next has work: its own (Line::NextEvent) or the next
  // character of a run it handed over.
  Nanos LineNextEvent() const { return lineNext_; }
  int LineWaitHandle() const { return line_ ? line_->WaitHandle() : -1; }
  int KeyboardWaitHandle() const { return keyboard_.WaitHandle(); }
  Nanos NextKeyTime() const { return keyboard_.NextKeyTime(); }
  // A wait found the keyboard ready: look at it at once.
  void NoteKeyReady() { keyReady_ = true; }
  // The time one character takes at the UART's current settings.
  Nanos UartCharacterTime() const { return CharacterTime(uart_.Baud(), uart_.Regs().lcr & kLcrFormat); }

  // --- What the exit paths and tests see --------------------------------

  TraceLine* Trace() { return trace_; }
  bool TraceFailed() const { return trace_ && trace_->Failed(); }
  const Uart8250& Uart() const { return uart_; }
  const Pic8259& Pic() const { return pic_; }
  const std::vector<BusAccess>& BusLog() const { return busLog_; }
  void ClearBusLog() { busLog_.clear(); }
  uint64_t KeyboardChecks() const { return keyboardChecks_; }

 private:
  // A base no 16-bit port lies in: the UART answers on no port.
  static constexpr uint32_t kNoDecode = 0x20000;
  static uint32_t UartDecode(uint16_t base) { return base != 0 ? base : kNoDecode; }

  static constexpr Nanos kQuietNever = std::numeric_limits<Nanos>::min();

  [[gnu::noinline]] void ServiceFully(Nanos cost);
  [[gnu::noinline]] void ServiceIoFully();
  [[gnu::noinline]] uint8_t InFully(uint16_t port);
  [[gnu::noinline]] void OutFully(uint16_t port, uint8_t value);
  // Works quietUntil_ out again after anything it rests on changed: the
  // conditions that seldom change (RequietAll), the UART and the line, or
  // only whether an interrupt can be taken.
  void RequietAll() {
    quietAllowed_ = virtual_ && !com1LookUp_ && !TraceFailed() && !unbuilt_;
    Requiet();
  }
  void Requiet() {
    RequietBase();
    RequietInterrupts();
  }
  void RequietBase() { quietBase_ = quietAllowed_ && !uart_.Transmitting() && !g_terminate ? lineNext_ : kQuietNever; }
  void RequietInterrupts() { SetQuietUntil(InterruptDue() ? kQuietNever : quietBase_); }
  void SetQuietUntil(Nanos until) { quietUntil_.store(until, std::memory_order_relaxed); }
  [[gnu::noinline]] void LogBus(const BusAccess& access) { busLog_.push_back(access); }
  uint8_t ReadOtherPort(uint16_t port);
  void WriteOtherPort(uint16_t port, uint8_t value);
  void LookUpCom1();
  // The UART's pins: what it transmits and how it is set goes to the line,
  // whose next event is then asked again, and which may have committed to
  // send something.
  void LineChanged();
  // The devices run only in AdvanceTo, which works the quiet span out
  // when it ends (the real clock never has one); until then only the span
  // without interrupts has to be right, for a handler's calls (the CPU
  // clears the flag for it).
  void RunUart() {
    uart_.RunDue();
    if (uart_.IrqOutput() != uartIrqLevel_) UartIrqMovedRequietLater();
    RequietBase();
  }
  void RunLine() {
    // The line's own work, when it has any now: a host device is asked
    // whenever its clock says (RunDevices), a simulated line when due.
    if (real_ || now_ >= lineOwn_) RunLineItself();
    DeliverDueRuns();
  }
  void RunSimulatedLine() {
    if (now_ >= lineOwn_) RunLineItself();
    DeliverDueRuns();
  }
  // What is due of the runs the line handed over, each character at its
  // own time.
  void DeliverDueRuns() {
    while (now_ >= runNext_) DeliverRunCharacter();
    lineNext_ = std::min(lineOwn_, runNext_);
    RequietBase();
  }
  [[gnu::noinline]] void RunLineItself();
  // The next character of the runs the line handed over reaches the UART.
  void DeliverRunCharacter() {
    const uint8_t value = runBytes_[runIndex_];
    const Nanos end = runNext_;
    const uint32_t baud = runBaud_;
    const uint8_t format = runFormat_;
    if (++runIndex_ < runSize_) {
      runNext_ += runInterval_;
    } else {
      EndRun();
    }
    ++received_;
    if (stampsOrTraces_) {
      WireChar c;
      c.value = value;
      c.endNs = end;
      c.baud = baud;
      c.format = format;
      DeliverSeen(c);
      return;
    }
    uart_.Receive(value, baud, format);
    // RunLine works the quiet span out once its characters are in.
    if (uart_.IrqOutput() != uartIrqLevel_) UartIrqMovedRequietLater();
  }
  // The same for a character the real clock stamps or the trace records.
  [[gnu::noinline]] void DeliverSeen(WireChar c) {
    if (real_) {
      real_->Received(now_);
      if (c.endNs > now_) c.endNs = now_;
    }
    Deliver(c);
  }
  [[gnu::noinline]] void EndRun();
  void Deliver(const WireChar& c) {
    if (trace_) {
      trace_->Arrived(c);
      if (trace_->Failed()) quietAllowed_ = false;
    }
    uart_.Receive(c);
    UartIrqFollows();
  }
  // With no run under way, the first of those handed over begins.
  void StartRun() {
    if (run_) return;
    while (!runs_.empty() && runs_.front().bytes.empty()) runs_.pop_front();
    if (runs_.empty()) return;
    run_ = &runs_.front();
    runIndex_ = 0;
    runSize_ = run_->bytes.size();
    runNext_ = run_->firstEnd;
    runBytes_ = run_->bytes.data();
    runInterval_ = run_->interval;
    runBaud_ = run_->baud;
    runFormat_ = run_->format;
  }
  void NoteRunsTaken() {
    StartRun();
    lineNext_ = std::min(lineOwn_, runNext_);
  }
  // The board's wiring of the UART's interrupt: the 8259 sees the card's
  // request (INTR through OUT2) only when its level moves.
  [[gnu::always_inline]] void UartIrqFollows() {
    if (uart_.IrqOutput() != uartIrqLevel_) UartIrqMoved();
  }
  [[gnu::always_inline]] void UartIrqMoved() {
    UartIrqMovedRequietLater();
    RequietInterrupts();
  }
  [[gnu::always_inline]] void UartIrqMovedRequietLater() {
    uartIrqLevel_ = uart_.IrqOutput();
    pic_.SetIrq(uartIrq_, uartIrqLevel_);
  }
  // An unmasked request waits in the 8259 (it may still be held back by
  // one in service): without one there is no interrupt to take.
  bool RequestLatched() const { return (pic_.Regs().irr & ~pic_.Regs().imr) != 0; }
  bool InterruptDue() const { return interruptFlag_ && RequestLatched(); }
  void TakeDueInterrupts();
  void TakeDueInterruptsHere();
  // The BIOS tick the clock is in, kept with the span of machine time it
  // covers: the program reads the tick count at nearly every step, and
  // working it out takes several divisions.
  void FindTick() const {
    if (now_ < tickFrom_ || now_ >= tickUntil_) FindNewTick();
  }
  void FindNewTick() const;

  class Pins final : public Line {
   public:
    explicit Pins(Board* board) : board_(board) {}
    void Transmit(const WireChar& c) override;
    void ModemControl(bool dtr, bool rts) override;
    void ReceiverSettings(uint32_t baud, uint8_t format) override;
    Nanos NextEvent() const override { return kNever; }
    void Advance(Nanos, std::vector<WireChar>&) override {}

   private:
    Board* board_;
  };

  Nanos now_ = 0;
  // Until when (exclusive) a platform call does nothing but move the
  // clock: on the virtual clock, with the first serial port looked up, no
  // trace failure to report and nothing on its way out of the UART (so no
  // UART event either), the line's next work (lineNext_); kQuietNever
  // otherwise, while an interrupt can be taken, and once a terminating
  // signal came (its handler ends the span, EndQuietSpan). Worked out
  // again whenever one of those changes, so that most platform calls cost
  // one comparison. Atomic only so that the handler may store to it: every
  // access is relaxed, a plain load or store.
  std::atomic<Nanos> quietUntil_{kQuietNever};
  static_assert(std::atomic<Nanos>::is_always_lock_free);
  Nanos quietBase_ = kQuietNever;  // the same, interrupts left out
  bool quietAllowed_ = false;      // the clock, the port and the trace allow it
  std::unique_ptr<Clock> clock_;
  // The clock again, by its kind: the per-character path calls it
  // directly, not through the interface.
  VirtualClock* virtual_ = nullptr;
  RealClock* real_ = nullptr;
  uint32_t startTicks_;
  mutable uint32_t tickCount_ = 0;  // see FindTick
  mutable Nanos tickFrom_ = 0;
  mutable Nanos tickUntil_ = 0;

  bool interruptFlag_ = true;
  int handlerDepth_ = 0;   // interrupt handlers running now
  uint64_t serviced_ = 0;  // interrupts taken

  Pic8259 pic_;
  Uart8250 uart_;
  Pins pins_{this};
  bool uartIrqLevel_ = false;  // the UART's IRQ line as the 8259 last saw it
  uint16_t com1Base_;
  int uartIrq_;          // the IRQ the UART's request is wired to
  uint32_t uartDecode_;  // com1Base_, or kNoDecode without a first serial port
  // The same two decodes for In's and Out's inline paths: none while the
  // bus is logged, so that those paths need not test for it.
  uint32_t quietDecode_;
  uint32_t quietEoiPort_;
  void (*com1LookUp_)() = nullptr;

  // The outermost line: the trace when one is kept, else what is plugged in.
  std::unique_ptr<Line> line_;
  TraceLine* trace_ = nullptr;
  // The real clock stamps each character, or the trace records it: a run's
  // characters take the way through Deliver.
  bool stampsOrTraces_ = false;
  bool heardOnlyFromBoard_ = false;
  bool device_ = false;  // a host serial device is plugged in
  // When the line next has work of its own, as it last said: asked again
  // only after the board has handed it something or let it run.
  Nanos lineOwn_ = kNever;
  // The runs of characters the line has handed over, the first of them
  // (run_, nullptr: none), its next character (runIndex_) and when that
  // ends (kNever: no run).
  std::deque<WireRun> runs_;
  const WireRun* run_ = nullptr;
  size_t runIndex_ = 0;
  size_t runSize_ = 0;  // run_'s length
  // run_'s bytes and settings, for the per-character path.
  const uint8_t* runBytes_ = nullptr;
  Nanos runInterval_ = 0;
  uint32_t runBaud_ = 0;
  uint8_t runFormat_ = 0;
  Nanos runNext_ = kNever;
  // The earlier of the two: when RunDevices next has to look at the line.
  Nanos lineNext_ = kNever;
  std::vector<WireChar> arrivals_;
  uint64_t received_ = 0;  // characters the line has handed the UART

  KeyboardSource keyboard_;
  bool keyboardFromStdin_ = false;
  bool keyReady_ = false;    // a key may be there: look at once
  Nanos keyLookAt_ = 0;      // otherwise the next look, in machine time
  Nanos keyLookAtHost_ = 0;  // and in host time
  uint64_t keyboardChecks_ = 0;

  bool logBus_;
  std::vector<BusAccess> busLog_;
  // The vector table last: 2 KiB the per-character path reads one entry
  // of, kept from between the fields it works on.
  InterruptHandler vectors_[256] = {};
  bool unbuilt_ = false;  // the stand-in (see g_board)
};

// The board the platform calls run on; the first call builds one (see
// BuildMachinesWith in virtualpc/machine.h). Until then g_board points at a
// stand-in that is never quiet and logs its bus, so that every call on it
// goes out of line, where it builds the board and goes on there: the
// per-character calls (IN, OUT, CLI, STI, the tick count, the wait) find
// their board without a test (TheBoard), and look it up again after their
// first service. The other calls use BuiltBoard, which builds it first.
extern Board* g_board;
Board& FirstBoard();
inline Board& TheBoard() { return *g_board; }
inline Board& BuiltBoard() { return g_board->Unbuilt() ? FirstBoard() : *g_board; }

// The virtual clock's two calls, inline: the board calls them directly
// (virtual_), the wait once for nearly every character.
inline void VirtualClock::Service(Board& board, Nanos cost) { board.AdvanceTo(board.Now() + cost); }

inline void VirtualClock::WaitUntil(Board& board, Nanos deadline, bool stopAtTick) {
  const Nanos now = board.Now();
  Nanos target = deadline;
  if (stopAtTick) {
    // Jump to whatever comes next: a tick, a character, a key. Only what
    // lies ahead counts; what is due now has just run, and a key already
    // typed waits for the program to read it.
    target = std::min(target, board.NextTickTime());
    const Nanos ev = std::min(board.UartNextEvent(), board.LineNextEvent());
    if (ev > now) target = std::min(target, ev);
    const Nanos key = board.NextKeyTime();
    if (key > now) target = std::min(target, key);
  }
  board.AdvanceTo(target);
}


}  // namespace platform
