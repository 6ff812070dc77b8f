// The faults on the line: characters dropped, duplicated or garbage at the
// answer their place names, a reset, a late answer, and noise.
#include "tests/camsim/camera_fixture.h"

namespace camsim::camera_test {
namespace {

// One pass through every kind of answer a line fault can name, at 19200
// baud, as (place, answer) in the order they come; each answer is read
// whole or as far as it comes within two seconds.
std::vector<std::pair<std::string, Bytes>> EveryAnswer(Wire& w) {
  std::vector<std::pair<std::string, Bytes>> got;
  auto exchange = [&](const std::string& place, const Bytes& request, size_t answer, bool ack = false) {
    got.emplace_back(place, w.Exchange(request, answer));
    if (ack) w.Send({kAck});
  };
  auto object = [&](const std::string& place, uint8_t o, const std::vector<size_t>& lengths) {
    w.Send(ReadObject(o));
    for (size_t k = 0; k < lengths.size(); ++k) {
      got.emplace_back(place + "." + std::to_string(k + 1), w.Read(lengths[k] + 6));
      w.Send({kAck});
    }
  };
  exchange("nak:1", {0x00}, 1);
  exchange("nak:2", {0x00}, 1);
  exchange("speed:1", SetSpeed(2), 1);
  exchange("status:1", ReadRegister(0x10), 10, true);
  exchange("count", ReadRegister(0x0A), 10, true);
  exchange("select:1", Select(1), 1);
  exchange("size:1", ReadRegister(0x0C), 10, true);
  exchange("size:t1", ReadRegister(0x0D), 10, true);
  object("1", 0x0E, {2048, 2048, 904});
  exchange("status:2", ReadRegister(0x27), 10, true);
  exchange("close:1", SetSpeed(2), 1);  // also speed:2
  object("t1", 0x0F, {100});
  exchange("close:t1", SetSpeed(2), 1);  // also speed:3
  return got;
}

TEST(CameraTest, LineFaultsHitTheAnswerTheirPlaceNames) {
  Wire clean;
  const auto intact = EveryAnswer(clean);
  struct Case {
    std::string place;
    std::vector<std::string> hit;  // the answers that lose a character
  };
  const Case cases[] = {
      {"nak:1", {"nak:1"}},
      {"nak:2x5", {"nak:2"}},  // only two wake bytes in all
      {"speed:2", {"close:1"}},
      {"speed:1x3", {"speed:1", "close:1", "close:t1"}},
      {"status:2", {"status:2"}},
      {"count", {"count"}},
      {"select:1", {"select:1"}},
      {"select:2", {}},
      {"size:1", {"size:1"}},
      {"size:t1", {"size:t1"}},
      {"1.1", {"1.1"}},
      {"1.3", {"1.3"}},
      {"t1.1", {"t1.1"}},
      {"close:1", {"close:1"}},
      {"close:t1", {"close:t1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    Wire w("fault=drop:" + c.place);
    const auto got = EveryAnswer(w);
    ASSERT_EQ(got.size(), intact.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const bool hit = std::find(c.hit.begin(), c.hit.end(), got[i].first) != c.hit.end();
      EXPECT_EQ(got[i].second.size() + (hit ? 1 : 0), intact[i].second.size()) << got[i].first;
    }
  }
}

TEST(CameraTest, DropDuplicateAndGarbageChangeTheCharactersSent) {
  // The size reply of picture 1: 5000 bytes.
  const Bytes reply = {0x03, 0x00, 0x04, 0x00, 0x88, 0x13, 0x00, 0x00, 0x9B, 0x00};
  struct Case {
    std::string fault;
    Bytes expected;  // empty: the garbage cases, checked below
  };
  const Case cases[] = {
      {"drop:size:1@4", {0x03, 0x00, 0x04, 0x00, 0x13, 0x00, 0x00, 0x9B, 0x00}},
      {"drop:size:1@99", {0x03, 0x00, 0x04, 0x00, 0x88, 0x13, 0x00, 0x00, 0x9B}},  // past the end: the last
      {"dup:size:1@0", {0x03, 0x03, 0x00, 0x04, 0x00, 0x88, 0x13, 0x00, 0x00, 0x9B, 0x00}},
      {"garbage:size:1@0", {}},
      {"garbage:size:1@10", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Wire w("fault=" + c.fault);
    const Bytes got = w.Exchange(ReadRegister(0x0C), 64);
    if (!c.expected.empty()) {
      EXPECT_EQ(got, c.expected);
      continue;
    }
    // Twenty characters of garbage before the reply, or after it.
    ASSERT_EQ(got.size(), 30u);
    const bool before = c.fault.ends_with("@0");
    EXPECT_EQ(Bytes(got.begin() + (before ? 20 : 0), got.begin() + (before ? 30 : 10)), reply);
  }

  // Without @I the character is a random one, the same for the same seed.
  auto dropped = [](const std::string& seed) {
    Wire w("fault=drop:1.1x8," + seed);
    w.Send(ReadObject(0x0E));
    const Bytes first = w.Read(2048 + 6);
    EXPECT_EQ(first.size(), 2048u + 5);
    return first;
  };
  EXPECT_EQ(dropped("seed=5"), dropped("seed=5"));
  EXPECT_NE(dropped("seed=5"), dropped("seed=6"));
}

TEST(CameraTest, ResetFallsBackToThePowerOnSpeedInsteadOfAnswering) {
  Wire w("fault=reset:1.2,log=" + LogPath());
  ASSERT_EQ(w.Exchange(SetSpeed(5), 1).size(), 1u);
  w.SetBaud(115200);
  w.Send(ReadObject(0x0E));
  ASSERT_TRUE(ReadPacket(w));
  w.Send({kAck});
  EXPECT_TRUE(w.Read(1, 3 * kSecond).empty());
  EXPECT_EQ(w.camera().Speed(), 19200u);
  EXPECT_TRUE(w.Exchange({0x00}, 1).empty());  // at 115200: garbled
  w.SetBaud(19200);
  EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
  EXPECT_NE(ReadText(LogPath()).find("resets to 19200 baud instead of sending data packet 2 of picture 1"),
            std::string::npos);
}

// A whole object makes the next speed request its close (close:P). The
// link falling back to 19200 baud after a break or a power-down keeps that;
// a camera that lost power (fault=reset) has forgotten the object.
TEST(CameraTest, OnlyALossOfPowerForgetsTheObjectJustSent) {
  struct Case {
    const char* name;
    const char* fault;             // besides drop:close:1
    void (*between)(Wire& w);      // after the object, at 57600 baud
    bool closes;                   // the next speed request is the close of picture 1
  };
  const Case cases[] = {
      {"nothing", "", [](Wire&) {}, true},
      {"break", "",
       [](Wire& w) {
         w.SetBaud(19200);
         EXPECT_TRUE(w.Exchange({0x00}, 1).empty());
       },
       true},
      {"power-down", "", [](Wire& w) { w.Wait(6 * kSecond); }, true},
      {"reset", ",fault=reset:status:1",
       [](Wire& w) { EXPECT_TRUE(w.Exchange(ReadRegister(0x10), 10).empty()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(std::string("fault=drop:close:1") + c.fault);
    ASSERT_EQ(w.Exchange(SetSpeed(4), 1).size(), 1u);
    w.SetBaud(57600);
    ASSERT_EQ(w.Exchange(Select(1), 1).size(), 1u);
    EXPECT_EQ(Joined(ReceiveObject(w, 0x0E, 5000)), Card().pictures[0]);
    c.between(w);
    w.SetBaud(w.camera().Speed());
    // The close's one answer byte is dropped; any other speed request is answered.
    EXPECT_EQ(w.Exchange(SetSpeed(4), 1).size(), c.closes ? 0u : 1u);
  }
}

TEST(CameraTest, LateAnswerComesTwoAndAHalfSecondsLate) {
  Wire w("fault=late:count");
  w.Send(ReadRegister(0x0A));
  const Nanos sent = w.now();
  EXPECT_TRUE(w.Read(10, 2 * kSecond).empty());  // a reader that waits two seconds gets nothing
  const std::vector<WireChar> reply = w.ReadChars(10, kSecond);
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[0].endNs, sent + 2500 * kMs + CharTime(19200));
  // The camera went on meanwhile: the ACK that came before the reply was its.
  w.Send({kAck});
  EXPECT_EQ(w.camera().Rejected(), 0);
  // Once only.
  w.Send(ReadRegister(0x0A));
  const Nanos again = w.now();
  const std::vector<WireChar> next = w.ReadChars(10);
  ASSERT_EQ(next.size(), 10u);
  EXPECT_EQ(next[0].endNs, again + CharTime(19200));
}

// Whether noise= flipped one bit of each character it changed, and how many.
size_t FlippedCharacters(const Bytes& sent, const Bytes& intact) {
  EXPECT_EQ(sent.size(), intact.size());
  size_t flipped = 0;
  for (size_t i = 0; i < std::min(sent.size(), intact.size()); ++i) {
    if (sent[i] == intact[i]) continue;
    ++flipped;
    EXPECT_EQ(__builtin_popcount(sent[i] ^ intact[i]), 1) << i;
  }
  return flipped;
}

TEST(CameraTest, NoiseFlipsOneBitOfCharactersAtItsRate) {
  const Bytes& picture = Card().pictures[0];
  auto object = [&](const std::string& options) {
    Wire w("packet=5000," + options);
    w.Send(ReadObject(0x0E));
    return w.Read(5006);
  };
  const Bytes intact = object("");
  ASSERT_EQ(Bytes(intact.begin() + 4, intact.end() - 2), picture);
  EXPECT_EQ(object("noise=0"), intact);
  EXPECT_EQ(FlippedCharacters(object("noise=1"), intact), intact.size());
  // 0.1 of 5006 characters: about 500 of them.
  const size_t flipped = FlippedCharacters(object("noise=0.1,seed=3"), intact);
  EXPECT_GT(flipped, 400u);
  EXPECT_LT(flipped, 600u);
  EXPECT_EQ(FlippedCharacters(object("noise=1E-1,seed=3"), intact), flipped);
  EXPECT_NE(object("noise=1e-1,seed=3"), object("noise=1e-1,seed=4"));
}

TEST(CameraTest, NoiseThatTheProgramCannotNoticeIsLogged) {
  // One-byte packets: a payload byte v comes with the checksum v 00, so a
  // flip in the payload passes exactly when the same bit of the checksum's
  // low byte flips too and the head stays intact. The log names exactly
  // the packets where that happened.
  const Bytes& picture = Card().pictures[0];
  Wire w("packet=1,noise=0.3,seed=11,log=" + LogPath());
  w.Send(ReadObject(0x0E));
  std::vector<uint32_t> unnoticed;
  for (uint32_t k = 1; k <= picture.size(); ++k) {
    const Bytes p = w.Read(7);
    ASSERT_EQ(p.size(), 7u);
    if ((p[0] == 0x02 || p[0] == 0x03) && p[2] == 1 && p[3] == 0 && p[4] != picture[k - 1] && p[5] == p[4] &&
        p[6] == 0)
      unnoticed.push_back(k);
    w.Send({kAck});
  }
  ASSERT_FALSE(unnoticed.empty());
  std::vector<uint32_t> logged;
  std::istringstream log(ReadText(LogPath()));
  for (std::string line; std::getline(log, line);) {
    unsigned k = 0;
    if (line.ends_with(" of picture 1 under a matching checksum: the program cannot tell") &&
        sscanf(line.c_str(), "%*d note: noise damages data packet %u", &k) == 1)
      logged.push_back(k);
  }
  EXPECT_EQ(logged, unnoticed);

  // A size reply whose value changed under an intact head.
  Wire size("noise=0.05,seed=2,log=" + LogPath());
  for (int i = 0; i < 200; ++i) {
    const Bytes reply = size.Exchange(ReadRegister(0x0C), 10);
    size.Send({kAck});
    ASSERT_EQ(reply.size(), 10u);
    const bool unnoticeable = Bytes(reply.begin(), reply.begin() + 4) == Bytes({0x03, 0x00, 0x04, 0x00}) &&
                              (reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24) != 5000;
    if (unnoticeable) {
      const std::string note = "noise changes the value of the size reply of picture 1 from 5000 to " +
                               std::to_string(reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24);
      EXPECT_NE(ReadText(LogPath()).find(note), std::string::npos) << note;
      return;
    }
  }
  ADD_FAILURE() << "no size reply changed under an intact head";
}

}  // namespace
}  // namespace camsim::camera_test
