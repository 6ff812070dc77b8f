#include "bench/protocol_minimum.h"

#include <algorithm>

namespace bench {

namespace {

// The download step by step, on a clock of its own.
class Minimum {
 public:
  Minimum(const Program& p, int packet) : program_(p), packet_(packet) {}

  Nanos Download(const Card& card) {
    // The speed switch at 19200 baud; the camera answers the second speed
    // request at 19200, then both ends move to the program's speed.
    Wake();
    Set();
    Wake();
    Set();
    baud_ = program_.baud;
    // The page count, its ACK, and a pause of length 0.
    Exchange(8, 10);
    Send(1);
    for (int64_t size : card.sizes) Picture(size);
    return lastEnd_;
  }

 private:
  Nanos CharTime() const { return 10 * kSecond / baud_; }
  void Pause() { now_ += program_.step; }
  // count bytes, each 2 ms after the one before was handed over; returns
  // when the last one has left the line.
  Nanos Send(int count) {
    Nanos end = now_;
    for (int i = 0; i < count; ++i) {
      now_ += 2 * kMillisecond;
      end = now_ + CharTime();
    }
    lastEnd_ = std::max(lastEnd_, end);
    return end;
  }
  // The camera's answer of count bytes, from `from` on, back to back.
  void Answer(Nanos from, int64_t count) {
    arrived_ = from + count * CharTime();
    lastEnd_ = std::max(lastEnd_, arrived_);
  }
  // Reading what has been answered: no sooner than it has all arrived.
  void Read() { now_ = std::max(now_, arrived_); }
  // A request, a pause, its answer read, a pause.
  void Exchange(int request, int answer) {
    Answer(Send(request), answer);
    Pause();
    Read();
    Pause();
  }
  void Wake() {
    Answer(Send(1), 1);
    Pause();
    Read();
  }
  void Set() { Exchange(12, 1); }
  void Picture(int64_t size) {
    Wake();
    Set();
    Exchange(8, 10);  // the status register
    Send(1);          // its ACK
    Pause();
    Set();            // the picture selected
    Answer(Send(8), 10);  // the size register
    Pause();
    Read();
    Pause();
    Send(1);  // its ACK
    Nanos asked = Send(8);  // the data request
    Pause();
    for (int64_t left = size; left > 0; left -= packet_) {
      const int64_t payload = left < packet_ ? left : packet_;
      // The head, the payload and the checksum, with the two pauses of the
      // head's reader and one before the payload and one before the sum.
      Pause();
      Answer(asked, 4);
      Read();
      Pause();
      Pause();
      Answer(asked + 4 * CharTime(), payload);
      Read();
      Pause();
      Answer(asked + (4 + payload) * CharTime(), 2);
      Read();
      asked = Send(1);  // the ACK, which has the camera send the next packet
      Pause();
    }
    Set();  // the closing speed request, whose answer is read by a reader that pauses after it
  }

  const Program& program_;
  const int64_t packet_;
  int64_t baud_ = 19200;
  Nanos now_ = 0;       // where the program is
  Nanos arrived_ = 0;   // when the answer under way has arrived whole
  Nanos lastEnd_ = 0;   // when the last character so far ends
};

}  // namespace

Nanos ProtocolMinimum(const Program& p, int packet, const Card& card) { return Minimum(p, packet).Download(card); }

}  // namespace bench
