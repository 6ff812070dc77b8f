// The virtual PC's board: the bus, on which the UART answers at the first
// serial port's base and the 8259 at its two ports; the UART's INTR and
// OUT2 wired to its IRQ, and the 8259's INT to the CPU; the line in the
// UART's socket. Its parts and clock move it on: every platform call
// services the board first, so the program's interrupt handler runs only at
// platform calls (docs/architecture.md, "The virtual PC's parts").
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "host/signals.h"
#include "platform/cpu.h"
#include "platform/registers.h"
#include "virtualpc/board/keyboard_poll.h"
#include "virtualpc/board/run_delivery.h"
#include "virtualpc/board/trace.h"
#include "virtualpc/chips/pic8259.h"
#include "virtualpc/chips/processor.h"
#include "virtualpc/chips/uart8250.h"
#include "virtualpc/clocks/clock.h"
#include "virtualpc/fast_paths/cli_sti_pair.h"
#include "virtualpc/fast_paths/quiet_span.h"
#include "virtualpc/fast_paths/tick_cache.h"
#include "virtualpc/machine.h"
#include "wire/line.h"

namespace host {
class SerialDevice;
}  // namespace host

namespace virtualpc {

using wire::Line;
using wire::Nanos;
using wire::WireChar;
using wire::kNever;
using wire::kReceiverSettings;
using wire::CharacterTime;


// Machine time a DOS service call costs, and one ISA bus cycle.
inline constexpr Nanos kServiceCost = 1000;
inline constexpr Nanos kIoCost = 1000;

class Board {
 public:
  // fastPaths: false runs the board without what exists only for speed
  // (virtualpc/fast_paths/).
  Board(ClockKind clock, uint32_t startTicks, uint16_t com1Base, bool logBus, bool fastPaths);
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- Set up, before the program runs ----------------------------------

  void UseKeyScript(std::vector<std::pair<Nanos, uint8_t>> keys) { keyboard_.UseScript(std::move(keys)); }
  void UseStdinKeyboard() { keyboard_.UseStdin(); }
  // Keeps the line trace: whatever is plugged in goes behind it.
  void AttachTrace(std::unique_ptr<TraceLine> trace);
  // Plugs line into the first serial port. A line that hears only from the
  // board (the simulated camera) is not asked for news before each wait.
  void Plug(std::unique_ptr<Line> line, bool heardOnlyFromBoard);
  // Plugs a host serial device in; on the real clock, which paces it.
  void PlugDevice(std::unique_ptr<host::SerialDevice> device);
  // The BIOS lists no first serial port.
  void RemoveCom1() {
    com1Base_ = 0;
    uartIrq_ = UartIrq(0);
    uartDecode_ = kNoDecode;
    inlineUartDecode_ = kNoDecode;
    AllowQuiet();
  }
  // What the first serial port has is plugged in by lookUp when the
  // program first looks for the port (so a rejected command line never
  // touches a device).
  void LookUpCom1Later(std::function<void()> lookUp) {
    com1LookUp_ = std::move(lookUp);
    AllowQuiet();
  }
  void ResolveCom1() {
    if (com1LookUp_) LookUpCom1();
  }
  // Lets go of a host serial device (at the end, so that another program
  // can open it while this one still writes its console).
  void ReleaseDevice();

  // --- What the platform calls do --------------------------------------

  // Moves the clock by a call's cost, and runs what comes due on the way.
  void Service(Nanos cost) {
    if (!quiet_.Pass(now_, cost)) ServiceFully(cost);
  }
  // The same for an I/O port access, which first has the first serial
  // port looked up.
  void ServiceIo() {
    if (!quiet_.Pass(now_, kIoCost)) ServiceIoFully();
  }
  // IN and OUT. Inside the quiet span, reads of the UART and the 8259's end
  // of interrupt are done here without a call; the rest goes to the bus.
  uint8_t In(uint16_t port) {
    const uint32_t offset = static_cast<uint32_t>(port) - inlineUartDecode_;
    if (offset < 8 && quiet_.Pass(now_, kIoCost)) return uart_.Read(static_cast<uint8_t>(offset));
    return InFully(port);
  }
  void Out(uint16_t port, uint8_t value) {
    if (port == inlineEoiPort_ && value == kPicEoi && quiet_.Pass(now_, kIoCost)) {
      pic_.EndInterrupt();
      return;
    }
    OutFully(port, value);
  }
  bool InterruptFlag() const { return cpu_.InterruptFlag(); }
  // CLI and STI. Clearing the flag brings nothing forward; setting it may
  // make a request that already waits an interrupt to take.
  void ClearInterruptFlag() { cpu_.SetInterruptFlag(false); }
  void SetInterruptFlag() {
    cpu_.SetInterruptFlag(true);
    if (cpu_.InterruptDue()) quiet_.Invalidate();
  }
  // The services of CLI (before the flag is cleared) and of STI (after it
  // is set): Service(0), except that on the real clock outside a handler
  // an STI right after its CLI needs none (CliStiPair).
  void ServiceCli() {
    if (!quiet_.Pass(now_, 0)) ServiceCliFully();
  }
  void ServiceSti() {
    if (!quiet_.Pass(now_, 0)) ServiceStiFully();
  }
  // A terminating signal came (called from its handler): the next platform
  // call goes the full way, which ends the program.
  void EndQuietSpan() { quiet_.Invalidate(); }
  InterruptHandler Vector(uint8_t number) const { return cpu_.Vector(number); }
  void SetVector(uint8_t number, InterruptHandler handler) { cpu_.SetVector(number, handler); }
  uint16_t Com1Base() const { return com1Base_; }
  uint32_t Ticks() const { return ticks_.Count(now_); }
  Nanos NextTickTime() const { return ticks_.NextTick(now_); }
  // The keyboard's next key, or -1; and taking it.
  int PeekKey() { return keyboard_.Peek(now_); }
  void TakeKey() { keyboard_.Take(); }
  void CountKeyboardCheck() { keyboard_.CountCheck(); }
  void WaitUntil(Nanos deadline, bool stopAtTick);

  // --- What the clocks move ----------------------------------------------

  Nanos Now() const { return now_; }
  // Runs every event up to target, then moves the clock there.
  void AdvanceTo(Nanos target);
  // Runs the UART and the line at the current time. A host device is asked
  // for input only when its clock says.
  void RunDevices() {
    if (uart_.Transmitting()) RunUart();
    if (virtual_) {
      if (now_ >= lineNext_) RunSimulatedLine();
    } else if (line_) {
      if (real_->ReadDue(now_, ReadWhen())) RunLineItself();
      DeliverDueRuns();
    }
  }
  // What AdvanceTo(target) does when nothing is due by target, no
  // interrupt can be taken and the caller knows the line need not be
  // asked: false, and nothing done, otherwise.
  bool SkipTo(Nanos target) {
    if (!fast_ || target < now_ || target >= std::min(uart_.NextEvent(), lineNext_) || InterruptDue() ||
        uart_.Transmitting())
      return false;
    now_ = target;
    return true;
  }
  void TakeInterrupts() {
    if (InterruptDue()) TakeDueInterrupts();
  }
  bool InHandler() const { return cpu_.InHandler(); }
  uint64_t InterruptsTaken() const { return cpu_.InterruptsTaken(); }
  uint64_t CharactersReceived() const { return received_; }
  Nanos UartNextEvent() const { return uart_.NextEvent(); }
  // When the line next has work: its own or the next character of a run.
  Nanos LineNextEvent() const { return lineNext_; }
  // None while runs the line handed over are still to come: what it has
  // now comes behind them.
  int LineWaitHandle() const { return line_ && runs_.Next() == kNever ? line_->WaitHandle() : -1; }
  // When the last character of the runs held reaches the UART; kNever
  // when none is held.
  Nanos HeldRunsEnd() const { return runs_.LastEnd(); }
  int KeyboardWaitHandle() const { return keyboard_.WaitHandle(); }
  Nanos NextKeyTime() const { return keyboard_.NextKeyTime(); }
  // A wait found the keyboard ready: look at it at once.
  void NoteKeyReady() { keyboard_.NoteReady(); }
  // A wait watched the keyboard until the host's time host and found no key.
  void NoteNoKeyBy(Nanos host) { keyboard_.NoteNotReady(now_, host); }
  // The time one character takes at the UART's current settings.
  Nanos UartCharacterTime() const { return CharacterTime(uart_.Baud(), uart_.Regs().lcr & kLcrFormat); }

  // --- What the exit paths and tests see --------------------------------

  TraceLine* Trace() { return trace_; }
  bool TraceFailed() const { return trace_ && trace_->Failed(); }
  const Uart8250& Uart() const { return uart_; }
  const Pic8259& Pic() const { return pic_; }
  const std::vector<BusAccess>& BusLog() const { return busLog_; }
  void ClearBusLog() { busLog_.clear(); }
  uint64_t KeyboardChecks() const { return keyboard_.Checks(); }

 private:
  // A base no 16-bit port lies in: the UART answers on no port.
  static constexpr uint32_t kNoDecode = 0x20000;
  static uint32_t UartDecode(uint16_t base) { return base != 0 ? base : kNoDecode; }

  [[gnu::noinline]] void ServiceFully(Nanos cost);
  [[gnu::noinline]] void ServiceCliFully();
  [[gnu::noinline]] void ServiceStiFully();
  [[gnu::noinline]] void ServiceIoFully();
  [[gnu::noinline]] uint8_t InFully(uint16_t port);
  [[gnu::noinline]] void OutFully(uint16_t port, uint8_t value);

  // The bus: the UART's eight ports at the first serial port's base, the
  // 8259's two; nothing else answers.
  uint8_t BusRead(uint16_t port) {
    uint8_t value;
    const uint32_t offset = static_cast<uint32_t>(port) - uartDecode_;
    if (offset < 8) {
      value = uart_.Read(static_cast<uint8_t>(offset));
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
    } else if (port == kPicCommand && value == kPicEoi) {
      pic_.EndInterrupt();
    } else {
      WriteOtherPort(port, value);
    }
  }
  uint8_t ReadOtherPort(uint16_t port);
  void WriteOtherPort(uint16_t port, uint8_t value);
  [[gnu::noinline]] void LogBus(const BusAccess& access) { busLog_.push_back(access); }

  // The wiring, done once where the board is built. The serial card puts
  // its UART's request on the IRQ line; OUT2 gates INTR on the PC's board,
  // not in the chip.
  static void CardRequestMoved(void* board, bool) {
    Board& b = *static_cast<Board*>(board);
    b.pic_.SetIrq(b.uartIrq_, b.uart_.Intr() && b.uart_.Out2());
  }
  // The 8259's INT on the CPU's INTR: a request the CPU may take ends the
  // quiet span.
  static void IntMoved(void* board, bool level) {
    Board& b = *static_cast<Board*>(board);
    b.cpu_.SetIntr(level);
    if (level) b.quiet_.Invalidate();
  }
  bool InterruptDue() const { return cpu_.InterruptDue(); }
  // The 8259's requests taken by the CPU while its flag is set.
  void TakeDueInterrupts();
  void TakeDueInterruptsHere();

  // The quiet span, worked out where everything due has run: until the
  // line's next work, unless the UART transmits or an interrupt is due. On
  // the real clock only inside a handler (inHandler), and no further than
  // the clock lets the handler's calls go without the host (CatchUpSpan).
  void Requiet(bool inHandler) {
    if (uart_.Transmitting() || InterruptDue()) {
      quiet_.Open(QuietSpan::kShut);
    } else if (!real_) {
      quiet_.Open(lineNext_);
    } else {
      quiet_.Open(inHandler ? std::min({lineNext_, uart_.NextEvent(), real_->HandlerQuietUntil()}) : QuietSpan::kShut);
    }
  }
  // Whether there may be a quiet span at all: with the first serial port
  // looked up and no trace failure to report.
  void AllowQuiet() { quiet_.Allow(fast_ && !com1LookUp_ && !TraceFailed()); }

  void LookUpCom1();
  // What the UART transmits and how it is set went to the line, whose next
  // event is then asked again, and which may have handed over runs.
  void LineChanged();
  void RunUart() { uart_.RunDue(); }
  // When the real clock's line next asks to be run: a host device once all
  // it handed over has come due, any other line at its next event.
  Nanos ReadWhen() const { return device_ ? std::min(lineOwn_, runs_.LastEnd()) : lineNext_; }
  // A simulated line is run when it is due.
  void RunSimulatedLine() {
    if (now_ >= lineOwn_) RunLineItself();
    DeliverDueRuns();
  }
  [[gnu::noinline]] void RunLineItself();
  // The due characters of the runs the line handed over reach the UART,
  // each at its own time.
  void DeliverDueRuns() {
    while (now_ >= runs_.Next()) Receive(runs_.Take());
    NoteRunsTaken();
  }
  // The one way a character reaches the UART, which has it from now on.
  void Receive(WireChar c) {
    ++received_;
    if (c.endNs > now_) c.endNs = now_;
    if (stampsOrTraces_) SeeOnTheWay(c);
    uart_.Receive(c);
  }
  // The real clock stamps the character, the trace records it, and a run
  // received at the UART's own settings (a host device's, which only the
  // real clock paces) gets them here.
  [[gnu::noinline]] void SeeOnTheWay(WireChar& c) {
    if (real_) real_->Received(now_);
    if (c.baud == kReceiverSettings) {
      c.baud = uart_.Baud();
      c.format = uart_.Regs().lcr & kLcrFormat;
    }
    if (trace_) {
      trace_->Arrived(c);
      if (trace_->Failed()) quiet_.Allow(false);
    }
  }
  void NoteRunsTaken() { lineNext_ = std::min(lineOwn_, runs_.Next()); }

  // The UART's side of the line: what it sends and how it is set.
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
  QuietSpan quiet_;
  std::unique_ptr<Clock> clock_;
  // The clock again, by its kind, called directly on the per-character path.
  VirtualClock* virtual_ = nullptr;
  RealClock* real_ = nullptr;
  const bool fast_;  // the fast paths are taken
  mutable TickCache ticks_;

  Pic8259 pic_;
  Uart8250 uart_;
  Pins pins_{this};
  uint16_t com1Base_;
  int uartIrq_;          // the IRQ the UART's request is wired to
  uint32_t uartDecode_;  // com1Base_, or kNoDecode without a first serial port
  // The decodes of In's and Out's inline paths: none while the bus is
  // logged, so that those paths need not test for it.
  uint32_t inlineUartDecode_;
  uint32_t inlineEoiPort_;
  std::function<void()> com1LookUp_;

  // The outermost line: the trace when one is kept, else what is plugged in.
  std::unique_ptr<Line> line_;
  TraceLine* trace_ = nullptr;
  // The real clock stamps each character, the trace records it, or a host
  // device's runs take the UART's settings: SeeOnTheWay has work.
  bool stampsOrTraces_ = false;
  bool heardOnlyFromBoard_ = false;
  bool device_ = false;  // a host serial device is plugged in
  // When the line next has work of its own, as it last said.
  Nanos lineOwn_ = kNever;
  RunDelivery runs_;  // the runs the line has handed over
  // The earlier of the two: when RunDevices next has to look at the line.
  Nanos lineNext_ = kNever;
  std::vector<WireChar> arrivals_;
  uint64_t received_ = 0;  // characters the line has handed the UART

  KeyboardPoll keyboard_;
  CliStiPair cliSti_;

  bool logBus_;
  std::vector<BusAccess> busLog_;
  // Last: its vector table is 2 KiB, of which the per-character path reads
  // one entry.
  Processor cpu_;
};

// The board the platform calls run on, nullptr until the first call
// builds one (see BuildMachinesWith in virtualpc/machine.h).
extern Board* g_board;
Board& FirstBoard();
inline Board& TheBoard() {
  Board* board = g_board;
  if (!board) [[unlikely]] return FirstBoard();
  return *board;
}

}  // namespace virtualpc
