// The simulated camera, driven character by character as the UART would
// drive it, on machine time.
#include "camsim/camera.h"

#include <gtest/gtest.h>

#include <deque>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camsim/link.h"
#include "tests/support/file_times.h"

namespace camsim {
namespace {

using platform::Nanos;
using platform::WireChar;
using Bytes = std::vector<uint8_t>;

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSecond = 1000 * kMs;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;

Nanos CharTime(uint32_t baud) { return platform::CharacterTime(baud, 0x03); }

uint16_t Sum(const Bytes& bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint16_t>(sum);
}

// A command packet as the program frames it.
Bytes Packet(uint8_t type, const Bytes& payload) {
  Bytes p;
  p.reserve(payload.size() + 6);
  p.push_back(0x1B);
  p.push_back(type);
  p.push_back(static_cast<uint8_t>(payload.size()));
  p.push_back(static_cast<uint8_t>(payload.size() >> 8));
  p.insert(p.end(), payload.begin(), payload.end());
  const uint16_t sum = Sum(payload);
  p.push_back(static_cast<uint8_t>(sum));
  p.push_back(static_cast<uint8_t>(sum >> 8));
  return p;
}
Bytes ReadRegister(uint8_t r) { return Packet(0x43, {0x01, r}); }
Bytes ReadObject(uint8_t o) { return Packet(0x43, {0x04, o}); }
Bytes Set(uint8_t type, uint8_t r, uint32_t v) {
  return Packet(type, {0x00, r, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)});
}
Bytes Select(uint32_t picture) { return Set(0x43, 0x04, picture); }
Bytes SetSpeed(uint32_t value) { return Set(0x53, 0x11, value); }

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A card of three pictures with known bytes: 5000 bytes; empty; 300 bytes
// of 0xFF, whose sum passes 65535. Each has its own thumbnail.
struct TestCard {
  std::string dir;
  std::string logs;  // the tests' camera logs, beside the card
  std::vector<Bytes> pictures = {Pattern(5000, 1), Bytes(), Bytes(300, 0xFF)};
  std::vector<Bytes> thumbnails = {Pattern(100, 2), Pattern(7, 3), Pattern(2100, 4)};

  TestCard() {
    // A folder of its own: CTest runs the tests of this file side by side.
    std::string base = testing::TempDir() + "camera_test_XXXXXX";
    if (!mkdtemp(base.data())) std::abort();
    dir = base + "/card";
    logs = base + "/logs";
    root = base;
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(dir + "/thumbs");
    const char* names[] = {"a.jpg", "b.jpg", "c.jpg"};
    for (int i = 0; i < 3; ++i) {
      Write(dir + "/" + names[i], pictures[i]);
      Write(dir + "/thumbs/" + names[i], thumbnails[i]);
    }
  }
  ~TestCard() { std::filesystem::remove_all(root); }
  std::string root;
  static void Write(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

const TestCard& Card() {
  static TestCard card;
  return card;
}

CameraOptions CardOptions() {
  CameraOptions o;
  o.card = Card().dir;
  return o;
}

std::string LogPath() {
  return Card().logs + "/" + testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
}

// The program's end of the line: sends characters back to back at its own
// speed and lets the camera run event by event, as the machine does.
class Wire {
 public:
  // Options after card=<the test card>.
  explicit Wire(const std::string& options = "") : Wire(Card().dir, options) {}
  Wire(const std::string& card, const std::string& options) {
    CameraOptions parsed;
    std::string error;
    std::string text = card.empty() ? options : "card=" + card + (options.empty() ? "" : "," + options);
    EXPECT_TRUE(ParseCameraOptions(text, &parsed, &error)) << error;
    camera_ = Camera::Create(parsed, &error);
    if (!camera_) ADD_FAILURE() << error;
  }

  Camera& camera() { return *camera_; }
  Nanos now() const { return now_; }
  // Takes the camera's answers a run at a time, as the machine does,
  // instead of character by character.
  void TakeRuns() { runs_ = true; }
  void SetBaud(uint32_t baud) { baud_ = baud; }

  void Send(const Bytes& bytes, uint8_t format = 0x03) {
    for (uint8_t b : bytes) {
      WireChar c;
      c.value = b;
      c.baud = baud_;
      c.format = format;
      c.endNs = now_ + platform::CharacterTime(baud_, format);
      camera_->Transmit(c);
      now_ = c.endNs;
    }
  }

  // Up to n characters from the camera, waiting at most `limit` for each,
  // as a read with a timeout does. Time stops at the last one, or when the
  // wait ran out.
  std::vector<WireChar> ReadChars(size_t n, Nanos limit = 2 * kSecond) {
    Nanos deadline = now_ + limit;
    while (got_.size() < n) {
      const Nanos next = Next();
      if (next > deadline) {
        now_ = deadline;
        Run();
        break;
      }
      now_ = std::max(now_, next);
      const size_t before = got_.size();
      Run();
      if (got_.size() > before) deadline = now_ + limit;
    }
    const size_t take = std::min(n, got_.size());
    std::vector<WireChar> out(got_.begin(), got_.begin() + take);
    got_.erase(got_.begin(), got_.begin() + take);
    return out;
  }

  Bytes Read(size_t n, Nanos limit = 2 * kSecond) {
    Bytes out;
    for (const WireChar& c : ReadChars(n, limit)) out.push_back(c.value);
    return out;
  }

  Bytes Exchange(const Bytes& request, size_t answer) {
    Send(request);
    return Read(answer);
  }

  void Wait(Nanos d) {
    now_ += d;
    Run();
  }

 private:
  Nanos Next() const {
    Nanos next = camera_->NextEvent();
    if (!taken_.empty()) next = std::min(next, taken_.front().EndOf(takenFrom_));
    return next;
  }
  // The camera runs up to now; what has arrived by then joins got_.
  void Run() {
    camera_->Advance(now_, got_);
    if (!runs_) return;
    camera_->TakeRuns(taken_);
    while (!taken_.empty() && taken_.front().EndOf(takenFrom_) <= now_) {
      got_.push_back(taken_.front().At(takenFrom_));
      if (++takenFrom_ == taken_.front().bytes.size()) {
        taken_.pop_front();
        takenFrom_ = 0;
      }
    }
  }

  bool runs_ = false;
  std::deque<platform::WireRun> taken_;  // runs handed over, not yet arrived
  size_t takenFrom_ = 0;                 // the next character of the first
  std::unique_ptr<Camera> camera_;
  Nanos now_ = 0;
  uint32_t baud_ = 19200;
  std::vector<WireChar> got_;
};

struct DataPacket {
  uint8_t type = 0;
  Bytes payload;
  uint16_t checksum = 0;
};

// One data packet, head, payload and checksum, or nothing if it stopped short.
std::optional<DataPacket> ReadPacket(Wire& w) {
  const Bytes head = w.Read(4);
  if (head.size() < 4) return std::nullopt;
  EXPECT_EQ(head[1], 0x00);
  DataPacket p;
  p.type = head[0];
  p.payload = w.Read(head[2] | head[3] << 8);
  if (p.payload.size() < static_cast<size_t>(head[2] | head[3] << 8)) return std::nullopt;
  const Bytes sum = w.Read(2);
  if (sum.size() < 2) return std::nullopt;
  p.checksum = static_cast<uint16_t>(sum[0] | sum[1] << 8);
  return p;
}

// Requests an object and takes it in as the program does, acknowledging
// each good packet; checks packet types and checksums on the way.
std::vector<DataPacket> ReceiveObject(Wire& w, uint8_t object, size_t size) {
  w.Send(ReadObject(object));
  std::vector<DataPacket> packets;
  size_t received = 0;
  do {
    std::optional<DataPacket> p = ReadPacket(w);
    if (!p) {
      ADD_FAILURE() << "object stopped after " << received << " bytes";
      break;
    }
    received += p->payload.size();
    EXPECT_EQ(p->checksum, Sum(p->payload)) << "packet " << packets.size() + 1;
    EXPECT_EQ(p->type, received < size ? 0x02 : 0x03) << "packet " << packets.size() + 1;
    packets.push_back(*p);
    w.Send({kAck});
  } while (received < size);
  return packets;
}

Bytes Joined(const std::vector<DataPacket>& packets) {
  Bytes all;
  for (const DataPacket& p : packets) all.insert(all.end(), p.payload.begin(), p.payload.end());
  return all;
}

std::vector<size_t> Lengths(const std::vector<DataPacket>& packets) {
  std::vector<size_t> lengths;
  for (const DataPacket& p : packets) lengths.push_back(p.payload.size());
  return lengths;
}

// ---------------------------------------------------------------------------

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
  std::string error;
  std::unique_ptr<Camera> late = Camera::Create(CardOptions(), &error);
  ASSERT_TRUE(late);
  late->Transmit(WireChar{.value = 0x00, .endNs = 520833, .baud = 19200});
  EXPECT_EQ(late->NextEvent(), 520833);
  std::vector<WireChar> arrivals;
  late->Advance(30 * kSecond, arrivals);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].value, kNak);
  EXPECT_EQ(arrivals[0].endNs, 2 * 520833);
  EXPECT_EQ(late->NextEvent(), platform::kNever);
  EXPECT_EQ(late->Rejected(), 0);
}

TEST(CameraTest, CharactersTransmittedOutOfOrderAreTakenInByTime) {
  std::string error;
  std::unique_ptr<Camera> camera = Camera::Create(CardOptions(), &error);
  ASSERT_TRUE(camera);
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
    std::deque<platform::WireRun> runs;
    link.TakeSent(runs);
    EXPECT_EQ(runs.size(), c.runs);
    std::vector<WireChar> got;
    for (const platform::WireRun& r : runs)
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
    EXPECT_EQ(link.NextDelivery(), platform::kNever) << "everything was handed over";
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

TEST(CameraTest, MalformedOrStrayInputGetsNoAnswerAndIsLogged) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  const Case cases[] = {
      {"bad checksum", {0x1B, 0x43, 0x02, 0x00, 0x01, 0x0A, 0x0C, 0x00}, "bad checksum 0x000c, expected 0x000b"},
      {"read with type S", Packet(0x53, {0x01, 0x0A}), "packet type 0x53"},
      {"select with type S", Set(0x53, 0x04, 1), "packet type 0x53"},
      {"speed with type C", Set(0x43, 0x11, 4), "packet type 0x43"},
      {"unknown type", Packet(0x41, {0x01, 0x0A}), "unknown packet type 0x41"},
      {"read with 6 bytes", Packet(0x43, {0x01, 0x0A, 0, 0, 0, 0}), "payload length 6"},
      {"set with 2 bytes", Packet(0x43, {0x00, 0x04}), "payload length 2"},
      {"length 265", {0x1B, 0x43, 0x09, 0x01}, "bad payload length 265"},
      {"unknown request", Packet(0x43, {0x02, 0x0A}), "unknown request 0x02"},
      {"unknown register read", ReadRegister(0x0B), "unknown register"},
      {"unknown register set", Set(0x43, 0x05, 1), "unknown register"},
      {"unknown object", ReadObject(0x0D), "unknown register or object"},
      {"incomplete", {0x1B, 0x43, 0x02, 0x00, 0x01}, "incomplete"},
      {"stray byte", {0x41}, "byte 0x41 outside any exchange"},
      {"ACK outside an exchange", {kAck}, "ACK outside any exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w("log=" + LogPath());
    w.Send(c.bytes);
    EXPECT_TRUE(w.Read(1, kSecond).empty());
    EXPECT_EQ(w.camera().Rejected(), 1);
    EXPECT_NE(ReadText(LogPath()).find(c.logged), std::string::npos) << ReadText(LogPath());
    EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});  // and the camera carries on
  }
}

TEST(CameraTest, LogLineGivesTimeInMicrosecondsAndWhy) {
  Wire w("log=" + LogPath());
  w.Send({0x1B, 0x43, 0x02, 0x00, 0x01, 0x0A, 0x0C, 0x00});
  w.Read(1, kSecond);
  // The packet's last byte ends at 8 character times: 4166.664 us.
  EXPECT_EQ(ReadText(LogPath()),
            "4166 rejected command packet: bad checksum 0x000c, expected 0x000b (1b 43 02 00 01 0a 0c 00)\n");
}

TEST(CameraTest, FramingErrorInsideAPacketRejectsTheWholePacket) {
  Wire w("log=" + LogPath());
  w.Send({0x1B, 0x43, 0x02, 0x00, 0x01});
  w.SetBaud(57600);
  w.Send({0x0A});
  w.SetBaud(19200);
  w.Send({0x0B, 0x00});  // the zero is the packet's, not a wake byte
  EXPECT_TRUE(w.Read(1).empty());
  EXPECT_EQ(w.camera().Rejected(), 1);
  EXPECT_NE(ReadText(LogPath()).find("framing error in byte 5"), std::string::npos);
}

TEST(CameraTest, RegisterRepliesAreExact) {
  Wire w("log=" + LogPath());
  // Picture count, in the program's own packet.
  EXPECT_EQ(w.Exchange({0x1B, 0x43, 0x02, 0x00, 0x01, 0x0A, 0x0B, 0x00}, 11),
            (Bytes{0x03, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00}));
  w.Send({kAck});
  // Picture 1 at power-on: 5000 bytes, its thumbnail 100.
  EXPECT_EQ(w.Exchange(ReadRegister(0x0C), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0x88, 0x13, 0x00, 0x00, 0x9B, 0x00}));
  w.Send({kAck});
  EXPECT_EQ(w.Exchange(ReadRegister(0x0D), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0x64, 0x00, 0x00, 0x00, 0x64, 0x00}));
  w.Send({kAck});

  EXPECT_EQ(w.Exchange({0x1B, 0x43, 0x06, 0x00, 0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00}, 2).size(), 1u);
  EXPECT_EQ(w.Exchange(ReadRegister(0x04), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00}));
  w.Send({kAck});
  EXPECT_EQ(w.Exchange(ReadRegister(0x0C), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x2D, 0x00}));
  w.Send({kAck});
  EXPECT_EQ(w.Exchange(ReadRegister(0x0D), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0x34, 0x08, 0x00, 0x00, 0x3C, 0x00}));
  w.Send({kAck});

  // The status registers: any value, as a well-formed reply.
  for (uint8_t r : {0x10, 0x27}) {
    const Bytes reply = w.Exchange(ReadRegister(r), 11);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x03, 0x00, 0x04, 0x00}));
    EXPECT_EQ(reply[8] | reply[9] << 8, Sum(Bytes(reply.begin() + 4, reply.begin() + 8)));
    w.Send({kAck});
  }

  // A picture the card does not hold: accepted, and its sizes read 0.
  EXPECT_EQ(w.Exchange(Select(9), 2).size(), 1u);
  EXPECT_EQ(w.Exchange(ReadRegister(0x0C), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0}));
  w.Send({kAck});
  EXPECT_EQ(w.Exchange(ReadRegister(0x0D), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0}));
  w.Send({kAck});

  EXPECT_EQ(w.camera().Rejected(), 0);
  EXPECT_NE(ReadText(LogPath()).find("picture 9 selected"), std::string::npos);
}

TEST(CameraTest, WithoutCardItServesTheSampleCard) {
  Wire w("", "");
  const std::vector<CardPicture>& sample = SampleCard();
  ASSERT_FALSE(sample.empty());
  Bytes count = w.Exchange(ReadRegister(0x0A), 10);
  ASSERT_EQ(count.size(), 10u);
  EXPECT_EQ(count[4] | count[5] << 8, static_cast<int>(sample.size()));
  w.Send({kAck});
  Bytes size = w.Exchange(ReadRegister(0x0C), 10);
  ASSERT_EQ(size.size(), 10u);
  EXPECT_EQ(size[4] | size[5] << 8 | size[6] << 16, static_cast<int>(sample[0].data.size()));
  w.Send({kAck});
  EXPECT_EQ(Joined(ReceiveObject(w, 0x0E, sample[0].data.size())), sample[0].data);
}

TEST(CameraTest, ObjectsGoOutAsAcknowledgedPackets) {
  const TestCard& card = Card();
  struct Case {
    const char* options;
    uint32_t picture;
    uint8_t object;
    Bytes expected;
    std::vector<size_t> lengths;
  };
  const Case cases[] = {
      {"", 1, 0x0E, card.pictures[0], {2048, 2048, 904}},
      {"packet=5000", 1, 0x0E, card.pictures[0], {5000}},
      {"packet=1", 1, 0x0F, card.thumbnails[0], std::vector<size_t>(100, 1)},
      {"", 2, 0x0E, {}, {0}},
      {"", 3, 0x0E, card.pictures[2], {300}},  // sum 76500: the checksum wraps
      {"packet=1000", 3, 0x0F, card.thumbnails[2], {1000, 1000, 100}},
      {"", 9, 0x0E, {}, {0}},  // not on the card: an empty object
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options << " picture " << c.picture << " object " << int(c.object));
    Wire w(c.options);
    EXPECT_EQ(w.Exchange(Select(c.picture), 1).size(), 1u);
    const std::vector<DataPacket> packets = ReceiveObject(w, c.object, c.expected.size());
    EXPECT_EQ(Lengths(packets), c.lengths);
    EXPECT_EQ(Joined(packets), c.expected);
    // Finished with the last ACK: nothing more, nothing rejected.
    EXPECT_TRUE(w.Read(1, 5 * kSecond).empty());
    EXPECT_EQ(w.camera().Rejected(), 0);
  }
  Wire w;
  EXPECT_EQ(w.Exchange(Select(3), 1).size(), 1u);
  EXPECT_EQ(ReceiveObject(w, 0x0E, 300).at(0).checksum, 0x2AD4);
}

TEST(CameraTest, NextPacketWaitsForTheAck) {
  Wire w;
  w.Send(ReadObject(0x0E));
  ASSERT_TRUE(ReadPacket(w));
  EXPECT_TRUE(w.Read(1, 3 * kSecond).empty());
  w.Send({kAck});
  const Nanos ackEnd = w.now();
  std::vector<WireChar> head = w.ReadChars(4);
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head[0].endNs, ackEnd + CharTime(19200));
  EXPECT_EQ(head[0].value, 0x02);
}

TEST(CameraTest, AnythingButAnAckAbandonsTheTransfer) {
  struct Case {
    const char* name;
    Bytes instead;
    Bytes answer;
    int rejected;
  };
  const Case cases[] = {
      {"wake byte", {0x00}, {kNak}, 0},
      {"next command", ReadRegister(0x0A), {0x03, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00}, 0},
      {"other byte", {0x41}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    w.Send(ReadObject(0x0E));
    ASSERT_TRUE(ReadPacket(w));
    w.Send(c.instead);
    EXPECT_EQ(w.Read(c.answer.size() + 1, kSecond), c.answer);
    EXPECT_EQ(w.camera().Rejected(), c.rejected);
    // A late ACK finds no transfer to continue.
    w.Send({kAck});
    if (c.answer.size() == 10) w.Send({kAck});
    EXPECT_TRUE(w.Read(1, kSecond).empty());
    EXPECT_EQ(w.camera().Rejected(), c.rejected + 1);
  }
}

TEST(CameraTest, TransferIsAbandonedWhenTheAckDoesNotCome) {
  Wire w;
  w.Send(ReadObject(0x0E));
  ASSERT_TRUE(ReadPacket(w));
  w.Wait(4 * kSecond);
  w.Send({kAck});
  EXPECT_TRUE(w.Read(1, 3 * kSecond).empty());
  EXPECT_EQ(w.camera().Rejected(), 1);  // the ACK came outside any exchange
  EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
}

TEST(CameraTest, ChecksumFaultSpoilsThatPacketOnlyAsOftenAsAsked) {
  const TestCard& card = Card();
  // Packet 2 of picture 1, once.
  {
    Wire w("fault=checksum:1.2,log=" + LogPath());
    w.Send(ReadObject(0x0E));
    std::optional<DataPacket> p = ReadPacket(w);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->checksum, Sum(p->payload));
    w.Send({kAck});
    p = ReadPacket(w);
    ASSERT_TRUE(p);
    EXPECT_NE(p->checksum, Sum(p->payload));
    EXPECT_EQ(p->payload, Bytes(card.pictures[0].begin() + 2048, card.pictures[0].begin() + 4096));
    EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});  // the program's retry
    EXPECT_EQ(Joined(ReceiveObject(w, 0x0E, 5000)), card.pictures[0]);
    EXPECT_NE(ReadText(LogPath()).find("checksum:1.2"), std::string::npos);
  }
  // Packet 1 of the thumbnail of picture 3, twice; its picture is untouched.
  {
    Wire w("packet=1000,fault=checksum:t3.1x2");
    w.Exchange(Select(3), 1);
    EXPECT_EQ(Joined(ReceiveObject(w, 0x0E, 300)), card.pictures[2]);
    for (int i = 0; i < 2; ++i) {
      w.Send(ReadObject(0x0F));
      std::optional<DataPacket> p = ReadPacket(w);
      ASSERT_TRUE(p);
      EXPECT_NE(p->checksum, Sum(p->payload));
      EXPECT_EQ(w.Exchange({0x00}, 1), Bytes{kNak});
    }
    EXPECT_EQ(Joined(ReceiveObject(w, 0x0F, 2100)), card.thumbnails[2]);
  }
}

TEST(CameraTest, SilentFaultStopsHalfwayUntilWoken) {
  const TestCard& card = Card();
  struct Case {
    const char* fault;
    uint8_t object;
    int whole;    // packets that come whole before it
    size_t half;  // bytes of the packet where it stops
    const Bytes* object_bytes;
  };
  const Case cases[] = {
      {"fault=silent:1.2", 0x0E, 1, (2048 + 6) / 2, &card.pictures[0]},
      {"fault=silent:t1.1", 0x0F, 0, (100 + 6) / 2, &card.thumbnails[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Wire w(c.fault);
    w.Send(ReadObject(c.object));
    for (int i = 0; i < c.whole; ++i) {
      ASSERT_TRUE(ReadPacket(w));
      w.Send({kAck});
    }
    EXPECT_EQ(w.Read(4096, kSecond).size(), c.half);
    // Not even a command is answered now, nor an ACK.
    w.Send({kAck});
    w.Send(ReadRegister(0x0A));
    EXPECT_TRUE(w.Read(1, 3 * kSecond).empty());
    EXPECT_EQ(w.camera().Rejected(), 2);
    EXPECT_EQ(w.Exchange({0x00}, 2), Bytes{kNak});
    // Once only: the retry is whole.
    EXPECT_EQ(Joined(ReceiveObject(w, c.object, c.object_bytes->size())), *c.object_bytes);
  }
}

TEST(CameraTest, SizeTypeFaultChangesThatSizeReplyOnce) {
  struct Case {
    const char* fault;
    uint8_t spoiled;  // the register whose reply it spoils
    uint8_t other;
  };
  for (const Case& c : {Case{"fault=sizetype:3", 0x0C, 0x0D}, Case{"fault=sizetype:t3", 0x0D, 0x0C}}) {
    SCOPED_TRACE(c.fault);
    Wire w(c.fault);
    auto type = [&](uint8_t r) {
      const Bytes reply = w.Exchange(ReadRegister(r), 10);
      w.Send({kAck});
      return reply.empty() ? -1 : reply[0];
    };
    EXPECT_EQ(type(c.spoiled), 0x03);  // picture 1 selected
    w.Exchange(Select(3), 1);
    EXPECT_EQ(type(c.other), 0x03);
    EXPECT_EQ(type(c.spoiled), 0x02);
    EXPECT_EQ(type(c.spoiled), 0x03);
  }
}

TEST(CameraTest, CountFaultOverridesThePictureCount) {
  Wire w("fault=count:65537");
  EXPECT_EQ(w.Exchange(ReadRegister(0x0A), 10), (Bytes{0x03, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00}));
  Wire none("fault=count:0");
  EXPECT_EQ(none.Exchange(ReadRegister(0x0A), 10), (Bytes{0x03, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST(CameraTest, WakeFaultAnswersTheFirstWakeBytesWithAck) {
  Wire w("fault=wake:2");
  Bytes answers;
  for (int i = 0; i < 4; ++i) {
    const Bytes a = w.Exchange({0x00}, 1);
    answers.insert(answers.end(), a.begin(), a.end());
  }
  EXPECT_EQ(answers, (Bytes{kAck, kAck, kNak, kNak}));
}

TEST(CameraTest, DeafCameraAnswersNothingButLogs) {
  Wire w("fault=deaf,log=" + LogPath());
  w.Send({0x00});
  w.Send(SetSpeed(4));
  w.Send(ReadRegister(0x0A));
  EXPECT_TRUE(w.Read(1, 3 * kSecond).empty());
  EXPECT_EQ(w.camera().Speed(), 19200u);
  EXPECT_EQ(w.camera().Rejected(), 3);
  const std::string log = ReadText(LogPath());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.find("deaf"), std::string::npos);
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

// -- Line faults and noise ------------------------------------------------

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

// The card as it was when the camera started is all the camera serves: a
// picture whose file is gone or changed in any way is refused with a note
// in the log (its size reply then says it has none, a transfer under way
// stops between two packets), and nothing of it is ever made up. The rest of the card, and every thumbnail (held in
// memory), is served as before.
TEST(CameraTest, PictureWhoseFileChangedIsRefused) {
  const auto rewrite = [](size_t size, int seed) {
    return [=](const std::string& path) { TestCard::Write(path, Pattern(size, seed)); };
  };
  // The same bytes again, and the file's times put back as they were: only
  // its change time and its digest tell.
  const auto rewriteKeepingTimes = [](const std::string& path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    TestCard::Write(path, Pattern(5000, 7));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* change;
    std::function<void(const std::string&)> apply;
    const char* says;
    const char* saysMidway;  // when the file was open already: an unlinked file reads on
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& path) { std::filesystem::remove(path); },
       "No such file or directory", "was removed from the card"},
      {"cut short", rewrite(3000, 1), "5000 bytes then, 3000 now", nullptr},
      {"grown", rewrite(6000, 1), "5000 bytes then, 6000 now", nullptr},
      {"rewritten at its size", rewrite(5000, 7), "since the card was loaded", nullptr},
      {"rewritten, times put back", rewriteKeepingTimes, "since the card was loaded", nullptr},
      {"replaced", [](const std::string& path) {
         TestCard::Write(path + ".new", Pattern(5000, 1));
         std::filesystem::rename(path + ".new", path);
       }, "is another file than when the card was loaded", "was removed from the card"},
      {"touched", [](const std::string& path) { ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); },
       "was modified since the card was loaded", nullptr},
  };
  for (const Case& c : cases) {
    for (const bool midway : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.change << (midway ? " after the first packet" : " before the transfer"));
      const TestCard card;
      const std::string log = card.logs + "/refused.log";
      Wire w(card.dir, "log=" + log);
      const std::string path = card.dir + "/a.jpg";
      std::string sent = "0";
      if (midway) {
        w.Send(ReadObject(0x0E));
        const std::optional<DataPacket> first = ReadPacket(w);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->payload, Bytes(card.pictures[0].begin(), card.pictures[0].begin() + 2048));
        testing_support::WaitPastFileTimes(path);
        c.apply(path);
        w.Send({kAck});
        sent = "2048";
      } else {
        testing_support::WaitPastFileTimes(path);
        c.apply(path);
        // No size: a reply the program takes for an error.
        EXPECT_EQ(w.Exchange(ReadRegister(0x0C), 10), (Bytes{0x02, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0}));
        w.Send({kAck});
        EXPECT_NE(ReadText(log).find("note: the size of picture 1 refused: " + path), std::string::npos);
        w.Send(ReadObject(0x0E));
      }
      EXPECT_TRUE(w.Read(1, 5 * kSecond).empty());
      const std::string text = ReadText(log);
      EXPECT_NE(text.find("note: picture 1 refused after " + sent + " of its 5000 bytes: " + path), std::string::npos)
          << text;
      EXPECT_NE(text.find(midway && c.saysMidway ? c.saysMidway : c.says), std::string::npos) << text;
      EXPECT_EQ(w.camera().Rejected(), 0);

      // Asked again, refused again; the thumbnail and the other pictures go out as ever.
      w.Send(ReadObject(0x0E));
      EXPECT_TRUE(w.Read(1, 5 * kSecond).empty());
      EXPECT_EQ(Joined(ReceiveObject(w, 0x0F, card.thumbnails[0].size())), card.thumbnails[0]);
      EXPECT_EQ(w.Exchange(Select(3), 1).size(), 1u);
      EXPECT_EQ(w.Exchange(ReadRegister(0x0C), 10), (Bytes{0x03, 0x00, 0x04, 0x00, 44, 1, 0, 0, 45, 0}));
      w.Send({kAck});
      EXPECT_EQ(Joined(ReceiveObject(w, 0x0E, 300)), card.pictures[2]);
    }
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

// The faults as they were given, in order.
std::vector<std::string> Texts(const std::vector<Fault>& faults) {
  std::vector<std::string> texts;
  for (const Fault& f : faults) texts.push_back(f.text);
  return texts;
}

TEST(CameraTest, LineFaultOptionsParse) {
  CameraOptions o;
  std::string error;
  ASSERT_TRUE(ParseCameraOptions("noise=0.001,seed=42,fault=drop:3.2@5x2,fault=dup:t1.1,fault=garbage:size:t2@0,"
                                 "fault=reset:select:2,fault=late:nak:3x2,fault=drop:count,fault=late:speed:4,"
                                 "fault=reset:close:t3,fault=garbage:status:1,noise=1e-9,noise=0,noise=1",
                                 &o, &error))
      << error;
  EXPECT_EQ(Texts(o.faults), (std::vector<std::string>{"drop:3.2@5x2", "dup:t1.1", "garbage:size:t2@0",
                                                       "reset:select:2", "late:nak:3x2", "drop:count", "late:speed:4",
                                                       "reset:close:t3", "garbage:status:1"}));
  // The last noise= holds.
  EXPECT_EQ(o.noisePerBillion, 1'000'000'000u);
  EXPECT_EQ(o.seed, 42u);
  const Fault& drop = o.faults[0];
  EXPECT_EQ(drop.kind, Fault::Kind::kDrop);
  EXPECT_EQ(drop.exchange, Exchange::kPacket);
  EXPECT_EQ(drop.picture, 3u);
  EXPECT_EQ(drop.packet, 2u);
  EXPECT_EQ(drop.index, 5);
  EXPECT_EQ(drop.times, 2u);
  const Fault& close = o.faults[7];
  EXPECT_EQ(close.kind, Fault::Kind::kReset);
  EXPECT_EQ(close.exchange, Exchange::kClose);
  EXPECT_TRUE(close.thumbnail);
  EXPECT_EQ(close.picture, 3u);
  EXPECT_EQ(close.index, -1);
  CameraOptions rates;
  for (const auto& [text, perBillion] : std::vector<std::pair<const char*, uint32_t>>{
           {"noise=0.001", 1'000'000}, {"noise=1e-3", 1'000'000}, {"noise=1e-9", 1}, {"noise=0", 0},
           {"noise=2.5e-4", 250'000}, {"noise=0.000000001", 1}}) {
    ASSERT_TRUE(ParseCameraOptions(text, &rates, &error)) << text << ": " << error;
    EXPECT_EQ(rates.noisePerBillion, perBillion) << text;
  }
  std::unique_ptr<Camera> camera = Camera::Create([&] {
    CameraOptions withCard = o;
    withCard.card = Card().dir;
    return withCard;
  }(), &error);
  EXPECT_TRUE(camera) << error;

  const char* bad[] = {
      "noise=", "noise=1.5", "noise=2", "noise=1e-10", "noise=0.0000000001", "noise=-0.1", "noise=1e", "noise=e-3",
      "noise=0.1.1", "noise=.", "seed=", "seed=-1", "seed=1x", "seed=99999999999999999999",
      "fault=drop:3", "fault=drop:0.1", "fault=drop:select:0", "fault=drop:select:t1", "fault=drop:size:",
      "fault=drop:nak:0", "fault=drop:count:1", "fault=drop:bogus:1", "fault=drop:1.1x0", "fault=drop:1.1@",
      "fault=reset:1.1@0", "fault=late:count@1", "fault=dup", "fault=garbage:",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    error.clear();
    EXPECT_FALSE(ParseCameraOptions(text, &o, &error));
    EXPECT_NE(error.find(std::string("'") + text + "'"), std::string::npos) << error;
  }
}

TEST(CameraTest, OptionsParse) {
  CameraOptions o;
  std::string error;
  ASSERT_TRUE(ParseCameraOptions("", &o, &error)) << error;
  EXPECT_EQ(o.card, "");
  EXPECT_EQ(o.packet, 2048u);
  EXPECT_EQ(o.latency, 0);
  EXPECT_TRUE(o.faults.empty());

  ASSERT_TRUE(ParseCameraOptions("card=/tmp/card,packet=65535,latency=250,log=/tmp/cam.log,device=/dev/ttyUSB1,"
                                 "fault=checksum:5.1x10,fault=silent:t2.3,fault=sizetype:t4,fault=sizetype:2x3,"
                                 "fault=wake:2,fault=count:4294967295,fault=deaf",
                                 &o, &error, OptionSet::kTool))
      << error;
  EXPECT_EQ(o.card, "/tmp/card");
  EXPECT_EQ(o.packet, 65535u);
  EXPECT_EQ(o.latency, 250 * kMs);
  EXPECT_EQ(o.log, "/tmp/cam.log");
  EXPECT_EQ(o.device, "/dev/ttyUSB1");
  EXPECT_EQ(Texts(o.faults), (std::vector<std::string>{"checksum:5.1x10", "silent:t2.3", "sizetype:t4",
                                                       "sizetype:2x3", "wake:2", "count:4294967295", "deaf"}));
  EXPECT_EQ(o.faults[5].kind, Fault::Kind::kCount);
  EXPECT_EQ(o.faults[5].value, 4294967295u);
  EXPECT_EQ(o.noisePerBillion, 0u);
  EXPECT_EQ(o.seed, 1u);
  ASSERT_TRUE(ParseCameraOptions("packet=1", &o, &error)) << error;
  EXPECT_EQ(o.packet, 1u);
  EXPECT_TRUE(o.faults.empty());

  struct Bad {
    const char* text;
    const char* named;  // what the message must name
  };
  const Bad bad[] = {
      {"foo=1", "'foo=1'"},
      {"deaf", "'deaf'"},
      {"packet=0", "'packet=0'"},
      {"packet=65536", "'packet=65536'"},
      {"packet=12a", "'packet=12a'"},
      {"packet=", "'packet='"},
      {"latency=-1", "'latency=-1'"},
      {"card=", "'card='"},
      {"fault=bogus:1", "'bogus'"},
      {"fault=checksum:1", "'fault=checksum:1'"},
      {"fault=checksum:0.1", "'fault=checksum:0.1'"},
      {"fault=checksum:1.2.3", "'fault=checksum:1.2.3'"},
      {"fault=silent:t1.1x0", "'fault=silent:t1.1x0'"},
      {"fault=silent:x.1", "'fault=silent:x.1'"},
      {"fault=sizetype:1.1", "'fault=sizetype:1.1'"},
      {"fault=wake:2x3", "'fault=wake:2x3'"},
      {"fault=wake:", "'fault=wake:'"},
      {"fault=count:4294967296", "'fault=count:4294967296'"},
      {"fault=deaf:1", "'fault=deaf:1'"},
      {"packet=100,fault=checksum", "'fault=checksum'"},
      // The tool's own option, given to the camera.
      {"card=/tmp/card,device=/dev/ttyUSB1", "'device=/dev/ttyUSB1' is camsim's own"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    CameraOptions kept;
    kept.packet = 77;
    error.clear();
    EXPECT_FALSE(ParseCameraOptions(b.text, &kept, &error));
    EXPECT_NE(error.find(b.named), std::string::npos) << error;
    EXPECT_EQ(kept.packet, 77u);  // untouched on failure
  }
}

TEST(CameraTest, CreateFailsWithAMessage) {
  const std::string missing = testing::TempDir() + "camera_test_no_such_dir";
  struct Case {
    const char* name;
    void (*change)(CameraOptions& o, const std::string& missing);
    const char* named;
  };
  const Case cases[] = {
      {"card", [](CameraOptions& o, const std::string& m) { o.card = m; }, "camera_test_no_such_dir"},
      {"log", [](CameraOptions& o, const std::string& m) { o.log = m + "/camera.log"; }, "camera.log"},
      {"latency", [](CameraOptions& o, const std::string&) { o.latency = -1; }, "latency"},
      {"packet", [](CameraOptions& o, const std::string&) { o.packet = 0; }, "packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraOptions options = CardOptions();
    c.change(options, missing);
    std::string error;
    EXPECT_EQ(Camera::Create(options, &error), nullptr);
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace camsim
