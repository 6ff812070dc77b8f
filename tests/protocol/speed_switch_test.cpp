// The speed switch against a camera that a run before left at the
// program's target speed, with breaks that reset it or do not reach it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera/link.h"
#include "camera/packets.h"
#include "camera/protocol.h"
#include "platform/time.h"
#include "serial/port.h"
#include "serial/stream.h"
#include "tests/support/scripted_line.h"
#include "virtualpc/machine.h"

using wire::Nanos;
using testing_support::QueueBytes;
using testing_support::ScriptedLine;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr Nanos kMs = 1'000'000;

// A camera at speed answers a wake byte with NAK and a set request with one
// byte, and follows a speed request once it has answered it; what reaches
// it at another speed it cannot frame, and leaves unanswered. A NUL at a
// slower speed is a break: it resets the camera to 19200 baud, or, when
// breaks do not reach it, is lost as any other.
class CameraAt : public ScriptedLine {
 public:
  CameraAt(Shared* s, uint32_t speed, bool breakResets)
      : ScriptedLine(s), s_(s), speed_(speed), breakResets_(breakResets) {}
  void Transmit(const wire::WireChar& c) override {
    ScriptedLine::Transmit(c);
    if (c.value == 0x00 && c.baud < speed_ && breakResets_) {
      speed_ = 19200;
      request_.clear();
      return;
    }
    if (c.baud != speed_) return;
    if (request_.empty() && c.value == WakeByte) {
      QueueBytes(s_, c.endNs + kMs, speed_, {NAK});
      return;
    }
    if (request_.empty() && c.value != kLeadIn) return;
    request_.push_back(c.value);
    if (request_.size() < static_cast<size_t>(kSetPacketSize)) return;
    QueueBytes(s_, c.endNs + kMs, speed_, {0x06});
    if (request_[5] == kRegisterSpeed) speed_ = kSpeedValueBaud[request_[6]];
    request_.clear();
  }

 private:
  Shared* s_;
  uint32_t speed_;
  bool breakResets_;
  Bytes request_;
};

// The switch finds a camera that a run before left at the program's speed:
// its first wake byte, at 19200 baud, gets no answer, so the second attempt
// first sends one at the program's speed. A camera that answers there is
// taken as switched; one the first wake byte reset (as a break) is switched
// from 19200 baud as on any other attempt. A camera at 19200 baud sees the
// switch's 26 bytes and nothing else.
TEST(SpeedSwitchTest, ACameraLeftAtTheTargetSpeedIsLookedForThere) {
  const uint32_t target = TargetPortConfig.baud;
  const Bytes speed2(SpeedPacket(2), SpeedPacket(2) + kSetPacketSize);
  const Bytes speedTarget(TargetSpeedPacket(), TargetSpeedPacket() + kSetPacketSize);
  const std::string calling = "SetCamediaSpeed calling\n";
  const std::string set = "Camedia Speed set!\nDone\n";
  struct Sent {
    uint32_t baud;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    uint32_t cameraSpeed;
    bool breakResets;
    std::vector<Sent> wire;
    std::string out, err;
  };
  const Case cases[] = {
      {"breaks_do_not_reach_it", target, false, {{19200, {0x00}}, {target, {0x00}}}, calling + calling + set,
       "Retry:"},
      {"a_break_resets_it",
       target,
       true,
       {{19200, {0x00}}, {target, {0x00}}, {19200, {0x00}}, {19200, speed2}, {19200, {0x00}}, {19200, speedTarget}},
       calling + calling + set,
       "Retry:"},
      {"at_19200_baud", 19200, true, {{19200, {0x00}}, {19200, speed2}, {19200, {0x00}}, {19200, speedTarget}},
       calling + set, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLine::Shared line;
    virtualpc::MachineOptions o;
    o.line = std::make_unique<CameraAt>(&line, c.cameraSpeed, c.breakResets);
    virtualpc::StartMachine(std::move(o));
    LineLeftovers = Leftovers::kNone;  // as a fresh process finds it
    ASSERT_EQ(OpenPort(1), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    InitializeCamedia(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    std::vector<std::pair<uint32_t, uint8_t>> sent, expected;
    for (const wire::WireChar& w : line.sent) sent.emplace_back(w.baud, w.value);
    for (const Sent& w : c.wire)
      for (uint8_t b : w.bytes) expected.emplace_back(w.baud, b);
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(line.receiverBaud, target);
    ClosePort(0);
  }
}

}  // namespace
