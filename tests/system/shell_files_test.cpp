// The programs' files as shells and scripts meet them: a file-size limit,
// a trace or a folder that cannot be written, names that cannot be
// stored or that change during the transfer, older files replaced, calls
// that a signal interrupts, and file systems that refuse files with no
// name. Whatever the way a run ends, every file it leaves is
// byte-identical to the card, and no temporary file is left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "camera/protocol.h"
#include "tests/support/await.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"
#include "tests/support/trace.h"
#include "tests/system/shell_fixture.h"

namespace shell_test {
namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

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
    const RunResult r = RunWithInterruptedCalls(work, log, "CLOSE", close);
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
    const RunResult r = RunWithInterruptedCalls(work, log, "TMPFILE", std::to_string(error));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, RangeOut());
    ExpectPicturesIn(work, {1, 2, 3});
    std::string calls;
    for (int n : {1, 2, 3}) calls += "sync file\nrename " + PicName(n) + "\nsync folder\n";
    EXPECT_EQ(ReadFile(log), calls);
  }
}

}  // namespace
}  // namespace shell_test
