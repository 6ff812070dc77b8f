// A host serial device as the line of the virtual PC's first serial port:
// opening it exclusively and raw, or saying which device it is not and
// why, and what to do about it.
#include "host/serial_device.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host.h"
#include "host/serial_parts.h"

namespace host {
namespace {

// Devices the user could name instead.
std::vector<std::string> SerialDevicesPresent() { return HostSerialDevices(); }

std::string DeviceList() {
  const std::vector<std::string> paths = SerialDevicesPresent();
  if (paths.empty()) return "picpull: no serial devices were found on this computer";
  std::string text = "picpull: serial devices on this computer: ";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i];
  return text + " (choose one with PICPULL_COM1)";
}

// What to do about a device the user may not open.
std::string PermissionAdvice(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && st.st_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    const struct group* g = getgrgid(st.st_gid);
    const std::string group = g ? g->gr_name : std::to_string(st.st_gid);
    return "picpull: add yourself to the group '" + group + "' that owns it (sudo usermod -aG " + group +
           " $USER) and log in again";
  }
  return "picpull: ask the administrator of this computer for read and write access to it";
}

// The message for a device that cannot be opened, error the OS's reason.
std::string OpenFailure(const std::string& path, int error) {
  const std::string head = "picpull: cannot open the serial device " + path + ": ";
  const std::string why = " (" + std::string(strerror(error)) + ")";
  std::string text;
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      text = head + "no such device" + why;
      break;
    case EIO:
      // A built-in port the kernel knows but found no chip for.
      text = head + "there is no serial port behind it" + why;
      break;
    case EACCES:
    case EPERM:
      text = "picpull: you may not use the serial device " + path + why + "\n" + PermissionAdvice(path);
      break;
    case EBUSY:
      // The right device, only taken: other devices are no help.
      return head + "it is in use by another program" + why;
    case ENOTTY:
      text = "picpull: " + path + " is not a serial device" + why;
      break;
    default:
      text = head + strerror(error);
      break;
  }
  return text + "\n" + DeviceList();
}

// Why the terminal open on fd is no camera's line, or "" when it may be
// one: the program's own controlling terminal (/dev/tty among its names),
// a console (ConsoleDevice), the terminal of one of its standard
// descriptors (the user's keyboard and screen, or a log), or a
// pseudo-terminal's master side (/dev/ptmx makes a new one, with nothing
// at the other end). Each would have the program drive a terminal for its
// whole time of retries.
std::string OwnTerminal(const std::string& path, int fd) {
  const pid_t session = getsid(0);
  if (session >= 0 && tcgetsid(fd) == session)
    return "picpull: " + path + " is this program's own terminal, not the camera's line";
  struct stat device;
  if (fstat(fd, &device) == 0 && S_ISCHR(device.st_mode)) {
    if (std::string why = ConsoleDevice(path, device.st_rdev); !why.empty()) return why;
    static const char* const kStandard[] = {"input", "output", "error"};
    for (int standard = 0; standard <= 2; ++standard) {
      struct stat st;
      if (isatty(standard) && fstat(standard, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev)
        return "picpull: " + path + " is the terminal of this program's standard " + kStandard[standard] +
               ", not the camera's line";
    }
  }
  if (ptsname(fd) != nullptr)
    return "picpull: " + path +
           " is the master side of a new pseudo-terminal, with no camera at the other end: name a "
           "pseudo-terminal's other side, the /dev/pts/N that camsim prints";
  return "";
}

}  // namespace

std::string ConsoleDevice(const std::string& path, dev_t rdev) {
  const HostConsole console = HostConsoleOf(rdev);
  switch (console.kind) {
    case HostConsole::kVirtual:
      if (console.number == 0)
        return "picpull: " + path + " is the virtual console on this computer's screen, not the camera's line";
      return "picpull: " + path + " is virtual console " + std::to_string(console.number) +
             " of this computer, not the camera's line";
    case HostConsole::kSystem:
      return "picpull: " + path + " is the system console, not the camera's line";
    case HostConsole::kNone:
      break;
  }
  return "";
}

Result<std::unique_ptr<SerialDevice>> OpenSerialDevice(const std::string& path) {
  // A console is refused before it is opened: opening a virtual console
  // that is not in use sets one up.
  struct stat named;
  if (stat(path.c_str(), &named) == 0 && S_ISCHR(named.st_mode)) {
    if (std::string why = ConsoleDevice(path, named.st_rdev); !why.empty()) return Refusal(why + "\n" + DeviceList());
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Failure{e, OpenFailure(path, e)};
  }
  if (std::string why = OwnTerminal(path, fd); !why.empty()) {
    close(fd);
    return Refusal(why + "\n" + DeviceList());
  }
  const auto fail = [&](int e) {
    close(fd);
    return Failure{e, OpenFailure(path, e)};
  };
  struct termios original;
  if (tcgetattr(fd, &original) != 0) return fail(errno);
  // A lock first, which holds for root too, and only then the tty's own
  // exclusive mode, which would otherwise be left on a device another
  // program has open.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  if (ioctl(fd, TIOCEXCL) != 0) return fail(errno);

  int slot = 0;
  while (slot < kMaxSerialDevices && g_savedSerial[slot].fd >= 0) ++slot;
  if (slot == kMaxSerialDevices) {
    ioctl(fd, TIOCNXCL);
    close(fd);
    return Refusal("picpull: cannot open the serial device " + path + ": too many serial devices open");
  }
  g_savedSerial[slot].original = original;
  g_savedSerial[slot].quieted = 0;
  g_savedSerial[slot].fd = fd;

  // Raw: no line editing, no translation, no signals, no software or
  // hardware flow control (the driver does its own); modem status ignored;
  // reads return what is there without waiting.
  struct termios raw = original;
  cfmakeraw(&raw);
  raw.c_iflag &= ~(IXON | IXOFF | IXANY);
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cflag &= ~CRTSCTS;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int e = errno;
    g_savedSerial[slot].fd = -1;
    ioctl(fd, TIOCNXCL);
    close(fd);
    return Failure{e, "picpull: cannot set up the serial device " + path + ": " + strerror(e) + "\n" + DeviceList()};
  }
  // What came in before the machine was switched on is not part of this run.
  tcflush(fd, TCIFLUSH);
  return MakeTermiosDevice(path, fd, slot, raw);
}

}  // namespace host
