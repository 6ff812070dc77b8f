#include "pcrun/qemu.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pcrun {

namespace {

// The words of a variable, split at blanks.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text ? text : ""; ; ++p) {
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') return words;
    } else {
      word += *p;
    }
  }
}

// How QEMU boots an image: as a CD (ISO 9660), a floppy, or else a disk.
std::vector<std::string> BootImage(const std::string& image) {
  char magic[5] = {};
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  off_t size = -1;
  if (fd >= 0) {
    if (pread(fd, magic, sizeof magic, 0x8001) != static_cast<ssize_t>(sizeof magic)) magic[0] = '\0';
    size = lseek(fd, 0, SEEK_END);
    close(fd);
  }
  if (memcmp(magic, "CD001", sizeof magic) == 0) return {"-drive", "file=" + image + ",format=raw,media=cdrom,readonly=on", "-boot", "d"};
  constexpr off_t kLargestFloppy = 2880 * 1024;
  if (size > 0 && size <= kLargestFloppy) {
    return {"-drive", "file=" + image + ",format=raw,if=floppy,readonly=on", "-boot", "a"};
  }
  // A disk takes its writes in a scratch layer: the image stays as it was.
  return {"-drive", "file=" + image + ",format=raw,snapshot=on", "-boot", "c"};
}

}  // namespace

std::vector<std::string> QemuCommand(const Boot& boot) {
  const bool com2 = !boot.channelPty.empty();
  std::vector<std::string> qemuArgs = {boot.qemu, "-nodefaults", "-display", "none", "-no-reboot", "-accel", "tcg"};
  if (boot.image.empty()) {
    // The kernel takes COM2 even where the machine has a debug console.
    qemuArgs.insert(qemuArgs.end(), {"-kernel", boot.kernel, "-append",
                                     (com2 ? "channel=com2 " : "") + EncodeArguments(boot.programArgs)});
  } else {
    const std::vector<std::string> image = BootImage(boot.image);
    qemuArgs.insert(qemuArgs.end(), image.begin(), image.end());
  }
  // COM1 on the camera's terminal: the guest's divisor and line control
  // reach its termios, as on a cable.
  qemuArgs.insert(qemuArgs.end(), {"-chardev", "serial,id=com1,path=" + boot.cameraPty, "-serial", "chardev:com1"});
  if (com2) {
    qemuArgs.insert(qemuArgs.end(), {"-chardev", "serial,id=com2,path=" + boot.channelPty, "-serial", "chardev:com2"});
  } else {
    qemuArgs.insert(qemuArgs.end(), {"-debugcon", "stdio", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"});
  }
  qemuArgs.insert(qemuArgs.end(), {"-chardev", "socket,id=monitor,path=" + boot.monitor + ",server=on,wait=off",
                                   "-mon", "chardev=monitor,mode=readline"});
  for (const std::string& w : Words(getenv("PICPULL_PC_QEMU_ARGS"))) qemuArgs.push_back(w);
  return qemuArgs;
}

std::string EncodeArguments(const std::vector<std::string>& args) {
  std::string line = "--";
  for (const std::string& a : args) {
    line += ' ';
    for (unsigned char c : a) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_./:+=@", c)) {
        line += static_cast<char>(c);
      } else {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        line += hex;
      }
    }
    if (a.empty()) line += '%';  // a lone % is the empty argument
  }
  return line;
}

}  // namespace pcrun
