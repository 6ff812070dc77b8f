// The bare PC's start: from the multiboot loader to the program's main,
// which ends in PowerOff. The arguments come percent-encoded on the command
// line after a "--", since the loader may put the kernel's file name first.
#include <cstdio>
#include <cstring>

#include "barepc/channel.h"
#include "barepc/kernel.h"
#include "platform/process.h"

extern "C" int main(int argc, char** argv);
extern "C" void (*__init_array_start[])();
extern "C" void (*__init_array_end[])();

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
  pc::InstallInterruptTable();
  pc::SetUpTimer();
  pc::OpenChannel();
  pc::SendFrames(pcchannel::kStart, -1, pcchannel::kStartText, sizeof pcchannel::kStartText - 1);
  if (magic == kMultibootMagic && (info->flags & kHasMemory)) {
    pc::SetHeapLimit(0x100000 + static_cast<uintptr_t>(info->memUpper) * 1024 - kTopReserve);
  }
  const char* source = "";
  if (magic == kMultibootMagic && (info->flags & kHasCommandLine)) source = reinterpret_cast<const char*>(info->cmdline);
  for (void (**ctor)() = __init_array_start; ctor != __init_array_end; ++ctor) (*ctor)();
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  const int argc = SplitArguments(source);
  // The BIOS left interrupts off for the loader; the program expects them on.
  asm volatile("sti");
  Exit(main(argc, args));
}
