#include "camsim/line_faults.h"

#include <algorithm>

#include "camera/protocol.h"
#include "camsim/link.h"
#include "camsim/packet.h"

namespace camsim {

using wire::Nanos;

namespace {

constexpr Nanos kMillisecond = 1'000'000;
constexpr Nanos kLateBy = 2500 * kMillisecond;  // fault=late: just past a reader's 2 s of silence
constexpr size_t kGarbageLength = 20;           // fault=garbage: random characters in a burst
constexpr uint32_t kBillion = 1'000'000'000;

bool IsLineFault(Fault::Kind kind) {
  switch (kind) {
    case Fault::Kind::kDrop:
    case Fault::Kind::kDuplicate:
    case Fault::Kind::kGarbage:
    case Fault::Kind::kReset:
    case Fault::Kind::kLate: return true;
    default: return false;
  }
}

bool Hits(const Fault& f, const AnswerTo& a) {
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

}  // namespace

LineFaults::LineFaults(const CameraOptions& options)
    : noisePerBillion_(options.noisePerBillion), random_(options.seed) {
  for (const Fault& f : options.faults)
    if (IsLineFault(f.kind)) faults_.push_back(f);
}

// splitmix64: small, fast and the same on every host.
uint64_t LineFaults::Random() {
  uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool LineFaults::Apply(std::vector<uint8_t>* answer, Nanos* ready, const AnswerTo& to, Nanos at, CameraLog& log) {
  std::vector<uint8_t>& bytes = *answer;
  // The answer as meant, to tell what noise alone did to it.
  const std::vector<uint8_t> intended = noisePerBillion_ > 0 ? bytes : std::vector<uint8_t>();
  bool reshaped = false;  // a line fault took characters out or put some in
  for (Fault& f : faults_) {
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
        log.Note(at, fires + "the camera resets to " + std::to_string(kPowerOnSpeed) +
                         " baud instead of sending " + to.name);
        return false;
      case Fault::Kind::kLate:
        log.Note(at,
                 fires + to.name + Format(" goes out %lld ms late", static_cast<long long>(kLateBy / kMillisecond)));
        *ready += kLateBy;
        break;
      case Fault::Kind::kDrop: {
        if (bytes.empty()) break;
        const size_t i = place(bytes.size());
        log.Note(at, fires + Format("character %zu (0x%02x) of ", i, bytes[i]) + to.name + " dropped");
        bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(i));
        reshaped = true;
        break;
      }
      case Fault::Kind::kDuplicate: {
        if (bytes.empty()) break;
        const size_t i = place(bytes.size());
        log.Note(at, fires + Format("character %zu (0x%02x) of ", i, bytes[i]) + to.name + " sent twice");
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(i), bytes[i]);
        reshaped = true;
        break;
      }
      case Fault::Kind::kGarbage: {
        const size_t i = place(bytes.size() + 1);
        std::vector<uint8_t> burst(kGarbageLength);
        for (uint8_t& b : burst) b = static_cast<uint8_t>(Random());
        log.Note(at, fires + Format("%zu random characters before character %zu of ", burst.size(), i) + to.name +
                     " (" + Hex(burst) + ")");
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(i), burst.begin(), burst.end());
        reshaped = true;
        break;
      }
      default:
        break;
    }
  }
  if (noisePerBillion_ > 0 && AddNoise(&bytes, to, at, log) && !reshaped)
    NoteUndetectable(intended, bytes, to, at, log);
  return true;
}

// Flips one random bit of each character with the chance noise= gives.
// Whether any was flipped.
bool LineFaults::AddNoise(std::vector<uint8_t>* bytes, const AnswerTo& to, Nanos at, CameraLog& log) {
  bool flipped = false;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (Random() % kBillion >= noisePerBillion_) continue;
    const unsigned bit = static_cast<unsigned>(RandomBelow(8));
    (*bytes)[i] ^= static_cast<uint8_t>(1u << bit);
    log.Note(at, Format("noise flips bit %u of character %zu of ", bit, i) + to.name);
    flipped = true;
  }
  return flipped;
}

// Says so in the log when noise changed an answer in a way the program
// has no means to notice: a data packet whose damaged payload still
// matches its checksum under an intact head, or a register reply whose
// value changed under an intact head and a checksum that matches the new
// value. A size or count reply whose value changed otherwise is noted as
// well: the program asks for it again.
void LineFaults::NoteUndetectable(const std::vector<uint8_t>& intended, const std::vector<uint8_t>& sent,
                                  const AnswerTo& to, Nanos at, CameraLog& log) {
  if (to.exchange == Exchange::kPacket) {
    // A packet cut short (fault=silent) is noticed anyway.
    if (intended.size() < 6 || static_cast<size_t>(intended[2] | intended[3] << 8) + 6 != intended.size()) return;
    const size_t length = intended.size() - 6;
    const bool headIntact = (sent[0] == kReplyTypeMore || sent[0] == kReplyTypeLast) && sent[2] == intended[2] &&
                            sent[3] == intended[3];
    const uint16_t field = static_cast<uint16_t>(sent[4 + length] | sent[5 + length] << 8);
    if (headIntact && Checksum(sent.data() + 4, length) == field &&
        !std::equal(sent.begin() + 4, sent.begin() + 4 + static_cast<ptrdiff_t>(length), intended.begin() + 4))
      log.Note(at, "noise damages " + to.name + " under a matching checksum: the program cannot tell");
    return;
  }
  if ((to.exchange == Exchange::kSize || to.exchange == Exchange::kCount) && sent.size() == 10) {
    const bool headIntact = sent[0] == kReplyTypeLast && sent[1] == 0x00 && sent[2] == 0x04 && sent[3] == 0x00;
    const uint32_t was = Little32(intended.data() + 4), now = Little32(sent.data() + 4);
    const bool sumMatches = Checksum(sent.data() + 4, 4) == static_cast<uint16_t>(sent[8] | sent[9] << 8);
    if (headIntact && was != now)
      log.Note(at, Format("noise changes the value of %s from %u to %u: %s", to.name.c_str(), was, now,
                          sumMatches ? "the checksum still matches, the program cannot tell"
                                     : "the checksum no longer matches, the program asks again"));
  }
}

}  // namespace camsim
