// The programs as shells, scripts and cron start them: standard
// descriptors closed, a file-size limit, a trace that cannot be written,
// signals ignored by the caller or sent in the middle of a run, a pipe
// whose reader goes away, a job in the background of an interactive shell,
// a serial device and a terminal left behind by SIGQUIT. Whatever the way
// a run ends, every file it leaves is byte-identical to the card, no
// temporary file is left, and the terminal and the device are as they
// were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "camera/protocol.h"
#include "tests/support/await.h"
#include "tests/support/child_process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/terminal.h"
#include "tests/support/trace.h"

using namespace testing_support;

namespace {

// About three seconds at 115200 baud on the real clock, long enough to be
// signalled in the middle of picture 2; the second fills more than one
// piece of the file.
const std::vector<size_t> kCard = {3000, 20000, 3000};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int Dots(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '.')); }

// Whether the program gives a file in dir no name until it is whole
// (O_TMPFILE, named through /proc): on Linux, but for the portable build,
// which stores as the hosts without them, under a temporary name.
bool UnnamedFilesIn(const std::string& dir) {
#if defined(O_TMPFILE) && !defined(PICPULL_PORTABLE_HOST)
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return access("/proc/self/fd", X_OK) == 0;
#else
  (void)dir;
  return false;
#endif
}

class Shell : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    MakeCard(kCard);
  }

  // The environment of a run with the simulated camera; the program is
  // $PICPULL to the script.
  std::map<std::string, std::string> Env(const std::string& program) const {
    return {{"PICPULL", program}, {"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
  }

  // Options of a run in work with that environment, on the terminal whose
  // slave and master are given, as a shell in that terminal starts it.
  Child::Options OnTerminal(const std::string& work, const std::string& program, int slave, int master) const {
    Child::Options o;
    o.dir = work;
    o.env = Env(program);
    o.terminal = slave;
    o.terminalMaster = master;
    return o;
  }
};

// Every line of a trace is a character on the wire, and nothing else got
// into it.
void ExpectOnlyTraceLines(const std::string& path) {
  const Trace trace = ReadTrace(path);
  EXPECT_TRUE(trace.malformed.empty()) << path << ": " << trace.malformed.front();
  EXPECT_FALSE(trace.unterminated) << path;
  EXPECT_GT(trace.chars.size(), 1000u) << path;
}

// -- Descriptors ----------------------------------------------------------

// A closed standard descriptor is the first one the next open returns: the
// trace, a picture's temporary file or the device would become the
// program's standard output or input.
TEST_F(Shell, ClosedStandardDescriptors) {
  struct Case {
    std::string name;
    std::string redirections;
    bool outSeen, errSeen;
  };
  const std::vector<Case> cases = {
      {"in", "<&-", true, true},
      {"out", ">&-", false, true},
      {"err", "2>&-", true, false},
      {"out_and_err", ">&- 2>&-", false, false},
      {"all", "<&- >&- 2>&-", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    o.env["PICPULL_TRACE"] = work + ".trace";
    const RunResult r = RunProgram("/bin/sh", {"-c", "exec \"$PICPULL\" " + c.redirections}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.outSeen ? RangeOut() : "");
    EXPECT_EQ(r.err, c.errSeen ? RangeErr() : "");
    ExpectPicturesIn(work, {1, 2, 3});
    ExpectOnlyTraceLines(work + ".trace");
  }
}

// -- Limits and files that cannot be written ------------------------------

TEST_F(Shell, WritesThatFail) {
  const std::string kOld = "an older picture 2";
  const std::string kFull = "No space left on device";
  struct Case {
    std::string name;
    std::string script;
    std::string trace;               // PICPULL_TRACE, "" for none
    int status;
    std::string errEnd;              // how the standard error stream ends
    std::vector<int> stored;         // the pictures left, beside the older picture 2
  };
  const std::vector<Case> cases = {
      // 20 blocks of 512 bytes: picture 1 fits, picture 2 does not. The
      // shell leaves SIGXFSZ at its default, which would kill the program.
      {"size_limit", "ulimit -f 20; exec \"$PICPULL\"", "", 1,
       std::string(20, '.') + "Cannot write to pic00002.jpg \npicpull: pic00002.jpg: File too large\n", {1}},
      // The trace reaches the limit long before any picture.
      {"size_limit_trace", "ulimit -f 4; exec \"$PICPULL\"", "trace", 1,
       "\npicpull: cannot write the line trace TRACE: File too large\n", {}},
      // Nothing to fetch: the trace fails only when it is flushed at the end.
      {"full_trace_at_end", "exec \"$PICPULL\" -f 1 -t 0", "/dev/full", 1,
       "picpull: cannot write the line trace /dev/full: " + kFull + "\n", {}},
      {"full_trace", "exec \"$PICPULL\"", "/dev/full", 1,
       "\npicpull: cannot write the line trace /dev/full: " + kFull + "\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    WriteFile(work + "/" + PicName(2), kOld);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    std::string trace = c.trace == "trace" ? work + ".trace" : c.trace;
    if (!trace.empty()) o.env["PICPULL_TRACE"] = trace;
    const RunResult r = RunProgram("/bin/sh", {"-c", c.script}, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string end = c.errEnd;
    if (const size_t at = end.find("TRACE"); at != std::string::npos) end.replace(at, 5, trace);
    EXPECT_TRUE(EndsWith(r.err, end)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), ':'), 2) << "one message, one reason:\n" << r.err;
    ExpectPicturesIn(work, c.stored, {PicName(2)});
    ExpectSameBytes(work + "/" + PicName(2), kOld);
  }
}

// -- Names that cannot be stored -------------------------------------------

// How many data objects (pictures or thumbnails) the program asked for.
size_t ObjectRequests(const std::string& tracePath) {
  const std::string request = {static_cast<char>(kLeadIn), static_cast<char>(kPacketTypeCommand), 0x02, 0x00,
                               static_cast<char>(kRequestReadObject)};
  return Occurrences(SentBytes(ReadTrace(tracePath).chars), request);
}

// A name that cannot take the new file is found before the object's data is
// asked for, before any dot or mark: the run ends with the reason, keeps
// what it stored before, and leaves what has that name as it was. A
// symbolic link is replaced, never what it points at. Run as an ordinary
// user runs it: root may write where no user may.
TEST_F(Shell, NamesThatCannotBeStoredAreRefusedBeforeTheirData) {
  const std::vector<size_t> kThumbs = {500, 600, 700};
  MakeCard(kCard, kThumbs);
  const std::string kOld = "an older file";
  struct Case {
    std::string name;
    std::string setup;   // what the user does in the folder first
    bool thumbnails;     // -T
    int refused;         // the number of the picture or thumbnail refused; 0: none
    std::string reason;
    std::vector<std::string> kept;  // what else the folder holds afterwards, as it was
  };
  const std::vector<Case> cases = {
      {"read_only_folder", "chmod a-w .", false, 1, "Permission denied", {}},
      {"directory_of_that_name", "mkdir pic00002.jpg", false, 2, "Is a directory", {"pic00002.jpg"}},
      // Its time past 2038 is no reason to take it for nothing there.
      {"directory_dated_2040", "mkdir pic00002.jpg; touch -d 2040-06-01 pic00002.jpg", false, 2, "Is a directory",
       {"pic00002.jpg"}},
      {"read_only_picture", "echo " + Quoted(kOld) + " >pic00002.jpg; chmod a-w pic00002.jpg", false, 2,
       "Permission denied", {"pic00002.jpg"}},
      {"fifo_of_that_name", "mkfifo pic00003.jpg", false, 3, "not a regular file", {"pic00003.jpg"}},
      {"read_only_thumbnail", "echo " + Quoted(kOld) + " >thumb002.jpg; chmod a-w thumb002.jpg", true, 2,
       "Permission denied", {"thumb002.jpg"}},
      {"link_replaced", "ln -s nowhere pic00001.jpg", false, 0, "", {}},
      {"link_to_a_read_only_file_replaced",
       "echo " + Quoted(kOld) + " >old; chmod a-w old; ln -s old pic00001.jpg", false, 0, "", {"old"}},
      {"writable_older_picture_replaced", "echo " + Quoted(kOld) + " >pic00001.jpg", false, 0, "", {}},
      // A folder that takes no new file: only an older picture the user
      // may write is written, in place.
      {"read_only_folder_without_picture_2", "echo " + Quoted(kOld) + " >pic00001.jpg; chmod a-w .", false, 2,
       "Permission denied", {}},
      {"read_only_picture_in_a_read_only_folder",
       "echo " + Quoted(kOld) + " >pic00001.jpg; chmod a-w pic00001.jpg .", false, 1, "Permission denied",
       {"pic00001.jpg"}},
      {"link_in_a_read_only_folder", "ln -s nowhere pic00001.jpg; chmod a-w .", false, 1, "Permission denied",
       {"pic00001.jpg"}},
      {"read_only_folder_without_thumbnail_2", "echo " + Quoted(kOld) + " >thumb001.jpg; chmod a-w .", true, 2,
       "Permission denied", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    const std::string trace = root_ + "/" + c.name + ".trace";
    const UserShell shell =
        ShellAsAUser(c.setup + "; exec \"$PICPULL\"" + (c.thumbnails ? " -T" : ""), root_);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    o.env["PICPULL_TRACE"] = trace;
    const RunResult r = RunProgram(shell.path, shell.args, o);
    chmod(work.c_str(), 0755);

    const int stored = c.refused ? c.refused - 1 : static_cast<int>(Count());
    const std::vector<std::string>& objects = c.thumbnails ? thumbnails_ : pictures_;
    std::string out = kSwitch + (c.thumbnails ? Format("%ld pages \n", Count())
                                              : Format("This Camedia has %ld pages \n", Count()));
    std::string err;
    std::vector<std::string> names = c.kept;
    for (int n = 1; n <= stored + (c.refused ? 1 : 0); ++n) {
      const size_t size = objects[n - 1].size();
      const std::string file = c.thumbnails ? ThumbName(n) : PicName(n);
      out += c.thumbnails ? Format("%ld/%ld \n", n, Count()) : Format("%03ld / %03ld ", n, Count());
      if (n == c.refused) {
        // A picture's size is asked before its file is looked at, a
        // thumbnail's after.
        if (!c.thumbnails) out += Format("size = %08ld ", static_cast<long>(size));
        break;
      }
      out += Stored(file, size);
      err += kDots;
      names.push_back(file);
      ExpectSameBytes(work + "/" + file, objects[n - 1]);
    }
    if (c.refused) {
      const std::string file = c.thumbnails ? ThumbName(c.refused) : PicName(c.refused);
      err += "Cannot write to " + file + " \npicpull: " + file + ": " + c.reason + "\n";
    }
    EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(ObjectRequests(trace), static_cast<size_t>(stored)) << "the refused object's data was asked for";
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    EXPECT_EQ(Names(work), names) << "nothing else, no temporary file";
    for (const std::string& kept : c.kept) {
      struct stat st;
      if (lstat((work + "/" + kept).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(ReadFile(work + "/" + kept), kOld + "\n") << kept;
      }
    }
  }
}

// What is at a picture's name may change while the picture is received: a
// user makes the older file read-only, or puts a folder in its place. The
// name is looked at again when the picture takes it, and the picture is
// refused as it would have been at the start, the older file left as it
// is and nothing else left behind; in a folder that takes no new file too,
// where the older file would be written in place.
TEST_F(Shell, ANameThatChangedDuringTheTransferIsRefusedWhenStored) {
  const std::string kOld = "an older picture 2";
  struct Case {
    std::string name;
    std::string change;   // what the user does once picture 2 is on its way
    bool readOnlyFolder;  // mode 555: the older file is written in place
    std::string reason;   // empty: picture 2 is stored
  };
  const std::vector<Case> cases = {
      {"untouched", ":", false, ""},
      {"made_read_only", "chmod 444 pic00002.jpg", false, "Permission denied"},
      {"a_folder_in_its_place", "rm pic00002.jpg && mkdir pic00002.jpg", false, "Is a directory"},
      {"made_read_only_in_a_read_only_folder", "chmod 444 pic00002.jpg", true, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    WriteFile(work + "/" + PicName(2), kOld);
    // A folder that takes no new file stores picture 1 over an older one.
    if (c.readOnlyFolder) WriteFile(work + "/" + PicName(1), kOld);
    const std::string log = root_ + "/" + c.name;
    const std::string script = kAwait + "PICPULL_CLOCK=real \"$PICPULL\" -t 2 >" + Quoted(log + ".out") + " 2>" +
                               Quoted(log + ".err") + " & pid=$!\n"
                               "await $pid grep -qs 'size = 00020000' " + Quoted(log + ".out") + "\n"
                               "sleep 0.5; " + c.change + "\n"
                               "wait $pid; echo \"status $?\"\n";
    const UserShell shell = ShellAsAUser(script, root_);
    if (c.readOnlyFolder) chmod(work.c_str(), 0555);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    const RunResult r = RunProgram(shell.path, shell.args, o);
    chmod(work.c_str(), 0755);
    const std::string err = ReadFile(log + ".err");
    if (c.reason.empty()) {
      EXPECT_EQ(r.out, "status 0\n") << err << r.err;
      ExpectPicturesIn(work, {1, 2});
      continue;
    }
    EXPECT_EQ(r.out, "status 1\n") << err << r.err;
    EXPECT_NE(err.find("Cannot write to pic00002.jpg \npicpull: pic00002.jpg: " + c.reason + "\n"), std::string::npos)
        << err;
    if (c.name == "a_folder_in_its_place") {
      struct stat st;
      EXPECT_EQ(lstat((work + "/" + PicName(2)).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else {
      EXPECT_EQ(ReadFile(work + "/" + PicName(2)), kOld);
    }
    ExpectPicturesIn(work, {1}, {PicName(2)});
  }
}

// A picture that replaces an older file keeps that file's mode, owner and
// group (the owner where the user may give it: root may), whatever the
// umask; a symbolic link is replaced by a file of a new file's mode, and
// what it points at is left alone. The file takes the older one's place
// whole, as a new file, unless the folder cannot take a new file (mode
// 555): then the older file, which the user may write, is written in
// place, and cut to the picture's length once the picture is written.
TEST_F(Shell, OlderFilesReplaced) {
  struct Case {
    std::string name;
    mode_t umask;
    mode_t mode;          // of the older pictures
    bool link;            // picture 1 is a symbolic link to a file of that mode
    bool readOnlyFolder;  // mode 555
    bool asRoot;          // run by root on files of another user
  };
  const std::vector<Case> cases = {
      {"mode_kept", 077, 0664, false, false, false},
      {"link_replaced_with_a_new_files_mode", 027, 0600, true, false, false},
      {"written_in_place_in_a_read_only_folder", 022, 0620, false, true, false},
      {"owner_and_group_kept", 022, 0640, false, false, true},
  };
  const uid_t other = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && geteuid() != 0) continue;  // only root may give a file away
    const std::string work = Work(c.name);
    const std::string older(30000, 'x');  // longer than any picture of the card
    for (int n = 1; n <= Count(); ++n) {
      const std::string path = work + "/" + (c.link && n == 1 ? "target" : PicName(n));
      WriteFile(path, older);
      chmod(path.c_str(), c.mode);
      if (c.asRoot) {
        ASSERT_EQ(chown(path.c_str(), other, other), 0);
      }
    }
    if (c.link) {
      ASSERT_EQ(symlink("target", (work + "/" + PicName(1)).c_str()), 0);
    }
    const std::string script = Format("umask %03lo; exec \"$PICPULL\"", static_cast<long>(c.umask));
    const UserShell shell = c.asRoot ? UserShell{"/bin/sh", {"-c", script}} : ShellAsAUser(script, root_);
    if (c.readOnlyFolder) chmod(work.c_str(), 0555);
    std::vector<struct stat> before(Count() + 1);
    for (int n = 1; n <= Count(); ++n) lstat((work + "/" + PicName(n)).c_str(), &before[n]);

    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    const RunResult r = RunProgram(shell.path, shell.args, o);
    chmod(work.c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, RangeOut());
    ExpectPicturesIn(work, AllPictures(), c.link ? std::vector<std::string>{"target"} : std::vector<std::string>{});
    for (int n = 1; n <= Count(); ++n) {
      SCOPED_TRACE(PicName(n));
      struct stat st;
      ASSERT_EQ(lstat((work + "/" + PicName(n)).c_str(), &st), 0);
      ASSERT_TRUE(S_ISREG(st.st_mode));
      const bool wasLink = c.link && n == 1;
      EXPECT_EQ(st.st_mode & 07777, wasLink ? 0666 & ~c.umask : c.mode);
      if (!wasLink) {
        EXPECT_EQ(st.st_uid, before[n].st_uid);
        EXPECT_EQ(st.st_gid, before[n].st_gid);
      }
      EXPECT_EQ(st.st_ino == before[n].st_ino, c.readOnlyFolder) << "written in place only where it must be";
    }
    if (c.link) {
      ExpectSameBytes(work + "/target", older);
      struct stat st;
      ASSERT_EQ(stat((work + "/target").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
  }
}

// A sync or a close that a signal interrupted (EINTR, as on NFS) is done
// again, and the run goes on; each picture is on disk before its rename,
// and its folder after. The close is tried both ways a system may leave an
// interrupted close: done (Linux) and not done.
TEST_F(Shell, InterruptedSyncAndCloseAreDoneAgain) {
  for (const std::string close : {"closed", "open"}) {
    SCOPED_TRACE("interrupted close left the file " + close);
    const std::string work = Work("close_" + close);
    const std::string log = root_ + "/" + close + ".calls";
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    o.env["INTERRUPTED_CALLS"] = INTERRUPTED_CALLS_PATH;
    o.env["INTERRUPTED_CALLS_LOG"] = log;
    o.env["INTERRUPTED_CALLS_CLOSE"] = close;
    // The sanitizers' runtime, if any, comes after the preloaded library.
    const char* asan = getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    const RunResult r =
        RunProgram("/bin/sh", {"-c", "export LD_PRELOAD=\"$INTERRUPTED_CALLS\"; exec \"$PICPULL\""}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, RangeOut());
    EXPECT_EQ(r.err, RangeErr());
    ExpectPicturesIn(work, {1, 2, 3});
    std::string calls;
    const std::string naming = UnnamedFilesIn(work) ? "link " : "rename ";
    for (int n : {1, 2, 3}) calls += "sync file\n" + naming + PicName(n) + "\nsync folder\n";
    EXPECT_EQ(ReadFile(log), calls);
  }
}

// Where the file system refuses a file with no name (as a kernel without
// them, or a file system such as NFS, refuses O_TMPFILE), the picture is
// written under a temporary name and renamed into place, and that file
// too leaves no trace.
TEST_F(Shell, FilesWithNoNameRefusedAreStoredUnderATemporaryName) {
  const std::string kOld = "an older picture 2";
  for (const int error : {EOPNOTSUPP, EISDIR, EINVAL}) {
    SCOPED_TRACE(strerror(error));
    const std::string work = Work("refused_" + std::to_string(error));
    WriteFile(work + "/" + PicName(2), kOld);
    const std::string log = work + ".calls";
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    o.env["INTERRUPTED_CALLS"] = INTERRUPTED_CALLS_PATH;
    o.env["INTERRUPTED_CALLS_LOG"] = log;
    o.env["INTERRUPTED_CALLS_TMPFILE"] = std::to_string(error);
    const char* asan = getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    const RunResult r =
        RunProgram("/bin/sh", {"-c", "export LD_PRELOAD=\"$INTERRUPTED_CALLS\"; exec \"$PICPULL\""}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, RangeOut());
    ExpectPicturesIn(work, {1, 2, 3});
    std::string calls;
    for (int n : {1, 2, 3}) calls += "sync file\nrename " + PicName(n) + "\nsync folder\n";
    EXPECT_EQ(ReadFile(log), calls);
  }
}

// -- Signals --------------------------------------------------------------

// Sent in the middle of picture 2, on the real clock. A signal the shell
// ignored before starting the program stays ignored, and the run stores
// the whole card; any other that ends the program by default ends it by
// that signal, after the same cleanup as SIGTERM.
TEST_F(Shell, SignalsInTheMiddleOfAPicture) {
  struct Case {
    std::string name;
    std::string trap;  // what the shell ignores
    int sig;
    int status;
  };
  const std::vector<Case> cases = {
      {"hup_ignored", "trap '' HUP", SIGHUP, 0},      // nohup
      {"int_ignored", "trap '' INT", SIGINT, 0},      // a script's background job
      {"term_ignored", "trap '' TERM", SIGTERM, 0},
      {"quit_ignored", "trap '' QUIT", SIGQUIT, 0},
      {"pipe_ignored", "trap '' PIPE", SIGPIPE, 0},
      {"hup", "", SIGHUP, 128 + SIGHUP},
      {"quit", "", SIGQUIT, 128 + SIGQUIT},
      {"pipe", "", SIGPIPE, 128 + SIGPIPE},
      {"usr1", "", SIGUSR1, 128 + SIGUSR1},
      {"alrm", "", SIGALRM, 128 + SIGALRM},
      {"xcpu", "", SIGXCPU, 128 + SIGXCPU},
  };
  // All at once, each in its own folder: a few seconds in all.
  std::vector<std::unique_ptr<Child>> runs;
  std::vector<std::string> works;
  for (const Case& c : cases) {
    works.push_back(Work(c.name));
    Child::Options o;
    o.dir = works.back();
    o.env = Env(kPicpull115);
    o.env["PICPULL_CLOCK"] = "real";
    const std::string script = (c.trap.empty() ? "" : c.trap + "; ") + "ulimit -c 0; exec \"$PICPULL\"";
    runs.push_back(std::make_unique<Child>());
    ASSERT_TRUE(runs.back()->Start("/bin/sh", {"-c", script}, o)) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Child& run = *runs[i];
    // Past picture 1's dots: picture 2 is on its way.
    ASSERT_TRUE(run.Await([&] { return Dots(run.err) > 21; }, 30000)) << cases[i].name << "\n" << run.err;
    run.Signal(cases[i].sig);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs[i]->Wait(30000), c.status) << runs[i]->err;
    if (c.status == 0) {
      EXPECT_EQ(runs[i]->out, RangeOut());
      ExpectPicturesIn(works[i], {1, 2, 3});
    } else {
      // Picture 2 too, if the signal came late.
      ExpectOnlyWholePictures(works[i], {1});
    }
  }
}

// The same on the virtual clock, where nearly every platform call only
// moves the clock: a signal in the middle of a picture still ends the run
// at once, by that signal, with only whole pictures stored. The second
// picture is large enough to be under way for a while of host time.
class VirtualClockShell : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    MakeCard({3000, 6'000'000, 3000});
  }
};

TEST_F(VirtualClockShell, SignalsInTheMiddleOfAPicture) {
  // One after the other: a run left waiting for its turn would be over.
  for (int sig : {SIGTERM, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(sig);
    // Once picture 1 is stored the run is stopped, and the signal is sent
    // while it is stopped: if picture 2 had not reached its file by then
    // (its temporary file, made before its data is asked for, is still
    // empty: the picture is written only once it is all in memory), the
    // signal comes in the middle of its transfer however long this process
    // took to look. (The console's dots come at a line's end, so only the
    // files tell where the run is.) On a busy host a fast build can be
    // further on by then; that run is tried again.
    const std::vector<std::string> first = {PicName(1)};
    const auto picture2NotWritten = [&first](const std::string& work) {
      std::vector<std::string> names;
      for (const std::string& n : Names(work)) {
        struct stat st;
        if (n[0] == '.' && stat((work + "/" + n).c_str(), &st) == 0 && st.st_size == 0) continue;
        names.push_back(n);
      }
      return names == first;
    };
    for (int attempt = 1;; ++attempt) {
      const std::string work = Work("sig" + std::to_string(sig) + "-" + std::to_string(attempt));
      Child::Options o;
      o.dir = work;
      o.env = {{"PICPULL", kPicpull115}, {"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "card=" + card_}};
      Child run;
      ASSERT_TRUE(run.Start("/bin/sh", {"-c", "ulimit -c 0; exec \"$PICPULL\""}, o));
      const auto stored = [&] {
        const std::vector<std::string> names = Names(work);
        return std::find(names.begin(), names.end(), PicName(1)) != names.end();
      };
      ASSERT_TRUE(run.Await(stored, 30000)) << run.err;
      run.Signal(SIGSTOP);
      // Left waitable: the run's end is still collected as before.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, run.pid(), &info, WSTOPPED | WEXITED | WNOWAIT), 0) << strerror(errno);
      ASSERT_EQ(info.si_code, CLD_STOPPED) << "the run ended before it could be stopped";
      if (!picture2NotWritten(work)) {
        run.Signal(SIGKILL);
        run.Wait(30000);
        ASSERT_LT(attempt, 5) << "every run had picture 2 in its file before it could be stopped";
        continue;
      }
      run.Signal(sig);
      run.Signal(SIGCONT);
      EXPECT_EQ(run.Wait(30000), 128 + sig) << run.err;
      // Nothing of picture 2, not even a temporary file.
      EXPECT_EQ(Names(work), first) << "the run went on after the signal";
      ExpectOnlyWholePictures(work, {1});
      break;
    }
  }
}

// SIGKILL (or a power cut) in the middle of picture 2, on the real clock:
// nothing runs to clean up, and yet the folder holds only what was stored
// and an older picture 2 as it was, where files have no name until they
// are whole. A run after it stores the whole card and leaves nothing
// else. Where files are named from the start, the killed run leaves the
// one of picture 2 behind, for good.
TEST_F(Shell, KilledInTheMiddleOfAPicture) {
  const std::string kOld = "an older picture 2";
  struct Case {
    std::string name;
    bool older;  // an older picture 2 is in the folder
  };
  const std::vector<Case> cases = {{"older_picture", true}, {"empty_folder", false}};
  std::vector<std::unique_ptr<Child>> runs;
  std::vector<std::string> works;
  for (const Case& c : cases) {
    works.push_back(Work("killed_" + c.name));
    if (c.older) WriteFile(works.back() + "/" + PicName(2), kOld);
    Child::Options o;
    o.dir = works.back();
    o.env = Env(kPicpull115);
    o.env["PICPULL_CLOCK"] = "real";
    runs.push_back(std::make_unique<Child>());
    ASSERT_TRUE(runs.back()->Start("/bin/sh", {"-c", "ulimit -c 0; exec \"$PICPULL\" -t 3"}, o)) << c.name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Child& run = *runs[i];
    ASSERT_TRUE(run.Await([&] { return Dots(run.err) > 21; }, 30000)) << cases[i].name << "\n" << run.err;
    run.Signal(SIGKILL);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string& work = works[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runs[i]->Wait(30000), 128 + SIGKILL);
    std::vector<std::string> left;
    for (const std::string& name : Names(work))
      if (name[0] == '.') left.push_back(name);
    const std::vector<std::string> older = c.older ? std::vector<std::string>{PicName(2)} : std::vector<std::string>{};
    if (UnnamedFilesIn(work)) {
      ExpectPicturesIn(work, {1}, older);
    } else {
      ASSERT_EQ(left.size(), 1u) << "the named file of picture 2";
      EXPECT_EQ(left[0].rfind("." + PicName(2) + ".", 0), 0u) << left[0];
      std::vector<std::string> also = older;
      also.push_back(left[0]);
      ExpectPicturesIn(work, {1}, also);
    }
    if (c.older) ExpectSameBytes(work + "/" + PicName(2), kOld);

    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull115);
    const RunResult again = RunProgram(kPicpull115, {"-t", "3"}, o);
    EXPECT_EQ(again.status, 0) << again.err;
    ExpectPicturesIn(work, {1, 2, 3}, left);
  }
}

// The reader of the standard output goes away: the program ends by
// SIGPIPE, and the pictures whose lines were read are stored whole (a
// head that is slow to end may let one more through). The
// first write to find the pipe gone may be a write mark, while the file is
// still under its temporary name; with a picture of 62 pieces that is the
// likely moment for head -7, which reads up to that picture's name line.
// That moment is a race with head's own end, hence the repeats.
TEST_F(Shell, ReaderOfTheOutputGoesAway) {
  const std::string card = root_ + "/big";
  mkdir(card.c_str(), 0755);
  WriteBlobCard(card, {3000, 1000000, 300000}, {}, &pictures_, &thumbnails_);
  struct Case {
    int lines;  // head -n
    int repeats;
    std::vector<int> stored;  // at least
  };
  // Lines: three of the speed switch, the count, then per picture its
  // name line and its marks.
  const std::vector<Case> cases = {{1, 1, {}}, {5, 1, {1}}, {7, 4, {1, 2}}};
  for (const Case& c : cases) {
    for (int run = 0; run < c.repeats; ++run) {
      const std::string name = "head_" + std::to_string(c.lines) + "_" + std::to_string(run);
      SCOPED_TRACE(name);
      const std::string work = Work(name);
      RunOptions o;
      o.dir = work;
      o.env = Env(kPicpull115);
      o.env["PICPULL_CAMERA"] = "card=" + card;
      const std::string status = root_ + "/" + name + ".status";
      const std::string script = "{ \"$PICPULL\" 2>/dev/null; echo $? >" + Quoted(status) + "; } | head -" +
                                 std::to_string(c.lines) + " >/dev/null";
      const RunResult r = RunProgram("/bin/sh", {"-c", script}, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ReadFile(status), std::to_string(128 + SIGPIPE) + "\n");
      ExpectOnlyWholePictures(work, c.stored);
    }
  }
}

// -- A serial device and a terminal ---------------------------------------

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

// -- Keys ---------------------------------------------------------------------

// A standard input that is no terminal is the caller's: the list a loop
// reads, a file of bytes. The program reads nothing of it, not even a
// Ctrl-C or a Ctrl-Z.
TEST_F(Shell, AStandardInputThatIsNoTerminalIsNeverRead) {
  struct Case {
    std::string name;
    std::string script;
    std::string out;  // the script's standard output; "": the program's, storing the card
    std::vector<int> stored;
  };
  const std::vector<Case> cases = {
      {"list_read_in_a_loop",
       "printf 'camera\\ncamera\\ncamera\\n' | while read d; do "
       "PICPULL_COM1=$d \"$PICPULL\" -t 1 >/dev/null 2>&1; echo \"run $?\"; done",
       "run 0\nrun 0\nrun 0\n", {1}},
      {"ctrl_c_and_ctrl_z_in_a_pipe", "printf '\\003\\032\\003\\032' | \"$PICPULL\"", "", {1, 2, 3}},
      {"ctrl_z_in_a_file", "printf '\\032\\032' >../keys; exec \"$PICPULL\" <../keys", "", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = Work(c.name);
    RunOptions o;
    o.dir = work;
    o.env = Env(kPicpull57);
    const RunResult r = RunProgram("/bin/sh", {"-c", c.script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, RangeOut());
      EXPECT_EQ(r.err, RangeErr());
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    ExpectPicturesIn(work, c.stored);
  }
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

// -- The environment --------------------------------------------------------

// Set but empty, a variable counts as unset; only PICPULL_COM1 refuses an
// empty value (cli_test), since unset it names the host's own serial port.
TEST_F(Shell, EmptyVariableMeansUnset) {
  for (const std::string variable : {"PICPULL_CAMERA", "PICPULL_CLOCK", "PICPULL_TRACE", "PICPULL_KEYS",
                                     "PICPULL_COM1_BASE"}) {
    SCOPED_TRACE(variable);
    RunOptions o;
    o.env = Env(kPicpull57);
    // Without camera options the sample card is served, which is slow to
    // make: only its count is asked for.
    const bool camera = variable == "PICPULL_CAMERA";
    const std::vector<std::string> args = camera ? std::vector<std::string>{"-f", "1", "-t", "0"}
                                                 : std::vector<std::string>{"-t", "1"};
    o.env[variable] = "";
    o.dir = Work(variable);
    const RunResult empty = RunProgram(kPicpull57, args, o);
    o.env.erase(variable);
    o.dir = Work(variable + "_unset");
    const RunResult unset = RunProgram(kPicpull57, args, o);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, unset.out);
    EXPECT_EQ(empty.err, unset.err);
    if (camera) {
      EXPECT_EQ(empty.out.find(Format("This Camedia has %ld pages \n", static_cast<long>(pictures_.size()))),
                std::string::npos)
          << "the sample card, not the test's";
    } else {
      ExpectPicturesIn(root_ + "/" + variable, {1});
    }
  }
}

}  // namespace
