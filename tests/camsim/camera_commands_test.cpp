// The command packets the camera reads: what it rejects and logs, and its
// exact register replies, from a card or the sample card.
#include "tests/camsim/camera_fixture.h"

namespace camsim::camera_test {
namespace {

TEST(CameraTest, MalformedOrStrayInputGetsNoAnswerAndIsLogged) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  // The checksum is the sum of the payload bytes, low byte first: 0x01 + 0x0A gives 0x000b, so the
  // first case is off by one. The length is stored the same way: 0x09, 0x01 is 265, and that case
  // stops there, so the length alone must get it refused.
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
    // A new camera for each case, so that the single rejection counted below belongs to this input
    // alone.
    Wire w("log=" + LogPath());
    w.Send(c.bytes);
    // The wait also serves the incomplete case: five of the packet's eight bytes have come, and
    // only passing time can show that the rest will not.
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
  // Only the sending side changes speed; the camera gets no speed command, so this one byte
  // reaches it at the wrong rate.
  w.SetBaud(57600);
  w.Send({0x0A});
  w.SetBaud(19200);
  w.Send({0x0B, 0x00});  // the zero is the packet's, not a wake byte
  EXPECT_TRUE(w.Read(1).empty());
  // One rejection, not several: the two bytes after the damaged one still count as part of the
  // packet. Taken as new input, 0x0B would be logged as a stray byte.
  EXPECT_EQ(w.camera().Rejected(), 1);
  // Bytes are counted from 0 at the 0x1B, which makes the damaged 0x0A byte 5.
  EXPECT_NE(ReadText(LogPath()).find("framing error in byte 5"), std::string::npos);
}

TEST(CameraTest, RegisterRepliesAreExact) {
  // Reads here ask for 11 bytes where a reply has 10, so that a surplus byte would show up and
  // fail the comparison.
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
  // Low byte first, 0x34, 0x08 is 0x0834, or 2100 bytes; the checksum is 0x34 + 0x08 = 0x3C.
  EXPECT_EQ(w.Exchange(ReadRegister(0x0D), 11), (Bytes{0x03, 0x00, 0x04, 0x00, 0x34, 0x08, 0x00, 0x00, 0x3C, 0x00}));
  w.Send({kAck});

  // The status registers: any value, as a well-formed reply.
  for (uint8_t r : {0x10, 0x27}) {
    const Bytes reply = w.Exchange(ReadRegister(r), 11);
    // Ends the test on a short reply, since the checks below index up to reply[9].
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

  // Every ACK above fell inside an exchange; one sent outside would have counted as a rejection.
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
  // No picture was selected, so the camera serves picture 1, its choice at power-on, which is
  // sample[0].
  EXPECT_EQ(Joined(ReceiveObject(w, 0x0E, sample[0].data.size())), sample[0].data);
}

}  // namespace
}  // namespace camsim::camera_test
