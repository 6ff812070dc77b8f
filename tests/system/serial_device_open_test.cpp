// Opening the host serial device: one that is in use, busy or a console,
// and the messages for a device that cannot be opened, which name the
// device, the reason and the devices that exist.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/system/serial_device_fixture.h"

namespace serial_device_test {
namespace {

TEST_F(SerialDeviceTest, ADeviceInUseIsRefusedUntilItIsClosed) {
  auto line = Open();
  ASSERT_TRUE(line);
  const host::Result<std::unique_ptr<host::SerialDevice>> again = host::OpenSerialDevice(pty_.path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Error(), EBUSY);
  const std::string& error = again.Reason();
  EXPECT_EQ(Lines(error)[0].rfind("picpull: cannot open the serial device " + pty_.path +
                                      ": it is in use by another program (",
                                  0),
            0u)
      << error;
  line.reset();
  EXPECT_TRUE(Open());
}

// Opens `path` in a child process, as an unprivileged user when the test
// runs as root (root may open a tty another program holds exclusively), and
// returns what the open said.
std::string OpenElsewhere(const std::string& path, bool* opened) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      const uid_t uid = nobody ? nobody->pw_uid : 65534;
      const gid_t gid = nobody ? nobody->pw_gid : 65534;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    }
    const host::Result<std::unique_ptr<host::SerialDevice>> device = host::OpenSerialDevice(path);
    const bool ok = device.Ok();
    const std::string error = ok ? "" : device.Reason();
    if (write(pipeFds[1], error.data(), error.size()) != static_cast<ssize_t>(error.size())) _exit(3);
    _exit(ok ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
  *opened = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return text;
}

// A device that is there but taken is named with its reason alone: the
// devices that exist are no help, the user has the right one.
TEST(SerialDeviceOpenTest, ABusyDeviceIsOneLineWithoutTheDevicesThatExist) {
  struct Case {
    const char* holder;
    bool exclusiveTty;  // a terminal program's TIOCEXCL, else another picpull
  };
  const Case cases[] = {{"another picpull", false}, {"a terminal program", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    // Anyone may open it but for the holder.
    ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0);
    std::unique_ptr<Line> held;
    if (c.exclusiveTty) {
      ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
    } else {
      host::Result<std::unique_ptr<host::SerialDevice>> device = host::OpenSerialDevice(pty.path);
      ASSERT_TRUE(device) << device.Reason();
      held = std::move(device).Value();
    }
    bool opened = true;
    const std::string error = OpenElsewhere(pty.path, &opened);
    EXPECT_FALSE(opened);
    EXPECT_EQ(error.rfind("picpull: cannot open the serial device " + pty.path + ": it is in use by another program (",
                          0),
              0u)
        << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find("serial devices"), std::string::npos) << error;
  }
}

#ifndef PICPULL_PORTABLE_HOST
// The consoles are known by their device numbers, whatever their names;
// the tty driver's other devices, ptys and the serial drivers' devices
// may each be a camera's line (tests/system/shell_test.cpp runs the
// program on the consoles themselves).
TEST(SerialDeviceOpenTest, ConsolesAreKnownByTheirDeviceNumbers) {
  struct Case {
    unsigned int major, minor;
    const char* named;  // as which a user would know it
    std::string reason;  // "": it may be the camera's line
  };
  const Case cases[] = {
      {4, 0, "tty0", "the virtual console on this computer's screen"},
      {4, 1, "tty1", "virtual console 1 of this computer"},
      {4, 63, "tty63", "virtual console 63 of this computer"},
      {5, 1, "console", "the system console"},
      {4, 64, "ttyS0", ""},
      {4, 255, "ttyS191", ""},
      {188, 0, "ttyUSB0", ""},
      {166, 0, "ttyACM0", ""},
      {136, 3, "pts/3", ""},
      {204, 64, "ttyAMA0", ""},
      {5, 0, "tty", ""},  // refused at open, as the program's own terminal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string why = host::ConsoleDevice("DEV", makedev(c.major, c.minor));
    EXPECT_EQ(why, c.reason.empty() ? "" : "picpull: DEV is " + c.reason + ", not the camera's line");
  }
}
#endif

TEST(SerialDeviceOpenTest, FailuresNameTheDeviceTheReasonAndTheDevicesThatExist) {
  char dir[] = "/tmp/serial_device_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/plain";
  const std::string locked = std::string(dir) + "/locked";
  for (const std::string& f : {file, locked}) {
    const int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Readable and writable by its group only: its owner is refused.
  ASSERT_EQ(chmod(locked.c_str(), 0060), 0);
  struct stat st;
  ASSERT_EQ(stat(locked.c_str(), &st), 0);
  const struct group* g = getgrgid(st.st_gid);
  const std::string group = g ? g->gr_name : std::to_string(st.st_gid);

  struct Case {
    std::string path;
    std::string reason;  // what the first line ends with, before the OS's words
    std::string advice;  // expected in a second line
    bool asRoot;         // root passes any permission check
  };
  const Case cases[] = {
      {std::string(dir) + "/ttyUSB9", "cannot open the serial device " + std::string(dir) + "/ttyUSB9: no such device",
       "", true},
      {file, file + " is not a serial device", "", true},
      {locked, "you may not use the serial device " + locked,
       "the group '" + group + "' that owns it (sudo usermod -aG " + group + " $USER) and log in again", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.asRoot && (geteuid() == 0 || st.st_gid == 0)) continue;
    const host::Result<std::unique_ptr<host::SerialDevice>> device = host::OpenSerialDevice(c.path);
    ASSERT_FALSE(device);
    const std::string& error = device.Reason();
    const std::vector<std::string> lines = Lines(error);
    ASSERT_GE(lines.size(), 2u) << error;
    EXPECT_EQ(lines[0].rfind("picpull: " + c.reason + " (", 0), 0u) << error;
    if (!c.advice.empty()) {
      EXPECT_NE(lines[1].find(c.advice), std::string::npos) << error;
    }
    // Every line is the program's, and the last one says what there is.
    for (const std::string& l : lines) EXPECT_EQ(l.rfind("picpull: ", 0), 0u) << error;
    const std::string& last = lines.back();
    EXPECT_TRUE(last.rfind("picpull: serial devices on this computer: /dev/tty", 0) == 0 ||
                last == "picpull: no serial devices were found on this computer")
        << error;
    EXPECT_LE(lines.size(), 3u) << error;
  }
  unlink(file.c_str());
  unlink(locked.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace serial_device_test
