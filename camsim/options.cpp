// Parsing of the simulated camera's options.
#include "camsim/options.h"

#include <charconv>
#include <utility>

namespace camsim {

using host::Refusal;
using host::Result;

namespace {

constexpr wire::Nanos kMillisecond = 1'000'000;
constexpr uint32_t kBillion = 1'000'000'000;

// A decimal number from min to max, nothing else around it.
bool ParseNumber(std::string_view text, uint64_t min, uint64_t max, uint64_t* value) {
  // The largest number of 19 digits is below 2^64, so the conversion cannot overflow. Leading
  // zeros count towards the 19.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The test of end refuses trailing characters such as the x of "12x". A sign or a blank in front
  // already fails in from_chars. *value is written only on success.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  *value = v;
  return true;
}

// A probability from 0 to 1 in decimal ("0.001") or exponent ("1e-3")
// notation, as a whole number of parts per billion: anything finer than
// 1e-9 is refused rather than rounded, so that what is given is what runs.
bool ParseRate(std::string_view text, uint32_t* perBillion) {
  // The number is read as digits and a power of ten, never as floating point, so nothing is
  // rounded. "1.5e-3" gives mantissa 15 and exponent -1, then -4 after the e part; the shift is 5
  // and the result 1,500,000 parts per billion.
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
    // Leading zeros use up none of the 18 digits, but behind the point each still moves the
    // exponent: "0.001" ends as mantissa 1, exponent -3.
    if (mantissa == 0 && c == '0') {
      if (point) --exponent;
      continue;
    }
    // Eighteen digits fit in 64 bits with room to spare. Trailing zeros count here, since they
    // follow a significant digit.
    if (++digits > 18) return false;
    mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
    if (point) --exponent;
  }
  // Refuses text without a digit before the exponent, such as "." or "e-3".
  if (!any) return false;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t e = 0;
    // ParseNumber takes no sign, so "1e+-3" fails here, as does an e with nothing after it. The
    // limit of 99 keeps the exponent far inside int.
    if (!ParseNumber(text.substr(i), 0, 99, &e)) return false;
    exponent += negative ? -static_cast<int>(e) : static_cast<int>(e);
  }
  // mantissa x 10^(exponent + 9) parts per billion, exactly.
  int shift = exponent + 9;
  // Checking before multiplying keeps the mantissa at 10^10 or less, so it cannot overflow however
  // large the exponent. A mantissa of zero skips both loops: "0e99" is simply 0.
  for (; shift > 0 && mantissa != 0; --shift) {
    if (mantissa > kBillion) return false;
    mantissa *= 10;
  }
  // Only zeros may be divided away: "10e-10" becomes 1, while "1e-10" leaves a remainder and is
  // refused.
  for (; shift < 0 && mantissa != 0; ++shift) {
    if (mantissa % 10 != 0) return false;
    mantissa /= 10;
  }
  // Still needed after the loops: "2" leaves the first one as 2,000,000,000, which is more than a
  // probability of 1.
  if (mantissa > kBillion) return false;
  *perBillion = static_cast<uint32_t>(mantissa);
  return true;
}

// The WHERE of a line fault: the answer it hits, then optionally @I.
bool ParsePlace(std::string_view where, Fault* f) {
  // Fields of *f are filled in as they are recognised, even if a later part fails, so the caller
  // must drop *f on false. "t2.5@7" gives index 7, thumbnail, picture 2 and packet 5.
  uint64_t number = 0;
  const size_t at = where.find('@');
  if (at != std::string_view::npos) {
    if (!ParseNumber(where.substr(at + 1), 0, UINT32_MAX, &number)) return false;
    f->index = static_cast<int64_t>(number);
    where = where.substr(0, at);
  }
  // [t]P, for the places of a picture or its thumbnail.
  auto picture = [&](std::string_view text, bool thumbnailAllowed) {
    // Where no thumbnail is allowed the t stays in the text and ParseNumber refuses it, as in
    // "select:t2".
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
  // Named places are tried before P.K, so a dot after a colon, as in "size:1.2", is a bad number
  // and not a packet.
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

Result<> ParseFault(std::string_view text, Fault* fault) {
  const std::string shown = "fault=" + std::string(text);
  const size_t colon = text.find(':');
  // With no colon, find returns npos and kind is the whole text. Only the first colon splits:
  // "drop:size:2" leaves "size:2" for ParsePlace.
  const std::string_view kind = text.substr(0, colon);
  std::string_view where = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  auto bad = [&](const char* expected) {
    return Refusal("bad camera option '" + shown + "': expected " + expected);
  };

  // Filled in on the side and copied to *fault at the end, so a refused fault leaves the caller's
  // untouched.
  Fault f;
  f.text = std::string(text);
  uint64_t number = 0;
  if (kind == "deaf") {
    // Tests for the colon itself, since where is empty for both "deaf" and "deaf:".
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
  } else if (kind == "replysum") {
    if (where != "bad") return bad("fault=replysum:bad (no xN)");
    f.kind = Fault::Kind::kReplySum;
  } else if (kind == "checksum" || kind == "silent" || kind == "sizetype" || kind == "sizevalue") {
    const bool inPacket = kind == "checksum" || kind == "silent";
    const char* expected = inPacket ? "P.K or tP.K (picture P, data packet K, from 1), then optionally xN"
                                    : "P or tP (picture P, from 1), then optionally xN";
    auto badPlace = [&] {
      return Refusal("bad camera option '" + shown + "': expected " + std::string(kind) + ":" + expected);
    };
    f.kind = kind == "checksum"   ? Fault::Kind::kChecksum
             : kind == "silent"   ? Fault::Kind::kSilent
             : kind == "sizetype" ? Fault::Kind::kSizeType
                                  : Fault::Kind::kSizeValue;
    // The repeat count comes off first, then the t, then the dot splits the rest: "t2.5x3" is the
    // thumbnail of picture 2, packet 5, three times.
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
    // A dot must be there for the packet kinds and must not be for the size kinds: "checksum:2"
    // and "sizetype:2.1" both fail.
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
    // None of the place names contains an x, so the first one can only start the repeat count.
    const size_t x = where.find('x');
    if (x != std::string_view::npos) {
      if (!ParseNumber(where.substr(x + 1), 1, UINT32_MAX, &number)) return bad(expected.c_str());
      f.times = static_cast<uint32_t>(number);
      where = where.substr(0, x);
    }
    if (!ParsePlace(where, &f) || (!positioned && f.index >= 0)) return bad(expected.c_str());
  } else {
    return Refusal("unknown camera fault '" + std::string(kind) + "' in '" + shown +
             "' (known: checksum, silent, sizetype, sizevalue, replysum, wake, count, deaf, drop, dup, garbage, reset, "
             "late)");
  }
  *fault = f;
  return {};
}

}  // namespace

// Options are gathered in parsed and moved to *options only when the whole text is good. A key
// given twice keeps its last value, except fault, which adds to the list.
Result<> ParseCameraOptions(std::string_view text, CameraOptions* options, OptionSet set) {
  CameraOptions parsed;
  std::string simulated;  // the first option given that only the simulated camera takes
  while (!text.empty()) {
    // Up to the next comma; a backslash takes a comma or a backslash after
    // it as it is (card=/photos/2024\,summer).
    std::string unescaped;
    size_t end = 0;
    for (; end < text.size() && text[end] != ','; ++end) {
      // Steps over the backslash so that the next character is added as it is and a comma there
      // does not end the item: "card=a\,b,seed=3" gives "card=a,b" and "seed=3". Before other
      // characters, or at the end, a backslash stays.
      if (text[end] == '\\' && end + 1 < text.size() && (text[end + 1] == ',' || text[end + 1] == '\\')) ++end;
      unescaped += text[end];
    }
    text = end < text.size() ? text.substr(end + 1) : std::string_view();
    const std::string_view item = unescaped;
    // Doubled or trailing commas are harmless.
    if (item.empty()) continue;

    const std::string shown(item);
    // The first equals sign splits, so a value may contain more of them.
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return Refusal("camera option '" + shown + "' is not key=value");
    }
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    // Lists the known keys so that an unknown one without a value is still reported as unknown.
    if (value.empty() && (key == "card" || key == "log" || key == "device" || key == "ftdi" || key == "fault" ||
                          key == "packet" || key == "latency" || key == "noise" || key == "seed" ||
                          key == "replay")) {
      return Refusal("camera option '" + shown + "' has no value");
    }
    uint64_t number = 0;
    // Only noted here, because replay= may come later in the text; the clash is judged after the
    // loop.
    if (simulated.empty() && key != "log" && key != "device" && key != "replay") simulated = shown;
    if (key == "replay") {
      parsed.replay = std::string(value);
    } else if (key == "card") {
      parsed.card = std::string(value);
    } else if (key == "log") {
      parsed.log = std::string(value);
    } else if (key == "device") {
      if (set != OptionSet::kTool) {
        return Refusal("camera option '" + shown +
                 "' is camsim's own: the camera inside the program is on no device (run camsim " + shown +
                 " to serve one)");
      }
      parsed.device = std::string(value);
    } else if (key == "ftdi") {
      if (set != OptionSet::kTool) {
        return Refusal("camera option '" + shown +
                 "' is camsim's own: the camera inside the program is on no adapter (run camsim " + shown +
                 " to serve one)");
      }
      if (!ParseNumber(value, 0, 255, &number)) {
        return Refusal("bad camera option '" + shown + "': a latency timer in milliseconds from 0 to 255");
      }
      parsed.ftdi = static_cast<wire::Nanos>(number) * kMillisecond;
    } else if (key == "packet") {
      if (!ParseNumber(value, 1, 65535, &number)) {
        return Refusal("bad camera option '" + shown + "': payload bytes per packet from 1 to 65535");
      }
      parsed.packet = static_cast<uint32_t>(number);
    } else if (key == "latency") {
      if (!ParseNumber(value, 0, 60000, &number)) {
        return Refusal("bad camera option '" + shown + "': milliseconds from 0 to 60000");
      }
      parsed.latency = static_cast<wire::Nanos>(number) * kMillisecond;
    } else if (key == "fault") {
      Fault fault;
      // Within this if, parsed is ParseFault's result and hides the options; the next line means
      // the options again.
      if (Result<> parsed = ParseFault(value, &fault); !parsed) return parsed;
      parsed.faults.push_back(std::move(fault));
    } else if (key == "noise") {
      if (!ParseRate(value, &parsed.noisePerBillion)) {
        return Refusal("bad camera option '" + shown +
                 "': a probability per character from 0 to 1, such as 0.001 or 1e-3, in steps of 1e-9");
      }
    } else if (key == "seed") {
      // The digit limit in ParseNumber is the real bound here: the largest seed is
      // 9999999999999999999.
      if (!ParseNumber(value, 0, UINT64_MAX, &number)) {
        return Refusal("bad camera option '" + shown + "': a whole number of up to 19 digits");
      }
      parsed.seed = number;
    } else {
      return Refusal("unknown camera option '" + shown + "' (known: card, packet, latency, log, " +
               (set == OptionSet::kTool ? "device, ftdi, " : "") + "fault, noise, seed, replay)");
    }
  }
  if (!parsed.replay.empty() && !simulated.empty()) {
    return Refusal("camera option '" + simulated + "' means nothing beside replay=" + parsed.replay +
             ": a replay answers as the traced camera did (only " +
             (set == OptionSet::kTool ? "log= and device= go" : "log= goes") + " with it)");
  }
  *options = std::move(parsed);
  return {};
}

}  // namespace camsim
