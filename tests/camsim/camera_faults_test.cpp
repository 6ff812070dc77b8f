// The camera's own faults: a spoiled checksum, a silence halfway through a
// packet, a wrong size reply type, a picture count, an ACK for a wake byte,
// a deaf camera.
#include "tests/camsim/camera_fixture.h"

namespace camsim::camera_test {
namespace {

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

}  // namespace
}  // namespace camsim::camera_test
