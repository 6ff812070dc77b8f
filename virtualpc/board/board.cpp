#include "virtualpc/board/board.h"
#include "virtualpc/clocks/virtual_clock.h"
#include "virtualpc/services/break.h"

#include <algorithm>
#include <cstdio>

#include "host/console.h"
#include "host/host.h"
#include "host/serial_device.h"
#include "platform/bios.h"
#include "platform/process.h"

namespace virtualpc {

namespace {

std::unique_ptr<Clock> MakeClock(ClockKind kind, uint32_t startTicks) {
  if (kind == ClockKind::kReal) return std::make_unique<RealClock>();
  return std::make_unique<VirtualClock>(startTicks);
}

}  // namespace

Board::Board(ClockKind clock, uint32_t startTicks, uint16_t com1Base, bool logBus, bool fastPaths)
    : clock_(MakeClock(clock, startTicks)),
      fast_(fastPaths),
      ticks_(clock_->StartTicks(), fastPaths),
      uart_(&now_),
      com1Base_(com1Base),
      uartIrq_(UartIrq(com1Base)),
      uartDecode_(UartDecode(com1Base)),
      inlineUartDecode_(logBus ? kNoDecode : uartDecode_),
      inlineEoiPort_(logBus ? kNoDecode : kPicCommand),
      logBus_(logBus) {
  if (clock == ClockKind::kReal) {
    real_ = static_cast<RealClock*>(clock_.get());
    stampsOrTraces_ = true;
  } else {
    virtual_ = static_cast<VirtualClock*>(clock_.get());
  }
  uart_.WireIntr(CardRequestMoved, this);
  uart_.WireOut2(CardRequestMoved, this);
  pic_.WireInt(IntMoved, this);
  uart_.AttachLine(&pins_);
  AllowQuiet();
}

void Board::AttachTrace(std::unique_ptr<TraceLine> trace) {
  trace_ = trace.get();
  trace_->SetClock(&now_);
  stampsOrTraces_ = true;
  trace->Plug(std::move(line_));
  line_ = std::move(trace);
  // The trace has to know what the receiver is set to, line or no line.
  trace_->ReceiverSettings(uart_.Baud(), uart_.Regs().lcr & kLcrFormat);
  AllowQuiet();
}

void Board::Plug(std::unique_ptr<Line> line, bool heardOnlyFromBoard) {
  heardOnlyFromBoard_ = heardOnlyFromBoard;
  if (!line) {
    AllowQuiet();
    return;
  }
  if (trace_) {
    trace_->Plug(std::move(line));
  } else {
    line_ = std::move(line);
  }
  pins_.ReceiverSettings(uart_.Baud(), uart_.Regs().lcr & kLcrFormat);
}

void Board::PlugDevice(std::unique_ptr<host::SerialDevice> device) {
  if (real_) real_->PaceDevice(device.get());
  device_ = true;
  // Its runs are received at the UART's settings, which SeeOnTheWay gives.
  stampsOrTraces_ = true;
  Plug(std::move(device), false);
}

void Board::ReleaseDevice() {
  if (!device_) return;
  device_ = false;
  if (real_) real_->PaceDevice(nullptr);
  // What it read and handed over goes with it, as on a cable pulled out.
  runs_.Clear();
  if (trace_) {
    trace_->Plug(nullptr);
  } else {
    line_.reset();
    // No line, no work of its own (RunDevices relies on it).
    lineOwn_ = kNever;
  }
  NoteRunsTaken();
  AllowQuiet();
}

void Board::LookUpCom1() {
  const std::function<void()> lookUp = std::move(com1LookUp_);
  com1LookUp_ = nullptr;
  lookUp();
  AllowQuiet();
}

uint8_t Board::ReadOtherPort(uint16_t port) {
  if (port == kPicCommand || port == kPicMask) return pic_.Read(port);
  return 0xFF;  // nothing answers: the bus floats high
}

void Board::WriteOtherPort(uint16_t port, uint8_t value) {
  if (port == kPicCommand || port == kPicMask) pic_.Write(port, value);
}

void Board::LineChanged() {
  lineOwn_ = line_->NextEvent();
  runs_.TakeFrom(*line_);
  // A line that stopped sends nothing more, not even what it handed over.
  if (line_->Failure()) runs_.Clear();
  NoteRunsTaken();
  AllowQuiet();
}

// The UART's transmitter moved: whatever it sends, the quiet span ends, as
// it does while the UART transmits.
void Board::Pins::Transmit(const WireChar& c) {
  board_->quiet_.Invalidate();
  if (!board_->line_) return;
  board_->line_->Transmit(c);
  board_->LineChanged();
}

void Board::Pins::ModemControl(bool dtr, bool rts) {
  if (!board_->line_) return;
  board_->line_->ModemControl(dtr, rts);
  board_->LineChanged();
}

void Board::Pins::ReceiverSettings(uint32_t baud, uint8_t format) {
  if (!board_->line_) return;
  board_->line_->ReceiverSettings(baud, format);
  board_->LineChanged();
}

void Board::RunLineItself() {
  {
    arrivals_.clear();
    line_->Advance(now_, arrivals_);
    lineOwn_ = line_->NextEvent();
    runs_.TakeFrom(*line_);
    for (const WireChar& c : arrivals_) Receive(c);
    if (const char* failure = line_->Failure()) {
      host::EndConsoleLines();
      fprintf(stderr, "%s\n", failure);
      Exit(1);
    }
    NoteRunsTaken();
  }
}

void Board::TakeDueInterrupts() { TakeDueInterruptsHere(); }

// TakeDueInterrupts, inlined into AdvanceTo, which takes one for nearly
// every character.
[[gnu::always_inline]] inline void Board::TakeDueInterruptsHere() {
  while (cpu_.InterruptFlag()) {
    const int irq = pic_.Pending();
    if (irq < 0) return;
    const InterruptHandler handler = cpu_.Take(pic_.Acknowledge(irq));
    // The handler's calls are quiet while it keeps the flag clear.
    Requiet(true);
    if (handler) {
      cpu_.Run(handler);
    } else {
      // The BIOS's own handler for an unused IRQ only ends the interrupt.
      pic_.Write(kPicCommand, kPicEoi);
    }
    // The IRET; AdvanceTo works the quiet span out when it ends. The real
    // clock's span is the handler's alone.
    cpu_.Return();
    if (real_) quiet_.Invalidate();
  }
}

void Board::AdvanceTo(Nanos target) {
  bool ran = false;
  Nanos ev = std::min(uart_.NextEvent(), lineNext_);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    if (ev > target) break;
    ran = true;
    if (ev > now_) now_ = ev;
    RunDevices();
    // The 8259's own test says whether a request waits.
    TakeDueInterruptsHere();
    const Nanos next = std::min(uart_.NextEvent(), lineNext_);
    // An event stuck in the past would loop for ever; it has run once.
    if (ev < now_ && guard > 0 && next <= ev) break;
    ev = next;
  }
  if (target > now_) {
    now_ = target;
  } else if (ran) {
    // The last event ran at target or later and its interrupts have been
    // taken; whatever the handlers did ran the devices as it went.
    Requiet(cpu_.InHandler());
    return;
  }
  RunDevices();
  TakeInterrupts();
  Requiet(cpu_.InHandler());
}

void Board::ServiceIoFully() {
  ResolveCom1();
  Service(kIoCost);
}

uint8_t Board::InFully(uint16_t port) {
  ServiceIo();
  return BusRead(port);
}

void Board::OutFully(uint16_t port, uint8_t value) {
  ServiceIo();
  BusWrite(port, value);
}

void Board::ServiceFully(Nanos cost) {
  if (host::g_terminate) TerminateBySignal(host::g_terminate);
  if (TraceFailed()) {
    // In the middle of a console line, as a device that went away.
    fputs("\n", stderr);
    trace_->Report();
    Exit(1);
  }
  if (virtual_) {
    virtual_->Service(*this, cost);
  } else {
    real_->Service(*this, cost);
    // A handler's call that only moved the clock opened no span.
    if (cpu_.InHandler()) Requiet(true);
  }
}

void Board::ServiceCliFully() {
  ServiceFully(0);
  cliSti_.Cleared(now_);
}

void Board::ServiceStiFully() {
  // At the time of the CLI's own service nothing has come due since that
  // a service would run; a request that waits is taken.
  if (fast_ && real_ && !cpu_.InHandler() && !pic_.Int() && cliSti_.Follows(now_)) return;
  ServiceFully(0);
}

void Board::WaitUntil(Nanos deadline, bool stopAtTick) {
  // The call before the wait may have been quiet while a signal's handler
  // raced the quiet span; the wait itself never starts after one.
  if (host::g_terminate) TerminateBySignal(host::g_terminate);
  // A line fed from outside the board (a test's script) may have news;
  // the simulated camera hears only from the board.
  if (line_ && !heardOnlyFromBoard_) LineChanged();
  if (virtual_) {
    virtual_->WaitUntil(*this, deadline, stopAtTick);
  } else {
    // Text the console holds back goes out while the program waits.
    host::NudgeConsole();
    real_->WaitUntil(*this, deadline, stopAtTick);
  }
}

}  // namespace virtualpc
