// The simulated camera.
//
// Everything runs on machine time. Characters from the program are queued
// by the time their stop bit ends and taken in strictly in that order, with
// the camera's own timers (turnaround, the end of a speed switch, the ACK
// and command timeouts, the power-down of the link) in between. Every
// answer is stamped from the time of what caused it, so a machine that
// calls Advance late sees exactly the same characters at the same times.
#include "camsim/camera.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

namespace camsim {

using platform::kNever;
using platform::Nanos;
using platform::WireChar;

// One fault=KIND:WHERE[xN] option, parsed.
struct Fault {
  enum class Kind { kChecksum, kSilent, kSizeType, kWake, kCount, kDeaf };
  Kind kind = Kind::kDeaf;
  bool thumbnail = false;  // checksum, silent, sizetype: WHERE names a thumbnail (tP)
  uint32_t picture = 0;    // checksum, silent, sizetype: picture number P, 1-based
  uint32_t packet = 0;     // checksum, silent: data packet K of the object, 1-based
  uint32_t value = 0;      // wake: N wake bytes; count: the value V
  uint32_t times = 1;      // checksum, silent, sizetype: how many more times it fires (xN)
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
  } else {
    *error = "unknown camera fault '" + std::string(kind) + "' in '" + shown +
             "' (known: checksum, silent, sizetype, wake, count, deaf)";
    return false;
  }
  *fault = f;
  return true;
}

}  // namespace

bool ParseCameraOptions(std::string_view text, CameraOptions* options, std::string* error) {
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
                          key == "packet" || key == "latency")) {
      *error = "camera option '" + shown + "' has no value";
      return false;
    }
    uint64_t number = 0;
    if (key == "card") {
      parsed.card = std::string(value);
    } else if (key == "log") {
      parsed.log = std::string(value);
    } else if (key == "device") {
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
    } else {
      *error = "unknown camera option '" + shown + "' (known: card, packet, latency, log, device, fault)";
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
  FILE* log = nullptr;              // log=FILE, or nullptr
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

  // The object being sent (Activity::kSending, or kSilent when it stopped).
  const std::vector<uint8_t>* object = nullptr;  // its bytes
  std::string objectName;           // "picture 2" or "thumbnail 2", for the log
  bool objectIsThumbnail = false;
  size_t objectSent = 0;            // payload bytes handed to the transmitter so far
  uint32_t packetNumber = 0;        // the data packet sent last, 1-based
  bool lastPacketSent = false;      // the packet sent last was the object's last one
  Nanos ackDeadline = kNever;       // when waiting for its ACK gives up

  // -- Logging --------------------------------------------------------------

  void Log(Nanos at, const std::string& text) {
    if (log) std::fprintf(log, "%lld %s\n", static_cast<long long>(at / 1000), text.c_str());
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
        speed = kPowerOnSpeed;
        speedSwitches.clear();
        activity = Activity::kIdle;
        command.clear();
        ackExpected = false;
        break;
      case Timer::kNone:
        break;
    }
  }

  // -- Receiver -------------------------------------------------------------

  void Receive(WireChar c) {
    const Nanos at = c.endNs;
    lastHeardAt = at;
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
    Send({wakeBytes <= wakeFault ? kAck : kNak}, at + latency);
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
          Send({kSetAnswer}, ready);
          speedSwitches.emplace_back(sendFreeAt, kSpeeds[value]);
        } else {
          selected = value;
          if (SelectedPicture() == nullptr)
            Note(at, Format("picture %u selected, the card holds %zu: its sizes read 0", value, card.size()));
          Send({kSetAnswer}, ready);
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
      case kRegisterPictureSize: return picture ? static_cast<uint32_t>(picture->data.size()) : 0;
      case kRegisterThumbnailSize: return picture ? static_cast<uint32_t>(picture->thumbnail.size()) : 0;
      case kRegisterStatusA: return kStatusAValue;
      case kRegisterStatusB: return kStatusBValue;
      default: return 0;
    }
  }

  void SendRegister(uint8_t number, Nanos ready, Nanos at) {
    const uint32_t value = RegisterValue(number);
    uint8_t type = kTypeLast;
    if ((number == kRegisterPictureSize || number == kRegisterThumbnailSize) &&
        Fires(Fault::Kind::kSizeType, number == kRegisterThumbnailSize, 0, at))
      type = kTypeMore;
    std::vector<uint8_t> reply = {type, 0x00, 0x04, 0x00};
    for (int shift = 0; shift < 32; shift += 8) reply.push_back(static_cast<uint8_t>(value >> shift));
    PutLittle16(&reply, Checksum(reply.data() + 4, 4));
    Send(reply, ready);
    ackExpected = true;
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
    objectName = Format("%s %u", thumbnail ? "thumbnail" : "picture", selected);
    if (picture == nullptr) {
      Note(at, Format("%s requested, the card holds %zu: sending an empty object", objectName.c_str(),
                      card.size()));
      object = &kNothing;
    } else {
      object = thumbnail ? &picture->thumbnail : &picture->data;
    }
    objectSent = 0;
    packetNumber = 0;
    activity = Activity::kSending;
    SendPacket(ready, at);
  }

  void SendPacket(Nanos ready, Nanos at) {
    const size_t length = std::min<size_t>(packetSize, object->size() - objectSent);
    const uint8_t* payload = object->data() + objectSent;
    lastPacketSent = objectSent + length == object->size();
    objectSent += length;
    ++packetNumber;

    std::vector<uint8_t> bytes = {lastPacketSent ? kTypeLast : kTypeMore, 0x00};
    PutLittle16(&bytes, static_cast<uint32_t>(length));
    bytes.insert(bytes.end(), payload, payload + length);
    uint16_t sum = Checksum(payload, length);
    if (Fires(Fault::Kind::kSilent, objectIsThumbnail, packetNumber, at)) {
      PutLittle16(&bytes, sum);
      bytes.resize(bytes.size() / 2);
      Send(bytes, ready);
      activity = Activity::kSilent;
      return;
    }
    if (Fires(Fault::Kind::kChecksum, objectIsThumbnail, packetNumber, at)) ++sum;
    PutLittle16(&bytes, sum);
    Send(bytes, ready);
    ackDeadline = sendFreeAt + kAckTimeout;
  }

  void AckArrived(Nanos at) {
    if (lastPacketSent) {
      activity = Activity::kIdle;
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

std::unique_ptr<Camera> Camera::Create(const CameraOptions& options, std::string* error) {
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
    Fault fault;
    if (!ParseFault(text, &fault, error)) return nullptr;
    switch (fault.kind) {
      case Fault::Kind::kDeaf: state->deaf = true; break;
      case Fault::Kind::kWake: state->wakeFault = fault.value; break;
      case Fault::Kind::kCount:
        state->countFault = true;
        state->countValue = fault.value;
        break;
      default: state->placedFaults.push_back(fault); break;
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
  }
  return std::unique_ptr<Camera>(new Camera(std::move(state)));
}

Camera::Camera(std::unique_ptr<State> state) : state_(std::move(state)) {}

Camera::~Camera() {
  if (state_->log) std::fclose(state_->log);
}

void Camera::Transmit(const WireChar& c) {
  auto& in = state_->incoming;
  in.insert(std::upper_bound(in.begin(), in.end(), c,
                             [](const WireChar& a, const WireChar& b) { return a.endNs < b.endNs; }),
            c);
}

platform::Nanos Camera::NextEvent() const {
  const State& s = *state_;
  Nanos next = s.NextTimer().first;
  if (!s.incoming.empty()) next = std::min(next, s.incoming.front().endNs);
  if (!s.outgoing.empty()) next = std::min(next, s.outgoing.front().endNs);
  return next;
}

void Camera::Advance(platform::Nanos now, std::vector<WireChar>& arrivals) {
  State& s = *state_;
  s.Run(now);
  while (!s.outgoing.empty() && s.outgoing.front().endNs <= now) {
    arrivals.push_back(s.outgoing.front());
    s.outgoing.pop_front();
  }
}

uint32_t Camera::Speed() const { return state_->speed; }

int Camera::Rejected() const { return state_->rejected; }

}  // namespace camsim
