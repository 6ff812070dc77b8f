// The registers of the PC's serial hardware, named once: the 8250/16450
// UART of a serial port and the 8259 interrupt controller. The driver in
// serial/, the chip models and the tests all speak these names.
#pragma once

#include <cstdint>

// 8250 register offsets from the port's base address. Offsets 0 and 1 are
// the divisor latch while LCR's DLAB bit is set.
inline constexpr uint8_t kUartRbr = 0;  // receiver buffer (read)
inline constexpr uint8_t kUartThr = 0;  // transmitter holding register (write)
inline constexpr uint8_t kUartDll = 0;  // divisor latch, low byte
inline constexpr uint8_t kUartIer = 1;  // interrupt enable
inline constexpr uint8_t kUartDlm = 1;  // divisor latch, high byte
inline constexpr uint8_t kUartIir = 2;  // interrupt identification (read)
inline constexpr uint8_t kUartLcr = 3;  // line control
inline constexpr uint8_t kUartMcr = 4;  // modem control
inline constexpr uint8_t kUartLsr = 5;  // line status
inline constexpr uint8_t kUartMsr = 6;  // modem status
inline constexpr uint8_t kUartScr = 7;  // scratch

// The divisor latch divides this clock: baud = kUartBaudBase / divisor.
inline constexpr uint32_t kUartBaudBase = 115200;

// IER: the interrupts the UART may raise.
inline constexpr uint8_t kIerReceivedData = 0x01;
inline constexpr uint8_t kIerThrEmpty = 0x02;
inline constexpr uint8_t kIerLineStatus = 0x04;
inline constexpr uint8_t kIerModemStatus = 0x08;

// IIR: the pending interrupt of highest priority. Bit 0 set means none.
inline constexpr uint8_t kIirModemStatus = 0x00;
inline constexpr uint8_t kIirNone = 0x01;
inline constexpr uint8_t kIirThrEmpty = 0x02;
inline constexpr uint8_t kIirReceivedData = 0x04;
inline constexpr uint8_t kIirLineStatus = 0x06;

// LCR: bits 0-5 are the character format (data bits, stop bits, parity).
inline constexpr uint8_t kLcrFormat = 0x3F;
inline constexpr uint8_t kLcr8N1 = 0x03;
inline constexpr uint8_t kLcrBreak = 0x40;
inline constexpr uint8_t kLcrDlab = 0x80;  // offsets 0 and 1 reach the divisor latch

// MCR. On a PC, OUT2 gates the UART's interrupt onto the bus.
inline constexpr uint8_t kMcrDtr = 0x01;
inline constexpr uint8_t kMcrRts = 0x02;
inline constexpr uint8_t kMcrOut1 = 0x04;
inline constexpr uint8_t kMcrOut2 = 0x08;
inline constexpr uint8_t kMcrLoop = 0x10;

// LSR.
inline constexpr uint8_t kLsrDataReady = 0x01;
inline constexpr uint8_t kLsrOverrun = 0x02;
inline constexpr uint8_t kLsrParity = 0x04;
inline constexpr uint8_t kLsrFraming = 0x08;
inline constexpr uint8_t kLsrBreak = 0x10;
inline constexpr uint8_t kLsrThrEmpty = 0x20;
inline constexpr uint8_t kLsrTxEmpty = 0x40;
// The errors of the character in RBR, which a read of LSR clears.
inline constexpr uint8_t kLsrErrors = kLsrOverrun | kLsrParity | kLsrFraming | kLsrBreak;

// MSR: the low nibble holds the delta bits, which a read clears.
inline constexpr uint8_t kMsrDeltas = 0x0F;

// The 8259 of a PC, as the BIOS programs it.
inline constexpr uint16_t kPicCommand = 0x20;  // OCW2/OCW3 and ICW1 (write), IRR or ISR (read)
inline constexpr uint16_t kPicMask = 0x21;     // interrupt mask register
inline constexpr uint8_t kPicEoi = 0x20;       // OCW2: non-specific end of interrupt
inline constexpr uint8_t kPicSpecificEoi = 0x60;  // OCW2: end of the IRQ in bits 0-2
inline constexpr uint8_t kPicVectorBase = 0x08;   // IRQ n raises interrupt 0x08 + n
// How a write to kPicCommand is told apart.
inline constexpr uint8_t kPicIcw1 = 0x10;         // bit 4: initialisation word 1
inline constexpr uint8_t kPicOcw3 = 0x08;         // bit 3 (bit 4 clear): OCW3, else OCW2
inline constexpr uint8_t kPicOcw2Command = 0xE0;  // OCW2's command bits
inline constexpr uint8_t kPicOcw3ReadSelect = 0x02;  // OCW3: bit 0 picks the register read
inline constexpr uint8_t kPicOcw3ReadIsr = 0x01;

// The serial ports' wiring: the first port's usual base raises IRQ 4, any
// other base IRQ 3.
inline constexpr uint16_t kCom1Base = 0x3F8;
inline constexpr int kCom1Irq = 4;
inline constexpr int kCom2Irq = 3;

// The IRQ of the UART at base, and its interrupt vector.
constexpr int UartIrq(uint16_t base) { return base == kCom1Base ? kCom1Irq : kCom2Irq; }
constexpr uint8_t UartVector(uint16_t base) { return static_cast<uint8_t>(kPicVectorBase + UartIrq(base)); }
