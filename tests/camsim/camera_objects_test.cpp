// The objects the camera sends: acknowledged data packets, a transfer
// abandoned without its ACK, and a picture whose file changed on the card.
#include "tests/camsim/camera_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/file_times.h"

namespace camsim::camera_test {
namespace {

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

}  // namespace
}  // namespace camsim::camera_test
