// The programs on the bare PC: each one's kernel booted under QEMU through
// scripts/pc, from a shell as a user runs it, against the simulated camera
// in real time. The same card and options on the virtual PC must give the
// same files, the same standard output and standard error, and the same
// exit status, on QEMU's default PC and on an ISA PC with a 486, from a
// boot image as from the kernel file, on Bochs's Pentium from the floppy
// (label bochs, where Bochs is installed), and with the channel on COM2 as on
// the debug console (forced where a debug console is there too, and read
// no faster than 115200 baud would carry it); what only a shell can do to a run (a Ctrl-C, a
// signal, a closed output, a file size limit) must still leave the stored
// pictures whole and no temporary file. The kernels hold no instruction a
// 386 lacks, and a CPU exception ends the machine with its report.
//
// QEMU moves bytes at once and raises IRQ 4 whatever OUT2 says, so the
// line's timing and the OUT2 gate are left to the virtual PC's tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/await.h"
#include "tests/support/expected_output.h"
#include "tests/support/programs.h"
#include "tests/support/run_program.h"

using namespace testing_support;

namespace {

// Three pictures and their thumbnails, in packets of 1000 bytes: picture 2
// takes three packets, so a fault can hit the middle of an object.
const std::vector<size_t> kPictures = {1500, 2500, 1200};
const std::vector<size_t> kThumbnails = {700, 2500, 600};
constexpr const char* kPacket = "packet=1000";

// The source tree scripts/pc belongs to, and where scripts/build-pc builds
// (PICPULL_PC_OUT, else out/pc there).
const std::string kTop = kPcScript.substr(0, kPcScript.rfind("/scripts/"));
const std::string kPcOut = getenv("PICPULL_PC_OUT") && *getenv("PICPULL_PC_OUT") ? getenv("PICPULL_PC_OUT")
                                                                                : kTop + "/out/pc";
const std::string kPcImageScript = kTop + "/scripts/pc-image";
const std::string kPcBochsScript = kTop + "/scripts/pc-bochs";
const std::string k486 = "-machine isapc -cpu 486";

class BarePc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    card_ = root_ + "/card";
    mkdir(card_.c_str(), 0755);
    WriteBlobCard(card_, kPictures, kThumbnails, &pictures_, &thumbnails_);
  }
  void TearDown() override { RemoveTree(root_); }

  std::string Folder(const std::string& name) {
    const std::string dir = root_ + "/" + name;
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  std::string Camera(const std::string& extra) const {
    return "card=" + card_ + "," + kPacket + (extra.empty() ? "" : "," + extra);
  }

  // The program on the virtual PC, in a folder of its own.
  RunResult Virtual(const std::string& program, const std::vector<std::string>& args, const std::string& camera,
                    const std::string& dir, const std::string& keys = "") {
    RunOptions o;
    if (!keys.empty()) o.env["PICPULL_KEYS"] = keys;
    o.dir = dir;
    o.env["PICPULL_COM1"] = "camera";
    o.env["PICPULL_CAMERA"] = Camera(camera);
    return RunProgram(program, args, o);
  }

  // A shell script run in dir with scripts/pc as $PC, scripts/pc-image as
  // $PC_IMAGE, scripts/pc-bochs as $PC_BOCHS, the program's name as $1 and
  // args after it.
  RunResult Shell(const std::string& script, const std::string& program, const std::vector<std::string>& args,
                  const std::string& camera, const std::string& dir, const std::string& keys = "",
                  const std::map<std::string, std::string>& env = {}) {
    RunOptions o;
    o.env = env;
    if (!keys.empty()) o.env["PICPULL_KEYS"] = keys;
    o.dir = dir;
    o.env["PC"] = kPcScript;
    o.env["PC_IMAGE"] = kPcImageScript;
    o.env["PC_BOCHS"] = kPcBochsScript;
    // The test fixture pc_build has built what it boots.
    o.env["PICPULL_PC_BUILD"] = "no";
    o.env["PICPULL_PC_OUT"] = kPcOut;
    o.env["PICPULL_CAMERA"] = Camera(camera);
    o.timeoutSeconds = 240;
    std::vector<std::string> shellArgs = {"-c", script, "sh", program};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", shellArgs, o);
  }

  // The folder holds exactly these pictures of the card, byte for byte.
  void ExpectStored(const std::string& dir, const std::vector<int>& numbers) {
    std::vector<std::string> expected;
    for (int n : numbers) {
      expected.push_back(PicName(n));
      EXPECT_EQ(ReadFile(dir + "/" + PicName(n)), pictures_[n - 1]) << n;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir), expected);
  }

  std::string root_, card_;
  std::vector<std::string> pictures_, thumbnails_;
};

struct Twin {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string camera;  // faults of the simulated camera
  int status;
  std::string says;    // the standard error stream contains this
  std::string keys = "";  // PICPULL_KEYS: typed after the start (machine time, or host time after the boot)
};

std::string PathOf(const std::string& program) {
  if (program == "picpull57") return kPicpull57;
  if (program == "picpull115") return kPicpull115;
  return kPicpull38;
}

// How the bare PC is started: a shell script that runs the program $1 with
// its arguments, and what it has in its environment.
struct Boot {
  std::string name;  // empty where the suite's name says it
  std::string script;
  std::map<std::string, std::string> env;
};

const Boot kKernelBoot = {"", "exec \"$PC\" \"$@\"", {}};
const Boot k486Boot = {"", "exec \"$PC\" \"$@\"", {{"PICPULL_PC_QEMU_ARGS", k486}}};
// The program's images, made in a folder of their own so that the run's
// folder holds only what the program stores there.
std::string FromImage(const std::string& suffix, const std::string& boot = "\"$PC\" --image") {
  return "images=\"$(mktemp -d)\"\n"
         "(cd \"$images\" && \"$PC_IMAGE\" \"$@\" >/dev/null) || exit 99\n"
         "status=0; " + boot + " \"$images/$1" + suffix + "\" || status=$?\n"
         "rm -rf \"$images\"; exit $status\n";
}
const Boot kCdBoot = {"CdImage", FromImage(".iso"), {}};
const Boot kFloppy486Boot = {"FloppyImageIsapc486", FromImage("-floppy.img"), {{"PICPULL_PC_QEMU_ARGS", k486}}};
const Boot kCom2Boot = {"Com2Channel", "exec \"$PC\" \"$@\"", {{"PICPULL_PC_CHANNEL", "com2"}}};
// The kernel's channel=com2 takes COM2 even beside a debug console.
const Boot kCom2BesideDebugConsoleBoot = {
    "Com2BesideDebugConsole", "exec \"$PC\" \"$@\"", {{"PICPULL_PC_CHANNEL", "com2"}, {"PICPULL_PC_QEMU_ARGS", "-debugcon null"}}};
// Without the word, from GRUB: the kernel finds no debug console and takes COM2.
const Boot kFloppyCom2Boot = {"FloppyImageCom2", FromImage("-floppy.img"), {{"PICPULL_PC_CHANNEL", "com2"}}};
// Bochs's Pentium, whose COM2 is paced at its baud rate as a real PC's.
const Boot kBochsBoot = {"FloppyImageBochsPentium", FromImage("-floppy.img", "\"$PC_BOCHS\""), {}};

struct BootedTwin {
  Boot boot;
  Twin twin;
};

void PrintTo(const BootedTwin& b, std::ostream* os) { *os << b.boot.name << (b.boot.name.empty() ? "" : "_") << b.twin.name; }

class SameAsVirtualPc : public BarePc, public ::testing::WithParamInterface<BootedTwin> {};

const Twin kTwins[] = {
    {"Plain57", "picpull57", {}, "", 0, ""},
    {"Range115", "picpull115", {"-f", "2", "-t", "3"}, "", 0, ""},
    {"Thumbnails38", "picpull38", {"-T"}, "", 0, ""},
    {"ChecksumRetried115", "picpull115", {}, "fault=checksum:2.2", 0, "Packet Checksum Error \nRetry GetAPicture\n"},
    {"DeafCamera57", "picpull57", {}, "fault=deaf", 1, "Cannot Initialize Camedia \nAbort\n"},
    // Arguments with a blank, an empty one and a character the kernel's
    // command line would otherwise split at.
    {"ArgumentsAsGiven38", "picpull38", {"-t", " 2", "-f", ""}, "", 0, ""},
    {"RejectedSpeed115", "picpull115", {"-s", "5%, 7"}, "", 1, "speed 5%, 7 not support\n"},
    // Keys typed at once: Ctrl-Z waits for the first byte the program
    // sends, Ctrl-C for its first pause.
    {"CtrlZAtOnce57", "picpull57", {}, "", 3, "Abnormal program termination\n", "1ms:^Z"},
    {"CtrlCAtOnce38", "picpull38", {}, "", 2, "", "1ms:^C"},
};

TEST_P(SameAsVirtualPc, FilesConsoleAndStatus) {
  const Boot& b = GetParam().boot;
  const Twin& t = GetParam().twin;
  const std::string virtualDir = Folder("virtual"), bareDir = Folder("bare");
  const RunResult expected = Virtual(PathOf(t.program), t.args, t.camera, virtualDir, t.keys);
  const RunResult bare = Shell(b.script, t.program, t.args, t.camera, bareDir, t.keys, b.env);

  EXPECT_EQ(expected.status, t.status) << expected.err;
  EXPECT_NE(expected.err.find(t.says), std::string::npos) << expected.err;
  EXPECT_EQ(bare.status, expected.status) << bare.err;
  EXPECT_EQ(bare.out, expected.out);
  EXPECT_EQ(bare.err, expected.err);
  const std::vector<std::string> names = Names(virtualDir);
  EXPECT_EQ(Names(bareDir), names);
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(bareDir + "/" + name), ReadFile(virtualDir + "/" + name)) << name;
  }
  if (t.status == 0) {
    EXPECT_FALSE(names.empty());
  }
}

const Twin& TwinNamed(const std::string& name) {
  return *std::find_if(std::begin(kTwins), std::end(kTwins), [&](const Twin& t) { return t.name == name; });
}

std::vector<BootedTwin> Every(const Boot& boot) {
  std::vector<BootedTwin> all;
  for (const Twin& t : kTwins) all.push_back({boot, t});
  return all;
}

std::string BootedTwinName(const ::testing::TestParamInfo<BootedTwin>& info) {
  std::ostringstream name;
  PrintTo(info.param, &name);
  return name.str();
}

INSTANTIATE_TEST_SUITE_P(Downloads, SameAsVirtualPc, ::testing::ValuesIn(Every(kKernelBoot)), BootedTwinName);
// Another PC than QEMU's; CMake runs these only where Bochs is installed.
const Twin kRangeChecksumRetried115 = {
    "RangeChecksumRetried115", "picpull115", {"-f", "2", "-t", "3"}, "fault=checksum:2.2", 0,
    "Packet Checksum Error \nRetry GetAPicture\n"};
INSTANTIATE_TEST_SUITE_P(Bochs, SameAsVirtualPc,
                         ::testing::Values(BootedTwin{kBochsBoot, TwinNamed("Plain57")},
                                           BootedTwin{kBochsBoot, kRangeChecksumRetried115},
                                           BootedTwin{kBochsBoot, TwinNamed("Thumbnails38")},
                                           BootedTwin{kBochsBoot, TwinNamed("DeafCamera57")}),
                         BootedTwinName);
// The PC of the programs' own time: ISA only, a 486 without CMOV.
INSTANTIATE_TEST_SUITE_P(Isapc486, SameAsVirtualPc, ::testing::ValuesIn(Every(k486Boot)), BootedTwinName);
// Booted by GRUB from a CD and from a floppy (arguments through its
// configuration), and with the channel over COM2 as on a real PC.
INSTANTIATE_TEST_SUITE_P(Booted, SameAsVirtualPc,
                         ::testing::Values(BootedTwin{kCdBoot, TwinNamed("ArgumentsAsGiven38")},
                                           BootedTwin{kFloppy486Boot, TwinNamed("Range115")},
                                           BootedTwin{kCom2Boot, TwinNamed("ChecksumRetried115")},
                                           BootedTwin{kCom2BesideDebugConsoleBoot, TwinNamed("Range115")},
                                           BootedTwin{kFloppyCom2Boot, TwinNamed("Thumbnails38")}),
                         BootedTwinName);

// The camera log's lines without their times.
std::vector<std::string> LogNotes(const std::string& text) {
  std::vector<std::string> notes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) notes.push_back(line.substr(line.find(' ') + 1));
  return notes;
}

// The sample card over COM2 read no faster than 115200 baud would carry
// it: the files go out behind the program, so the camera's line is never
// silent for the 5 s after which the camera powers its link down: the
// camera notes what it noted on the virtual PC. Only once the program is
// done with the camera may the link power down while the last pictures are
// still on their way to the host. (When each byte waited for the
// transmitter, the link powered down while picture 5 was stored, and the
// program's next bytes came at the wrong speed.)
TEST_F(BarePc, PacedChannelNeverHoldsTheLine) {
  const std::string virtualDir = Folder("virtual"), bareDir = Folder("bare");
  const std::string virtualLog = root_ + "/virtual.log", log = root_ + "/bare.log";
  RunOptions v;
  v.dir = virtualDir;
  v.env = {{"PICPULL_COM1", "camera"}, {"PICPULL_CAMERA", "log=" + virtualLog}};
  const RunResult expected = RunProgram(kPicpull115, {}, v);
  RunOptions o;
  o.dir = bareDir;
  o.env = {{"PICPULL_PC_OUT", kPcOut}, {"PICPULL_PC_BUILD", "no"}, {"PICPULL_PC_CHANNEL", "com2-paced"},
           {"PICPULL_CAMERA", "log=" + log}};
  o.timeoutSeconds = 600;
  const RunResult bare = RunProgram("/bin/sh", {"-c", "exec \"$1\" picpull115", "sh", kPcScript}, o);
  EXPECT_EQ(expected.status, 0) << expected.err;
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, expected.out);
  EXPECT_EQ(bare.err, expected.err);
  const std::vector<std::string> names = Names(virtualDir);
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(Names(bareDir), names);
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(bareDir + "/" + name), ReadFile(virtualDir + "/" + name)) << name;
  }
  ASSERT_NE(ReadFile(log), "<missing>");
  ASSERT_NE(ReadFile(virtualLog), "<missing>");
  std::vector<std::string> notes = LogNotes(ReadFile(log));
  if (!notes.empty() && notes.back().find("powered down") != std::string::npos) notes.pop_back();
  EXPECT_EQ(notes, LogNotes(ReadFile(virtualLog))) << ReadFile(log);
}

// What a shell does to a run. Each script runs scripts/pc ($PC) for the
// program $1 in the folder the files go to.
struct ShellCase {
  std::string name;
  std::string script;
  std::string camera;
  int status;
  std::vector<int> stored;  // the pictures left in the folder, whole
  std::string says;         // the standard error stream contains this
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class UnderAShell : public BarePc, public ::testing::WithParamInterface<ShellCase> {};

// The run in the background until picture 2 is on its way (its size is on
// the standard output); then what the case does to it; then its status
// and its standard error as the script's own.
std::string DuringPicture2(const std::string& start, const std::string& act) {
  return kAwait + start + " >out 2>err & pid=$!\n"
         "await $pid grep -qs '002 / 003 size' out\n" +
         act +
         "\n"
         "status=0; wait $pid || status=$?\n"
         "cat err >&2; rm -f out err keys; exit $status\n";
}

// A signal to pcrun.
std::string SignalDuringPicture2(const std::string& sig) {
  return DuringPicture2("\"$PC\" \"$@\"", "kill -" + sig + " $pid");
}

// A key on the standard input, which pcrun types on the bare PC's keyboard.
// The pipe is held open on both sides from the start, so that opening it
// does not wait for the other end.
std::string KeyDuringPicture2(const std::string& key) {
  return DuringPicture2("mkfifo keys; exec 3<>keys; \"$PC\" \"$@\" <keys", "printf '" + key + "' >&3; exec 3>&-");
}

const ShellCase kShellCases[] = {
    // Ctrl-C is typed on the bare PC's keyboard, and the program ends as
    // its own handler says.
    {"CtrlC", SignalDuringPicture2("INT"), "latency=200", 2, {1}, ""},
    {"CtrlCKey", KeyDuringPicture2("\\003"), "latency=200", 2, {1}, ""},
    {"CtrlZKey", KeyDuringPicture2("\\032"), "latency=200", 3, {1}, "Abnormal program termination\n"},
    // SIGTERM ends the machine; what was stored stays, nothing half-done.
    {"Terminated", SignalDuringPicture2("TERM"), "latency=200", 128 + 15, {1}, ""},
    // Nobody reads the console: the pictures still arrive.
    {"OutputClosed", "exec \"$PC\" \"$@\" >&- 2>&-", "", 0, {1, 2, 3}, ""},
    {"InputClosed", "exec \"$PC\" \"$@\" <&-", "", 0, {1, 2, 3}, ""},
    // A disk that takes 2048 bytes a file: picture 2 cannot be stored, the
    // others are, and the run says so and fails.
    {"FileSizeLimit", "ulimit -f 4; exec \"$PC\" \"$@\"", "", 1, {1, 3}, "cannot store pic00002.jpg: File too large\n"},
};

TEST_P(UnderAShell, KeepsWhatWasStored) {
  const ShellCase& c = GetParam();
  const std::string dir = Folder("work");
  const RunResult r = Shell(c.script, "picpull115", {}, c.camera, dir);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  ExpectStored(dir, c.stored);
}

INSTANTIATE_TEST_SUITE_P(Runs, UnderAShell, ::testing::ValuesIn(kShellCases),
                         [](const ::testing::TestParamInfo<ShellCase>& info) { return info.param.name; });

// Every instruction in the kernels is one a 386 without a coprocessor has,
// as the disassembler spells it: a base name, or one with the size suffix
// b, w or l.
const std::set<std::string> k386Instructions = {
    "aaa", "aad", "aam", "aas", "adc", "add", "and", "arpl", "bound", "bsf", "bsr", "bt", "btc", "btr", "bts",
    "call", "lcall", "cbtw", "cwtl", "cwtd", "cltd", "clc", "cld", "cli", "clts", "cmc", "cmp", "cmps", "daa",
    "das", "dec", "div", "enter", "hlt", "idiv", "imul", "in", "inc", "ins", "int", "int3", "into", "iret",
    "jcxz", "jecxz", "jmp", "ljmp", "lahf", "lar", "lds", "lea", "leave", "les", "lfs", "lgdt", "lgs", "lidt",
    "lldt", "lmsw", "lods", "loop", "loope", "loopne", "lsl", "lss", "ltr", "mov", "movs", "movsbw", "movsbl",
    "movswl", "movzbw", "movzbl", "movzwl", "mul", "neg", "nop", "not", "or", "out", "outs", "pop", "popa",
    "popf", "push", "pusha", "pushf", "rcl", "rcr", "ret", "lret", "rol", "ror", "sahf", "sal", "sar", "sbb",
    "scas", "shl", "shld", "shr", "shrd", "sgdt", "sidt", "sldt", "smsw", "stc", "std", "sti", "stos", "str",
    "sub", "test", "verr", "verw", "wait", "xchg", "xlat", "xor",
    // Prefixes, which the disassembler shows as words of their own.
    "rep", "repz", "repnz", "lock", "cs", "ds", "es", "fs", "gs", "ss", "data16", "addr16",
    // F3 90: every x86 runs it as a nop. UD2's opcode raises the invalid
    // opcode exception on a 386 too, which is all it is for.
    "pause", "ud2"};

bool On386(const std::string& mnemonic) {
  static const std::vector<std::string> conditions = {"o", "no", "b", "c", "nae", "ae", "nb", "nc", "e", "z",
                                                      "ne", "nz", "be", "na", "a", "nbe", "s", "ns", "p", "pe",
                                                      "np", "po", "l", "nge", "ge", "nl", "le", "ng", "g", "nle"};
  for (const std::string& c : conditions) {
    if (mnemonic == "j" + c || mnemonic == "set" + c) return true;
  }
  if (k386Instructions.count(mnemonic)) return true;
  const char last = mnemonic.empty() ? 0 : mnemonic.back();
  return (last == 'b' || last == 'w' || last == 'l') && k386Instructions.count(mnemonic.substr(0, mnemonic.size() - 1));
}

class Kernel : public ::testing::TestWithParam<std::string> {};

TEST_P(Kernel, HoldsNoInstructionA386Lacks) {
  const std::string elf = kPcOut + "/kernel/" + GetParam() + ".elf";
  RunOptions o;
  o.timeoutSeconds = 120;
  const RunResult r = RunProgram("/bin/sh", {"-c", "exec objdump -d --no-show-raw-insn \"$1\"", "sh", elf}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, function;
  std::map<std::string, std::set<std::string>> foreign;  // mnemonic: the functions that hold it
  size_t instructions = 0;
  while (std::getline(lines, line)) {
    const size_t tab = line.find(":\t");
    if (line.size() > 2 && line.back() == ':' && line.find('<') != std::string::npos) {
      function = line.substr(line.find('<'), line.size() - 1 - line.find('<'));
    } else if (tab != std::string::npos && line.find_first_not_of(" 0123456789abcdef") == tab) {
      std::istringstream words(line.substr(tab + 2));
      std::string mnemonic;
      words >> mnemonic;
      ++instructions;
      if (!On386(mnemonic)) foreign[mnemonic].insert(function);
    }
  }
  // The whole program, not a disassembly that stopped short.
  EXPECT_GT(instructions, 10000u);
  for (const auto& [mnemonic, functions] : foreign) {
    std::string where;
    for (const std::string& f : functions) where += " " + f;
    ADD_FAILURE() << mnemonic << " in" << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Kernel, ::testing::Values("picpull57", "picpull115", "picpull38"));

// A kernel that raises a CPU exception on purpose, or hangs, run by pcrun.
struct Fault {
  std::string name;
  std::string what;  // the fault kernel's argument
  int status;
  std::string err;   // its standard error, whole
  std::string timeout = "";  // PICPULL_PC_TIMEOUT
  std::string bootTimeout = "";  // PICPULL_PC_BOOT_TIMEOUT
  std::string qemuArgs = "";     // PICPULL_PC_QEMU_ARGS
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FaultKernel : public BarePc, public ::testing::WithParamInterface<Fault> {};

const Fault kFaults[] = {
    {"InvalidOpcode", "undefined", 70, "\nbare PC: CPU exception 6\n"},
    {"DivideError", "divide", 70, "\nbare PC: CPU exception 0\n"},
    // Vector 13 is also IRQ 5's, which is not in service.
    {"GeneralProtection", "protection", 70, "\nbare PC: CPU exception 13\n"},
    // Silent for longer than the bound: pcrun ends the machine.
    {"Hang", "hang", 1,
     "pcrun: nothing came from the bare PC for 5 s, so the run was ended (PICPULL_PC_TIMEOUT sets how long it may "
     "stay silent)\n",
     "5"},
    // A machine that never runs (QEMU's -S) meets the boot's bound, not
    // the shorter silence's.
    {"NeverStarts", "hang", 1,
     "pcrun: the bare PC did not start within 3 s, so the run was ended (PICPULL_PC_BOOT_TIMEOUT sets how long it "
     "may take)\n",
     "1", "3", "-S"},
};

TEST_P(FaultKernel, EndsWithTheReport) {
  const Fault& f = GetParam();
  RunOptions o;
  o.dir = Folder("work");
  if (!f.timeout.empty()) o.env["PICPULL_PC_TIMEOUT"] = f.timeout;
  if (!f.bootTimeout.empty()) o.env["PICPULL_PC_BOOT_TIMEOUT"] = f.bootTimeout;
  if (!f.qemuArgs.empty()) o.env["PICPULL_PC_QEMU_ARGS"] = f.qemuArgs;
  o.timeoutSeconds = 60;
  const RunResult r = RunProgram(kPcOut + "/host/pcrun",
                                 {"--kernel", kPcOut + "/kernel/fault.elf", "--camsim", kPcOut + "/host/camsim", "--",
                                  "fault", f.what},
                                 o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, f.status) << r.err;
  // A host too slow to boot QEMU within the bound meets it before the
  // kernel's line: the hang is still ended as it should be.
  if (f.status == 70 || !r.out.empty()) {
    EXPECT_EQ(r.out, "before the fault\n");
  }
  EXPECT_EQ(r.err, f.err);
  EXPECT_TRUE(Names(o.dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultKernel, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
