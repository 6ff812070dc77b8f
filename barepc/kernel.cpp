// The bare PC's start: from the multiboot loader to the program's main,
// which ends in PowerOff. The arguments come percent-encoded on the command
// line after a "--", since the loader may put the kernel's file name first;
// before it, the word channel=com2 sends the channel over COM2 even where
// a debug console answers.
#include <cstdio>
#include <cstring>

#include "barepc/channel.h"
#include "barepc/kernel.h"
#include "platform/process.h"

extern "C" int main(int argc, char** argv);
extern "C" void (*__init_array_start[])();
extern "C" void (*__init_array_end[])();
extern "C" char end[];  // the end of the kernel image (link.ld)

namespace {

constexpr uint32_t kMultibootMagic = 0x2BADB002;
constexpr uint32_t kHasMemory = 1u << 0;
constexpr uint32_t kHasCommandLine = 1u << 2;
constexpr int kMaxArgs = 64;
constexpr size_t kCommandLineSize = 4096;
// What stays free below the top of memory: the kernel keeps nothing there,
// but a loader may.
constexpr uintptr_t kTopReserve = 0x10000;

struct MultibootInfo {
  uint32_t flags;
  uint32_t memLower;  // KB below 1 MB
  uint32_t memUpper;  // KB above 1 MB
  uint32_t bootDevice;
  uint32_t cmdline;
};

char commandLine[kCommandLineSize];
char* args[kMaxArgs + 1];

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one word in place; returns where the next one starts.
char* DecodeWord(char* p) {
  char* out = p;
  while (*p && *p != ' ') {
    if (*p == '%' && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
      *out++ = static_cast<char>(HexDigit(p[1]) * 16 + HexDigit(p[2]));
      p += 3;
    } else {
      *out++ = *p++;
    }
  }
  const bool more = *p == ' ';
  *out = '\0';
  return more ? p + 1 : p;
}

// Whether the words before the "--" hold channel=com2.
bool ForcesCom2(const char* source) {
  static constexpr char kWord[] = "channel=com2";
  constexpr size_t kLength = sizeof kWord - 1;
  const char* p = source;
  while (*p) {
    while (*p == ' ') ++p;
    const char* word = p;
    while (*p && *p != ' ') ++p;
    const size_t length = static_cast<size_t>(p - word);
    if (length == 2 && word[0] == '-' && word[1] == '-') return false;
    if (length == kLength && strncmp(word, kWord, kLength) == 0) return true;
  }
  return false;
}

int SplitArguments(const char* source) {
  strncpy(commandLine, source, kCommandLineSize - 1);
  char* p = strstr(commandLine, "-- ");
  if (p == commandLine || (p && p[-1] == ' ')) {
    p += 3;
  } else {
    p = commandLine + strlen(commandLine);
  }
  int argc = 0;
  while (*p && argc < kMaxArgs) {
    while (*p == ' ') ++p;
    if (!*p) break;
    args[argc++] = p;
    const bool empty = p[0] == '%' && (p[1] == ' ' || p[1] == '\0');
    p = DecodeWord(p);
    if (empty) args[argc - 1][0] = '\0';
  }
  if (argc == 0) args[argc++] = const_cast<char*>("picpull");
  args[argc] = nullptr;
  return argc;
}

}  // namespace

extern "C" [[noreturn]] void KernelMain(uint32_t magic, const MultibootInfo* info) {
  barepc::InstallInterruptTable();
  barepc::SetUpTimer();
  const char* source = "";
  if (magic == kMultibootMagic && (info->flags & kHasCommandLine)) source = reinterpret_cast<const char*>(info->cmdline);
  barepc::OpenChannel(ForcesCom2(source));
  barepc::SendFrames(barepc::channel::kStart, -1, barepc::channel::kStartText, sizeof barepc::channel::kStartText - 1);
  if (magic == kMultibootMagic && (info->flags & kHasMemory)) {
    uintptr_t top = 0x100000 + static_cast<uintptr_t>(info->memUpper) * 1024 - kTopReserve;
    const uintptr_t kernelEnd = reinterpret_cast<uintptr_t>(end);
    // The channel's buffer at the top of memory, the heap below it.
    if (barepc::ChannelIsBuffered() && top > kernelEnd) {
      const size_t size = barepc::ChannelBufferSize(top - kernelEnd);
      if (size < top - kernelEnd) {
        top -= size;
        barepc::SetChannelBuffer(reinterpret_cast<uint8_t*>(top), size);
      }
    }
    barepc::SetHeapLimit(top);
  }
  for (void (**ctor)() = __init_array_start; ctor != __init_array_end; ++ctor) (*ctor)();
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  const int argc = SplitArguments(source);
  // The BIOS left interrupts off for the loader; the program expects them on.
  asm volatile("sti");
  Exit(main(argc, args));
}
