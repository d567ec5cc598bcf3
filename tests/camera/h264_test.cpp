// The H.264 helpers: start-code splitting, keyframe assembly with the SPS/PPS cache, and RTP
// depacketising (single units, STAP-A, FU-A), each as a table of byte-level cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camera/h264.h"
#include "camera/rtp_h264_depacketizer.h"
#include "camera/rtp_keyframe_assembler.h"
#include "camera/sps_cache.h"

using namespace tavlo;

namespace {

// Bytes from a list of values, so zero bytes and start codes read plainly.
std::string b(std::initializer_list<int> bytes) {
  // A plain string literal handed to std::string ends at its first zero byte, so the values go in
  // one at a time. The cast keeps the low eight bits: 0xce is stored as that byte even where char
  // is signed.
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Annex B allows both lengths of start code. Input is built with either, while the helpers under
// test write the four-byte form throughout.
const std::string kSC4 = b({0, 0, 0, 1});
const std::string kSC3 = b({0, 0, 1});
// The low five bits of the first byte give the NAL type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is
// 5 (IDR slice), 0x41 is 1 (other slice), 0x06 is 6 (SEI) and 0x09 is 9 (access unit delimiter).
// The bytes after it are filler for the comparisons, apart from kIDR's lone zero, which must not
// pass for a start code.
const std::string kSPS = b({0x67, 0x42, 0xc0, 0x1e});
const std::string kPPS = b({0x68, 0xce, 0x3c, 0x80});
const std::string kIDR = b({0x65, 0x88, 0x84, 0x00, 0x21});
const std::string kSlice = b({0x41, 0x9a, 0x02});
const std::string kSEI = b({0x06, 0x05, 0x01, 0xff});
const std::string kAUD = b({0x09, 0xf0});

// Copies the views into strings so that they compare with, and print like, the expected lists. The
// buffer behind the views must still be alive here.
std::vector<std::string> owned(const std::vector<std::string_view>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(SplitAnnexB, Cases) {
  struct Case {
    const char* Name;
    std::string In;
    std::vector<std::string> Want;
  };
  // The rule behind the four-byte case: for 00 00 01, kSlice, 00 00 00 01, kIDR the first unit
  // must be 41 9a 02. The extra zero belongs to the start code that follows, not to the end of the
  // slice.
  const Case cases[] = {
      {"SPS, PPS and IDR behind 4-, 4- and 3-byte codes", kSC4 + kSPS + kSC4 + kPPS + kSC3 + kIDR, {kSPS, kPPS, kIDR}},
      {"bytes before the first start code are dropped", b({0xaa, 0xbb}) + kSC3 + kIDR, {kIDR}},
      {"no start code at all", b({0x65, 0x01, 0x02, 0x03}), {}},
      {"empty input", "", {}},
      {"adjacent start codes give an empty unit", kSC3 + kSC3 + kIDR, {"", kIDR}},
      {"a start code at the very end adds nothing", kSC4 + kSPS + kSC3, {kSPS}},
      {"00 00 00 01 right after a unit ends it there", kSC3 + kSlice + b({0, 0, 0, 1}) + kIDR, {kSlice, kIDR}},
      {"00 00 02 is no start code", kSC3 + b({0x41, 0, 0, 2, 7}), {b({0x41, 0, 0, 2, 7})}},
      {"a lone 00 00 01 as input", kSC3, {}},
      {"three bytes of zeros", b({0, 0, 0}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owned(splitAnnexB(c.In)), c.Want) << c.Name;
  }
}

TEST(SplitAnnexB, UnitsAreViewsIntoTheInput) {
  std::string in = kSC4 + kSPS + kSC3 + kIDR;
  auto units = splitAnnexB(in);
  // Must hold before units[0] and units[1] are touched, hence ASSERT and not EXPECT.
  ASSERT_EQ(units.size(), 2u);
  // Comparing addresses, not contents, is what tells a view from a copy. The SPS starts at offset
  // 4 and the IDR at 4 + 4 + 3 = 11.
  EXPECT_EQ(units[0].data(), in.data() + 4);
  EXPECT_EQ(units[1].data(), in.data() + 4 + kSPS.size() + 3);
}

TEST(SpsCache, Cases) {
  struct Case {
    const char* Name;
    std::vector<std::string> Seed;   // given first, without building
    std::vector<std::string> Units;  // one access unit
    std::optional<std::string> Want;
  };
  // Whatever the order or start codes of the input, the wanted output is SPS, PPS, then the
  // remaining units in their order, each behind a four-byte code. In the nal_ref_idc case 0x25 and
  // 0x65 differ in bits 5 and 6 only; both give type 5 under the mask 0x1f.
  const Case cases[] = {
      {"AUD, SEI and IDR with SPS and PPS cached: the AUD goes",
       {kSPS, kPPS},
       {kAUD, kSEI, kIDR},
       kSC4 + kSPS + kSC4 + kPPS + kSC4 + kSEI + kSC4 + kIDR},
      {"SPS and PPS in the unit itself come first, once",
       {},
       {kSPS, kPPS, kIDR},
       kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR},
      {"no IDR gives nothing whatever the unit holds", {kSPS, kPPS}, {kSPS, kPPS, kSEI, kSlice}, std::nullopt},
      {"an IDR before any SPS gives nothing", {kPPS}, {kIDR}, std::nullopt},
      {"an IDR before any PPS gives nothing", {}, {kSPS, kIDR}, std::nullopt},
      {"empty units are skipped", {kSPS, kPPS}, {"", kIDR, ""}, kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR},
      {"later SPS in the unit replaces the seeded one",
       {b({0x67, 1}), kPPS},
       {kSPS, kIDR},
       kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR},
      {"an IDR in several slices keeps every slice in order",
       {kSPS, kPPS},
       {kIDR, b({0x65, 0x77})},
       kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR + kSC4 + b({0x65, 0x77})},
      {"the nal_ref_idc bits do not change the type",
       {kSPS, kPPS},
       {b({0x25, 0x01})},
       kSC4 + kSPS + kSC4 + kPPS + kSC4 + b({0x25, 0x01})},
  };
  for (const auto& c : cases) {
    // A new cache for each case: parameter sets left from an earlier one would turn the "before
    // any SPS" and "before any PPS" cases into keyframes.
    SpsCache cache;
    // These are views into the strings of the case, which outlive both calls below.
    std::vector<std::string_view> seed(c.Seed.begin(), c.Seed.end());
    cache.Seed(seed);
    std::vector<std::string_view> units(c.Units.begin(), c.Units.end());
    EXPECT_EQ(cache.Keyframe(units), c.Want) << c.Name;
  }
}

TEST(SpsCache, KeepsParameterSetsBetweenAccessUnits) {
  SpsCache cache;
  std::string first = kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR;
  auto a = splitAnnexB(first);
  // This call has to come first, as it is what fills the cache; the second access unit holds
  // nothing but an IDR.
  ASSERT_TRUE(cache.Keyframe(a));
  std::string second = kSC4 + kIDR;
  auto b = splitAnnexB(second);
  EXPECT_EQ(cache.Keyframe(b), kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR);
  // The cache copies what it keeps: the input may go.
  first.assign(first.size(), '\xee');
  // The overwrite has the same length and so reuses the buffer. A cache that had kept views would
  // show four 0xee bytes here.
  EXPECT_EQ(cache.Sps(), kSPS);
}

namespace {

// Cuts one FU-A fragment out of `nal`. `from` counts from the NAL header, which is not sent
// itself, so the first fragment starts at 1. The header is split in two: for 0x65 the indicator is
// 0x60 | 28 = 0x7c, and the FU header of a first fragment is 0x80 | 5 = 0x85. A `len` past the end
// is cut to what is left.
std::string fuA(const std::string& nal, bool start, bool end, size_t from, size_t len) {
  std::string p;
  p.push_back(static_cast<char>((static_cast<uint8_t>(nal[0]) & 0xe0) | 28));
  p.push_back(static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (static_cast<uint8_t>(nal[0]) & 0x1f)));
  p += nal.substr(from, len);
  return p;
}

// Each unit goes behind its size as two bytes, high byte first. SPS and PPS give 78, 00 04 and the
// SPS, 00 04 and the PPS: 13 bytes. A unit must stay below 65536 bytes for its size to fit.
std::string stapA(const std::vector<std::string>& units) {
  std::string p = b({0x78});  // F=0, NRI=3, type 24
  for (const auto& u : units) {
    p.push_back(static_cast<char>(u.size() >> 8));
    p.push_back(static_cast<char>(u.size() & 0xff));
    p += u;
  }
  return p;
}

}  // namespace

TEST(RtpH264Depacketizer, Cases) {
  using O = RtpH264Depacketizer::Outcome;
  // 3001 bytes with the header, so fragments of 1000 from 1, 1001 and 2001 cover it exactly. The
  // filler differs from that of the slice below, so bytes of one unit inside the other would show
  // in the output.
  const std::string bigIDR = b({0x65}) + std::string(3000, '\x11');
  const std::string bigSlice = b({0x41}) + std::string(3000, '\x44');
  struct Case {
    const char* Name;
    std::vector<std::string> Payloads;
    std::vector<O> Want;  // Push's answer for each payload
    std::string Out;      // all output together
  };
  // kBroken says that a unit was lost, not that the packet was useless: a whole slice arriving
  // during an open FU-A gets kBroken and is still written. kUnreadable leaves the open unit as it
  // was. In the mixed case no sequence number is there to help; the slice's fragments carry type 1
  // while the open unit has type 5. In the STAP-A overrun case the first unit, 67 42 00 09, is
  // complete, yet the lone byte left after it means that nothing may be written.
  const Case cases[] = {
      {"single NAL unit packet", {kIDR}, {O::kOk}, kSC4 + kIDR},
      {"STAP-A with SPS and PPS", {stapA({kSPS, kPPS})}, {O::kOk}, kSC4 + kSPS + kSC4 + kPPS},
      {"FU-A in three parts",
       {fuA(bigIDR, true, false, 1, 1000), fuA(bigIDR, false, false, 1001, 1000), fuA(bigIDR, false, true, 2001, 1000)},
       {O::kOk, O::kOk, O::kOk},
       kSC4 + bigIDR},
      {"FU-A whose start was lost is broken up to its end, and adds nothing",
       {fuA(bigIDR, false, false, 1001, 1000), fuA(bigIDR, false, true, 2001, 999), kSlice},
       {O::kBroken, O::kBroken, O::kOk},
       kSC4 + kSlice},
      {"FU-A whose end was lost is dropped by the next start, which says so",
       {fuA(bigIDR, true, false, 1, 1000), fuA(kIDR, true, false, 1, 2), fuA(kIDR, false, true, 3, 2)},
       {O::kOk, O::kBroken, O::kOk},
       kSC4 + kIDR},
      {"FU-A whose end was lost is dropped by a whole unit, which is kept",
       {fuA(bigIDR, true, false, 1, 1000), kSlice},
       {O::kOk, O::kBroken},
       kSC4 + kSlice},
      {"the end of one unit and the start of the next lost: no P-slice bytes under an IDR header",
       {fuA(bigIDR, true, false, 1, 1000), fuA(bigSlice, false, false, 1001, 1000),
        fuA(bigSlice, false, true, 2001, 1000)},
       {O::kOk, O::kBroken, O::kBroken},
       ""},
      {"FU-A with start and end in one packet", {fuA(kIDR, true, true, 1, 4)}, {O::kOk}, kSC4 + kIDR},
      {"empty payload", {""}, {O::kUnreadable}, ""},
      {"forbidden bit set", {b({0xe5, 1, 2})}, {O::kUnreadable}, ""},
      {"NAL type 0", {b({0x00, 1})}, {O::kUnreadable}, ""},
      {"STAP-B, MTAP and FU-B are not used in these modes",
       {b({25, 0, 0, 1, 0x65}), b({26, 0}), b({29, 0x85, 0})},
       {O::kUnreadable, O::kUnreadable, O::kUnreadable},
       ""},
      {"an unreadable packet leaves a unit being reassembled alone",
       {fuA(bigIDR, true, false, 1, 1000), b({26, 0}), fuA(bigIDR, false, true, 1001, 2000)},
       {O::kOk, O::kUnreadable, O::kOk},
       kSC4 + bigIDR},
      {"STAP-A whose size overruns it writes nothing", {b({0x78, 0, 4, 0x67, 0x42, 0, 9, 0x68})}, {O::kUnreadable}, ""},
      {"STAP-A with a zero size", {b({0x78, 0, 0})}, {O::kUnreadable}, ""},
      {"STAP-A without units", {b({0x78})}, {O::kUnreadable}, ""},
      {"FU-A of two bytes", {b({0x7c, 0x85})}, {O::kUnreadable}, ""},
  };
  for (const auto& c : cases) {
    // The open unit is carried from one Push to the next, so the payloads of a case share one
    // depacketizer, and cases share none.
    RtpH264Depacketizer d;
    std::string out;
    for (size_t i = 0; i < c.Payloads.size(); ++i) {
      EXPECT_EQ(d.Push(c.Payloads[i], out), c.Want[i]) << c.Name << " packet " << i;
    }
    // `out` is appended to, never cleared, so this also catches a partial unit written before its
    // end arrived.
    EXPECT_EQ(out, c.Out) << c.Name;
  }
}

TEST(RtpH264Depacketizer, DropsAUnitThatGrowsPastTheLimitWhole) {
  using O = RtpH264Depacketizer::Outcome;
  RtpH264Depacketizer d;
  std::string out;
  // 60001 bytes, so every fragment from offset 1 adds 60000 bytes to the unit. The same bytes can
  // be sent again and again, since only the growth matters.
  const std::string chunk = b({0x65}) + std::string(60000, '\x22');
  ASSERT_EQ(d.Push(fuA(chunk, true, false, 1, 60000), out), O::kOk);
  bool refused = false;
  // `sent` is what went in before this push. The bound lies one fragment above the limit, so the
  // loop gets past the limit and still ends if no push is refused; `refused` then fails the test.
  for (size_t sent = 60000; sent <= RtpH264Depacketizer::kMaxUnit + 60000; sent += 60000) {
    if (d.Push(fuA(chunk, false, false, 1, 60000), out) == O::kBroken) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
  // Its remaining fragments and its end are fragments without a start: none of it comes out.
  EXPECT_EQ(d.Push(fuA(chunk, false, false, 1, 60000), out), O::kBroken);
  // The end bit closes nothing here, as the unit was already given up; it must not bring out a
  // short unit made of the last ten bytes.
  EXPECT_EQ(d.Push(fuA(chunk, false, true, 1, 10), out), O::kBroken);
  EXPECT_EQ(out, "");
  EXPECT_EQ(d.Push(kSlice, out), O::kOk);  // the next unit is whole again
  EXPECT_EQ(out, kSC4 + kSlice);
}

TEST(ParseRtp, Cases) {
  // V=2, marker, PT 96, seq 0x1234, ts 0x01020304, SSRC 0xdeadbeef.
  const std::string header = b({0x80, 0xe0, 0x12, 0x34, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef});
  // In the header, 0x80 is version 2 without padding, extension or CSRCs, and 0xe0 is the marker
  // bit 0x80 over payload type 0x60, which is 96. The other fields are big-endian.
  const std::string packet = header + kIDR;
  auto p = parseRtp(packet);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Marker);
  EXPECT_EQ(p->PayloadType, 96);
  EXPECT_EQ(p->Sequence, 0x1234);
  EXPECT_EQ(p->Timestamp, 0x01020304u);
  EXPECT_EQ(p->SSRC, 0xdeadbeefu);
  EXPECT_EQ(p->Payload, kIDR);

  struct Case {
    const char* Name;
    std::string In;
    std::optional<std::string> Payload;
  };
  // The first byte drives the lengths. 0x91 means an extension and one CSRC: 12 + 4 + 4 + one word
  // of 4 puts the payload at offset 24. 0xa0 means padding, whose last byte counts itself, so 00
  // 00 03 goes as a whole. 0x8f claims 15 CSRCs, 60 bytes that a 12-byte packet lacks.
  const Case cases[] = {
      {"one CSRC and a one-word extension are skipped",
       b({0x91, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9, 0xbe, 0xde, 0, 1, 7, 7, 7, 7}) + kSlice, kSlice},
      {"padding is cut off", b({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}) + kSlice + b({0, 0, 3}), kSlice},
      {"padding longer than the payload", b({0xa0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41, 9}), std::nullopt},
      {"shorter than a header", b({0x80, 0x60, 0, 1}), std::nullopt},
      {"version 1", b({0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x41}), std::nullopt},
      {"CSRC count past the end", b({0x8f, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), std::nullopt},
      {"extension past the end", b({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 9}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseRtp(c.In);
    // Stops the test on a mismatch, so that below a parsed packet surely has an expected payload
    // to dereference.
    ASSERT_EQ(r.has_value(), c.Payload.has_value()) << c.Name;
    if (r) {
      EXPECT_EQ(r->Payload, *c.Payload) << c.Name;
    }
  }
}

namespace {

// The timestamp is 9 in every packet, so in the tests below it is the marker that ends an access
// unit. Another `ssrc` stands for another sender.
std::string rtp(const std::string& payload, bool marker, uint16_t seq, uint32_t ssrc = 7) {
  // The casts are needed because a braced list of int refuses an unsigned value that is not a
  // constant; `seq` is promoted to int by the shift and the mask.
  std::string h =
      b({0x80, marker ? 0xe0 : 0x60, seq >> 8, seq & 0xff, 0, 0, 0, 9, static_cast<int>(ssrc >> 24),
         static_cast<int>((ssrc >> 16) & 0xff), static_cast<int>((ssrc >> 8) & 0xff), static_cast<int>(ssrc & 0xff)});
  return h + payload;
}

// An access unit as RTP packets from `seq` on: the parameter sets in a STAP-A, then `nal` in
// FU-A fragments of `piece` bytes, the marker on the last.
std::vector<std::string> accessUnit(const std::string& nal, uint16_t seq, size_t piece = 1000) {
  // `seq` is 16 bits wide and wraps by itself: started at 65534, the five packets of a 4001-byte
  // unit are numbered 65534, 65535, 0, 1 and 2.
  std::vector<std::string> out{rtp(stapA({kSPS, kPPS}), false, seq++)};
  for (size_t off = 1; off < nal.size(); off += piece) {
    // True for the fragment that reaches the end. With 4001 bytes the offsets are 1, 1001, 2001
    // and 3001, and 3001 + 1000 = 4001 makes the fourth the last; with 3501 bytes the fourth
    // carries only 500.
    const bool last = off + piece >= nal.size();
    out.push_back(rtp(fuA(nal, off == 1, last, off, piece), last, seq++));
  }
  return out;
}

// Drops by position in the list, not by sequence number. The packets left keep their numbers, and
// that gap is what the assembler sees: position 3 of a unit numbered from 1 is packet 4, its third
// fragment.
std::vector<std::string> without(std::vector<std::string> v, std::initializer_list<size_t> drop) {
  std::vector<std::string> out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::find(drop.begin(), drop.end(), i) == drop.end()) out.push_back(v[i]);
  }
  return out;
}

// The left side is taken by value, so the const lists of a test can be joined in several cases
// without changing.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// `n` P-slices, one access unit each, from `seq` on: a stream that goes on.
std::vector<std::string> slices(uint16_t seq, size_t n) {
  // Each slice carries the marker and is thus a finished access unit without an IDR: it moves the
  // stream on and must never yield a keyframe.
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(rtp(kSlice, true, static_cast<uint16_t>(seq + i)));
  return out;
}

TEST(RtpKeyframeAssembler, Cases) {
  const std::string bigIDR = b({0x65}) + std::string(4000, '\x33');    // four fragments
  const std::string otherIDR = b({0x65}) + std::string(3500, '\x55');  // four fragments
  const std::string bigSlice = b({0x41}) + std::string(4000, '\x44');
  const std::string keyframe = kSC4 + kSPS + kSC4 + kPPS + kSC4 + bigIDR;
  const std::string otherKeyframe = kSC4 + kSPS + kSC4 + kPPS + kSC4 + otherIDR;
  const auto idr = accessUnit(bigIDR, 1);                              // packets 1-5 (indices 0-4)
  const auto slice = accessUnit(bigSlice, 6);                          // packets 6-10
  const auto idr2 = accessUnit(otherIDR, 11);                          // packets 11-15
  // A gap holds back the packets after it until enough of them wait. Without these extra slices a
  // case with a loss would end with its later keyframe still held, and the assembler has no flush
  // that the test could call.
  const auto more = slices(16, RtpKeyframeAssembler::kReorderWindow);  // the stream goes on
  const std::string small = kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR;
  struct Case {
    const char* Name;
    std::vector<std::string> Packets;
    std::vector<std::string> Want;  // keyframes in order
  };
  // Position 4 to 6 in the second loss case are the IDR's last fragment and the slice's STAP-A and
  // first fragment, so an open IDR meets the middle of a slice. In the new sender case two full
  // keyframes with SSRC 9 go in, and only one is expected out.
  const Case cases[] = {
      {"an IDR over many FU-A packets, marker on the last, is one keyframe", idr, {keyframe}},
      {"an IDR in four FU-A fragments whose third is lost is dropped; the next one comes whole",
       without(idr, {3}) + slice + idr2 + more,
       {otherKeyframe}},
      {"the end of one unit and the start of the next lost: nothing comes out under an IDR header",
       without(idr + slice, {4, 5, 6}) + idr2 + more,
       {otherKeyframe}},
      {"a lost marker packet drops the access unit and the one it ran into",
       std::vector<std::string>{rtp(stapA({kSPS, kPPS}), false, 1),
                                rtp(kIDR, false, 2), /* 3: its SEI, with the marker */
                                rtp(kIDR, true, 4), rtp(stapA({kSPS, kPPS}), false, 5), rtp(kIDR, true, 6)} +
           slices(7, RtpKeyframeAssembler::kReorderWindow),
       {small}},
      {"packets a little out of order are put back in order", {idr[0], idr[2], idr[1], idr[4], idr[3]}, {keyframe}},
      {"the marker packet before the rest of its unit", {idr[0], idr[4], idr[1], idr[3], idr[2]}, {keyframe}},
      {"duplicates are dropped", {idr[0], idr[1], idr[1], idr[2], idr[3], idr[3], idr[4], idr[4]}, {keyframe}},
      {"sequence numbers wrap at 65536", accessUnit(bigIDR, 65534), {keyframe}},
      {"a new sender starts afresh; what was in progress is lost",
       {idr[0], idr[1], idr[2], rtp(stapA({kSPS, kPPS}), false, 500, 9), rtp(kIDR, true, 501, 9),
        rtp(stapA({kSPS, kPPS}), false, 502, 9), rtp(kIDR, true, 503, 9)},
       {small}},
      {"an access unit without IDR gives nothing, the next keyframe still comes",
       {rtp(stapA({kSPS, kPPS}), false, 1), rtp(kSlice, true, 2), rtp(kIDR, true, 3)},
       {small}},
      {"an IDR before any parameter set gives nothing", {rtp(kIDR, true, 1)}, {}},
      {"no RTP at all adds nothing",
       {b({1, 2, 3}), rtp(kSPS, false, 1), b({0x80}), rtp(kPPS, false, 2), rtp(kIDR, true, 3)},
       {small}},
  };
  for (const auto& c : cases) {
    // The assembler remembers parameter sets and its place in the sequence, so each case needs a
    // new one.
    RtpKeyframeAssembler a;
    std::vector<std::string> got;
    for (const auto& p : c.Packets) {
      // A push gives at most one keyframe, and the packet that completes it need not carry the
      // marker: in the order 0, 4, 1, 3, 2 it is packet 2 that must bring it out.
      if (auto k = a.Push(p)) got.push_back(*k);
    }
    EXPECT_EQ(got, c.Want) << c.Name;
  }
}

TEST(RtpKeyframeAssembler, APacketMissingForTheWholeWindowIsLost) {
  // Packet 2 of an access unit is missing: the packets after it wait for it until
  // kReorderWindow of them wait; then it counts as lost, its access unit is dropped, and when it
  // turns up after all it is too late.
  RtpKeyframeAssembler a;
  EXPECT_FALSE(a.Push(rtp(stapA({kSPS, kPPS}), false, 1)));
  // Built now but held back. It is a mere SEI, and the SPS, PPS and IDR around it all arrive; the
  // access unit is still dropped, since nothing tells what a lost packet held.
  const std::string late = rtp(kSEI, false, 2);
  EXPECT_FALSE(a.Push(rtp(kIDR, true, 3)));
  // Packet 3 is already waiting, so these slices bring the number behind the gap to kReorderWindow
  // + 1, enough for packet 2 to be given up.
  for (const auto& p : slices(4, RtpKeyframeAssembler::kReorderWindow)) EXPECT_FALSE(a.Push(p));
  EXPECT_FALSE(a.Push(late));
  // The number right after the last slice, so that no second gap delays the keyframe that proves
  // the assembler has recovered.
  const uint16_t next = 4 + RtpKeyframeAssembler::kReorderWindow;
  EXPECT_FALSE(a.Push(rtp(stapA({kSPS, kPPS}), false, next)));
  EXPECT_EQ(a.Push(rtp(kIDR, true, next + 1)), kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR);
}

TEST(RtpKeyframeAssembler, AnAccessUnitPastTheLimitIsDroppedWhole) {
  // The tail of an access unit that grew too large is no keyframe, whatever it holds (the
  // parameter sets are known from the access unit before).
  const std::string small = kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR;
  RtpKeyframeAssembler a;
  uint16_t seq = 1;
  ASSERT_FALSE(a.Push(rtp(stapA({kSPS, kPPS}), false, seq++)));
  ASSERT_EQ(a.Push(rtp(kIDR, true, seq++)), small);
  const std::string slice = b({0x41}) + std::string(60000, '\x44');
  // No packet here has the marker, so all slices pile up in one access unit. The loop ends once
  // their sum is above the limit, and the numbers run on without a gap, which leaves size as the
  // sole reason for the drop.
  for (size_t sent = 0; sent <= RtpKeyframeAssembler::kMaxAccessUnit; sent += slice.size()) {
    ASSERT_FALSE(a.Push(rtp(slice, false, seq++)));
  }
  // The marker ends the oversized unit. With SPS and PPS remembered, this IDR alone would
  // otherwise pass for a complete keyframe.
  EXPECT_FALSE(a.Push(rtp(kIDR, true, seq++)));
  // The next one is judged on its own.
  EXPECT_EQ(a.Push(rtp(kIDR, true, seq++)), small);
}

TEST(RtpKeyframeAssembler, AUnitPastTheLimitDropsItsAccessUnit) {
  // One IDR slice too large to keep, then a second slice of the same picture: no keyframe that
  // lacks the first.
  const std::string small = kSC4 + kSPS + kSC4 + kPPS + kSC4 + kIDR;
  RtpKeyframeAssembler a;
  uint16_t seq = 1;
  ASSERT_FALSE(a.Push(rtp(stapA({kSPS, kPPS}), false, seq++)));
  // Over the limit for a single unit by itself, so the depacketizer gives it up while it is being
  // put together, and the assembler has to remember that for the rest of the access unit.
  const std::string huge = b({0x65}) + std::string(RtpH264Depacketizer::kMaxUnit + 1000, '\x66');
  for (size_t off = 1; off < huge.size(); off += 60000) {
    // The last fragment sets the FU-A end bit but not the marker: the unit ends here, the picture
    // does not.
    ASSERT_FALSE(a.Push(rtp(fuA(huge, off == 1, off + 60000 >= huge.size(), off, 60000), false, seq++)));
  }
  EXPECT_FALSE(a.Push(rtp(kIDR, true, seq++)));
  EXPECT_FALSE(a.Push(rtp(stapA({kSPS, kPPS}), false, seq++)));
  EXPECT_EQ(a.Push(rtp(kIDR, true, seq++)), small);
}
