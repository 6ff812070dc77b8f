// The programs on a terminal and a serial device: SIGQUIT and SIGPIPE on
// camsim's pty, a job in the background of an interactive shell, brought
// to the foreground or stopped under a shell's job control, and terminals
// and consoles that are no camera's line. The terminal and the device are
// left as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/terminal.h"
#include "tests/support/trace.h"
#include "tests/system/shell_fixture.h"

namespace shell_test {
namespace {

// On a serial device (camsim's pty), with the program's terminal a pty of
// its own: SIGQUIT, and SIGPIPE from a reader that goes away, put both back
// as they were.
TEST_F(Shell, DeviceAndTerminalAfterASignal) {
  Camsim camsim;
  ASSERT_TRUE(camsim.Start({"card=" + card_}));
  const struct termios deviceBefore = SettingsOf(camsim.path);
  struct Case {
    std::string name;
    std::string script;
    int sig;            // sent once picture 2 is on its way; 0: none
    int status;         // of the program
    std::vector<int> stored;  // all of them, or when a signal ended it at least these
  };
  const std::string status = root_ + "/status";
  const std::vector<Case> cases = {
      {"quit", "ulimit -c 0; exec \"$PICPULL\"", SIGQUIT, 128 + SIGQUIT, {1}},
      // A run right after another may begin with a retry of the speed
      // switch, which repeats its lines: how many pictures head lets
      // through varies.
      {"head", "{ \"$PICPULL\" 2>/dev/null; echo $? >" + Quoted(status) + "; } | head -5 >/dev/null", 0,
       128 + SIGPIPE, {}},
      // With the standard input closed the device would be descriptor 0,
      // and the camera's bytes would be read as keys.
      {"stdin_closed", "exec \"$PICPULL\" <&-", 0, 0, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    Pty pty;
    ASSERT_TRUE(pty.Opened());

    Child program;
    Child::Options o = OnTerminal(work, kPicpull115, pty.slave, pty.master);
    o.env["PICPULL_COM1"] = camsim.path;
    ASSERT_TRUE(program.Start("/bin/sh", {"-c", c.script}, o));
    if (c.sig != 0) {
      ASSERT_TRUE(program.Await([&] { return Dots(program.out) > 21; }, 30000)) << program.out;
      program.Signal(c.sig);
    }
    const int ended = program.Wait(60000);
    EXPECT_EQ(c.name == "head" ? std::atoi(ReadFile(status).c_str()) : ended, c.status) << program.out;
    if (c.status == 0) {
      ExpectPicturesIn(work, c.stored);
    } else {
      ExpectOnlyWholePictures(work, c.stored);
    }

    ExpectSameSettings(pty.Settings(), pty.before, "terminal");
    ExpectSameSettings(SettingsOf(camsim.path), deviceBefore, "device");
  }
  EXPECT_EQ(camsim.Stop(), 0);
}

// `picpull &` from an interactive shell: the job is in a process group of
// its own, not the terminal's foreground group. It must neither change the
// terminal nor be stopped for it (SIGTTOU, SIGTTIN), with tostop set too,
// and it runs to its end.
TEST_F(Shell, BackgroundJob) {
  for (bool tostop : {false, true}) {
    SCOPED_TRACE(tostop ? "tostop" : "no tostop");
    const std::string work = Work(tostop ? "tostop" : "plain");
    Pty pty;
    ASSERT_TRUE(pty.Opened());
    struct termios before = pty.before;
    if (tostop) {
      before.c_lflag |= TOSTOP;
      ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
    }

    Child job;
    Child::Options o = OnTerminal(work, kPicpull57, pty.slave, pty.master);
    o.background = true;
    ASSERT_TRUE(job.Start(kPicpull57, {}, o));
    const int status = job.Wait(60000);
    EXPECT_NE(status, Child::kStoppedStatus + SIGTTOU) << "stopped for the terminal's settings or output";
    EXPECT_NE(status, Child::kStoppedStatus + SIGTTIN) << "stopped reading keys";
    EXPECT_EQ(status, 0) << job.out;
    ExpectPicturesIn(work, {1, 2, 3});
    ExpectSameSettings(pty.Settings(), before, "terminal");
  }
}

// Brought to the foreground in the middle of a run, the job takes the
// terminal as its keyboard: Ctrl-Z is a key, which ends the run, and the
// terminal is put back.
TEST_F(Shell, BackgroundJobBroughtToTheForegroundReadsKeys) {
  const std::string work = Work("fg");
  Pty pty;
  ASSERT_TRUE(pty.Opened());
  const int master = pty.master;

  Child job;
  Child::Options o = OnTerminal(work, kPicpull115, pty.slave, master);
  o.env["PICPULL_CLOCK"] = "real";
  o.background = true;
  ASSERT_TRUE(job.Start(kPicpull115, {}, o));
  ASSERT_TRUE(job.Await([&] { return Dots(job.out) > 21; }, 30000)) << job.out;
  // Still in the background: the terminal as it was.
  struct termios now = pty.Settings();
  ExpectSameSettings(now, pty.before, "terminal in the background");

  job.Signal(SIGUSR1);  // fg
  const auto keyboard = [&] { return tcgetattr(master, &now) == 0 && !(now.c_lflag & ICANON); };
  ASSERT_TRUE(job.Await(keyboard, 10000)) << "the terminal never became the keyboard";
  EXPECT_EQ(now.c_cc[VSUSP], _POSIX_VDISABLE);
  const char ctrlZ = 0x1A;
  ASSERT_EQ(write(master, &ctrlZ, 1), 1);
  EXPECT_EQ(job.Wait(30000), 3);
  EXPECT_NE(job.out.find("Abnormal program termination"), std::string::npos) << job.out;
  ExpectOnlyWholePictures(work);
  ExpectSameSettings(pty.Settings(), pty.before, "terminal");
}

// Whether the terminal is the program's keyboard: no line editing, no
// echo, Ctrl-Z a key.
bool KeyboardMode(int master) {
  struct termios t;
  return tcgetattr(master, &t) == 0 && !(t.c_lflag & (ICANON | ECHO)) && t.c_cc[VSUSP] == _POSIX_VDISABLE;
}

// kill -TSTP, then fg, under a real shell's job control on a pty: while the
// job is stopped the terminal has the settings the program found (bash
// puts its own back too, dash does not), and after fg it is the keyboard
// again, where a key does not echo and Ctrl-Z is the key that ends a run
// (status 3), not a suspend. The same after SIGSTOP, which the program
// cannot see coming, under bash, which puts its settings back; dash
// leaves the terminal as a job stopped so left it, and cannot read its
// next command from a terminal in keyboard mode. A job stopped for longer
// than the camera waits, left to run after fg, stores the whole card: the
// line is not touched, and the picture the camera gave up is retried.
TEST_F(Shell, StoppedAndContinuedUnderAShellsJobControl) {
  std::vector<std::string> small, big, thumbs;
  WriteBlobCard(card_, kCard, {}, &small, &thumbs);
  const std::string bigCard = root_ + "/big";
  mkdir(bigCard.c_str(), 0755);
  WriteBlobCard(bigCard, {3000, 400000, 3000}, {}, &big, &thumbs);  // picture 2: half a minute at 115200 baud
  struct Case {
    std::string name;
    std::string shell;
    int stop;
    int stoppedMs;  // how long the job stays stopped
    bool ctrlZ;     // typed after fg; else the run goes to its end
  };
  const std::vector<Case> cases = {
      {"bash_tstp", "/bin/bash", SIGTSTP, 0, true},
      {"dash_tstp", "/bin/dash", SIGTSTP, 0, true},
      {"bash_stop", "/bin/bash", SIGSTOP, 0, true},
      {"bash_tstp_longer_than_the_camera_waits", "/bin/bash", SIGTSTP, 6000, false},
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    SCOPED_TRACE(name);
    pictures_ = c.ctrlZ ? big : small;
    if (access(c.shell.c_str(), X_OK) != 0) continue;
    const std::string work = Work(name);
    const Pty pty;
    ASSERT_TRUE(pty.Opened());
    const int master = pty.master;

    Child shell;
    Child::Options o = OnTerminal(work, kPicpull115, pty.slave, master);
    o.env["PICPULL_CAMERA"] = "card=" + (c.ctrlZ ? bigCard : card_);
    o.env["PICPULL_CLOCK"] = "real";
    o.env["PS1"] = "$ ";
    const std::vector<std::string> args =
        c.shell == "/bin/bash" ? std::vector<std::string>{"--norc", "--noprofile", "--noediting", "-i"}
                               : std::vector<std::string>{"-i"};
    ASSERT_TRUE(shell.Start(c.shell, args, o));
    const std::string command = "sh -c 'echo $$ >../" + name + ".pid; exec \"$PICPULL\"'\n";
    ASSERT_EQ(write(master, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    // Picture 2 is on its way.
    ASSERT_TRUE(shell.Await([&] { return shell.out.find("002 / 003 ") != std::string::npos; }, 30000)) << shell.out;
    ASSERT_TRUE(KeyboardMode(master));
    const pid_t program = std::atoi(ReadFile(root_ + "/" + name + ".pid").c_str());
    ASSERT_GT(program, 0);

    kill(program, c.stop);
    ASSERT_TRUE(shell.Await([&] { return shell.out.find("Stopped") != std::string::npos; }, 10000)) << shell.out;
    ExpectSameSettings(pty.Settings(), pty.before, "terminal while the job is stopped");
    if (c.stoppedMs > 0) shell.Await([] { return false; }, c.stoppedMs);

    const size_t fgAt = shell.out.size();
    ASSERT_EQ(write(master, "fg\n", 3), 3);
    ASSERT_TRUE(shell.Await([&] { return KeyboardMode(master); }, 10000)) << "not the keyboard again after fg";
    if (c.ctrlZ) {
      // Nothing typed is echoed; Ctrl-Z ends the run.
      ASSERT_EQ(write(master, "@\x1A", 2), 2);
      const auto ended = [&] { return shell.out.find("Abnormal program termination", fgAt) != std::string::npos; };
      ASSERT_TRUE(shell.Await(ended, 30000)) << shell.out;
      // The next line is typed once the terminal is the shell's again, as
      // a user types at its prompt: typed while the program still holds
      // the terminal without echo, it would not be echoed.
      ASSERT_TRUE(shell.Await([&] { return !KeyboardMode(master); }, 10000)) << shell.out;
    } else {
      // Over once the terminal is the shell's again.
      ASSERT_TRUE(shell.Await([&] { return !KeyboardMode(master); }, 60000)) << shell.out;
    }
    // The shell's word for it: the command echoed, then its answer.
    const std::string ask = "echo status=$?\n";
    ASSERT_EQ(write(master, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    const auto answer = [&] {
      const size_t asked = shell.out.find("echo status=$?\r\n", fgAt);
      if (asked == std::string::npos) return std::string::npos;
      const size_t at = shell.out.find("status=", asked + 14);
      return at != std::string::npos && shell.out.find('\n', at) != std::string::npos ? at : std::string::npos;
    };
    ASSERT_TRUE(shell.Await([&] { return answer() != std::string::npos; }, 10000)) << shell.out;
    if (c.ctrlZ) {
      EXPECT_EQ(shell.out.substr(answer(), 10), "status=3\r\n") << shell.out;
      EXPECT_EQ(shell.out.find('@', fgAt), std::string::npos) << "a key echoed:\n" << shell.out;
      ExpectOnlyWholePictures(work, {1});
    } else {
      EXPECT_EQ(shell.out.substr(answer(), 10), "status=0\r\n") << shell.out;
      ExpectPicturesIn(work, AllPictures());
    }

    ExpectSameSettings(pty.Settings(), pty.before, "terminal");
    ASSERT_EQ(write(master, "exit\n", 5), 5);
    EXPECT_EQ(shell.Wait(10000), 0) << shell.out;
  }
}

// The program's own terminal is no camera's line, under any of its names,
// nor is the terminal its standard output goes to, nor a new
// pseudo-terminal's master side: each is refused with the reason, the
// terminals keep their settings and nothing is stored.
TEST_F(Shell, OwnTerminalsAreNoCamerasLine) {
  const Pty output;
  ASSERT_TRUE(output.Opened());
  const std::string outPath = output.path;
  struct Case {
    std::string name;
    std::string device;  // "TTY": the pty that is the program's terminal
    std::string redirect;
    std::string says;
  };
  std::vector<Case> cases = {
      {"dev_tty", "/dev/tty", "", "/dev/tty is this program's own terminal, not the camera's line"},
      {"its_name", "TTY", "", "TTY is this program's own terminal, not the camera's line"},
      {"standard_output", outPath, " >" + outPath,
       outPath + " is the terminal of this program's standard output, not the camera's line"},
      {"ptmx", "/dev/ptmx", "", "/dev/ptmx is the master side of a new pseudo-terminal"},
  };
  if (access("/dev/pts/ptmx", R_OK | W_OK) == 0)
    cases.push_back({"pts_ptmx", "/dev/pts/ptmx", "", "/dev/pts/ptmx is the master side of a new pseudo-terminal"});
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    const Pty pty;
    ASSERT_TRUE(pty.Opened());
    for (std::string* text : {&c.device, &c.says})
      if (const size_t at = text->find("TTY"); at != std::string::npos) text->replace(at, 3, pty.path);
    Child program;
    Child::Options o = OnTerminal(work, kPicpull57, pty.slave, pty.master);
    o.env["PICPULL_COM1"] = c.device;
    ASSERT_TRUE(program.Start("/bin/sh", {"-c", "exec \"$PICPULL\"" + c.redirect}, o));
    EXPECT_EQ(program.Wait(30000), 1) << program.out;
    EXPECT_EQ(program.out.find("Retry:"), std::string::npos) << program.out;
    EXPECT_EQ(program.out.find("picpull: " + c.says), 0u) << program.out;
    EXPECT_EQ(Names(work), std::vector<std::string>{});
    ExpectSameSettings(pty.Settings(), pty.before, "the program's terminal");
  }
  ExpectSameSettings(output.Settings(), output.before, "the terminal of the standard output");
}

// A console of the computer's own is no camera's line either: the system
// console, the virtual console on the screen, another virtual console. Each
// is refused by what it is, before it is opened, for root (who could open
// it) and for a user (who could not, and is not sent to join its group):
// nothing goes out on it and nothing is stored.
TEST_F(Shell, ConsolesAreNoCamerasLine) {
  struct Case {
    std::string device;
    std::string says;
  };
  const Case cases[] = {
      {"/dev/console", "/dev/console is the system console, not the camera's line"},
      {"/dev/tty0", "/dev/tty0 is the virtual console on this computer's screen, not the camera's line"},
      {"/dev/tty1", "/dev/tty1 is virtual console 1 of this computer, not the camera's line"},
  };
  int tried = 0;
  for (const Case& c : cases) {
    struct stat st;
    if (stat(c.device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    // Not root: the one run is a user's.
    for (const bool asUser : {false, true}) {
      if (!asUser && geteuid() != 0) continue;
      SCOPED_TRACE(c.device + (asUser ? ", as a user" : ", as root"));
      ++tried;
      const std::string name = "console" + std::to_string(tried);
      const std::string work = Work(name);
      const std::string trace = root_ + "/" + name + ".trace";
      const std::string script = "exec \"$PICPULL\"";
      const UserShell shell = asUser ? ShellAsAUser(script, root_) : UserShell{"/bin/sh", {"-c", script}};
      RunOptions o;
      o.dir = work;
      o.env = Env(kPicpull57);
      o.env["PICPULL_COM1"] = c.device;
      o.env["PICPULL_TRACE"] = trace;
      const RunResult r = RunProgram(shell.path, shell.args, o);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("picpull: " + c.says + "\n"), 0u) << r.err;
      EXPECT_EQ(r.err.find("Retry:"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("usermod"), std::string::npos) << r.err;
      EXPECT_EQ(ReadTrace(trace).chars.size(), 0u);
      EXPECT_EQ(Names(work), std::vector<std::string>{});
    }
  }
  if (tried == 0) GTEST_SKIP() << "this host has no console device";
}

}  // namespace
}  // namespace shell_test
