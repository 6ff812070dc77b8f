// The camera's end of the link: the wake byte's answer, its timing and
// turnaround, the speed switch, answers in runs, characters at another
// speed or format, breaks and the power-down after silence.
#include "tests/camsim/camera_fixture.h"

namespace camsim::camera_test {
namespace {

TEST(CameraTest, WakeByteIsAnsweredWithNakOneCharacterLater) {
  ASSERT_EQ(CharTime(19200), 520833);  // 10 bits at 19200 baud

  Wire w;
  w.Send({0x00});
  const std::vector<WireChar> answer = w.ReadChars(2);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].value, kNak);
  EXPECT_EQ(answer[0].baud, 19200u);
  EXPECT_EQ(answer[0].format, 0x03);
  EXPECT_FALSE(answer[0].framingError);
  EXPECT_EQ(answer[0].endNs, 2 * 520833);

  // A machine that looks only much later gets the same character, stamped
  // the same; and nothing else is due.
  host::Result<std::unique_ptr<Camera>> made = Camera::Create(CardOptions());
  ASSERT_TRUE(made) << made.Reason();
  std::unique_ptr<Camera> late = std::move(made).Value();
  late->Transmit(WireChar{.value = 0x00, .endNs = 520833, .baud = 19200});
  EXPECT_EQ(late->NextEvent(), 520833);
  std::vector<WireChar> arrivals;
  late->Advance(30 * kSecond, arrivals);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].value, kNak);
  EXPECT_EQ(arrivals[0].endNs, 2 * 520833);
  EXPECT_EQ(late->NextEvent(), wire::kNever);
  EXPECT_EQ(late->Rejected(), 0);
}

TEST(CameraTest, CharactersTransmittedOutOfOrderAreTakenInByTime) {
  host::Result<std::unique_ptr<Camera>> made = Camera::Create(CardOptions());
  ASSERT_TRUE(made) << made.Reason();
  std::unique_ptr<Camera> camera = std::move(made).Value();
  // The lead-in reaches the camera first although handed over last: the
  // zero after it is part of a packet, not a wake byte.
  const Bytes packet = ReadRegister(0x0A);
  for (size_t i = packet.size(); i-- > 0;)
    camera->Transmit(WireChar{.value = packet[i], .endNs = static_cast<Nanos>(i + 1) * 520833, .baud = 19200});
  std::vector<WireChar> arrivals;
  camera->Advance(kSecond, arrivals);
  EXPECT_EQ(arrivals.size(), 10u);
  EXPECT_EQ(camera->Rejected(), 0);
}

TEST(CameraTest, LatencyDelaysEveryAnswer) {
  Wire w("latency=7,packet=2048");
  w.Send({0x00});
  const Nanos wakeEnd = w.now();
  std::vector<WireChar> nak = w.ReadChars(1);
  ASSERT_EQ(nak.size(), 1u);
  EXPECT_EQ(nak[0].endNs, wakeEnd + 7 * kMs + CharTime(19200));

  w.Send(ReadRegister(0x0A));
  const Nanos queryEnd = w.now();
  std::vector<WireChar> reply = w.ReadChars(10);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[0].endNs, queryEnd + 7 * kMs + CharTime(19200));
  EXPECT_EQ(reply[9].endNs, queryEnd + 7 * kMs + 10 * CharTime(19200));
  w.Send({kAck});

  // The first data packet follows the request, the next one the ACK.
  w.Send(ReadObject(0x0E));
  const Nanos requestEnd = w.now();
  std::vector<WireChar> first = w.ReadChars(2048 + 6);
  ASSERT_EQ(first.size(), 2048u + 6);
  EXPECT_EQ(first[0].endNs, requestEnd + 7 * kMs + CharTime(19200));
  w.Send({kAck});
  const Nanos ackEnd = w.now();
  std::vector<WireChar> second = w.ReadChars(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].endNs, ackEnd + 7 * kMs + CharTime(19200));
}

TEST(CameraTest, SpeedSwitchAnswersAtTheOldSpeedThenMoves) {
  // The program's own packet for 57600 baud, byte for byte.
  const Bytes to57600 = {0x1B, 0x53, 0x06, 0x00, 0x00, 0x11, 0x04, 0x00, 0x00, 0x00, 0x15, 0x00};
  ASSERT_EQ(SetSpeed(4), to57600);

  struct Case {
    uint32_t value;
    uint32_t speed;
  };
  for (const Case& c : {Case{0, 19200}, Case{1, 9600}, Case{2, 19200}, Case{3, 38400}, Case{4, 57600},
                        Case{5, 115200}}) {
    SCOPED_TRACE(c.value);
    Wire w;
    w.Send(to57600);
    std::vector<WireChar> answer = w.ReadChars(1);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].baud, 19200u);
    EXPECT_EQ(w.camera().Speed(), 57600u);

    w.SetBaud(57600);
    w.Send(SetSpeed(c.value));
    const Nanos sent = w.now();
    answer = w.ReadChars(2);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].baud, 57600u);
    EXPECT_EQ(answer[0].endNs, sent + CharTime(57600));
    EXPECT_EQ(w.camera().Speed(), c.speed);

    w.SetBaud(c.speed);
    w.Send({0x00});
    const Nanos wakeEnd = w.now();
    answer = w.ReadChars(2);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].value, kNak);
    EXPECT_EQ(answer[0].baud, c.speed);
    EXPECT_EQ(answer[0].endNs, wakeEnd + CharTime(c.speed));
    EXPECT_EQ(w.camera().Rejected(), 0);
  }
}

TEST(CameraTest, SpeedSwitchWaitsUntilItsAnswerHasGoneOut) {
  // With a turnaround, a wake byte at the old speed gets in before the
  // answer has gone out; its NAK follows the answer at the new speed.
  Wire w("latency=5");
  w.Send(SetSpeed(4));
  w.Send({0x00});
  const std::vector<WireChar> answers = w.ReadChars(3);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].baud, 19200u);
  EXPECT_EQ(answers[1].value, kNak);
  EXPECT_EQ(answers[1].baud, 57600u);
  EXPECT_EQ(answers[1].endNs, answers[0].endNs + CharTime(57600));
  EXPECT_EQ(w.camera().Rejected(), 0);
}

// What the link sends goes out in runs of one speed: a switch that falls
// among the characters of one answer splits it where the first character
// starts at the new speed, exactly as character by character.
TEST(LinkTest, RunsSplitWhereASpeedSwitchFalls) {
  const Nanos slow = CharTime(19200);
  struct Switch {
    Nanos at;
    uint32_t to;
  };
  struct Case {
    const char* name;
    Nanos ready;
    std::vector<Switch> switches;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"no switch", 1000, {}, 1},
      {"switch before the first character", 1000, {{500, 57600}}, 1},
      {"switch where the fourth starts", 1000, {{1000 + 3 * slow, 57600}}, 2},
      {"switch inside the fourth", 1000, {{1000 + 3 * slow - 1, 115200}}, 2},
      {"switch after the last", 1000, {{1000 + 10 * slow, 57600}}, 1},
      {"two switches", 0, {{2 * slow, 57600}, {2 * slow + 4 * CharTime(57600), 9600}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    for (const Switch& s : c.switches) link.SwitchSpeed(s.at, s.to);
    const Bytes bytes = Pattern(10, 7);
    link.Send(bytes, c.ready);
    std::deque<wire::WireRun> runs;
    link.TakeSent(runs);
    EXPECT_EQ(runs.size(), c.runs);
    std::vector<WireChar> got;
    for (const wire::WireRun& r : runs)
      for (size_t i = 0; i < r.bytes.size(); ++i) got.push_back(r.At(i));
    ASSERT_EQ(got.size(), bytes.size());
    // Each character starts when the one before it ends, at the speed the
    // last switch due by then set.
    Nanos start = c.ready;
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint32_t baud = 19200;
      for (const Switch& s : c.switches)
        if (s.at <= start) baud = s.to;
      EXPECT_EQ(got[i].value, bytes[i]) << i;
      EXPECT_EQ(got[i].baud, baud) << i;
      EXPECT_EQ(got[i].endNs, start + CharTime(baud)) << i;
      start = got[i].endNs;
    }
    EXPECT_EQ(link.SendFreeAt(), start);
    EXPECT_EQ(link.NextDelivery(), wire::kNever) << "everything was handed over";
  }
}

// The machine takes the camera's answers a run at a time; they must be
// the characters, times and speeds the camera sends one by one, whatever
// the exchange and whatever the line does to it.
TEST(CameraTest, AnswersTakenAsRunsAreTheCharactersSentOneByOne) {
  auto session = [](const std::string& options, bool runs) {
    Wire w(options);
    if (runs) w.TakeRuns();
    std::vector<WireChar> all;
    auto take = [&](size_t n, Nanos limit = 300 * kMs) {
      const std::vector<WireChar> got = w.ReadChars(n, limit);
      all.insert(all.end(), got.begin(), got.end());
    };
    w.Send({0x00});
    take(1);
    w.Send(SetSpeed(4));
    w.Send({0x00});  // at the old speed, before the answer is out
    take(2);
    w.SetBaud(57600);
    w.Send(Select(1));
    take(1);
    w.Send(ReadRegister(0x0C));
    take(10, 3 * kSecond);  // fault=late holds it back 2.5 s
    w.Send({kAck});
    w.Send(ReadObject(0x0E));
    for (int packet = 0; packet < 8; ++packet) {
      const size_t before = all.size();
      take(2100);
      if (all.size() == before) break;
      w.Send({kAck});
    }
    w.Send({0x00});
    take(1);
    return all;
  };
  for (const char* options : {"", "latency=5", "packet=1000,fault=dup:1.2@3", "fault=garbage:1.1@0",
                              "fault=late:size:1", "fault=silent:1.2", "noise=1e-3,seed=5"}) {
    SCOPED_TRACE(options);
    const std::vector<WireChar> chars = session(options, false);
    const std::vector<WireChar> runs = session(options, true);
    EXPECT_GT(chars.size(), 3000u) << "the session reached the picture's packets";
    ASSERT_EQ(runs.size(), chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
      ASSERT_EQ(runs[i].value, chars[i].value) << i;
      ASSERT_EQ(runs[i].endNs, chars[i].endNs) << i;
      ASSERT_EQ(runs[i].baud, chars[i].baud) << i;
      ASSERT_EQ(runs[i].framingError, chars[i].framingError) << i;
    }
  }
}

TEST(CameraTest, SpeedValueOutOfRangeIsRejected) {
  Wire w("log=" + LogPath());
  EXPECT_TRUE(w.Exchange(SetSpeed(6), 1).empty());
  EXPECT_EQ(w.camera().Speed(), 19200u);
  EXPECT_EQ(w.camera().Rejected(), 1);
  EXPECT_NE(ReadText(LogPath()).find("speed value"), std::string::npos);
}

TEST(CameraTest, CharacterAtAnotherSpeedOrFormatIsGarbledAndRejected) {
  struct Case {
    uint32_t baud;
    uint8_t format;
  };
  for (const Case& c : {Case{57600, 0x03}, Case{9600, 0x03}, Case{19200, 0x1A}, Case{19200, 0x07}}) {
    SCOPED_TRACE(testing::Message() << c.baud << " format " << int(c.format));
    Wire w("log=" + LogPath());
    w.SetBaud(c.baud);
    w.Send({0x41}, c.format);  // not a NUL, which at a slower speed is a break
    w.Send(ReadRegister(0x0A), c.format);
    EXPECT_TRUE(w.Read(1).empty());
    // Each character on its own; at a slower speed the packet's two NULs
    // are breaks instead, which reset the link.
    EXPECT_EQ(w.camera().Rejected(), c.baud < 19200 ? 7 : 9);
    EXPECT_NE(ReadText(LogPath()).find("framing error"), std::string::npos);

    w.SetBaud(19200);
    EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
  }
}

TEST(CameraTest, LinkPowersDownAfterFiveSecondsOfSilence) {
  Wire w;
  ASSERT_EQ(w.Exchange(SetSpeed(4), 1).size(), 1u);
  w.SetBaud(57600);
  // Traffic keeps it up.
  for (int i = 0; i < 4; ++i) {
    w.Wait(4 * kSecond);
    EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
  }
  w.Wait(5 * kSecond - 1);
  EXPECT_EQ(w.camera().Speed(), 57600u);
  w.Wait(1);
  EXPECT_EQ(w.camera().Speed(), 19200u);
  EXPECT_TRUE(w.Exchange({0x00}, 1).empty());  // garbled now
  w.SetBaud(19200);
  w.Send({0x00});
  const std::vector<WireChar> nak = w.ReadChars(1);
  ASSERT_EQ(nak.size(), 1u);
  EXPECT_EQ(nak[0].value, kNak);
  EXPECT_EQ(nak[0].baud, 19200u);
}

TEST(CameraTest, NulAtASlowerSpeedIsABreakThatResetsTheLink) {
  Wire w;
  ASSERT_EQ(w.Exchange(SetSpeed(4), 1).size(), 1u);
  w.SetBaud(57600);
  EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
  // A program starting over at 19200: its first wake byte is a break to a
  // camera at 57600, answered by nothing; the next one finds it at 19200.
  w.SetBaud(19200);
  EXPECT_TRUE(w.Exchange({0x00}, 1).empty());
  EXPECT_EQ(w.camera().Speed(), 19200u);
  EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
  // Other characters at a slower speed are only garbage.
  ASSERT_EQ(w.Exchange(SetSpeed(4), 1).size(), 1u);
  w.SetBaud(19200);
  EXPECT_TRUE(w.Exchange({0x41}, 1).empty());
  EXPECT_EQ(w.camera().Speed(), 57600u);
}

// A break in the middle of a packet ends it after the character on the
// wire: the rest does not go on at the old speed, and the camera's answer
// to the next wake byte does not wait behind it.
TEST(CameraTest, ABreakInTheMiddleOfAPacketStopsWhatIsLeftOfIt) {
  Wire w("packet=5000");  // the first picture in one packet, 2.6 s at 19200 baud
  w.Send(ReadObject(0x0E));
  ASSERT_EQ(w.Read(100).size(), 100u);
  // What started while the break was on the wire (two characters at
  // 19200 in one at 9600) and the character then on its way, no more.
  w.SetBaud(9600);
  w.Send({0x00});
  EXPECT_LE(w.Read(10, kSecond).size(), 3u);
  w.SetBaud(19200);
  EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
  EXPECT_TRUE(w.Read(1, 3 * kSecond).empty());
}

TEST(CameraTest, PowerDownEndsATransferAndSilence) {
  Wire w("fault=silent:1.1");
  w.Send(ReadObject(0x0E));
  EXPECT_EQ(w.Read(2000, kSecond).size(), (2048u + 6) / 2);
  w.Wait(5 * kSecond);
  EXPECT_EQ(w.Exchange(ReadRegister(0x0A), 10).size(), 10u);  // answered: no longer silent
}

}  // namespace
}  // namespace camsim::camera_test
