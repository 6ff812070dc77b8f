// The programs on a real serial driver: Debian's own kernel, booted under
// QEMU's software emulation, runs this tree's programs from an initramfs
// (scripts/build-initramfs) on its 8250 driver. The guest's ttyS1 is wired
// to camsim on the host through QEMU's serial chardev, so that camsim sees
// every speed the driver sets; the guest's init (tests/system/kernel/init) runs
// the cases it is given and sends back what they left as a tar stream on
// ttyS2. The same runs on the virtual PC with the simulated camera must
// give the same files, console text and status.
//
// The tests named Usb* boot the same kernel with its USB-serial driver
// (ftdi_sio) on QEMU's FTDI adapter (usb-serial on qemu-xhci), camsim on
// the adapter's chardev; the guest asks for the adapter to be unplugged
// and plugged back on its console, and the test does it on QEMU's monitor.
//
// What a pty cannot show and this can: a port whose own settings are the
// kernel's defaults (line editing, echo, XON/XOFF), the driver's modem
// lines, its carrier check (clocal), its closing wait, and its exclusive
// open.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

const std::string kQemu = PICPULL_QEMU;
const std::string kKernel = PICPULL_KERNEL;
const std::string kInitramfs = PICPULL_INITRAMFS;

// One case of the guest's init: NAME:KIND:PROGRAM[:ARG...].
struct GuestCase {
  std::string name;
  std::string kind;  // run, next, term, int, busy, noclocal
  std::string program;
  std::vector<std::string> args;

  std::string Word() const {
    std::string word = name + ":" + kind + ":" + program;
    for (const std::string& a : args) word += ":" + a;
    return word;
  }
};

class KernelGuest : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    struct stat st;
    ASSERT_EQ(stat(kKernel.c_str(), &st), 0) << kKernel << " is missing: run scripts/install-deps --test";
    ASSERT_EQ(stat(kInitramfs.c_str(), &st), 0) << kInitramfs << " is missing: run scripts/build-initramfs";
    results_ = root_ + "/results";
    mkdir(results_.c_str(), 0755);
  }

  // Boots the guest with camsim serving its ttyS1 (or with usb its
  // ttyUSB0) with these options and runs the cases; their results land in
  // results_/NAME. camsim's log is in CameraLog().
  void Boot(const std::vector<std::string>& camera, const std::vector<GuestCase>& cases, bool usb = false) {
    std::vector<std::string> options = camera;
    options.push_back("log=" + CameraLog());
    ASSERT_TRUE(camsim_.Start(options));
    std::string append = std::string("console=ttyS0 quiet panic=-1 ") + (usb ? "camera_port=ttyUSB0 " : "") + "--";
    for (const GuestCase& c : cases) {
      append += ' ';
      append += c.Word();
    }
    const std::string console = root_ + "/console.log";
    const std::string tar = root_ + "/results.tar";
    const std::string monitor = root_ + "/monitor";
    Child qemu;
    std::vector<std::string> args = {
        "-nodefaults", "-display", "none", "-no-reboot", "-accel", "tcg", "-m", "256",
        "-kernel", kKernel, "-initrd", kInitramfs, "-append", append,
        "-serial", "file:" + console,
        "-chardev", "serial,id=camera,path=" + camsim_.path};
    // With usb ttyS1 is there but wired to nothing, so that the results
    // stay on ttyS2.
    const std::vector<std::string> wiring =
        usb ? std::vector<std::string>{"-serial", "null", "-device", "qemu-xhci", "-device", kAdapter, "-monitor",
                                       "unix:" + monitor + ",server=on,wait=off"}
            : std::vector<std::string>{"-serial", "chardev:camera"};
    args.insert(args.end(), wiring.begin(), wiring.end());
    args.insert(args.end(), {"-serial", "file:" + tar});
    ASSERT_TRUE(qemu.Start(kQemu, args, {}));
    // The guest's requests on its console, answered on the monitor in turn.
    const int64_t deadline = NowMs() + 170000;
    size_t answered = 0;
    while (usb && qemu.Running() && NowMs() < deadline) {
      qemu.Await([&] { return Requests(ReadFile(console)).size() > answered; }, 100);
      const std::vector<std::string> requests = Requests(ReadFile(console));
      for (; answered < requests.size(); ++answered) {
        const std::string command = requests[answered] == "unplug" ? "device_del adapter" : "device_add " + kAdapter;
        // The unplugged adapter holds the chardev for a moment after it is
        // gone, which device_add refuses ("is in use") until then.
        std::string said;
        for (const int64_t until = NowMs() + 10000;; usleep(100000)) {
          said = Monitor(monitor, command);
          if (said.find("is in use") == std::string::npos || NowMs() > until) break;
        }
        EXPECT_NE(said, "") << command << ": the monitor did not answer";
        EXPECT_EQ(said.find("Error"), std::string::npos) << command << ":\n" << said;
      }
    }
    const int status = qemu.Wait(static_cast<int>(std::max<int64_t>(deadline - NowMs(), 1)));
    EXPECT_EQ(camsim_.Stop(), 0);
    ASSERT_EQ(status, 0) << qemu.out << qemu.err << "\nguest console:\n" << ReadFile(console);
    RunOptions o;
    o.dir = results_;
    const RunResult untar = RunProgram("/bin/tar", {"-xf", tar}, o);
    ASSERT_EQ(untar.status, 0) << untar.err << "\nguest console:\n" << ReadFile(console);
    console_ = ReadFile(console);
  }

  // QEMU's FTDI adapter on the camera's chardev, as plugged in.
  static inline const std::string kAdapter = "usb-serial,chardev=camera,id=adapter";

  // What the guest asked for on its console so far: unplug, replug.
  static std::vector<std::string> Requests(const std::string& console) {
    std::vector<std::string> requests;
    const std::string mark = "picpull-guest: ";
    for (size_t at = console.find(mark); at != std::string::npos; at = console.find(mark, at + 1)) {
      const std::string word = console.substr(at + mark.size(), console.find_first_of("\r\n", at) - at - mark.size());
      if (word == "unplug" || word == "replug") requests.push_back(word);
    }
    return requests;
  }

  // Runs one command on QEMU's human monitor at this socket and waits for
  // its prompt after it; what the monitor said, or "" when that prompt did
  // not come within 10 s.
  static std::string Monitor(const std::string& socketPath, const std::string& command) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    const std::string line = command + "\n";
    ok = ok && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // The banner's prompt, then the one after the command's output.
    std::string text;
    const int64_t deadline = NowMs() + 10000;
    while (ok && Occurrences(text, "(qemu) ") < 2) {
      struct pollfd p = {fd, POLLIN, 0};
      if (NowMs() > deadline || poll(&p, 1, 100) < 0) ok = false;
      char buffer[512];
      const ssize_t n = p.revents ? read(fd, buffer, sizeof buffer) : 0;
      if (n < 0 || (n == 0 && p.revents)) ok = false;
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ok ? text : "";
  }

  std::string CameraLog() const { return root_ + "/camera.log"; }
  std::string Result(const std::string& name, const std::string& what) const {
    return ReadFile(results_ + "/" + name + "/" + what);
  }
  int Status(const std::string& name, const std::string& sub = "") const {
    const std::string text = Result(sub.empty() ? name : name + "/" + sub, "status");
    return text == "<missing>" ? -1 : std::atoi(text.c_str());
  }

  // The same program, arguments and camera on the virtual PC, with the
  // simulated camera inside the program.
  RunResult OnTheVirtualPc(const GuestCase& c, const std::vector<std::string>& camera, const std::string& dir) {
    std::string options;
    for (const std::string& o : camera) options += (options.empty() ? "" : ",") + o;
    RunOptions o;
    o.dir = dir;
    o.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", options}};
    return RunProgram(ProgramPath(c.program), c.args, o);
  }

  static std::string ProgramPath(const std::string& program) {
    if (program == "picpull57") return kPicpull57;
    if (program == "picpull115") return kPicpull115;
    return kPicpull38;
  }

  // The case's files, console text and status are the virtual PC's.
  void ExpectSameAsVirtualPc(const GuestCase& c, const std::vector<std::string>& camera) {
    const std::string& name = c.name;
    SCOPED_TRACE(name);
    const std::string dir = Work("virtual-" + c.name);
    const RunResult expected = OnTheVirtualPc(c, camera, dir);
    EXPECT_EQ(Status(name), expected.status) << Result(name, "err") << "\nguest console:\n" << console_;
    EXPECT_EQ(Result(name, "out"), expected.out);
    EXPECT_EQ(Result(name, "err"), expected.err);
    const std::string files = results_ + "/" + name + "/files";
    const std::vector<std::string> names = Names(dir);
    EXPECT_EQ(Names(files), names);
    for (const std::string& n : names) ExpectSameBytes(files + "/" + n, ReadFile(dir + "/" + n));
  }

  // A flag word of the port's settings before the case (stty -g: iflag,
  // oflag, cflag, lflag, in hex).
  unsigned long SettingBefore(const std::string& name, int field) const {
    std::string text = Result(name, "stty-before");
    for (int i = 0; i < field && text.find(':') != std::string::npos; ++i) text = text.substr(text.find(':') + 1);
    return std::strtoul(text.c_str(), nullptr, 16);
  }

  // The port's settings are as they were before the case.
  void ExpectPortAsBefore(const std::string& name) {
    const std::string before = Result(name, "stty-before");
    EXPECT_NE(before, "<missing>") << name;
    EXPECT_EQ(Result(name, "stty-after"), before) << name;
  }

  Camsim camsim_;
  std::string results_, console_;
};

// Three small pictures with thumbnails: a few seconds a download.
const std::vector<size_t> kPictures = {1500, 2500, 1200};
const std::vector<size_t> kThumbnails = {700, 2500, 600};

// The three programs and the thumbnails, one after another on the same
// port, as a user runs them; the kernel's defaults are on the port
// between them.
TEST_F(KernelGuest, DownloadsAreTheVirtualPcs) {
  MakeCard(kPictures, kThumbnails);
  const std::vector<std::string> camera = {"card=" + card_, "packet=1000"};
  const std::vector<GuestCase> cases = {
      {"thumbnails", "run", "picpull57", {"-T"}},
      {"pictures57", "run", "picpull57", {}},
      {"pictures115", "run", "picpull115", {"-f", "2"}},
      {"pictures38", "run", "picpull38", {}},
  };
  Boot(camera, cases);
  for (const GuestCase& c : cases) {
    ExpectSameAsVirtualPc(c, camera);
    ExpectPortAsBefore(c.name);
  }
  // The port's settings between the runs are the kernel's own: line
  // editing, echo, XON/XOFF.
  EXPECT_EQ(SettingBefore("thumbnails", 0) & IXON, static_cast<unsigned long>(IXON));
  EXPECT_EQ(SettingBefore("thumbnails", 3) & (ICANON | ECHO), static_cast<unsigned long>(ICANON | ECHO));
  EXPECT_EQ(Occurrences(ReadFile(CameraLog()), "rejected"), 0u) << ReadFile(CameraLog());
}

// SIGTERM, and SIGINT as Ctrl-C sends it, in the middle of a picture;
// then a program that opens and closes the port at once (stty -g), then a
// download on the camera as the run left it. The run stops the
// camera with a break before it puts the port's settings back, so that
// the camera sends nothing into a port that would echo it: the next
// program does not wait for the port's output to drain, and the download
// after it finds the camera as it powers on.
TEST_F(KernelGuest, AnInterruptedRunLeavesThePortQuiet) {
  MakeCard({3000, 60000, 2000});  // the second takes five seconds at 115200 baud
  const std::vector<std::string> camera = {"card=" + card_};
  const std::vector<GuestCase> cases = {
      {"term", "term", "picpull115", {}},
      {"afterterm", "next", "picpull115", {"-t", "1"}},
      {"int", "int", "picpull115", {}},
      {"afterint", "next", "picpull115", {"-t", "1"}},
  };
  Boot(camera, cases);
  const std::string log = ReadFile(CameraLog());
  for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{{"term", 143}, {"int", 2}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Status(name), status) << Result(name, "err") << "\nguest console:\n" << console_;
    const std::string out = Result(name, "out");
    EXPECT_EQ(out.rfind(RangeOut({1}) + "002 / 003 size = 00060000 ", 0), 0u) << out;
    ExpectOnlyWholePictures(results_ + "/" + name + "/files", {1});
    ExpectPortAsBefore(name);
    // No closing wait: what is left of the run's output is gone.
    const int nextMs = std::atoi(Result(name, "next-ms").c_str());
    EXPECT_LT(nextMs, 5000) << "stty -g took " << nextMs << " ms";
  }
  // The camera as it powers on: the first wake-up is answered.
  for (const GuestCase& c : cases) {
    if (c.kind != "next") continue;
    ExpectSameAsVirtualPc(c, camera);
    ExpectPortAsBefore(c.name);
  }
  // Nothing came back to the camera: each interrupted run sent a break
  // (as the guest did to reset the camera before each), and the port
  // echoed nothing.
  EXPECT_EQ(Occurrences(log, "break on the line (a NUL at "), 4u) << log;
  EXPECT_EQ(Occurrences(log, "rejected"), 0u) << log;
}

// The port as a user may find it: held by another program, and with the
// carrier check on (clocal off), where QEMU's pty has no carrier to give.
TEST_F(KernelGuest, TheDriversOwnChecks) {
  MakeCard({3000, 4000, 2000});
  const std::vector<std::string> camera = {"card=" + card_};
  const std::vector<GuestCase> cases = {
      {"busy", "busy", "picpull115", {}},
      {"noclocal", "noclocal", "picpull57", {}},
  };
  Boot(camera, cases);
  // The first program runs as if alone.
  ExpectSameAsVirtualPc(cases[0], camera);
  ExpectPortAsBefore("busy");
  // A second one, as root (the lock) and as another user (the tty's
  // exclusive mode, which root passes), is refused at once.
  for (const char* sub : {"second", "other"}) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(Status("busy", sub), 1);
    EXPECT_EQ(Result(std::string("busy/") + sub, "out"), "");
    EXPECT_EQ(Result(std::string("busy/") + sub, "err"),
              "picpull: cannot open the serial device /dev/ttyS1: it is in use by another program (Device or "
              "resource busy)\n");
    EXPECT_EQ(Names(results_ + "/busy/" + sub + "/files"), std::vector<std::string>{});
  }
  EXPECT_EQ(Result("busy/other", "uid"), "1000\n");
  // While the program has the port, the driver has DTR and RTS up; QEMU's
  // pty at the far end has no modem lines, so CTS, DSR and DCD are down.
  const std::string driver = Result("busy", "driver");
  const size_t at = driver.find("\n1: ");
  ASSERT_NE(at, std::string::npos) << driver;
  const std::string ttyS1 = driver.substr(at + 1, driver.find('\n', at + 1) - at - 1);
  EXPECT_NE(ttyS1.find("uart:16550A"), std::string::npos) << ttyS1;
  EXPECT_NE(ttyS1.find(" RTS|DTR"), std::string::npos) << ttyS1;
  for (const char* line : {"CTS", "DSR", "CD", "RI"}) EXPECT_EQ(ttyS1.find(line), std::string::npos) << ttyS1;
  // Without clocal the open does not wait for a carrier, and the port
  // keeps it off.
  ExpectSameAsVirtualPc(cases[1], camera);
  ExpectPortAsBefore("noclocal");
  EXPECT_EQ(SettingBefore("noclocal", 2) & CLOCAL, 0u);
  EXPECT_EQ(SettingBefore("busy", 2) & CLOCAL, static_cast<unsigned long>(CLOCAL));
}

// The same downloads on the USB-serial driver, on QEMU's FTDI adapter.
TEST_F(KernelGuest, UsbDownloadsAreTheVirtualPcs) {
  MakeCard(kPictures, kThumbnails);
  const std::vector<std::string> camera = {"card=" + card_, "packet=1000"};
  const std::vector<GuestCase> cases = {
      {"thumbnails", "run", "picpull57", {"-T"}},
      {"pictures57", "run", "picpull57", {}},
      {"pictures115", "run", "picpull115", {"-f", "2"}},
      {"pictures38", "run", "picpull38", {}},
  };
  Boot(camera, cases, true);
  for (const GuestCase& c : cases) {
    ExpectSameAsVirtualPc(c, camera);
    ExpectPortAsBefore(c.name);
  }
  EXPECT_EQ(Occurrences(ReadFile(CameraLog()), "rejected"), 0u) << ReadFile(CameraLog());
}

// On the USB-serial driver: SIGTERM in the middle of a picture, then a
// download on the camera as the run left it; then the adapter unplugged in
// the middle of a picture, and plugged back for a download after it.
TEST_F(KernelGuest, UsbAnInterruptedOrUnpluggedRun) {
  MakeCard({3000, 60000, 2000});  // the second takes five seconds at 115200 baud
  const std::vector<std::string> camera = {"card=" + card_};
  const std::vector<GuestCase> cases = {
      {"term", "term", "picpull115", {}},
      {"afterterm", "next", "picpull115", {"-t", "1"}},
      {"unplug", "unplug", "picpull115", {}},
      {"afterunplug", "run", "picpull115", {"-t", "1"}},
  };
  Boot(camera, cases, true);
  for (const auto& [name, status] : std::vector<std::pair<std::string, int>>{{"term", 143}, {"unplug", 1}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Status(name), status) << Result(name, "err") << "\nguest console:\n" << console_;
    const std::string out = Result(name, "out");
    EXPECT_EQ(out.rfind(RangeOut({1}) + "002 / 003 size = 00060000 ", 0), 0u) << out;
    ExpectOnlyWholePictures(results_ + "/" + name + "/files", {1});
  }
  ExpectPortAsBefore("term");
  EXPECT_LT(std::atoi(Result("term", "next-ms").c_str()), 5000) << Result("term", "next-ms");
  // The progress line as far as it came, then the message.
  const std::string err = Result("unplug", "err");
  const std::string gone = "\npicpull: the serial device /dev/ttyUSB0 went away (hung up)\n";
  EXPECT_EQ(err.find(gone), err.size() - gone.size()) << err;
  EXPECT_EQ(err.find_first_not_of(".\n"), err.size() - gone.size() + 1) << err;
  for (const GuestCase& c : cases) {
    if (c.name.rfind("after", 0) != 0) continue;
    ExpectSameAsVirtualPc(c, camera);
    ExpectPortAsBefore(c.name);
  }
}

}  // namespace
