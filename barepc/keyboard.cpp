// The keyboard of the bare PC: the 8042's scan codes (set 1, as the
// controller translates them), taken at IRQ 1 into a small buffer of
// character codes. Only what the program acts on is mapped: Ctrl with a
// letter, plain letters, digits, Enter, Escape and the space bar.
#include "platform/keyboard.h"

#include <csignal>

#include "barepc/kernel.h"
#include "barepc/x86.h"
#include "platform/process.h"

namespace {

constexpr uint16_t kKeyboardData = 0x60;
constexpr uint16_t kKeyboardStatus = 0x64;
constexpr uint8_t kOutputFull = 0x01;
constexpr uint8_t kBreakBit = 0x80;
constexpr uint8_t kExtendedPrefix = 0xE0;
constexpr uint8_t kLeftCtrl = 0x1D;  // right Ctrl: the same after the prefix
constexpr uint8_t kLeftShift = 0x2A;
constexpr uint8_t kRightShift = 0x36;
constexpr int kCtrlC = 0x03;

// Set-1 make codes 0x00-0x39 to characters; 0 for keys without one.
constexpr char kKeyMap[] =
    "\0\x1b"
    "1234567890-=\b\t"
    "qwertyuiop[]\r\0"
    "asdfghjkl;'`\0\\"
    "zxcvbnm,./\0*\0 ";

constexpr int kBufferSize = 16;
volatile uint8_t buffer[kBufferSize];
volatile uint8_t head = 0;  // written by the interrupt only
volatile uint8_t tail = 0;  // written by the main flow only
bool ctrl = false;
bool shift = false;
bool extended = false;

SignalHandler sigintHandler = nullptr;

int Peek() { return head == tail ? -1 : buffer[tail % kBufferSize]; }
void Take() { tail = static_cast<uint8_t>(tail + 1); }

}  // namespace

namespace barepc {

void KeyboardInterrupt() {
  while (InByte(kKeyboardStatus) & kOutputFull) {
    const uint8_t code = InByte(kKeyboardData);
    if (code == kExtendedPrefix) {
      extended = true;
      continue;
    }
    const bool released = code & kBreakBit;
    const uint8_t key = code & static_cast<uint8_t>(~kBreakBit);
    const bool wasExtended = extended;
    extended = false;
    if (key == kLeftCtrl) {
      ctrl = !released;
      continue;
    }
    if (!wasExtended && (key == kLeftShift || key == kRightShift)) {
      shift = !released;
      continue;
    }
    if (released || wasExtended || key >= sizeof kKeyMap - 1) continue;
    int c = static_cast<unsigned char>(kKeyMap[key]);
    if (c == 0) continue;
    if (ctrl && c >= 'a' && c <= 'z') {
      c = c - 'a' + 1;
    } else if (shift && c >= 'a' && c <= 'z') {
      c = c - 'a' + 'A';
    }
    if (static_cast<uint8_t>(head - tail) < kBufferSize) {
      buffer[head % kBufferSize] = static_cast<uint8_t>(c);
      head = static_cast<uint8_t>(head + 1);
    }
  }
  OutByte(kPic1Command, kPicEndOfInterrupt);
}

void CheckBreak() {
  if (Peek() != kCtrlC) return;
  Take();
  if (sigintHandler) {
    sigintHandler(SIGINT);
    return;
  }
  // No handler: the default action, the program ends.
  PowerOff(128 + SIGINT);
}

}  // namespace barepc

void InstallSigintHandler(SignalHandler handler) { sigintHandler = handler; }

bool KeyPressed() {
  barepc::CheckBreak();
  return Peek() >= 0;
}

int ReadKey() {
  for (;;) {
    const int key = Peek();
    if (key >= 0) {
      Take();
      return key;
    }
    asm volatile("sti; hlt" : : : "memory");
  }
}
