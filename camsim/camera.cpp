// The simulated camera.
//
// Everything runs on machine time. Characters from the program are queued
// by the time their stop bit ends and taken in strictly in that order, with
// the camera's own timers (turnaround, the end of a speed switch, the ACK
// and command timeouts, the power-down of the link) in between. Every
// answer is stamped from the time of what caused it, so a machine that
// calls Advance late sees exactly the same characters at the same times.
#include "camsim/camera.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

namespace camsim {

using platform::kNever;
using platform::Nanos;
using platform::WireChar;

// Which of the camera's answers a line fault (drop, dup, garbage, reset,
// late) hits.
enum class Exchange {
  kNone,    // an answer no WHERE names
  kPacket,  // data packet K of picture P or of its thumbnail: P.K, tP.K
  kSelect,  // the answer to the selection of picture P: select:P
  kSize,    // the size reply of picture P or of its thumbnail: size:P, size:tP
  kCount,   // a picture count reply: count
  kNak,     // the answer to the N-th wake byte: nak:N
  kSpeed,   // the answer to the N-th speed request: speed:N
  kClose,   // the answer to the first speed request after the whole object: close:P, close:tP
  kStatus,  // the N-th reply of a status register (0x10 or 0x27): status:N
};

// One fault=KIND:WHERE[@I][xN] option, parsed.
struct Fault {
  enum class Kind {
    kChecksum, kSilent, kSizeType, kWake, kCount, kDeaf,
    // Line faults, at any answer a WHERE names.
    kDrop, kDuplicate, kGarbage, kReset, kLate,
  };
  Kind kind = Kind::kDeaf;
  Exchange exchange = Exchange::kNone;  // line faults: the answer they hit
  bool thumbnail = false;  // checksum, silent, sizetype, packets, size, close: WHERE names a thumbnail (tP)
  uint32_t picture = 0;    // picture number P, 1-based
  uint32_t packet = 0;     // checksum, silent, packets: data packet K of the object, 1-based
  uint32_t value = 0;      // wake: N wake bytes; count: the value V; nak, speed, status: the N-th answer
  int64_t index = -1;      // drop, dup, garbage: @I, the character it hits (0-based); -1: a random one
  uint32_t times = 1;      // how many more times it fires (xN)
  std::string text;        // KIND:WHERE as given, for the log
};

namespace {

// The bytes of the protocol.
constexpr uint8_t kWakeByte = 0x00;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kLeadIn = 0x1B;
constexpr uint8_t kTypeCommand = 0x43;  // 'C'
constexpr uint8_t kTypeSpeed = 0x53;    // 'S': the set of the speed register only
constexpr uint8_t kTypeMore = 0x02;     // a reply packet with more to follow
constexpr uint8_t kTypeLast = 0x03;     // the last (or only) reply packet

constexpr uint8_t kRequestSet = 0x00;
constexpr uint8_t kRequestReadRegister = 0x01;
constexpr uint8_t kRequestReadObject = 0x04;

constexpr uint8_t kRegisterSelected = 0x04;
constexpr uint8_t kRegisterCount = 0x0A;
constexpr uint8_t kRegisterPictureSize = 0x0C;
constexpr uint8_t kRegisterThumbnailSize = 0x0D;
constexpr uint8_t kRegisterStatusA = 0x10;
constexpr uint8_t kRegisterSpeed = 0x11;
constexpr uint8_t kRegisterStatusB = 0x27;

constexpr uint8_t kObjectPicture = 0x0E;
constexpr uint8_t kObjectThumbnail = 0x0F;

// The camera's own answers where the program does not look at them.
constexpr uint8_t kSetAnswer = 0x06;           // the one byte that answers a set request
constexpr uint32_t kStatusAValue = 0x00000001;  // register 0x10: "ready"
constexpr uint32_t kStatusBValue = 0x00000000;  // register 0x27: "no error"

constexpr uint8_t kFormat8N1 = 0x03;  // the only line format the camera speaks
constexpr uint32_t kPowerOnSpeed = 19200;
// Speed register values 0 to 5.
constexpr uint32_t kSpeeds[] = {19200, 9600, 19200, 38400, 57600, 115200};

constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kCommandTimeout = 500 * kMillisecond;  // silence that ends an incomplete packet
constexpr Nanos kAckTimeout = 4000 * kMillisecond;     // wait for the ACK of a data packet
constexpr Nanos kPowerDownAfter = 5000 * kMillisecond;  // an idle link powers down
constexpr Nanos kLateBy = 2500 * kMillisecond;          // fault=late: just past a reader's 2 s of silence
constexpr size_t kGarbageLength = 20;                   // fault=garbage: random characters in a burst
constexpr uint64_t kDefaultSeed = 1;
constexpr uint32_t kBillion = 1'000'000'000;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += Format("%02x", b);
  }
  return text;
}

uint16_t Checksum(const uint8_t* bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<uint16_t>(sum);
}

uint32_t Little32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLittle16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// A decimal number from min to max, nothing else around it.
bool ParseNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *value = v;
  return true;
}

// A probability from 0 to 1 in decimal ("0.001") or exponent ("1e-3")
// notation, as a whole number of parts per billion: anything finer than
// 1e-9 is refused rather than rounded, so that what is given is what runs.
bool ParseRate(std::string_view text, uint32_t* perBillion) {
  uint64_t mantissa = 0;
  int digits = 0;    // significant digits taken into mantissa
  int exponent = 0;  // value = mantissa x 10^exponent
  bool any = false, point = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (mantissa == 0 && c == '0') {
      if (point) --exponent;
      continue;
    }
    if (++digits > 18) return false;
    mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    if (point) --exponent;
  }
  if (!any) return false;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t e = 0;
    if (!ParseNumber(text.substr(i), 0, 99, &e)) return false;
    exponent += negative ? -static_cast<int>(e) : static_cast<int>(e);
  }
  // mantissa x 10^(exponent + 9) parts per billion, exactly.
  int shift = exponent + 9;
  for (; shift > 0 && mantissa != 0; --shift) {
    if (mantissa > kBillion) return false;
    mantissa *= 10;
  }
  for (; shift < 0 && mantissa != 0; ++shift) {
    if (mantissa % 10 != 0) return false;
    mantissa /= 10;
  }
  if (mantissa > kBillion) return false;
  *perBillion = static_cast<uint32_t>(mantissa);
  return true;
}

// The WHERE of a line fault: the answer it hits, then optionally @I.
bool ParsePlace(std::string_view where, Fault* f) {
  uint64_t number = 0;
  const size_t at = where.find('@');
  if (at != std::string_view::npos) {
    if (!ParseNumber(where.substr(at + 1), 0, UINT32_MAX, &number)) return false;
    f->index = static_cast<int64_t>(number);
    where = where.substr(0, at);
  }
  // [t]P, for the places of a picture or its thumbnail.
  auto picture = [&](std::string_view text, bool thumbnailAllowed) {
    if (thumbnailAllowed && !text.empty() && text[0] == 't') {
      f->thumbnail = true;
      text.remove_prefix(1);
    }
    if (!ParseNumber(text, 1, UINT32_MAX, &number)) return false;
    f->picture = static_cast<uint32_t>(number);
    return true;
  };
  auto ordinal = [&](std::string_view text) {
    if (!ParseNumber(text, 1, UINT32_MAX, &number)) return false;
    f->value = static_cast<uint32_t>(number);
    return true;
  };
  if (where == "count") {
    f->exchange = Exchange::kCount;
    return true;
  }
  const size_t colon = where.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = where.substr(0, colon);
    const std::string_view arg = where.substr(colon + 1);
    if (name == "select" || name == "size" || name == "close") {
      f->exchange = name == "select" ? Exchange::kSelect : name == "size" ? Exchange::kSize : Exchange::kClose;
      return picture(arg, name != "select");
    }
    if (name == "nak" || name == "speed" || name == "status") {
      f->exchange = name == "nak" ? Exchange::kNak : name == "speed" ? Exchange::kSpeed : Exchange::kStatus;
      return ordinal(arg);
    }
    return false;
  }
  const size_t dot = where.find('.');
  if (dot == std::string_view::npos) return false;
  f->exchange = Exchange::kPacket;
  if (!picture(where.substr(0, dot), true)) return false;
  if (!ParseNumber(where.substr(dot + 1), 1, UINT32_MAX, &number)) return false;
  f->packet = static_cast<uint32_t>(number);
  return true;
}

bool ParseFault(std::string_view text, Fault* fault, std::string* error) {
  const std::string shown = "fault=" + std::string(text);
  const size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  std::string_view where = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  auto bad = [&](const char* expected) {
    *error = "bad camera option '" + shown + "': expected " + expected;
    return false;
  };

  Fault f;
  f.text = std::string(text);
  uint64_t number = 0;
  if (kind == "deaf") {
    if (colon != std::string_view::npos) return bad("fault=deaf, with nothing after it");
    f.kind = Fault::Kind::kDeaf;
  } else if (kind == "wake") {
    if (!ParseNumber(where, 1, UINT32_MAX, &number)) return bad("fault=wake:N, N from 1 (no xN)");
    f.kind = Fault::Kind::kWake;
    f.value = static_cast<uint32_t>(number);
  } else if (kind == "count") {
    if (!ParseNumber(where, 0, UINT32_MAX, &number)) return bad("fault=count:V, V a 32-bit number (no xN)");
    f.kind = Fault::Kind::kCount;
    f.value = static_cast<uint32_t>(number);
  } else if (kind == "checksum" || kind == "silent" || kind == "sizetype") {
    const bool inPacket = kind != "sizetype";
    const char* expected = inPacket ? "P.K or tP.K (picture P, data packet K, from 1), then optionally xN"
                                    : "P or tP (picture P, from 1), then optionally xN";
    auto badPlace = [&] {
      *error = "bad camera option '" + shown + "': expected " + std::string(kind) + ":" + expected;
      return false;
    };
    f.kind = kind == "checksum" ? Fault::Kind::kChecksum
             : kind == "silent" ? Fault::Kind::kSilent
                                : Fault::Kind::kSizeType;
    const size_t x = where.find('x');
    if (x != std::string_view::npos) {
      if (!ParseNumber(where.substr(x + 1), 1, UINT32_MAX, &number)) return badPlace();
      f.times = static_cast<uint32_t>(number);
      where = where.substr(0, x);
    }
    if (!where.empty() && where[0] == 't') {
      f.thumbnail = true;
      where.remove_prefix(1);
    }
    const size_t dot = where.find('.');
    if (inPacket != (dot != std::string_view::npos)) return badPlace();
    if (!ParseNumber(where.substr(0, dot), 1, UINT32_MAX, &number)) return badPlace();
    f.picture = static_cast<uint32_t>(number);
    if (inPacket) {
      if (!ParseNumber(where.substr(dot + 1), 1, UINT32_MAX, &number)) return badPlace();
      f.packet = static_cast<uint32_t>(number);
    }
  } else if (kind == "drop" || kind == "dup" || kind == "garbage" || kind == "reset" || kind == "late") {
    f.kind = kind == "drop"      ? Fault::Kind::kDrop
             : kind == "dup"     ? Fault::Kind::kDuplicate
             : kind == "garbage" ? Fault::Kind::kGarbage
             : kind == "reset"   ? Fault::Kind::kReset
                                 : Fault::Kind::kLate;
    const bool positioned = kind == "drop" || kind == "dup" || kind == "garbage";
    const std::string expected =
        std::string(kind) +
        ":WHERE" + (positioned ? "[@I]" : "") +
        "[xN], WHERE one of P.K, tP.K, select:P, size:P, size:tP, count, nak:N, speed:N, close:P, close:tP, "
        "status:N (numbers from 1" + (positioned ? ", I from 0" : "") + ")";
    const size_t x = where.find('x');
    if (x != std::string_view::npos) {
      if (!ParseNumber(where.substr(x + 1), 1, UINT32_MAX, &number)) return bad(expected.c_str());
      f.times = static_cast<uint32_t>(number);
      where = where.substr(0, x);
    }
    if (!ParsePlace(where, &f) || (!positioned && f.index >= 0)) return bad(expected.c_str());
  } else {
    *error = "unknown camera fault '" + std::string(kind) + "' in '" + shown +
             "' (known: checksum, silent, sizetype, wake, count, deaf, drop, dup, garbage, reset, late)";
    return false;
  }
  *fault = f;
  return true;
}

}  // namespace

bool ParseCameraOptions(std::string_view text, CameraOptions* options, std::string* error, OptionSet set) {
  CameraOptions parsed;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;

    const std::string shown(item);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      *error = "camera option '" + shown + "' is not key=value";
      return false;
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (value.empty() && (key == "card" || key == "log" || key == "device" || key == "fault" ||
                          key == "packet" || key == "latency" || key == "noise" || key == "seed")) {
      *error = "camera option '" + shown + "' has no value";
      return false;
    }
    uint64_t number = 0;
    if (key == "card") {
      parsed.card = std::string(value);
    } else if (key == "log") {
      parsed.log = std::string(value);
    } else if (key == "device") {
      if (set != OptionSet::kTool) {
        *error = "camera option '" + shown +
                 "' is camsim's own: the camera inside the program is on no device (run camsim " + shown +
                 " to serve one)";
        return false;
      }
      parsed.device = std::string(value);
    } else if (key == "packet") {
      if (!ParseNumber(value, 1, 65535, &number)) {
        *error = "bad camera option '" + shown + "': payload bytes per packet from 1 to 65535";
        return false;
      }
      parsed.packet = static_cast<uint32_t>(number);
    } else if (key == "latency") {
      if (!ParseNumber(value, 0, 60000, &number)) {
        *error = "bad camera option '" + shown + "': milliseconds from 0 to 60000";
        return false;
      }
      parsed.latency = static_cast<Nanos>(number) * kMillisecond;
    } else if (key == "fault") {
      Fault fault;
      if (!ParseFault(value, &fault, error)) return false;
      parsed.faults.emplace_back(value);
    } else if (key == "noise") {
      // Kept with the faults, as the option's text: the line's noise is one
      // of the things that go wrong on it, and Create reads it from there.
      uint32_t perBillion = 0;
      if (!ParseRate(value, &perBillion)) {
        *error = "bad camera option '" + shown +
                 "': a probability per character from 0 to 1, such as 0.001 or 1e-3, in steps of 1e-9";
        return false;
      }
      parsed.faults.push_back(shown);
    } else if (key == "seed") {
      if (!ParseNumber(value, 0, UINT64_MAX, &number)) {
        *error = "bad camera option '" + shown + "': a whole number of up to 19 digits";
        return false;
      }
      parsed.faults.push_back(shown);
    } else {
      *error = "unknown camera option '" + shown + "' (known: card, packet, latency, log, " +
               (set == OptionSet::kTool ? "device, " : "") + "fault, noise, seed)";
      return false;
    }
  }
  *options = std::move(parsed);
  return true;
}

namespace {

// What the camera is doing, apart from taking in a command packet (which it
// may be doing in any of these).
enum class Activity {
  kIdle,     // waiting for a wake byte or a command packet
  kSending,  // sending an object: a data packet is going out or waits for its ACK
  kSilent,   // stopped in the middle of a data packet; only a wake byte rouses it
};

enum class Timer { kNone, kSpeedSwitch, kCommandTimeout, kAckTimeout, kPowerDown };

}  // namespace

struct Camera::State {
  // Set up by Create.
  std::vector<CardPicture> card;    // the pictures on the memory card
  uint32_t packetSize = 2048;       // payload bytes per data packet at most
  Nanos latency = 0;                // turnaround before each answer
  std::vector<Fault> placedFaults;  // checksum, silent and sizetype faults, with firings left
  uint32_t wakeFault = 0;           // wake:N: the first N wake bytes are answered with 0x06
  bool countFault = false;          // count:V given: the count register reads countValue
  uint32_t countValue = 0;
  bool deaf = false;                // fault=deaf: nothing is ever answered
  std::vector<Fault> lineFaults;    // drop, dup, garbage, reset and late faults, with firings left
  uint32_t noisePerBillion = 0;     // noise=RATE: the chance that a character sent gets a bit flipped
  uint64_t random = kDefaultSeed;   // seed=N: the state of every random choice the camera makes
  FILE* log = nullptr;              // log=FILE, or nullptr
  std::string logPath;              // its name, for messages
  std::string failure;              // why the camera stopped, when it did
  int rejected = 0;                 // things rejected so far

  // The line.
  uint32_t speed = kPowerOnSpeed;   // what receiver and transmitter run at now
  std::deque<std::pair<Nanos, uint32_t>> speedSwitches;  // (when, new speed), once the answer is out
  std::deque<WireChar> incoming;    // characters from the program not taken in yet, by endNs
  std::deque<WireChar> outgoing;    // characters the camera sends, not yet delivered, in order
  Nanos sendFreeAt = 0;             // when the transmitter has sent all it was given
  Nanos lastHeardAt = 0;            // endNs of the last character taken in

  // The protocol.
  Activity activity = Activity::kIdle;
  std::vector<uint8_t> command;     // the command packet taken in so far; empty outside one
  int commandFlawAt = -1;           // index in command of the first byte with a framing error
  Nanos commandLastAt = 0;          // when the last byte of command came in
  bool ackExpected = false;         // a register reply went out and its ACK is still to come
  uint32_t selected = 1;            // the selected picture, 1-based (any value the program set)
  uint32_t wakeBytes = 0;           // wake bytes answered so far
  uint32_t speedAnswers = 0;        // speed requests answered so far
  uint32_t statusAnswers = 0;       // status register reads answered so far

  // The object being sent (Activity::kSending, or kSilent when it stopped).
  const std::vector<uint8_t>* object = nullptr;  // its bytes, when held in memory
  const CardPicture* objectFile = nullptr;       // else the picture whose file holds them
  int objectFd = -1;                             // that file, open while the object is sent
  size_t objectSize = 0;                         // its size
  std::vector<uint8_t> payloadRead;              // the current packet's payload, read from the file

  ~State() {
    if (objectFd >= 0) close(objectFd);
  }
  std::string objectName;           // "picture 2" or "thumbnail 2", for the log
  bool objectIsThumbnail = false;
  uint32_t objectPicture = 0;       // the picture it belongs to, 1-based
  bool objectCompleted = false;     // its last packet was acknowledged, and no speed request came since
  size_t objectSent = 0;            // payload bytes handed to the transmitter so far
  uint32_t packetNumber = 0;        // the data packet sent last, 1-based
  bool lastPacketSent = false;      // the packet sent last was the object's last one
  Nanos ackDeadline = kNever;       // when waiting for its ACK gives up

  // -- Logging --------------------------------------------------------------

  // A log that cannot be written stops the camera: what it would have
  // said must not be lost without a word.
  void Log(Nanos at, const std::string& text) {
    if (!log || !failure.empty()) return;
    if (std::fprintf(log, "%lld %s\n", static_cast<long long>(at / 1000), text.c_str()) < 0 ||
        std::fflush(log) != 0)
      Fail("camera log " + logPath + ": " + std::strerror(errno));
  }
  void Fail(const std::string& why) {
    if (failure.empty()) failure = why;
  }
  void Reject(Nanos at, const std::string& what) {
    ++rejected;
    Log(at, "rejected " + what);
  }
  void Note(Nanos at, const std::string& what) { Log(at, "note: " + what); }

  // -- Transmitter ----------------------------------------------------------

  uint32_t SpeedAt(Nanos t) const {
    uint32_t s = speed;
    for (const auto& [when, to] : speedSwitches)
      if (when <= t) s = to;
    return s;
  }

  // Queues bytes to go out back to back, the first no earlier than readyAt.
  void Send(const std::vector<uint8_t>& bytes, Nanos readyAt) {
    for (uint8_t b : bytes) {
      const Nanos start = std::max(readyAt, sendFreeAt);
      WireChar c;
      c.value = b;
      c.baud = SpeedAt(start);
      c.format = kFormat8N1;
      c.endNs = start + platform::CharacterTime(c.baud, kFormat8N1);
      outgoing.push_back(c);
      sendFreeAt = c.endNs;
    }
  }

  // -- Answers and what the line does to them -------------------------------

  // What an answer answers, for the line faults that may hit it and for
  // the log.
  struct AnswerTo {
    Exchange exchange = Exchange::kNone;
    bool thumbnail = false;  // kPacket, kSize: of a thumbnail
    uint32_t picture = 0;    // kPacket, kSelect, kSize: the picture
    uint32_t packet = 0;     // kPacket: the data packet, 1-based
    uint32_t ordinal = 0;    // kNak, kSpeed, kStatus: the how-manieth such answer
    bool closes = false;     // kSpeed: the first speed request after a whole object ...
    bool closesThumbnail = false;  // ... of a thumbnail
    uint32_t closesPicture = 0;    // ... of this picture
    std::string name;        // "data packet 2 of picture 3", for the log
  };

  // splitmix64: small, fast and the same on every host.
  uint64_t Random() {
    uint64_t z = (random += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A random number from 0 to n - 1 (n > 0).
  size_t RandomBelow(size_t n) { return static_cast<size_t>(Random() % n); }

  static bool Hits(const Fault& f, const AnswerTo& a) {
    switch (f.exchange) {
      case Exchange::kPacket:
        return a.exchange == Exchange::kPacket && a.thumbnail == f.thumbnail && a.picture == f.picture &&
               a.packet == f.packet;
      case Exchange::kSelect: return a.exchange == Exchange::kSelect && a.picture == f.picture;
      case Exchange::kSize:
        return a.exchange == Exchange::kSize && a.thumbnail == f.thumbnail && a.picture == f.picture;
      case Exchange::kCount: return a.exchange == Exchange::kCount;
      // The N-th answer and, for xN, the ones after it.
      case Exchange::kNak:
      case Exchange::kSpeed:
      case Exchange::kStatus: return a.exchange == f.exchange && a.ordinal >= f.value;
      case Exchange::kClose:
        return a.exchange == Exchange::kSpeed && a.closes && a.closesThumbnail == f.thumbnail &&
               a.closesPicture == f.picture;
      case Exchange::kNone: return false;
    }
    return false;
  }

  // Back to how it powers on, as a camera that lost power for a moment:
  // 19200 baud, idle, everything in progress forgotten.
  void PowerOn() {
    speed = kPowerOnSpeed;
    speedSwitches.clear();
    activity = Activity::kIdle;
    command.clear();
    ackExpected = false;
    objectCompleted = false;
  }

  // Sends an answer through the line faults placed on it and the noise of
  // the line. False when the camera reset instead of answering; the caller
  // then leaves its state as PowerOn left it.
  bool Answer(std::vector<uint8_t> bytes, Nanos ready, const AnswerTo& to, Nanos at) {
    // The answer as meant, to tell what noise alone did to it.
    const std::vector<uint8_t> intended = noisePerBillion > 0 ? bytes : std::vector<uint8_t>();
    bool reshaped = false;  // a line fault took characters out or put some in
    for (Fault& f : lineFaults) {
      if (f.times == 0 || !Hits(f, to)) continue;
      --f.times;
      const std::string fires = "fault " + f.text + " fires: ";
      // Where a positioned fault hits: @I, or a random character (for a
      // burst, a random gap, the end included). Past the end: the last.
      auto place = [&](size_t positions) {
        if (f.index < 0) return RandomBelow(positions);
        return std::min(static_cast<size_t>(f.index), positions - 1);
      };
      switch (f.kind) {
        case Fault::Kind::kReset:
          Note(at, fires + "the camera resets to " + std::to_string(kPowerOnSpeed) + " baud instead of sending " +
                       to.name);
          PowerOn();
          return false;
        case Fault::Kind::kLate:
          Note(at, fires + to.name + Format(" goes out %lld ms late", static_cast<long long>(kLateBy / kMillisecond)));
          ready += kLateBy;
          break;
        case Fault::Kind::kDrop: {
          if (bytes.empty()) break;
          const size_t i = place(bytes.size());
          Note(at, fires + Format("character %zu (0x%02x) of ", i, bytes[i]) + to.name + " dropped");
          bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(i));
          reshaped = true;
          break;
        }
        case Fault::Kind::kDuplicate: {
          if (bytes.empty()) break;
          const size_t i = place(bytes.size());
          Note(at, fires + Format("character %zu (0x%02x) of ", i, bytes[i]) + to.name + " sent twice");
          bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(i), bytes[i]);
          reshaped = true;
          break;
        }
        case Fault::Kind::kGarbage: {
          const size_t i = place(bytes.size() + 1);
          std::vector<uint8_t> burst(kGarbageLength);
          for (uint8_t& b : burst) b = static_cast<uint8_t>(Random());
          Note(at, fires + Format("%zu random characters before character %zu of ", burst.size(), i) + to.name +
                       " (" + Hex(burst) + ")");
          bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(i), burst.begin(), burst.end());
          reshaped = true;
          break;
        }
        default:
          break;
      }
    }
    if (noisePerBillion > 0 && AddNoise(&bytes, to, at) && !reshaped) NoteUndetectable(intended, bytes, to, at);
    Send(bytes, ready);
    return true;
  }

  // Flips one random bit of each character with the chance noise= gives.
  // Whether any was flipped.
  bool AddNoise(std::vector<uint8_t>* bytes, const AnswerTo& to, Nanos at) {
    bool flipped = false;
    for (size_t i = 0; i < bytes->size(); ++i) {
      if (Random() % kBillion >= noisePerBillion) continue;
      const unsigned bit = static_cast<unsigned>(RandomBelow(8));
      (*bytes)[i] ^= static_cast<uint8_t>(1u << bit);
      Note(at, Format("noise flips bit %u of character %zu of ", bit, i) + to.name);
      flipped = true;
    }
    return flipped;
  }

  // Says so in the log when noise changed an answer in a way the program
  // has no means to notice: a data packet whose damaged payload still
  // matches its checksum under an intact head, or a register reply whose
  // value changed under an intact head (the program examines no register
  // reply's checksum).
  void NoteUndetectable(const std::vector<uint8_t>& intended, const std::vector<uint8_t>& sent, const AnswerTo& to,
                        Nanos at) {
    if (to.exchange == Exchange::kPacket) {
      // A packet cut short (fault=silent) is noticed anyway.
      if (intended.size() < 6 || static_cast<size_t>(intended[2] | intended[3] << 8) + 6 != intended.size()) return;
      const size_t length = intended.size() - 6;
      const bool headIntact = (sent[0] == kTypeMore || sent[0] == kTypeLast) && sent[2] == intended[2] &&
                              sent[3] == intended[3];
      const uint16_t field = static_cast<uint16_t>(sent[4 + length] | sent[5 + length] << 8);
      if (headIntact && Checksum(sent.data() + 4, length) == field &&
          !std::equal(sent.begin() + 4, sent.begin() + 4 + static_cast<ptrdiff_t>(length), intended.begin() + 4))
        Note(at, "noise damages " + to.name + " under a matching checksum: the program cannot tell");
      return;
    }
    if (to.exchange == Exchange::kSize || to.exchange == Exchange::kCount) {
      // The count's head is not looked at either; a size's is.
      const bool headIntact = to.exchange == Exchange::kCount ||
                              (sent[0] == kTypeLast && sent[1] == 0x00 && sent[2] == 0x04 && sent[3] == 0x00);
      const uint32_t was = Little32(intended.data() + 4), now = Little32(sent.data() + 4);
      if (headIntact && was != now)
        Note(at, Format("noise changes the value of %s from %u to %u: the program cannot tell", to.name.c_str(),
                        was, now));
    }
  }

  // -- Timers ---------------------------------------------------------------

  bool AtPowerOn() const {
    return speed == kPowerOnSpeed && speedSwitches.empty() && activity == Activity::kIdle &&
           command.empty() && !ackExpected;
  }

  // The earliest timer; on a tie, the first in this order.
  std::pair<Nanos, Timer> NextTimer() const {
    std::pair<Nanos, Timer> next = {kNever, Timer::kNone};
    auto consider = [&](Nanos at, Timer timer) {
      if (at < next.first) next = {at, timer};
    };
    if (!speedSwitches.empty()) consider(speedSwitches.front().first, Timer::kSpeedSwitch);
    if (!command.empty()) consider(commandLastAt + kCommandTimeout, Timer::kCommandTimeout);
    if (activity == Activity::kSending) consider(ackDeadline, Timer::kAckTimeout);
    // The link powers down when nothing has passed either way for a while.
    if (!AtPowerOn()) consider(std::max(lastHeardAt, sendFreeAt) + kPowerDownAfter, Timer::kPowerDown);
    return next;
  }

  void Fire(Timer timer, Nanos at) {
    switch (timer) {
      case Timer::kSpeedSwitch:
        speed = speedSwitches.front().second;
        speedSwitches.pop_front();
        break;
      case Timer::kCommandTimeout:
        RejectCommand(at, Format("incomplete, %zu bytes and then silence", command.size()));
        break;
      case Timer::kAckTimeout:
        Note(at, Format("no ACK for packet %u of %s: transfer abandoned", packetNumber, objectName.c_str()));
        activity = Activity::kIdle;
        break;
      case Timer::kPowerDown:
        Note(at, Format("nothing on the line for %lld ms: link powered down, back at %u baud",
                        static_cast<long long>(kPowerDownAfter / kMillisecond), kPowerOnSpeed));
        ResetLink();
        break;
      case Timer::kNone:
        break;
    }
  }

  // -- Receiver -------------------------------------------------------------

  // Back at the power-on speed and idle, whatever was under way.
  void ResetLink() {
    speed = kPowerOnSpeed;
    speedSwitches.clear();
    activity = Activity::kIdle;
    command.clear();
    ackExpected = false;
  }

  void Receive(WireChar c) {
    const Nanos at = c.endNs;
    lastHeardAt = at;
    // A NUL sent at a slower speed holds the line low for longer than a
    // whole character at ours: a break, on which the camera drops its link
    // back to the power-on speed, so that a program that starts over at
    // 19200 baud finds it there with its next wake byte.
    if (!deaf && c.value == 0x00 && static_cast<uint64_t>(c.baud) * 10 <= static_cast<uint64_t>(speed) * 9) {
      Note(at, Format("break on the line (a NUL at %u baud): link reset, back at %u baud", c.baud, kPowerOnSpeed));
      ResetLink();
      return;
    }
    const bool mismatch = c.baud != speed || (c.format & 0x3F) != kFormat8N1;
    if (mismatch) c = platform::Garble(c);

    if (!command.empty()) {
      TakeCommandByte(c, at);
      return;
    }
    if (activity == Activity::kSending) {
      if (!c.framingError && c.value == kAck) {
        AckArrived(at);
        return;
      }
      Note(at, Format("byte 0x%02x instead of the ACK of packet %u of %s: transfer abandoned", c.value,
                      packetNumber, objectName.c_str()));
      activity = Activity::kIdle;
    }
    const bool ackWasExpected = ackExpected;
    ackExpected = false;
    const char* where = activity == Activity::kSilent ? "while silent" : "outside any exchange";

    if (c.framingError) {
      std::string why = Format("byte 0x%02x with a framing error", c.value);
      if (mismatch)
        why += Format(" (sent at %u baud, format 0x%02x; the camera runs at %u baud, format 0x03)", c.baud,
                      c.format, speed);
      Reject(at, why);
      return;
    }
    switch (c.value) {
      case kLeadIn:
        command.assign(1, c.value);
        commandFlawAt = -1;
        commandLastAt = at;
        return;
      case kWakeByte:
        Wake(at);
        return;
      case kAck:
        if (ackWasExpected) return;  // the ACK of a register reply
        Reject(at, Format("ACK %s", where));
        return;
      default:
        Reject(at, Format("byte 0x%02x %s", c.value, where));
        return;
    }
  }

  void Wake(Nanos at) {
    if (deaf) {
      Reject(at, "wake byte: the camera is deaf");
      return;
    }
    if (activity == Activity::kSilent) {
      Note(at, "woken");
      activity = Activity::kIdle;
    }
    ++wakeBytes;
    AnswerTo to;
    to.exchange = Exchange::kNak;
    to.ordinal = wakeBytes;
    to.name = Format("the answer to wake byte %u", wakeBytes);
    Answer({wakeBytes <= wakeFault ? kAck : kNak}, at + latency, to, at);
  }

  // -- Command packets ------------------------------------------------------

  void RejectCommand(Nanos at, const std::string& why) {
    Reject(at, "command packet: " + why + " (" + Hex(command) + ")");
    command.clear();
  }

  void TakeCommandByte(const WireChar& c, Nanos at) {
    if (c.framingError && commandFlawAt < 0) commandFlawAt = static_cast<int>(command.size());
    command.push_back(c.value);
    commandLastAt = at;
    if (command.size() < 4) return;
    const size_t length = command[2] | command[3] << 8;
    if (command.size() == 4) {
      // Where the packet ends rests on the head: a head that cannot be
      // trusted ends it here.
      if (commandFlawAt >= 0) RejectCommand(at, Format("framing error in byte %d", commandFlawAt));
      else if (length != 2 && length != 6) RejectCommand(at, Format("bad payload length %zu", length));
      return;
    }
    if (command.size() == 4 + length + 2) CommandArrived(at);
  }

  void CommandArrived(Nanos at) {
    const uint8_t type = command[1];
    const size_t length = command.size() - 6;
    const uint8_t* payload = command.data() + 4;
    const uint16_t sum = Checksum(payload, length);
    const uint16_t field = static_cast<uint16_t>(payload[length] | payload[length + 1] << 8);
    if (commandFlawAt >= 0) return RejectCommand(at, Format("framing error in byte %d", commandFlawAt));
    if (field != sum) return RejectCommand(at, Format("bad checksum 0x%04x, expected 0x%04x", field, sum));
    if (type != kTypeCommand && type != kTypeSpeed)
      return RejectCommand(at, Format("unknown packet type 0x%02x", type));

    const uint8_t request = payload[0];
    const uint8_t number = payload[1];  // register or object
    std::string what;
    size_t wantLength = 2;
    uint8_t wantType = kTypeCommand;
    bool known = true;
    switch (request) {
      case kRequestSet:
        wantLength = 6;
        if (length == 6) what = Format("set of register 0x%02x to %u", number, Little32(payload + 2));
        else what = Format("set of register 0x%02x", number);
        if (number == kRegisterSpeed) wantType = kTypeSpeed;
        known = number == kRegisterSpeed || number == kRegisterSelected;
        break;
      case kRequestReadRegister:
        what = Format("read of register 0x%02x", number);
        known = number == kRegisterCount || number == kRegisterSelected || number == kRegisterPictureSize ||
                number == kRegisterThumbnailSize || number == kRegisterStatusA || number == kRegisterStatusB;
        break;
      case kRequestReadObject:
        what = Format("read of object 0x%02x", number);
        known = number == kObjectPicture || number == kObjectThumbnail;
        break;
      default:
        return RejectCommand(at, Format("unknown request 0x%02x", request));
    }
    if (length != wantLength)
      return RejectCommand(at, Format("payload length %zu for a %s, expected %zu", length, what.c_str(), wantLength));
    if (type != wantType)
      return RejectCommand(at, Format("packet type 0x%02x for a %s, expected 0x%02x", type, what.c_str(), wantType));
    if (!known) return RejectCommand(at, "unknown register or object in a " + what);
    if (request == kRequestSet && number == kRegisterSpeed && Little32(payload + 2) >= std::size(kSpeeds))
      return RejectCommand(at, "speed value out of range in a " + what);
    if (deaf) return RejectCommand(at, what + ": the camera is deaf");
    if (activity == Activity::kSilent) return RejectCommand(at, what + ": the camera is silent until woken");

    const uint32_t value = length == 6 ? Little32(payload + 2) : 0;
    command.clear();
    const Nanos ready = at + latency;
    switch (request) {
      case kRequestSet:
        if (number == kRegisterSpeed) {
          AnswerTo to;
          to.exchange = Exchange::kSpeed;
          to.ordinal = ++speedAnswers;
          to.closes = objectCompleted;
          to.closesThumbnail = objectIsThumbnail;
          to.closesPicture = objectPicture;
          to.name = Format("the answer to speed request %u", speedAnswers);
          objectCompleted = false;
          // The new speed holds once the answer is out, or would have
          // been, had the line not lost it.
          if (Answer({kSetAnswer}, ready, to, at))
            speedSwitches.emplace_back(std::max(ready, sendFreeAt), kSpeeds[value]);
        } else {
          selected = value;
          if (SelectedPicture() == nullptr)
            Note(at, Format("picture %u selected, the card holds %zu: its sizes read 0", value, card.size()));
          AnswerTo to;
          to.exchange = Exchange::kSelect;
          to.picture = value;
          to.name = Format("the answer to the selection of picture %u", value);
          Answer({kSetAnswer}, ready, to, at);
        }
        break;
      case kRequestReadRegister:
        SendRegister(number, ready, at);
        break;
      case kRequestReadObject:
        StartObject(number == kObjectThumbnail, ready, at);
        break;
    }
  }

  // -- Registers ------------------------------------------------------------

  const CardPicture* SelectedPicture() const {
    return selected >= 1 && selected <= card.size() ? &card[selected - 1] : nullptr;
  }

  uint32_t RegisterValue(uint8_t number) const {
    const CardPicture* picture = SelectedPicture();
    switch (number) {
      case kRegisterCount: return countFault ? countValue : static_cast<uint32_t>(card.size());
      case kRegisterSelected: return selected;
      case kRegisterPictureSize: return picture ? picture->size : 0;
      case kRegisterThumbnailSize: return picture ? static_cast<uint32_t>(picture->thumbnail.size()) : 0;
      case kRegisterStatusA: return kStatusAValue;
      case kRegisterStatusB: return kStatusBValue;
      default: return 0;
    }
  }

  void SendRegister(uint8_t number, Nanos ready, Nanos at) {
    uint32_t value = RegisterValue(number);
    uint8_t type = kTypeLast;
    if ((number == kRegisterPictureSize || number == kRegisterThumbnailSize) &&
        Fires(Fault::Kind::kSizeType, number == kRegisterThumbnailSize, 0, at))
      type = kTypeMore;
    // A picture the card no longer holds as it did at start has no size:
    // the reply says so with its type, and the program stops there rather
    // than ask for bytes the camera would not send.
    const CardPicture* picture = SelectedPicture();
    std::string why;
    if (number == kRegisterPictureSize && picture && !picture->path.empty() && !PictureFileUnchanged(*picture, &why)) {
      Note(at, Format("the size of picture %u refused: ", selected) + why);
      type = kTypeMore;
      value = 0;
    }
    std::vector<uint8_t> reply = {type, 0x00, 0x04, 0x00};
    for (int shift = 0; shift < 32; shift += 8) reply.push_back(static_cast<uint8_t>(value >> shift));
    PutLittle16(&reply, Checksum(reply.data() + 4, 4));
    AnswerTo to;
    switch (number) {
      case kRegisterCount:
        to.exchange = Exchange::kCount;
        to.name = "the picture count reply";
        break;
      case kRegisterPictureSize:
      case kRegisterThumbnailSize:
        to.exchange = Exchange::kSize;
        to.thumbnail = number == kRegisterThumbnailSize;
        to.picture = selected;
        to.name = Format(to.thumbnail ? "the size reply of thumbnail %u" : "the size reply of picture %u", selected);
        break;
      case kRegisterStatusA:
      case kRegisterStatusB:
        to.exchange = Exchange::kStatus;
        to.ordinal = ++statusAnswers;
        to.name = Format("status reply %u (register 0x%02x)", statusAnswers, number);
        break;
      default:
        to.name = Format("the reply of register 0x%02x", number);
        break;
    }
    if (Answer(reply, ready, to, at)) ackExpected = true;
  }

  // Whether a fault placed here fires now; uses up one of its firings.
  bool Fires(Fault::Kind kind, bool thumbnail, uint32_t packet, Nanos at) {
    for (Fault& f : placedFaults) {
      if (f.kind == kind && f.thumbnail == thumbnail && f.picture == selected && f.packet == packet &&
          f.times > 0) {
        --f.times;
        Note(at, "fault " + f.text + " fires");
        return true;
      }
    }
    return false;
  }

  // -- Objects --------------------------------------------------------------

  void StartObject(bool thumbnail, Nanos ready, Nanos at) {
    static const std::vector<uint8_t> kNothing;
    const CardPicture* picture = SelectedPicture();
    objectIsThumbnail = thumbnail;
    objectPicture = selected;
    objectCompleted = false;
    objectName = Format("%s %u", thumbnail ? "thumbnail" : "picture", selected);
    if (picture == nullptr) {
      Note(at, Format("%s requested, the card holds %zu: sending an empty object", objectName.c_str(),
                      card.size()));
      object = &kNothing;
    } else if (thumbnail) {
      object = &picture->thumbnail;
    } else if (picture->path.empty()) {
      object = &picture->data;
    } else {
      // Read packet by packet: the camera holds no more of a picture than
      // the packet it is sending.
      object = nullptr;
      objectFile = picture;
    }
    if (object) objectFile = nullptr;
    objectSize = object ? object->size() : objectFile->size;
    CloseObjectFile();
    objectSent = 0;
    packetNumber = 0;
    if (objectFile) {
      std::string why;
      objectFd = OpenPictureFile(*objectFile, &why);
      if (objectFd < 0) return Refuse(at, why);
    }
    activity = Activity::kSending;
    SendPacket(ready, at);
  }

  void CloseObjectFile() {
    if (objectFd >= 0) close(objectFd);
    objectFd = -1;
  }

  // The card no longer holds the picture as it was when the camera
  // started: rather than send other bytes under the size it gave, the
  // camera sends nothing more of it, and the program's wait for the next
  // packet runs out.
  void Refuse(Nanos at, const std::string& why) {
    Note(at, Format("%s refused after %zu of its %zu bytes: ", objectName.c_str(), objectSent, objectSize) + why);
    CloseObjectFile();
    activity = Activity::kIdle;
  }

  void SendPacket(Nanos ready, Nanos at) {
    const size_t length = std::min<size_t>(packetSize, objectSize - objectSent);
    const uint8_t* payload;
    if (object) {
      payload = object->data() + objectSent;
    } else {
      payloadRead.resize(length);
      std::string why;
      if (!ReadPictureFile(objectFd, *objectFile, objectSent, length, payloadRead.data(), &why))
        return Refuse(at, why);
      payload = payloadRead.data();
    }
    lastPacketSent = objectSent + length == objectSize;
    objectSent += length;
    ++packetNumber;

    std::vector<uint8_t> bytes = {lastPacketSent ? kTypeLast : kTypeMore, 0x00};
    PutLittle16(&bytes, static_cast<uint32_t>(length));
    bytes.insert(bytes.end(), payload, payload + length);
    uint16_t sum = Checksum(payload, length);
    AnswerTo to;
    to.exchange = Exchange::kPacket;
    to.thumbnail = objectIsThumbnail;
    to.picture = objectPicture;
    to.packet = packetNumber;
    to.name = Format("data packet %u of %s", packetNumber, objectName.c_str());
    if (Fires(Fault::Kind::kSilent, objectIsThumbnail, packetNumber, at)) {
      PutLittle16(&bytes, sum);
      bytes.resize(bytes.size() / 2);
      if (Answer(bytes, ready, to, at)) activity = Activity::kSilent;
      return;
    }
    if (Fires(Fault::Kind::kChecksum, objectIsThumbnail, packetNumber, at)) ++sum;
    PutLittle16(&bytes, sum);
    if (Answer(bytes, ready, to, at)) ackDeadline = sendFreeAt + kAckTimeout;
  }

  void AckArrived(Nanos at) {
    if (lastPacketSent) {
      activity = Activity::kIdle;
      objectCompleted = true;
      return;
    }
    SendPacket(at + latency, at);
  }

  // -- Event loop -----------------------------------------------------------

  void Run(Nanos now) {
    for (;;) {
      const Nanos heard = incoming.empty() ? kNever : incoming.front().endNs;
      const auto [timerAt, timer] = NextTimer();
      if (std::min(heard, timerAt) > now) return;
      // A character that ends together with a timer was on its way
      // before the timer ran out: it goes first.
      if (heard <= timerAt) {
        const WireChar c = incoming.front();
        incoming.pop_front();
        Receive(c);
      } else {
        Fire(timer, timerAt);
      }
    }
  }
};

namespace {

constexpr char kOutOfMemory[] = "the camera ran out of memory";

}  // namespace

std::unique_ptr<Camera> Camera::Create(const CameraOptions& options, std::string* error) {
  // The camera is built of the standard library's containers, whose only
  // failure is std::bad_alloc; it ends here, and in Transmit and Advance,
  // as a message.
  try {
    return CreateCamera(options, error);
  } catch (const std::bad_alloc&) {
    *error = kOutOfMemory;
    return nullptr;
  }
}

std::unique_ptr<Camera> Camera::CreateCamera(const CameraOptions& options, std::string* error) {
  auto state = std::make_unique<State>();
  if (options.packet < 1 || options.packet > 65535) {
    *error = Format("camera packet size %u is not from 1 to 65535", options.packet);
    return nullptr;
  }
  if (options.latency < 0) {
    *error = "camera latency is negative";
    return nullptr;
  }
  state->packetSize = options.packet;
  state->latency = options.latency;
  for (const std::string& text : options.faults) {
    // noise= and seed= come in the same list, as their option texts.
    uint64_t seed = 0;
    if (text.starts_with("noise=")) {
      if (!ParseRate(std::string_view(text).substr(6), &state->noisePerBillion)) {
        *error = "bad camera option '" + text + "'";
        return nullptr;
      }
      continue;
    }
    if (text.starts_with("seed=")) {
      if (!ParseNumber(std::string_view(text).substr(5), 0, UINT64_MAX, &seed)) {
        *error = "bad camera option '" + text + "'";
        return nullptr;
      }
      state->random = seed;
      continue;
    }
    Fault fault;
    if (!ParseFault(text, &fault, error)) return nullptr;
    switch (fault.kind) {
      case Fault::Kind::kDeaf: state->deaf = true; break;
      case Fault::Kind::kWake: state->wakeFault = fault.value; break;
      case Fault::Kind::kCount:
        state->countFault = true;
        state->countValue = fault.value;
        break;
      case Fault::Kind::kChecksum:
      case Fault::Kind::kSilent:
      case Fault::Kind::kSizeType: state->placedFaults.push_back(fault); break;
      default: state->lineFaults.push_back(fault); break;
    }
  }
  if (options.card.empty()) {
    state->card = SampleCard();
  } else if (!LoadCard(options.card, &state->card, error)) {
    return nullptr;
  }
  if (!options.log.empty()) {
    state->log = std::fopen(options.log.c_str(), "w");
    if (state->log == nullptr) {
      *error = "cannot write camera log " + options.log + ": " + std::strerror(errno);
      return nullptr;
    }
    std::setvbuf(state->log, nullptr, _IOLBF, 0);
    state->logPath = options.log;
  }
  return std::unique_ptr<Camera>(new Camera(std::move(state)));
}

Camera::Camera(std::unique_ptr<State> state) : state_(std::move(state)) {}

Camera::~Camera() {
  if (state_->log) std::fclose(state_->log);
}

void Camera::Transmit(const WireChar& c) {
  if (!state_->failure.empty()) return;
  auto& in = state_->incoming;
  try {
    in.insert(std::upper_bound(in.begin(), in.end(), c,
                               [](const WireChar& a, const WireChar& b) { return a.endNs < b.endNs; }),
              c);
  } catch (const std::bad_alloc&) {
    state_->Fail(kOutOfMemory);
  }
}

platform::Nanos Camera::NextEvent() const {
  const State& s = *state_;
  if (!s.failure.empty()) return kNever;
  Nanos next = s.NextTimer().first;
  if (!s.incoming.empty()) next = std::min(next, s.incoming.front().endNs);
  if (!s.outgoing.empty()) next = std::min(next, s.outgoing.front().endNs);
  return next;
}

void Camera::Advance(platform::Nanos now, std::vector<WireChar>& arrivals) {
  State& s = *state_;
  if (!s.failure.empty()) return;
  try {
    s.Run(now);
    while (!s.outgoing.empty() && s.outgoing.front().endNs <= now) {
      arrivals.push_back(s.outgoing.front());
      s.outgoing.pop_front();
    }
  } catch (const std::bad_alloc&) {
    s.Fail(kOutOfMemory);
  }
  // A camera that stopped sends nothing more.
  if (!s.failure.empty()) s.outgoing.clear();
}

const char* Camera::Failure() const { return state_->failure.empty() ? nullptr : state_->failure.c_str(); }

uint32_t Camera::Speed() const { return state_->speed; }

int Camera::Rejected() const { return state_->rejected; }

}  // namespace camsim
