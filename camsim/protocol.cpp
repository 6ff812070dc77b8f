#include "camsim/protocol.h"

#include <algorithm>
#include <new>

#include "camera/protocol.h"
#include "camsim/camera.h"
#include "camsim/packet.h"

namespace camsim {

using wire::kNever;
using host::Result;
using wire::Nanos;
using wire::WireChar;
using wire::WireRun;

namespace {

// The camera's own answers where the program does not look at them.
constexpr uint8_t kSetAnswer = 0x06;            // the one byte that answers a set request
constexpr uint32_t kStatusValue = 0x00000001;   // the status register: "ready"
constexpr uint32_t kErrorValue = 0x00000000;    // the error register: "no error"

constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kAckTimeout = 4000 * kMillisecond;      // wait for the ACK of a data packet
constexpr Nanos kPowerDownAfter = 5000 * kMillisecond;  // an idle link powers down

}  // namespace

Protocol::Protocol(std::vector<CardPicture> card, const CameraOptions& options)
    : card_(std::move(card)),
      packetSize_(options.packet),
      latency_(options.latency),
      lineFaults_(options) {
  for (const Fault& fault : options.faults) {
    switch (fault.kind) {
      case Fault::Kind::kDeaf: deaf_ = true; break;
      case Fault::Kind::kWake: wakeFault_ = fault.value; break;
      case Fault::Kind::kCount:
        countFault_ = true;
        countValue_ = fault.value;
        break;
      case Fault::Kind::kChecksum:
      case Fault::Kind::kSilent:
      case Fault::Kind::kSizeType:
      case Fault::Kind::kSizeValue: placedFaults_.push_back(fault); break;
      case Fault::Kind::kReplySum: replySumBad_ = true; break;
      default: break;  // the line's: LineFaults takes them
    }
  }
}

// -- Timers and the event loop ----------------------------------------------

// Back at the power-on speed and idle, whatever was under way: after a
// break, after the link powered down, and when the camera loses power.
void Protocol::ResetLink(Nanos at) {
  link_.Reset(at);
  activity_ = Activity::kIdle;
  command_.Clear();
  ackExpected_ = false;
}

inline bool Protocol::AtPowerOn() const {
  return link_.AtPowerOnSpeed() && activity_ == Activity::kIdle && !command_.Receiving() && !ackExpected_;
}

// The earliest timer; on a tie, the first in this order. (Inline: the
// machine asks for the next event far more often than there is one.)
inline std::pair<Nanos, Protocol::Timer> Protocol::NextTimer() const {
  std::pair<Nanos, Timer> next = {kNever, Timer::kNone};
  auto consider = [&](Nanos at, Timer timer) {
    if (at < next.first) next = {at, timer};
  };
  consider(link_.NextSwitch(), Timer::kSpeedSwitch);
  if (command_.Receiving()) consider(command_.Deadline(), Timer::kCommandTimeout);
  if (activity_ == Activity::kSending) consider(ackDeadline_, Timer::kAckTimeout);
  // The link powers down when nothing has passed either way for a while.
  if (!AtPowerOn()) consider(link_.LastTraffic() + kPowerDownAfter, Timer::kPowerDown);
  return next;
}

void Protocol::Fire(Timer timer, Nanos at) {
  switch (timer) {
    case Timer::kSpeedSwitch:
      link_.ApplyNextSwitch();
      break;
    case Timer::kCommandTimeout:
      RejectCommand(at, Format("incomplete, %zu bytes and then silence", command_.Bytes().size()));
      break;
    case Timer::kAckTimeout:
      log_.Note(at, Format("no ACK for packet %u of %s: transfer abandoned", object_.PacketNumber(),
                           object_.Name().c_str()));
      activity_ = Activity::kIdle;
      break;
    case Timer::kPowerDown:
      log_.Note(at, Format("nothing on the line for %lld ms: link powered down, back at %u baud",
                           static_cast<long long>(kPowerDownAfter / kMillisecond), kPowerOnSpeed));
      ResetLink(at);
      break;
    case Timer::kNone:
      break;
  }
}

inline void Protocol::Run(Nanos now) {
  for (;;) {
    const Nanos heard = link_.NextHeard();
    const auto [timerAt, timer] = NextTimer();
    if (std::min(heard, timerAt) > now) return;
    // A character that ends together with a timer was on its way before
    // the timer ran out: it goes first.
    if (heard <= timerAt) Receive(link_.TakeHeard());
    else Fire(timer, timerAt);
  }
}

// -- The line -----------------------------------------------------------------

inline void Protocol::Transmit(const WireChar& c) {
  if (log_.Failed()) return;
  try {
    link_.Hear(c);
  } catch (const std::bad_alloc&) {
    log_.Fail(kOutOfMemory);
  }
}

inline Nanos Protocol::NextEvent() const {
  if (log_.Failed()) return kNever;
  return std::min({NextTimer().first, link_.NextHeard(), link_.NextDelivery()});
}

inline void Protocol::Advance(Nanos now, std::vector<WireChar>& arrivals) {
  if (log_.Failed()) return;
  try {
    Run(now);
    link_.Deliver(now, arrivals);
  } catch (const std::bad_alloc&) {
    log_.Fail(kOutOfMemory);
  }
  // A camera that stopped sends nothing more.
  if (log_.Failed()) link_.DropSent();
}

inline void Protocol::TakeRuns(std::deque<WireRun>& runs) {
  if (log_.Failed()) return;
  try {
    link_.TakeSent(runs);
  } catch (const std::bad_alloc&) {
    log_.Fail(kOutOfMemory);
    link_.DropSent();
  }
}

inline const char* Protocol::Failure() const { return log_.Failed() ? log_.Failure().c_str() : nullptr; }

void Camera::Transmit(const WireChar& c) { protocol_->Transmit(c); }
Nanos Camera::NextEvent() const { return protocol_->NextEvent(); }
void Camera::Advance(Nanos now, std::vector<WireChar>& arrivals) { protocol_->Advance(now, arrivals); }
void Camera::TakeRuns(std::deque<WireRun>& runs) { protocol_->TakeRuns(runs); }
const char* Camera::Failure() const { return protocol_->Failure(); }
uint32_t Camera::Speed() const { return protocol_->Speed(); }
int Camera::Rejected() const { return protocol_->Rejected(); }

// -- Receiver -----------------------------------------------------------------

void Protocol::Receive(WireChar c) {
  const Nanos at = c.endNs;
  // A NUL sent at a slower speed holds the line low for longer than a
  // whole character at ours: a break, on which the camera drops its link
  // back to the power-on speed, so that a program that starts over at
  // 19200 baud finds it there with its next wake byte.
  if (!deaf_ && c.value == 0x00 && static_cast<uint64_t>(c.baud) * 10 <= static_cast<uint64_t>(link_.Speed()) * 9) {
    log_.Note(at, Format("break on the line (a NUL at %u baud): link reset, back at %u baud", c.baud, kPowerOnSpeed));
    ResetLink(at);
    return;
  }
  const bool mismatch = c.baud != link_.Speed() || (c.format & 0x3F) != kFormat8N1;
  if (mismatch) c = wire::Garble(c);

  if (command_.Receiving()) {
    const Result<IncomingCommand::Step> step = command_.Take(c, at);
    if (!step) RejectCommand(at, step.Reason());
    else if (step.Value() == IncomingCommand::Step::kWhole) CommandArrived(at);
    return;
  }
  if (activity_ == Activity::kSending) {
    if (!c.framingError && c.value == ACK) {
      AckArrived(at);
      return;
    }
    log_.Note(at, Format("byte 0x%02x instead of the ACK of packet %u of %s: transfer abandoned", c.value,
                         object_.PacketNumber(), object_.Name().c_str()));
    activity_ = Activity::kIdle;
  }
  const bool ackWasExpected = ackExpected_;
  ackExpected_ = false;
  const char* where = activity_ == Activity::kSilent ? "while silent" : "outside any exchange";

  if (c.framingError) {
    std::string why = Format("byte 0x%02x with a framing error", c.value);
    if (mismatch)
      why += Format(" (sent at %u baud, format 0x%02x; the camera runs at %u baud, format 0x03)", c.baud, c.format,
                    link_.Speed());
    log_.Reject(at, why);
    return;
  }
  switch (c.value) {
    case kLeadIn:
      command_.Start(c.value, at);
      return;
    case WakeByte:
      Wake(at);
      return;
    case ACK:
      if (ackWasExpected) return;  // the ACK of a register reply
      log_.Reject(at, Format("ACK %s", where));
      return;
    default:
      log_.Reject(at, Format("byte 0x%02x %s", c.value, where));
      return;
  }
}

void Protocol::Wake(Nanos at) {
  if (deaf_) {
    log_.Reject(at, "wake byte: the camera is deaf");
    return;
  }
  if (activity_ == Activity::kSilent) {
    log_.Note(at, "woken");
    activity_ = Activity::kIdle;
  }
  ++wakeBytes_;
  AnswerTo to;
  to.exchange = Exchange::kNak;
  to.ordinal = wakeBytes_;
  to.name = Format("the answer to wake byte %u", wakeBytes_);
  Answer({wakeBytes_ <= wakeFault_ ? ACK : NAK}, at + latency_, to, at);
}

// Sends an answer through what the line does to it. False when the camera
// lost power instead of answering: it is then as it powers on, and forgets
// the object it completed last.
bool Protocol::Answer(std::vector<uint8_t> bytes, Nanos ready, const AnswerTo& to, Nanos at) {
  if (!lineFaults_.Apply(&bytes, &ready, to, at, log_)) {
    ResetLink(at);
    object_.Forget();
    return false;
  }
  link_.Send(std::move(bytes), ready);
  return true;
}

// -- Command packets ----------------------------------------------------------

void Protocol::RejectCommand(Nanos at, const std::string& why) {
  log_.Reject(at, "command packet: " + why + " (" + Hex(command_.Bytes()) + ")");
  command_.Clear();
}

void Protocol::CommandArrived(Nanos at) {
  Result<Request> decoded = command_.Decode();
  if (!decoded) return RejectCommand(at, decoded.Reason());
  const Request request = std::move(decoded).Value();
  if (deaf_) return RejectCommand(at, request.what + ": the camera is deaf");
  if (activity_ == Activity::kSilent) return RejectCommand(at, request.what + ": the camera is silent until woken");

  command_.Clear();
  const Nanos ready = at + latency_;
  switch (request.code) {
    case kRequestSet:
      if (request.number == kRegisterSpeed) SetSpeed(request.value, ready, at);
      else SelectPicture(request.value, ready, at);
      break;
    case kRequestReadRegister:
      SendRegister(request.number, ready, at);
      break;
    case kRequestReadObject:
      StartObject(request.number == kObjectThumbnail, ready, at);
      break;
  }
}

void Protocol::SetSpeed(uint32_t value, Nanos ready, Nanos at) {
  AnswerTo to;
  to.exchange = Exchange::kSpeed;
  to.ordinal = ++speedAnswers_;
  to.closes = object_.Completed();
  to.closesThumbnail = object_.IsThumbnail();
  to.closesPicture = object_.Picture();
  to.name = Format("the answer to speed request %u", speedAnswers_);
  object_.Forget();
  // The new speed holds once the answer is out, or would have been, had
  // the line not lost it.
  if (Answer({kSetAnswer}, ready, to, at))
    link_.SwitchSpeed(std::max(ready, link_.SendFreeAt()), kSpeedValueBaud[value]);
}

void Protocol::SelectPicture(uint32_t value, Nanos ready, Nanos at) {
  selected_ = value;
  if (SelectedPicture() == nullptr)
    log_.Note(at, Format("picture %u selected, the card holds %zu: its sizes read 0", value, card_.size()));
  AnswerTo to;
  to.exchange = Exchange::kSelect;
  to.picture = value;
  to.name = Format("the answer to the selection of picture %u", value);
  Answer({kSetAnswer}, ready, to, at);
}

// -- Registers ----------------------------------------------------------------

const CardPicture* Protocol::SelectedPicture() const {
  return selected_ >= 1 && selected_ <= card_.size() ? &card_[selected_ - 1] : nullptr;
}

uint32_t Protocol::RegisterValue(uint8_t number) const {
  const CardPicture* picture = SelectedPicture();
  switch (number) {
    case kRegisterPictureCount: return countFault_ ? countValue_ : static_cast<uint32_t>(card_.size());
    case kRegisterSelectedPicture: return selected_;
    case kRegisterPictureSize: return picture ? picture->size : 0;
    case kRegisterThumbnailSize: return picture ? static_cast<uint32_t>(picture->thumbnail.size()) : 0;
    case kRegisterStatus: return kStatusValue;
    case kRegisterError: return kErrorValue;
    default: return 0;
  }
}

void Protocol::SendRegister(uint8_t number, Nanos ready, Nanos at) {
  uint32_t value = RegisterValue(number);
  uint8_t type = kReplyTypeLast;
  if ((number == kRegisterPictureSize || number == kRegisterThumbnailSize) &&
      Fires(Fault::Kind::kSizeType, number == kRegisterThumbnailSize, 0, at))
    type = kReplyTypeMore;
  // A picture the card no longer holds as it did at start has no size: the
  // reply says so with its type, and the program stops there rather than
  // ask for bytes the camera would not send.
  const CardPicture* picture = SelectedPicture();
  if (number == kRegisterPictureSize && picture && picture->InFile()) {
    if (const Result<> unchanged = PictureFileUnchanged(*picture); !unchanged) {
      log_.Note(at, Format("the size of picture %u refused: ", selected_) + unchanged.Reason());
      type = kReplyTypeMore;
      value = 0;
    }
  }
  std::vector<uint8_t> reply = {type, 0x00, 0x04, 0x00};
  for (int shift = 0; shift < 32; shift += 8) reply.push_back(static_cast<uint8_t>(value >> shift));
  uint16_t sum = Checksum(reply.data() + 4, 4);
  if (replySumBad_) ++sum;
  // One value byte changed under the checksum of the true value; each
  // firing changes another bit, so that two in a row disagree.
  if ((number == kRegisterPictureSize || number == kRegisterThumbnailSize) &&
      Fires(Fault::Kind::kSizeValue, number == kRegisterThumbnailSize, 0, at)) {
    reply[4] ^= static_cast<uint8_t>(1u << (sizeValueFirings_++ % 8));
    log_.Note(at, Format("the size reply reads %u, its checksum that of %u", Little32(reply.data() + 4), value));
  }
  PutLittle16(&reply, sum);
  AnswerTo to;
  switch (number) {
    case kRegisterPictureCount:
      to.exchange = Exchange::kCount;
      to.name = "the picture count reply";
      break;
    case kRegisterPictureSize:
    case kRegisterThumbnailSize:
      to.exchange = Exchange::kSize;
      to.thumbnail = number == kRegisterThumbnailSize;
      to.picture = selected_;
      to.name = Format(to.thumbnail ? "the size reply of thumbnail %u" : "the size reply of picture %u", selected_);
      break;
    case kRegisterStatus:
    case kRegisterError:
      to.exchange = Exchange::kStatus;
      to.ordinal = ++statusAnswers_;
      to.name = Format("status reply %u (register 0x%02x)", statusAnswers_, number);
      break;
    default:
      to.name = Format("the reply of register 0x%02x", number);
      break;
  }
  if (Answer(reply, ready, to, at)) ackExpected_ = true;
}

// Whether a fault placed here fires now; uses up one of its firings.
bool Protocol::Fires(Fault::Kind kind, bool thumbnail, uint32_t packet, Nanos at) {
  for (Fault& f : placedFaults_) {
    if (f.kind == kind && f.thumbnail == thumbnail && f.picture == selected_ && f.packet == packet && f.times > 0) {
      --f.times;
      log_.Note(at, "fault " + f.text + " fires");
      return true;
    }
  }
  return false;
}

// -- Objects ------------------------------------------------------------------

void Protocol::StartObject(bool thumbnail, Nanos ready, Nanos at) {
  const CardPicture* picture = SelectedPicture();
  const Result<> opened = object_.Start(picture, thumbnail, selected_);
  if (picture == nullptr)
    log_.Note(at, Format("%s requested, the card holds %zu: sending an empty object", object_.Name().c_str(),
                         card_.size()));
  if (!opened) return Refuse(at, opened.Reason());
  activity_ = Activity::kSending;
  SendPacket(ready, at);
}

// The card no longer holds the picture as it was when the camera started:
// rather than send other bytes under the size it gave, the camera sends
// nothing more of it, and the program's wait for the next packet runs out.
void Protocol::Refuse(Nanos at, const std::string& why) {
  log_.Note(at, Format("%s refused after %zu of its %zu bytes: ", object_.Name().c_str(), object_.Sent(),
                       object_.Size()) +
                    why);
  object_.Close();
  activity_ = Activity::kIdle;
}

void Protocol::SendPacket(Nanos ready, Nanos at) {
  const uint8_t* payload = nullptr;
  size_t length = 0;
  if (const Result<> next = object_.NextPacket(packetSize_, &payload, &length); !next) return Refuse(at, next.Reason());

  std::vector<uint8_t> bytes = {object_.LastPacketSent() ? kReplyTypeLast : kReplyTypeMore, 0x00};
  PutLittle16(&bytes, static_cast<uint32_t>(length));
  bytes.insert(bytes.end(), payload, payload + length);
  uint16_t sum = Checksum(payload, length);
  AnswerTo to;
  to.exchange = Exchange::kPacket;
  to.thumbnail = object_.IsThumbnail();
  to.picture = object_.Picture();
  to.packet = object_.PacketNumber();
  to.name = Format("data packet %u of %s", object_.PacketNumber(), object_.Name().c_str());
  if (Fires(Fault::Kind::kSilent, object_.IsThumbnail(), object_.PacketNumber(), at)) {
    PutLittle16(&bytes, sum);
    bytes.resize(bytes.size() / 2);
    if (Answer(bytes, ready, to, at)) activity_ = Activity::kSilent;
    return;
  }
  if (Fires(Fault::Kind::kChecksum, object_.IsThumbnail(), object_.PacketNumber(), at)) ++sum;
  PutLittle16(&bytes, sum);
  if (Answer(bytes, ready, to, at)) ackDeadline_ = link_.SendFreeAt() + kAckTimeout;
}

void Protocol::AckArrived(Nanos at) {
  if (object_.LastPacketSent()) {
    activity_ = Activity::kIdle;
    object_.Complete();
    return;
  }
  SendPacket(at + latency_, at);
}

}  // namespace camsim
