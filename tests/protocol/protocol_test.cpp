// The reply readers and the data object transfer, against a line that plays
// back the camera's bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>

#include "camera/link.h"
#include "camera/packets.h"
#include "camera/pictures.h"
#include "camera/reply.h"
#include "camera/transfer.h"
#include "platform/time.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/stream.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_line.h"
#include "virtualpc/machine.h"

using wire::Nanos;
using testing_support::QueueBytes;
using testing_support::ReadFile;
using testing_support::ScriptedLine;
using testing_support::WriteFile;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr Nanos kMs = 1'000'000;

// A data packet as the camera sends it; checksumFix is added to the sum.
Bytes Packet(uint8_t type, const Bytes& payload, int checksumFix = 0) {
  Bytes p;
  p.reserve(payload.size() + 6);
  p.push_back(type);
  p.push_back(0x00);
  p.push_back(static_cast<uint8_t>(payload.size()));
  p.push_back(static_cast<uint8_t>(payload.size() >> 8));
  uint16_t sum = 0;
  for (uint8_t b : payload) {
    sum = static_cast<uint16_t>(sum + b);
    p.push_back(b);
  }
  sum = static_cast<uint16_t>(sum + checksumFix);
  p.push_back(static_cast<uint8_t>(sum));
  p.push_back(static_cast<uint8_t>(sum >> 8));
  return p;
}

Bytes Blob(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1103515245u + 12345u;
    x = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

// The line records what went out; every ACK notes how many progress dots
// the standard error stream had received by then.
class WatchedLine : public ScriptedLine {
 public:
  WatchedLine(Shared* s, std::function<void(const wire::WireChar&)> onSend)
      : ScriptedLine(s), onSend_(std::move(onSend)) {}
  void Transmit(const wire::WireChar& c) override {
    ScriptedLine::Transmit(c);
    onSend_(c);
  }

 private:
  std::function<void(const wire::WireChar&)> onSend_;
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    virtualpc::MachineOptions o;
    o.line = std::make_unique<WatchedLine>(&line_, [this](const wire::WireChar& c) {
      if (c.value == 0x06) dotsAtAck_.push_back(static_cast<int>(CountDots()));
      Answer(c);
    });
    virtualpc::StartMachine(std::move(o));
    LineLeftovers = Leftovers::kNone;  // as a fresh process finds it
    ASSERT_EQ(OpenPort(1), 0);
  }
  void TearDown() override {
    ClosePort(0);
    ASSERT_EQ(chdir("/"), 0);
    testing_support::RemoveTree(dir_);
  }

  // Stderr goes into a pipe the test reads as it goes.
  void CaptureErr() {
    ASSERT_EQ(pipe(errPipe_), 0);
    fcntl(errPipe_[0], F_SETFL, O_NONBLOCK);
    savedErr_ = dup(2);
    dup2(errPipe_[1], 2);
  }
  std::string ReleaseErr() {
    CountDots();
    dup2(savedErr_, 2);
    close(savedErr_);
    close(errPipe_[0]);
    close(errPipe_[1]);
    return err_;
  }
  size_t CountDots() {
    char buf[4096];
    ssize_t n;
    while ((n = read(errPipe_[0], buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
    return static_cast<size_t>(std::count(err_.begin(), err_.end(), '.'));
  }

  void Queue(const Bytes& bytes) { QueueBytes(&line_, virtualpc::MachineTime() + kMs, 19200, bytes); }

  // Drops whatever a failed case left on the line.
  void Drain() {
    while (!line_.toSend.empty()) Delay(100);
    while (GetByte() != -1) {
    }
    // The failed transfer's leftovers are gone: the next case starts on a
    // settled line, as the next exchange would.
    SettleLine(0);
  }

  // Answers each command packet the program sends with the next of
  // answers_, 1 ms after its last byte.
  void Answer(const wire::WireChar& c) {
    if (answers_.empty()) return;
    if (request_.empty() && c.value != 0x1b) return;
    request_.push_back(c.value);
    if (request_.size() < 4 || request_.size() < 6u + (request_[2] | (request_[3] << 8))) return;
    request_.clear();
    QueueBytes(&line_, c.endNs + kMs, line_.receiverBaud, answers_.front());
    answers_.pop_front();
  }

  int Acks() const {
    return static_cast<int>(std::count_if(line_.sent.begin(), line_.sent.end(),
                                          [](const wire::WireChar& c) { return c.value == 0x06; }));
  }

  std::string dir_;
  ScriptedLine::Shared line_;
  std::vector<int> dotsAtAck_;
  std::deque<Bytes> answers_;
  Bytes request_;
  int errPipe_[2] = {-1, -1};
  int savedErr_ = -1;
  std::string err_;
};

TEST_F(ProtocolTest, ReadAnswerReportsAShortAnswerWithADump) {
  struct Case {
    Bytes arriving;
    int32_t wanted;
    bool whole;
    std::string err, out;
  };
  const std::vector<Case> cases = {
      {Bytes(10, 0x42), 10, true, "", ""},
      {{0x03, 0x00, 0x04}, 10, false, "\nReading Time Out Error 3/10 :\n", "03 00 04 "},
      {{}, 1, false, "\nReading Time Out Error 0/1 :\n", ""},
      {{0xAB}, 2, false, "\nReading Time Out Error 1/2 :\n", "ab "},
  };
  for (const Case& c : cases) {
    Queue(c.arriving);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const uint8_t* p = ReadAnswer(0, c.wanted);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(p != nullptr, c.whole);
  }
}

TEST_F(ProtocolTest, ReadPacketHeadReturnsThePayloadLength) {
  const std::vector<std::pair<Bytes, int32_t>> cases = {
      {{0x02, 0x00, 0x00, 0x04}, 1024},
      {{0x03, 0xFF, 0x10, 0x00}, 16},  // the second byte plays no part
      {{0x03, 0x00, 0xFF, 0xFF}, 65535},
      {{0x02, 0x00}, -1},  // a head cut short
  };
  for (const auto& [head, expected] : cases) {
    Queue(head);
    EXPECT_EQ(ReadPacketHead(0), expected);
  }
}

TEST_F(ProtocolTest, PacketHeadOfAnotherTypeEndsTheRun) {
  for (const Bytes& head : {Bytes{0x01, 0x00, 0x10, 0x00}, Bytes{0x1B, 0x43, 0x02, 0x00}}) {
    EXPECT_EXIT(
        {
          Queue(head);
          ReadPacketHead(0);
        },
        testing::ExitedWithCode(1), "^Packet Head read error \n$");
  }
}

TEST_F(ProtocolTest, ObjectInThreePacketsShowsDotsAsItGoes) {
  const Bytes data = Blob(30000, 1);
  Bytes wire;
  for (int k = 0; k < 3; ++k) {
    const Bytes p = Packet(k < 2 ? 0x02 : 0x03, Bytes(data.begin() + k * 10000, data.begin() + (k + 1) * 10000));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  Queue(wire);
  CaptureErr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReceiveToFile("pic00001.jpg", 0, 30000), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " ->         pic00001.jpg\n*#\n");
  EXPECT_EQ(ReleaseErr(), std::string(20, '.') + "\n");
  EXPECT_EQ(dotsAtAck_, (std::vector<int>{0, 6, 13}));  // 6, 7 and 7 dots after the ACKs
  EXPECT_EQ(ReadFile("pic00001.jpg"), std::string(data.begin(), data.end()));
}

TEST_F(ProtocolTest, WriteMarksAndSizes) {
  struct Case {
    std::vector<size_t> packets;
    std::string marks;
  };
  // 100 bytes: all dots at once; 32768: two full pieces; an empty packet
  // changes nothing; a payload whose sum passes 65535 wraps.
  const std::vector<Case> cases = {
      {{100}, "#"}, {{32768}, "**"}, {{0, 16384, 1}, "*#"}, {{300}, "#"}};
  for (const Case& c : cases) {
    size_t size = 0;
    Bytes wire, data;
    for (size_t n : c.packets) {
      const Bytes payload = c.packets.size() == 1 && n == 300 ? Bytes(300, 0xFF) : Blob(n, static_cast<uint32_t>(n));
      data.insert(data.end(), payload.begin(), payload.end());
      const Bytes p = Packet(0x02, payload);
      wire.insert(wire.end(), p.begin(), p.end());
      size += n;
    }
    line_.sent.clear();
    Queue(wire);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReceiveToFile("thumb001.jpg", 0, static_cast<int32_t>(size)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " ->         thumb001.jpg\n" + c.marks + "\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(20, '.') + "\n");
    EXPECT_EQ(Acks(), static_cast<int>(c.packets.size()));
    EXPECT_EQ(ReadFile("thumb001.jpg"), std::string(data.begin(), data.end()));
  }
}

TEST_F(ProtocolTest, FailedTransfersLeaveTheStoredFileAlone) {
  WriteFile("pic00001.jpg", "the picture stored before");
  const Bytes data = Blob(300, 7);
  struct Case {
    Bytes wire;
    int acks;
    std::string err;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes a(data.begin(), data.begin() + 100), b(data.begin() + 100, data.begin() + 200),
      c(data.begin() + 200, data.end());
  const std::vector<Case> cases = {
      // A checksum fault in the third packet: two ACKs, none for the third.
      {join({Packet(2, a), Packet(2, b), Packet(3, c, 1)}), 2, "Packet Checksum Error \n"},
      // A packet longer than what is left of the object is refused.
      {join({Packet(2, a), Packet(3, Blob(250, 3))}), 1, "Packet Length Error \n"},
      // The payload stops short, then the head.
      {join({Packet(2, a), Bytes{0x02, 0x00, 0x64, 0x00, 1, 2, 3}}), 1, ""},
      {join({Packet(2, a), Bytes{0x02}}), 1, ""},
  };
  for (const Case& k : cases) {
    line_.sent.clear();
    Queue(k.wire);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReceiveToFile("pic00001.jpg", 0, 300), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.substr(err.find_first_not_of('.') == std::string::npos ? err.size() : err.find_first_not_of('.')),
              k.err);
    EXPECT_EQ(Acks(), k.acks);
    EXPECT_EQ(ReadFile("pic00001.jpg"), "the picture stored before");
    Drain();
  }
  // Nothing but the stored picture in the folder: no temporary file left.
  EXPECT_EQ(system("test \"$(ls -A | wc -l)\" -eq 1"), 0);
}

TEST_F(ProtocolTest, NewPictureReplacesTheFileNotWhatItLinksTo) {
  WriteFile("elsewhere.txt", "keep me");
  ASSERT_EQ(symlink("elsewhere.txt", "pic00002.jpg"), 0);
  WriteFile("pic00003.jpg", std::string(100000, 'x'));  // longer than the new picture
  for (const char* name : {"pic00002.jpg", "pic00003.jpg"}) {
    const Bytes data = Blob(500, 9);
    Queue(Packet(3, data));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReceiveToFile(name, 0, 500), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(name), std::string(data.begin(), data.end()));
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
  EXPECT_EQ(ReadFile("elsewhere.txt"), "keep me");
}

// An empty object needs no memory and reads nothing: its file is made
// empty in place of an older one, with no dot, no mark and no ACK.
TEST_F(ProtocolTest, SizeZeroIsAnEmptyFile) {
  WriteFile("pic00001.jpg", "the picture stored before");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReceiveToFile("pic00001.jpg", 0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " ->         pic00001.jpg\n\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
  EXPECT_TRUE(line_.sent.empty());
  EXPECT_EQ(ReadFile("pic00001.jpg"), "");
}

// Memory that cannot be had for an object ends the run abnormally, leaving
// no file; so does a size of 2 GiB or more (negative as the program reads
// it), named as what the camera reported, whatever memory there is.
TEST_F(ProtocolTest, NoMemoryForTheObjectEndsAbnormally) {
  struct Case {
    int32_t size;
    bool failAllocations;
    std::string message;
  };
  const std::vector<Case> cases = {
      {100, true, "Cannot alloc packet buffer for file write\n"},
      {-1, false, "The camera reports a size of 4294967295 bytes, more than picpull can hold \\(2 GiB\\)\n"},
      {INT32_MIN, false, "The camera reports a size of 2147483648 bytes, more than picpull can hold \\(2 GiB\\)\n"},
      {-1, true, "The camera reports a size of 4294967295 bytes, more than picpull can hold \\(2 GiB\\)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EXIT(
        {
          if (c.failAllocations) virtualpc::FailAllocations(0, 1);
          ReceiveToFile("pic00001.jpg", 0, c.size);
        },
        testing::ExitedWithCode(3), "^" + c.message + "Abnormal program termination\n$");
    EXPECT_EQ(ReadFile("pic00001.jpg"), "<missing>");
  }
}

// A count reply that is not a register reply (here the camera's two NAKs
// in front of it, as a program started while the camera still answered
// the one before meets them) is no count: the program tries again on a
// line it has let settle, and acknowledges only the reply it takes.
TEST_F(ProtocolTest, CountReplyThatIsNoRegisterReplyIsTriedAgain) {
  const Bytes reply = {0x03, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00};
  Bytes first = {0x15, 0x15};
  first.insert(first.end(), reply.begin(), reply.end());
  answers_ = {first, reply};
  CaptureErr();
  EXPECT_EQ(GetNumberOfPages(0), 12);
  EXPECT_EQ(ReleaseErr(), "Retry Get Number Of Pages ..");
  EXPECT_EQ(Acks(), 1);
  EXPECT_EQ(line_.sent.back().value, 0x06);
  EXPECT_EQ(GetByte(), -1);
}

// A status reply that is not a register reply fails the picture's pass
// before anything is selected: what follows would be read out of step.
TEST_F(ProtocolTest, StatusReplyThatIsNoRegisterReplyFailsThePass) {
  ASSERT_EQ(ConfigurePort(&TargetPortConfig), 0);
  answers_ = {{0x00}, {0x15, 0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}};
  // The answer to the wake byte, which goes out 2 ms from now.
  QueueBytes(&line_, virtualpc::MachineTime() + 3 * kMs, TargetPortConfig.baud, {0x15});
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetAPicture(0, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Wake byte, speed request, status request, and nothing more.
  EXPECT_EQ(line_.sent.size(), 1u + 12u + 8u);
  EXPECT_EQ(LineLeftovers, Leftovers::kRest);
}

// A camera silent at the program's speed is looked for once at 19200 baud
// (wake bytes only, as none answers), and the port goes back to the
// program's speed for the next pass.
TEST_F(ProtocolTest, SilentCameraIsLookedForOnceAtItsPowerOnSpeed) {
  ASSERT_EQ(ConfigurePort(&TargetPortConfig), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetAPicture(0, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SetCamediaSpeed calling\n");
  ASSERT_FALSE(line_.sent.empty());
  std::vector<uint32_t> stretches;
  for (const wire::WireChar& c : line_.sent) {
    EXPECT_EQ(c.value, 0x00);
    if (stretches.empty() || stretches.back() != c.baud) stretches.push_back(c.baud);
  }
  EXPECT_EQ(stretches, (std::vector<uint32_t>{TargetPortConfig.baud, 19200}));
  EXPECT_EQ(line_.receiverBaud, TargetPortConfig.baud);
}

}  // namespace
