// The camera's options, its line faults' among them, and the messages of a
// camera that cannot be made.
#include "tests/camsim/camera_fixture.h"

namespace camsim::camera_test {
namespace {

// The faults as they were given, in order.
std::vector<std::string> Texts(const std::vector<Fault>& faults) {
  std::vector<std::string> texts;
  // The text holds what follows "fault=", so comparing the whole list shows at once that no fault
  // was lost, added or moved.
  for (const Fault& f : faults) texts.push_back(f.text);
  return texts;
}

// Parses one long option string, checks the fields it fills in, builds a camera from the result,
// then goes through options that must be refused.
TEST(CameraTest, LineFaultOptionsParse) {
  CameraOptions o;
  // Each fault= adds an entry to the list, while a repeated noise= replaces the value before it.
  // The string therefore ends with three noise= options whose values all differ.
  host::Result<> parsed = ParseCameraOptions("noise=0.001,seed=42,fault=drop:3.2@5x2,fault=dup:t1.1,fault=garbage:size:t2@0,"
                                 "fault=reset:select:2,fault=late:nak:3x2,fault=drop:count,fault=late:speed:4,"
                                 "fault=reset:close:t3,fault=garbage:status:1,noise=1e-9,noise=0,noise=1",
                                 &o);
  ASSERT_TRUE(parsed) << parsed.Reason();
  EXPECT_EQ(Texts(o.faults), (std::vector<std::string>{"drop:3.2@5x2", "dup:t1.1", "garbage:size:t2@0",
                                                       "reset:select:2", "late:nak:3x2", "drop:count", "late:speed:4",
                                                       "reset:close:t3", "garbage:status:1"}));
  // The last noise= holds.
  EXPECT_EQ(o.noisePerBillion, 1'000'000'000u);
  EXPECT_EQ(o.seed, 42u);
  // "drop:3.2@5x2" read piece by piece: picture 3, its packet 2, the character at index 5, to
  // happen 2 times.
  const Fault& drop = o.faults[0];
  EXPECT_EQ(drop.kind, Fault::Kind::kDrop);
  EXPECT_EQ(drop.exchange, Exchange::kPacket);
  EXPECT_EQ(drop.picture, 3u);
  EXPECT_EQ(drop.packet, 2u);
  EXPECT_EQ(drop.index, 5);
  EXPECT_EQ(drop.times, 2u);
  // The eighth fault, "reset:close:t3": the t makes picture 3 mean its thumbnail, and with no @
  // part the index stays -1.
  const Fault& close = o.faults[7];
  EXPECT_EQ(close.kind, Fault::Kind::kReset);
  EXPECT_EQ(close.exchange, Exchange::kClose);
  EXPECT_TRUE(close.thumbnail);
  EXPECT_EQ(close.picture, 3u);
  EXPECT_EQ(close.index, -1);
  // Rates are stored as whole parts per billion, so 2.5e-4 becomes 250'000 and 1e-9 becomes 1.
  // Decimal and exponent spellings of the same rate must give the same number.
  CameraOptions rates;
  for (const auto& [text, perBillion] : std::vector<std::pair<const char*, uint32_t>>{
           {"noise=0.001", 1'000'000}, {"noise=1e-3", 1'000'000}, {"noise=1e-9", 1}, {"noise=0", 0},
           {"noise=2.5e-4", 250'000}, {"noise=0.000000001", 1}}) {
    parsed = ParseCameraOptions(text, &rates);
    ASSERT_TRUE(parsed) << text << ": " << parsed.Reason();
    EXPECT_EQ(rates.noisePerBillion, perBillion) << text;
  }
  // What the parser accepts, Create must accept too. The lambda points a copy at the test card, so
  // o itself keeps the options as parsed.
  const host::Result<std::unique_ptr<Camera>> camera = Camera::Create([&] {
    CameraOptions withCard = o;
    withCard.card = Card().dir;
    return withCard;
  }());
  EXPECT_TRUE(camera) << camera.Reason();

  // The noise values are malformed, outside 0 to 1, or finer than one part per billion. Pictures,
  // packets, occurrences and repeats count from 1, so a 0 is refused. A select takes no thumbnail,
  // a count no number, and neither reset nor late takes an @ index.
  const char* bad[] = {
      "noise=", "noise=1.5", "noise=2", "noise=1e-10", "noise=0.0000000001", "noise=-0.1", "noise=1e", "noise=e-3",
      "noise=0.1.1", "noise=.", "seed=", "seed=-1", "seed=1x", "seed=99999999999999999999",
      "fault=drop:3", "fault=drop:0.1", "fault=drop:select:0", "fault=drop:select:t1", "fault=drop:size:",
      "fault=drop:nak:0", "fault=drop:count:1", "fault=drop:bogus:1", "fault=drop:1.1x0", "fault=drop:1.1@",
      "fault=reset:1.1@0", "fault=late:count@1", "fault=dup", "fault=garbage:",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    parsed = ParseCameraOptions(text, &o);
    EXPECT_FALSE(parsed);
    // The message has to quote the whole option as it was typed, between single quotes.
    EXPECT_NE(parsed.Reason().find(std::string("'") + text + "'"), std::string::npos) << parsed.Reason();
  }
}

TEST(CameraTest, OptionsParse) {
  CameraOptions o;
  // An empty string is valid and leaves the defaults checked below.
  host::Result<> parsed = ParseCameraOptions("", &o);
  ASSERT_TRUE(parsed) << parsed.Reason();
  EXPECT_EQ(o.card, "");
  EXPECT_EQ(o.packet, 2048u);
  EXPECT_EQ(o.latency, 0);
  EXPECT_TRUE(o.faults.empty());

  // OptionSet::kTool is needed here because device= and ftdi= are refused without it, as the end
  // of the list below shows. The packet, ftdi and count values are the largest accepted: 65536,
  // 256 and 4294967296 are refused further down.
  parsed = ParseCameraOptions("card=/tmp/card,packet=65535,latency=250,log=/tmp/cam.log,device=/dev/ttyUSB1,"
                                 "ftdi=255,"
                                 "fault=checksum:5.1x10,fault=silent:t2.3,fault=sizetype:t4,fault=sizetype:2x3,"
                                 "fault=wake:2,fault=count:4294967295,fault=deaf,fault=sizevalue:t3x2,"
                                 "fault=replysum:bad",
                                 &o, OptionSet::kTool);
  ASSERT_TRUE(parsed) << parsed.Reason();
  EXPECT_EQ(o.card, "/tmp/card");
  EXPECT_EQ(o.packet, 65535u);
  // The option is given in milliseconds and stored in the unit of kMs, so 250 becomes 250 * kMs.
  EXPECT_EQ(o.latency, 250 * kMs);
  EXPECT_EQ(o.log, "/tmp/cam.log");
  EXPECT_EQ(o.device, "/dev/ttyUSB1");
  EXPECT_EQ(o.ftdi, 255 * kMs);
  EXPECT_EQ(Texts(o.faults), (std::vector<std::string>{"checksum:5.1x10", "silent:t2.3", "sizetype:t4",
                                                       "sizetype:2x3", "wake:2", "count:4294967295", "deaf",
                                                       "sizevalue:t3x2", "replysum:bad"}));
  // "sizevalue:t3x2" is the thumbnail of picture 3, 2 times; it has no packet part, and
  // "sizevalue:2.1" is refused below.
  EXPECT_EQ(o.faults[7].kind, Fault::Kind::kSizeValue);
  EXPECT_TRUE(o.faults[7].thumbnail);
  EXPECT_EQ(o.faults[7].picture, 3u);
  EXPECT_EQ(o.faults[7].times, 2u);
  EXPECT_EQ(o.faults[8].kind, Fault::Kind::kReplySum);
  EXPECT_EQ(o.faults[5].kind, Fault::Kind::kCount);
  EXPECT_EQ(o.faults[5].value, 4294967295u);
  EXPECT_EQ(o.noisePerBillion, 0u);
  EXPECT_EQ(o.seed, 1u);
  // o still holds the nine faults from the parse above. That the list is empty afterwards shows
  // that a successful parse replaces the old options instead of adding to them.
  parsed = ParseCameraOptions("packet=1", &o);
  ASSERT_TRUE(parsed) << parsed.Reason();
  EXPECT_EQ(o.packet, 1u);
  EXPECT_TRUE(o.faults.empty());

  struct Bad {
    const char* text;
    const char* named;  // what the message must name
  };
  // An unknown fault is named by its kind alone, 'bogus', the others by the whole option. Where a
  // string holds several options, the message must name the one at fault, not its valid neighbour.
  const Bad bad[] = {
      {"foo=1", "'foo=1'"},
      {"deaf", "'deaf'"},
      {"packet=0", "'packet=0'"},
      {"packet=65536", "'packet=65536'"},
      {"packet=12a", "'packet=12a'"},
      {"packet=", "'packet='"},
      {"latency=-1", "'latency=-1'"},
      {"card=", "'card='"},
      {"fault=bogus:1", "'bogus'"},
      {"fault=checksum:1", "'fault=checksum:1'"},
      {"fault=checksum:0.1", "'fault=checksum:0.1'"},
      {"fault=checksum:1.2.3", "'fault=checksum:1.2.3'"},
      {"fault=silent:t1.1x0", "'fault=silent:t1.1x0'"},
      {"fault=silent:x.1", "'fault=silent:x.1'"},
      {"fault=sizetype:1.1", "'fault=sizetype:1.1'"},
      {"fault=sizevalue:2.1", "'fault=sizevalue:2.1'"},
      {"fault=replysum:good", "'fault=replysum:good'"},
      {"fault=replysum:badx2", "'fault=replysum:badx2'"},
      {"fault=wake:2x3", "'fault=wake:2x3'"},
      {"fault=wake:", "'fault=wake:'"},
      {"fault=count:4294967296", "'fault=count:4294967296'"},
      {"fault=deaf:1", "'fault=deaf:1'"},
      {"packet=100,fault=checksum", "'fault=checksum'"},
      // The tool's own option, given to the camera.
      {"card=/tmp/card,device=/dev/ttyUSB1", "'device=/dev/ttyUSB1' is camsim's own"},
      {"ftdi=16", "'ftdi=16' is camsim's own"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    CameraOptions kept;
    // 77 is neither the default 2048 nor a value in the list. With "packet=100,fault=checksum" a
    // parser that wrote as it went would leave 100 here, and one that reset first would leave
    // 2048.
    kept.packet = 77;
    parsed = ParseCameraOptions(b.text, &kept);
    EXPECT_FALSE(parsed);
    // Error() is 0 for a refusal that comes from the text itself, so a caller can tell it from a
    // failed system call.
    EXPECT_EQ(parsed.Error(), 0) << "no call of the OS failed";
    EXPECT_NE(parsed.Reason().find(b.named), std::string::npos) << parsed.Reason();
    EXPECT_EQ(kept.packet, 77u);  // untouched on failure
  }
  // The adapter's latency timer, as an FT232 takes it.
  for (const char* text : {"ftdi=256", "ftdi=-1", "ftdi="}) {
    SCOPED_TRACE(text);
    // Parsed as the tool's options, so that the refusal is about the value; with the camera's own
    // set even "ftdi=16" is turned down.
    parsed = ParseCameraOptions(text, &o, OptionSet::kTool);
    EXPECT_FALSE(parsed);
    EXPECT_NE(parsed.Reason().find(std::string("'") + text + "'"), std::string::npos) << parsed.Reason();
  }
}

TEST(CameraTest, CreateFailsWithAMessage) {
  // Nothing here creates this directory, so a card or a log placed in it cannot be opened.
  const std::string missing = testing::TempDir() + "camera_test_no_such_dir";
  struct Case {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to; that is why the
    // missing path is passed in as an argument.
    void (*change)(CameraOptions& o, const std::string& missing);
    const char* named;
  };
  // The latency and packet cases set the fields directly, past the parser, so Create has to check
  // the ranges itself.
  const Case cases[] = {
      {"card", [](CameraOptions& o, const std::string& m) { o.card = m; }, "camera_test_no_such_dir"},
      {"log", [](CameraOptions& o, const std::string& m) { o.log = m + "/camera.log"; }, "camera.log"},
      {"latency", [](CameraOptions& o, const std::string&) { o.latency = -1; }, "latency"},
      {"packet", [](CameraOptions& o, const std::string&) { o.packet = 0; }, "packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh options for the test card and changes one field, so the failure
    // can be put down to that field.
    CameraOptions options = CardOptions();
    c.change(options, missing);
    const host::Result<std::unique_ptr<Camera>> camera = Camera::Create(options);
    EXPECT_FALSE(camera);
    EXPECT_NE(camera.Reason().find(c.named), std::string::npos) << camera.Reason();
  }
}

}  // namespace
}  // namespace camsim::camera_test
