// The camera's side of the protocol: a state machine that takes in the
// program's characters one at a time, in the order their stop bits end,
// with its own timers (turnaround, the end of a speed switch, the ACK and
// command timeouts, the power-down of the link) in between, and answers
// through the link. Every answer is stamped from the time of what caused
// it, so a caller that runs it late sees the same characters at the same
// times.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "camsim/card.h"
#include "camsim/command.h"
#include "camsim/line_faults.h"
#include "camsim/link.h"
#include "camsim/log.h"
#include "camsim/object.h"
#include "camsim/options.h"
#include "wire/line.h"

namespace camsim {

inline constexpr char kOutOfMemory[] = "the camera ran out of memory";

class Protocol {
 public:
  // A camera with this card, answering as the options say. Its log is
  // not kept until Log().Open.
  Protocol(std::vector<CardPicture> card, const CameraOptions& options);

  CameraLog& Log() { return log_; }

  // What Camera does as a line (camera.h). Defined inline in protocol.cpp,
  // together with Camera's own, since the machine calls them for every
  // character time and more.
  void Transmit(const wire::WireChar& c);
  void Advance(wire::Nanos now, std::vector<wire::WireChar>& arrivals);
  void TakeRuns(std::deque<wire::WireRun>& runs);
  wire::Nanos NextEvent() const;
  const char* Failure() const;

  uint32_t Speed() const { return link_.Speed(); }
  int Rejected() const { return log_.Rejected(); }

 private:
  // What the camera is doing, apart from taking in a command packet (which
  // it may be doing in any of these).
  enum class Activity {
    kIdle,     // waiting for a wake byte or a command packet
    kSending,  // sending an object: a data packet is going out or waits for its ACK
    kSilent,   // stopped in the middle of a data packet; only a wake byte rouses it
  };
  enum class Timer { kNone, kSpeedSwitch, kCommandTimeout, kAckTimeout, kPowerDown };

  void Run(wire::Nanos now);
  void ResetLink(wire::Nanos at);
  bool AtPowerOn() const;
  std::pair<wire::Nanos, Timer> NextTimer() const;
  void Fire(Timer timer, wire::Nanos at);

  void Receive(wire::WireChar c);
  void Wake(wire::Nanos at);
  bool Answer(std::vector<uint8_t> bytes, wire::Nanos ready, const AnswerTo& to, wire::Nanos at);

  void RejectCommand(wire::Nanos at, const std::string& why);
  void CommandArrived(wire::Nanos at);
  void SetSpeed(uint32_t value, wire::Nanos ready, wire::Nanos at);
  void SelectPicture(uint32_t value, wire::Nanos ready, wire::Nanos at);

  const CardPicture* SelectedPicture() const;
  uint32_t RegisterValue(uint8_t number) const;
  void SendRegister(uint8_t number, wire::Nanos ready, wire::Nanos at);
  bool Fires(Fault::Kind kind, bool thumbnail, uint32_t packet, wire::Nanos at);

  void StartObject(bool thumbnail, wire::Nanos ready, wire::Nanos at);
  void Refuse(wire::Nanos at, const std::string& why);
  void SendPacket(wire::Nanos ready, wire::Nanos at);
  void AckArrived(wire::Nanos at);

  // What the camera is, from its options.
  std::vector<CardPicture> card_;   // the pictures on the memory card
  uint32_t packetSize_;             // payload bytes per data packet at most
  wire::Nanos latency_;         // turnaround before each answer
  std::vector<Fault> placedFaults_; // checksum, silent, sizetype and sizevalue faults, with firings left
  uint32_t sizeValueFirings_ = 0;   // sizevalue faults fired so far: which bit the next one changes
  bool replySumBad_ = false;        // fault=replysum:bad: every register reply's checksum is its sum plus one
  uint32_t wakeFault_ = 0;          // wake:N: the first N wake bytes are answered with ACK
  bool countFault_ = false;         // count:V given: the count register reads countValue_
  uint32_t countValue_ = 0;
  bool deaf_ = false;               // fault=deaf: nothing is ever answered

  // Its parts.
  CameraLog log_;
  Link link_;
  LineFaults lineFaults_;
  IncomingCommand command_;
  OutgoingObject object_;

  // Where the exchange stands.
  Activity activity_ = Activity::kIdle;
  bool ackExpected_ = false;          // a register reply went out and its ACK is still to come
  uint32_t selected_ = 1;             // the selected picture, 1-based (any value the program set)
  uint32_t wakeBytes_ = 0;            // wake bytes answered so far
  uint32_t speedAnswers_ = 0;         // speed requests answered so far
  uint32_t statusAnswers_ = 0;        // status register reads answered so far
  wire::Nanos ackDeadline_ = wire::kNever;  // when waiting for a data packet's ACK gives up
};

}  // namespace camsim
