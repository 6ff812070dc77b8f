// The simulated camera, driven character by character as the UART would
// drive it, on machine time: the card, the program's end of the line and
// the packets that the camera's tests share.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camsim/camera.h"
#include "camsim/link.h"

namespace camsim::camera_test {

using wire::Nanos;
using wire::WireChar;
using Bytes = std::vector<uint8_t>;

inline constexpr Nanos kMs = 1'000'000;
inline constexpr Nanos kSecond = 1000 * kMs;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kNak = 0x15;

inline Nanos CharTime(uint32_t baud) { return wire::CharacterTime(baud, 0x03); }

inline uint16_t Sum(const Bytes& bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint16_t>(sum);
}

// A command packet as the program frames it.
inline Bytes Packet(uint8_t type, const Bytes& payload) {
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
inline Bytes ReadRegister(uint8_t r) { return Packet(0x43, {0x01, r}); }
inline Bytes ReadObject(uint8_t o) { return Packet(0x43, {0x04, o}); }
inline Bytes Set(uint8_t type, uint8_t r, uint32_t v) {
  return Packet(type, {0x00, r, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)});
}
inline Bytes Select(uint32_t picture) { return Set(0x43, 0x04, picture); }
inline Bytes SetSpeed(uint32_t value) { return Set(0x53, 0x11, value); }

inline Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

inline std::string ReadText(const std::string& path) {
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
    // A folder of its own: CTest runs the camera's tests side by side.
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

inline const TestCard& Card() {
  static TestCard card;
  return card;
}

inline CameraOptions CardOptions() {
  CameraOptions o;
  o.card = Card().dir;
  return o;
}

inline std::string LogPath() {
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
    std::string text = card.empty() ? options : "card=" + card + (options.empty() ? "" : "," + options);
    const host::Result<> ok = ParseCameraOptions(text, &parsed);
    EXPECT_TRUE(ok) << ok.Reason();
    host::Result<std::unique_ptr<Camera>> camera = Camera::Create(parsed);
    if (camera) camera_ = std::move(camera).Value();
    else ADD_FAILURE() << camera.Reason();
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
      c.endNs = now_ + wire::CharacterTime(baud_, format);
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
  std::deque<wire::WireRun> taken_;  // runs handed over, not yet arrived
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
inline std::optional<DataPacket> ReadPacket(Wire& w) {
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
inline std::vector<DataPacket> ReceiveObject(Wire& w, uint8_t object, size_t size) {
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

inline Bytes Joined(const std::vector<DataPacket>& packets) {
  Bytes all;
  for (const DataPacket& p : packets) all.insert(all.end(), p.payload.begin(), p.payload.end());
  return all;
}

inline std::vector<size_t> Lengths(const std::vector<DataPacket>& packets) {
  std::vector<size_t> lengths;
  for (const DataPacket& p : packets) lengths.push_back(p.payload.size());
  return lengths;
}

}  // namespace camsim::camera_test
