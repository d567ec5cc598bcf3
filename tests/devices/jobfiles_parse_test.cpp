// Job-file analysis without a network: paths, plate numbers, slot ids, the slice information of
// real and hostile 3MF archives, and the G-code scan over real and hostile input.
#include <gtest/gtest.h>
#include <zip.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "devices/jobfiles/jobfiles.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using test::TempDir;

std::string dataFile(const std::string& name) {
  return test::readFile(test::sourcePath("tests/data/jobfiles/" + name));
}

// A ZIP archive with the given entries (name, content), made with libzip.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  std::string path = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return test::readFile(path);
}

std::string sliceXml(const std::string& plates) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><header/>" + plates + "</config>";
}

std::string plateXml(const std::string& index, const std::string& weight, const std::string& filaments) {
  std::string p = "<plate>";
  if (!index.empty()) p += "<metadata key=\"index\" value=\"" + index + "\"/>";
  if (!weight.empty()) p += "<metadata key=\"weight\" value=\"" + weight + "\"/>";
  return p + filaments + "</plate>";
}

std::string filamentXml(int id, const std::string& usedG, const std::string& color = "#FF0000") {
  return "<filament id=\"" + std::to_string(id) + "\" type=\"PLA\" color=\"" + color +
         "\" used_m=\"1.5\" used_g=\"" + usedG + "\"/>";
}

std::string archiveWith(const std::string& xml) {
  return makeZip({{"3D/3dmodel.model", "<model/>"}, {"Metadata/slice_info.config", xml}});
}

GcodeStats scan(const std::string& text) {
  StringSource src(text);
  auto r = parseGcode(src);
  EXPECT_TRUE(r.has_value());
  return r.value_or(GcodeStats{});
}

TEST(JobPaths, CandidatePaths) {
  struct Case {
    std::string Name, File;
    std::vector<std::string> Want;
  };
  const std::vector<Case> cases = {
      {"Benchy", "/data/Metadata/plate_2.gcode",
       {"/cache/Benchy.3mf", "/Benchy.3mf", "/cache/Benchy.gcode.3mf", "/Benchy.gcode.3mf"}},
      {"Part.GCODE.3Mf", "", {"/cache/Part.GCODE.3Mf", "/Part.GCODE.3Mf"}},
      {"  Benchy  ", "Benchy", {"/cache/Benchy.3mf", "/Benchy.3mf", "/cache/Benchy.gcode.3mf",
                                "/Benchy.gcode.3mf"}},
      {"Job", "/sd/other.gcode.3mf",
       {"/cache/Job.3mf", "/Job.3mf", "/cache/Job.gcode.3mf", "/Job.gcode.3mf",
        "/cache/other.gcode.3mf", "/other.gcode.3mf"}},
      {"Job", "/sd/Job.3mf", {"/cache/Job.3mf", "/Job.3mf", "/cache/Job.gcode.3mf",
                              "/Job.gcode.3mf"}},
      {"", "", {}},
      {"", "/x/", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidatePaths(c.Name, c.File), c.Want) << c.Name << " | " << c.File;
  }
}

TEST(JobPaths, PlateIndexAndGcodeCandidates) {
  EXPECT_EQ(plateIndex("/data/Metadata/plate_2.gcode"), 2);
  EXPECT_EQ(plateIndex("plate_10"), 10);
  EXPECT_EQ(plateIndex("Metadata/plate_.gcode"), -1);
  EXPECT_EQ(plateIndex("job.gcode"), -1);
  EXPECT_EQ(plateIndex("plate_99999999999999999999"), -1);

  using V = std::vector<std::string>;
  EXPECT_EQ(gcodeCandidates("Metadata/plate_1.gcode"), V{});
  EXPECT_EQ(gcodeCandidates("/sd/job.gcode"), (V{"/sd/job.gcode", "/cache/job.gcode", "/job.gcode"}));
  EXPECT_EQ(gcodeCandidates(" /cache/job.GCODE "), (V{"/cache/job.GCODE", "/job.GCODE"}));
  EXPECT_EQ(gcodeCandidates("job.gcode"), (V{"/cache/job.gcode", "/job.gcode"}));
  EXPECT_EQ(gcodeCandidates("job.gcode.3mf"), V{});
  EXPECT_EQ(gcodeCandidates(""), V{});
}

TEST(JobPaths, trayIDFromMapping) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {-1, ""},      {65535, ""},        {254, "ext254"},  {255, "ext254"}, {0, "0"},
      {253, "253"},  {258, "6"},         {256, "4"},       {65023, "1267"}, {65024, "ext254"},
      {65534, "ext254"}, {65536, "1024"}, {65537 + 3, "1028"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(trayIDFromMapping(v), want) << v;
}

TEST(SliceInfoTest, RealArchivesGiveTheSlicersGrams) {
  auto coin = parseSliceInfo(dataFile("lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf"), 1);
  ASSERT_TRUE(coin);
  EXPECT_DOUBLE_EQ(coin->TotalGrams, 38.24);
  ASSERT_EQ(coin->Filaments.size(), 4u);
  const double grams[] = {7.26, 18.35, 4.58, 8.05};
  const char* colours[] = {"#0000FF", "#FFFFFF", "#8E9089", "#000000"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(coin->Filaments[i].Index, i + 1);
    EXPECT_EQ(coin->Filaments[i].Material, "PLA");
    EXPECT_EQ(coin->Filaments[i].ColorHex, colours[i]);
    EXPECT_DOUBLE_EQ(coin->Filaments[i].Grams, grams[i]);
  }
  EXPECT_DOUBLE_EQ(coin->Filaments[1].Meters, 6.10);

  auto a1 = parseSliceInfo(dataFile("hzhao_BS2.04_A1mini_TPU_sliceinfo_v2format_gcodePostProcessed.gcode.3mf"), 1);
  ASSERT_TRUE(a1);
  EXPECT_DOUBLE_EQ(a1->TotalGrams, 0.23);
  ASSERT_EQ(a1->Filaments.size(), 1u);
  EXPECT_EQ(a1->Filaments[0].Material, "TPU");
  EXPECT_EQ(a1->Filaments[0].ColorHex, "#00AE42");
  EXPECT_DOUBLE_EQ(a1->Filaments[0].Meters, 0.08);

  // Its only plate has index 1: another plate number is not this job's.
  EXPECT_FALSE(parseSliceInfo(dataFile("hzhao_BS2.04_A1mini_TPU_sliceinfo_v2format_gcodePostProcessed.gcode.3mf"), 2));
  // Header only, no plate element.
  EXPECT_FALSE(parseSliceInfo(dataFile("lanbu_BS2.01_4plates_headerOnly_sliceinfo.3mf"), 1));
}

TEST(SliceInfoTest, PlateChoice) {
  const std::string noIndex = archiveWith(sliceXml(plateXml("", "5", filamentXml(1, "5"))));
  for (int plate : {-1, 0, 1, 7}) {
    auto s = parseSliceInfo(noIndex, plate);
    ASSERT_TRUE(s) << plate;
    EXPECT_DOUBLE_EQ(s->TotalGrams, 5);
  }
  const std::string twoNoIndex = archiveWith(
      sliceXml(plateXml("", "1", filamentXml(1, "1")) + plateXml("", "2", filamentXml(1, "2"))));
  EXPECT_FALSE(parseSliceInfo(twoNoIndex, 3));
  ASSERT_TRUE(parseSliceInfo(twoNoIndex, -1));
  EXPECT_DOUBLE_EQ(parseSliceInfo(twoNoIndex, -1)->TotalGrams, 1);

  // The last plate with the wanted index wins.
  const std::string indexed = archiveWith(sliceXml(plateXml("1", "1", filamentXml(1, "1")) +
                                                   plateXml("2", "2", filamentXml(1, "2")) +
                                                   plateXml("2", "3", filamentXml(1, "3"))));
  EXPECT_DOUBLE_EQ(parseSliceInfo(indexed, 2)->TotalGrams, 3);
  EXPECT_DOUBLE_EQ(parseSliceInfo(indexed, 1)->TotalGrams, 1);
  EXPECT_FALSE(parseSliceInfo(indexed, 4));
  EXPECT_FALSE(parseSliceInfo(indexed, -1));
}

TEST(SliceInfoTest, WeightAndFilaments) {
  // Missing weight: the sum of used_g; used_g 0, negative or not a number are left out.
  auto s = parseSliceInfo(archiveWith(sliceXml(plateXml(
                              "1", "", filamentXml(1, "2.5") + filamentXml(2, "0") +
                                           filamentXml(3, "-1") + filamentXml(4, "abc") +
                                           filamentXml(5, "1.25", "#00FF00")))),
                          1);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->TotalGrams, 3.75);
  ASSERT_EQ(s->Filaments.size(), 2u);
  EXPECT_EQ(s->Filaments[1].Index, 5);
  EXPECT_EQ(s->Filaments[1].ColorHex, "#00FF00");
  EXPECT_DOUBLE_EQ(s->Filaments[1].Meters, 1.5);

  // A weight that is not a positive finite number falls back to the sum as well.
  for (const char* w : {"0", "abc", "nan", "inf", "1e999"}) {
    auto t = parseSliceInfo(archiveWith(sliceXml(plateXml("1", w, filamentXml(1, "2")))), 1);
    ASSERT_TRUE(t) << w;
    EXPECT_DOUBLE_EQ(t->TotalGrams, 2) << w;
  }
  // Grams that are not finite never count as a filament.
  EXPECT_FALSE(parseSliceInfo(
      archiveWith(sliceXml(plateXml("1", "3", filamentXml(1, "inf") + filamentXml(2, "nan")))), 1));
  // No filament with grams: nothing usable.
  EXPECT_FALSE(parseSliceInfo(archiveWith(sliceXml(plateXml("1", "3", filamentXml(1, "0")))), 1));
}

// Patches the uncompressed size of every entry in a ZIP's central directory and local headers.
std::string announceSize(std::string zip, uint32_t size) {
  for (size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (std::memcmp(zip.data() + i, "PK\x01\x02", 4) == 0 && i + 28 <= zip.size()) {
      std::memcpy(zip.data() + i + 24, &size, 4);
    } else if (std::memcmp(zip.data() + i, "PK\x03\x04", 4) == 0 && i + 26 <= zip.size()) {
      std::memcpy(zip.data() + i + 22, &size, 4);
    }
  }
  return zip;
}

TEST(SliceInfoTest, HostileArchivesGiveNone) {
  const std::string good = sliceXml(plateXml("1", "3", filamentXml(1, "3")));
  ASSERT_TRUE(parseSliceInfo(archiveWith(good), 1));

  std::string deep = "<config><plate>";
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  deep += "<metadata key=\"index\" value=\"1\"/>" + filamentXml(1, "3") + "</plate></config>";

  std::string hugeAttr = "<config><plate><metadata key=\"index\" value=\"1\"/><filament id=\"1\" "
                         "type=\"" + std::string(30 << 20, 'P') + "\" used_g=\"" +
                         std::string(10 << 20, '9') + "\"/></plate></config>";

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not a zip", "this is not a zip archive at all"},
      {"zip without slice info", makeZip({{"3D/3dmodel.model", "<model/>"}})},
      {"gigabytes announced", announceSize(archiveWith(good), 3'000'000'000u)},
      {"over 50 MiB inflated", archiveWith(good + std::string(51 << 20, ' '))},
      {"not well-formed", archiveWith("<config><plate><metadata key=\"index\" value=\"1\"/>"
                                      "<filament id=\"1\" used_g=\"3\"></config>")},
      {"binary garbage", archiveWith(std::string("\x00\xff\xfe<plate", 10) + std::string(1000, '\x01'))},
      {"no plate", archiveWith(sliceXml(""))},
      {"huge attributes", archiveWith(hugeAttr)},
      {"truncated zip", archiveWith(good).substr(0, 60)},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(parseSliceInfo(bytes, 1)) << what;

  // Deep nesting beside the plate's own elements is harmless.
  auto d = parseSliceInfo(archiveWith(deep), 1);
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->TotalGrams, 3);
  // A size announced smaller than the content is not trusted either way: no crash, bounded.
  (void)parseSliceInfo(announceSize(archiveWith(good + std::string(60 << 20, ' ')), 1000), 1);
}

TEST(GcodeTest, GcodeArg) {
  struct Case {
    std::string Line;
    std::optional<double> Want;
  };
  const std::vector<Case> cases = {
      {"G1 X10 E2.5", 2.5},  {"G1 E-0.8", -0.8},     {"G1\tX1\t E+3", 3},
      {"G1 X1 E.5", 0.5},    {"G1 X1", std::nullopt}, {"E5 X1", std::nullopt},
      {"G1 E X1 E4", 4},     // a bare "E" is too short to count
      {"G1 Eabc E4", std::nullopt},  // the first E word decides
      {"G1 E1e309", std::nullopt},   {"G1 Enan", std::nullopt}, {"G1 EInf", std::nullopt},
      {"G1 E-inf", std::nullopt},    {"G1 E1e-5", 1e-5},        {"G1 E0x10", std::nullopt},
      {"G1 E++1", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gcodeArg(c.Line, 'E'), c.Want) << c.Line;
}

TEST(GcodeTest, ExtrusionModes) {
  struct Case {
    std::string Text;
    std::map<int, double> Want;
  };
  const std::vector<Case> cases = {
      {"M83\nT1\nG1 X10 E2.5\nG1 E-0.8\nG1 E0.8\n", {{1, 2.5}}},
      {"M82\nG92 E0\nG1 X1 E10\nG1 X2 E15\n", {{0, 15}}},
      {"M82\nG1 E10\nG92 E0\nG1 E5\nM83\nG1 E1\n", {{0, 16}}},
      // CRLF, comments after the move, blanks around it, arcs, T with a comment.
      {"G1 X1 E1 ; wipe\r\n  G2 X1 Y1 I1 J1 E2\r\nT2 ; next\r\nG3 X0 E0.5\r\n", {{0, 3}, {2, 0.5}}},
      // Not moves: G10, G28, G1 without the blank, T64 and Tx do not change the tool, M820.
      {"G10 E5\nG1E5\nT64\nTx\nM820\nG1 X1 E1\n", {{0, 1}}},
      // Last line without a newline still counts.
      {"G1 E1\nG1 E2", {{0, 3}}},
      {"; only comments\n;G1 E5\n", {}},
      // Non-finite numbers are not extrusion.
      {"G1 E1e309\nG1 Enan\nG1 E1\n", {{0, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.Text).EPerTool, c.Want) << c.Text;
}

TEST(GcodeTest, HeaderLines) {
  auto s = scan(
      "; total filament weight [g] : 1.5\n"
      "; filament_colour = #FF0000; #00FF00 ;#0000FF\n"
      "; filament_type = PLA;PETG\n"
      "; total filament weight [g] = 2.75\n"  // a later line replaces the earlier value
      "; total filament weight [g]\n");       // without ":" or "=": ignored
  EXPECT_DOUBLE_EQ(s.TotalG, 2.75);
  EXPECT_EQ(s.Colours, (std::vector<std::string>{"#FF0000", " #00FF00 ", "#0000FF"}));
  EXPECT_EQ(s.Types, (std::vector<std::string>{"PLA", "PETG"}));
}

TEST(GcodeTest, ToSliceInfo) {
  GcodeStats s;
  s.EPerTool = {{0, 1000}};
  auto info = toSliceInfo(s);
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->TotalGrams, 1000 / 10.0 * 0.024052818754046853 * 1.24, 1e-12);
  EXPECT_NEAR(info->TotalGrams, 2.98, 0.005);
  EXPECT_DOUBLE_EQ(info->Filaments[0].Grams, 2.98);
  EXPECT_DOUBLE_EQ(info->Filaments[0].Meters, 1.0);

  // Header grams shared by extruded length; tiny shares and retract-only tools left out;
  // colour and type by tool, trimmed.
  GcodeStats m;
  m.TotalG = 10;
  m.EPerTool = {{0, 300}, {1, 0.5}, {2, 700}, {3, -20}};
  m.Colours = {"#111111", "#222222", " #333333 "};
  m.Types = {"PLA"};
  auto mi = toSliceInfo(m);
  ASSERT_TRUE(mi);
  EXPECT_DOUBLE_EQ(mi->TotalGrams, 10);
  ASSERT_EQ(mi->Filaments.size(), 2u);
  EXPECT_EQ(mi->Filaments[0].Index, 1);
  EXPECT_EQ(mi->Filaments[0].Material, "PLA");
  EXPECT_DOUBLE_EQ(mi->Filaments[0].Grams, 3.0);  // 300 / 1000.5 × 10 = 2.9985
  EXPECT_EQ(mi->Filaments[1].Index, 3);
  EXPECT_EQ(mi->Filaments[1].ColorHex, "#333333");
  EXPECT_EQ(mi->Filaments[1].Material, "");
  EXPECT_DOUBLE_EQ(mi->Filaments[1].Meters, 0.7);

  GcodeStats none;
  none.EPerTool = {{0, -5}};
  EXPECT_FALSE(toSliceInfo(none));
  EXPECT_FALSE(toSliceInfo(GcodeStats{}));
}

TEST(GcodeTest, RealFilesGiveTheSlicersFigures) {
  struct Case {
    std::string File;
    double TotalGrams, Tolerance;
    std::vector<double> Meters;  // the slicer's own "filament used" per tool
    std::vector<std::string> Materials;
  };
  const std::vector<Case> cases = {
      // Bambu Studio writes the weight itself.
      {"hzhao_BS2.04_A1mini_N1_1layer_TPU_weightHeader.gcode", 0.23, 0, {}, {"TPU"}},
      // Estimated from extrusion; the footers say 2.32 g / 778.13 mm, 13.40 g, 8.36128 m.
      {"local_prusaslicer2.5_single_PLA_M82_absoluteE_G92resets.gcode", 2.32, 0.03, {0.78}, {"PLA"}},
      {"local_prusaslicer2.5_MMU_wipetower_4filamentsDefined_3used.gcode", 13.40, 0.3,
       {2.14, 1.75, 0.67}, {"PLA", "PETG", "ABS"}},
      {"local_prusaslicer2.5_4extruder_T0-T3_M83_filamentUsedFooter.gcode", 3.15, 0.1,
       {0.38, 0.26, 0.17, 0.27}, {"PLA", "PETG", "ABS", "PLA"}},
      {"cura4.10_Kreistest_M82_absoluteE_filamentUsedMeters.gcode", 24.94, 0.1, {8.36}, {""}},
  };
  for (const auto& c : cases) {
    auto info = toSliceInfo(scan(dataFile(c.File)));
    ASSERT_TRUE(info) << c.File;
    EXPECT_NEAR(info->TotalGrams, c.TotalGrams, c.Tolerance + 1e-9) << c.File;
    ASSERT_EQ(info->Filaments.size(), c.Materials.size()) << c.File;
    for (size_t i = 0; i < c.Materials.size(); ++i) {
      EXPECT_EQ(info->Filaments[i].Material, c.Materials[i]) << c.File;
      if (i < c.Meters.size()) {
        EXPECT_NEAR(info->Filaments[i].Meters, c.Meters[i], 0.025) << c.File;
      }
    }
  }
}

// Gives the text in pieces of the given sizes, in turn; an empty list gives it all at once.
class PieceSource : public ByteSource {
 public:
  PieceSource(std::string_view text, std::vector<size_t> pieces) : text_(text), pieces_(std::move(pieces)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, text_.size(), pieces_.empty() ? text_.size() : pieces_[next_++ % pieces_.size()]});
    std::memcpy(buf, text_.data(), k);
    text_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view text_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

// Every field, doubles bit for bit.
std::string statsBits(const GcodeStats& s) {
  auto bits = [](double d) { return std::to_string(std::bit_cast<uint64_t>(d)); };
  std::string out = "g=" + bits(s.TotalG);
  for (const auto& c : s.Colours) out += " c=" + c;
  for (const auto& t : s.Types) out += " t=" + t;
  for (const auto& [tool, e] : s.EPerTool) out += " T" + std::to_string(tool) + "=" + bits(e);
  return out;
}

// The real G-code: the files and the plates inside the 3MF archives.
std::vector<std::pair<std::string, std::string>> realGcode() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::sourcePath("tests/data/jobfiles"))) {
    const auto& path = entry.path();
    if (path.extension() == ".gcode") out.emplace_back(path.filename().string(), test::readFile(path.string()));
    if (path.extension() != ".3mf") continue;
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
    if (!z) continue;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
      if (!name.starts_with("Metadata/plate_") || !name.ends_with(".gcode")) continue;
      zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
      std::string text;
      char buf[65536];
      for (zip_int64_t k; (k = zip_fread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(k));
      zip_fclose(f);
      out.emplace_back(path.filename().string() + ":" + name, text);
    }
    zip_discard(z);
  }
  return out;
}

// The vector paths against the plain line-by-line reading, on real files and on lines made to
// sit across 64-byte blocks, reads and the growth of the buffer.
TEST(GcodeTest, EveryScanPathGivesTheSameBits) {
  std::vector<GcodeScanPath> paths;
  for (auto p : {GcodeScanPath::kScalar, GcodeScanPath::kSse2, GcodeScanPath::kAvx2, GcodeScanPath::kAvx512,
                 GcodeScanPath::kAuto}) {
    if (gcodeScanPathAvailable(p)) paths.push_back(p);
  }
  auto inputs = realGcode();
  ASSERT_GE(inputs.size(), 6u);
  const std::string longGap(70, ' ');
  inputs.insert(inputs.end(), {
      // The E word more than 64 bytes into the line; a ";" ahead of the E; a bare "E".
      {"far E", "M83\nG1 X1" + longGap + "E2.5\nG1 X2" + longGap + "; E9\nG1 E X1 E4\n"},
      // Up to 8 digits either side of the point, then 9, then more than 15 in all; signs, "+",
      // exponents, a lone point, -0.
      {"digits", "M83\nG1 E12345678.87654321\nG1 E123456789.5\nG1 E1.123456789\nG1 E1234567.12345678\n"
                 "G1 E-0.00000001\nG1 E+1.5\nG1 E1e-3\nG1 E.\nG1 E-.5\nG1 E-0\nG1 E7.\nG2 X1 I1 E.02719\n"
                 "G1 E0.0000000000001\nG1 E99999999.9999999\nG3 E1;c\nG1 E2\tX1\nG1 E3\r\nG1 E-\n"},
      // Absolute E with resets and tool changes; header lines with CRLF; blanks before moves.
      {"modes", "; filament_type = PLA;PETG\r\n; total filament weight [g] : 4.5\r\nM82\nG92 E0\n"
                "G1 X1 E10.5\nT1\n  G1 E3\nG92 E0\nG1 E1.25\nM83 ; relative\nG1 E-0.8\nT0\nG0 E1\n"},
      // A line longer than the first buffer, an E at its end.
      {"long line", "M83\nG1 E1\nG1 X1" + std::string(300 * 1024, ' ') + "E3.5\nG1 E2\n"},
  });
  // Whole, byte by byte, and piece sizes that put line ends on and beside 64-byte edges.
  const std::vector<std::vector<size_t>> feeds = {{}, {1}, {63, 64, 65, 17}, {4093, 262145}};
  for (const auto& [name, text] : inputs) {
    for (const auto& feed : feeds) {
      if (feed == std::vector<size_t>{1} && text.size() > 4096) continue;  // slow under ASan, adds little
      PieceSource plain(text, feed);
      auto want = parseGcode(plain, GcodeScanPath::kLines);
      ASSERT_TRUE(want);
      for (auto path : paths) {
        PieceSource src(text, feed);
        auto got = parseGcode(src, path);
        ASSERT_TRUE(got);
        EXPECT_EQ(statsBits(*got), statsBits(*want))
            << name << ", path " << static_cast<int>(path) << ", " << feed.size() << " piece sizes";
      }
    }
  }
}

TEST(GcodeTest, HostileStreams) {
  // A line longer than 4 MiB ends the scan quietly with what came before.
  std::string longLine = "G1 E1\n;" + std::string(5 << 20, 'x') + "\nG1 E100\n";
  EXPECT_EQ(scan(longLine).EPerTool, (std::map<int, double>{{0, 1}}));
  // Just under the limit is still read.
  std::string under = "G1 E1\n;" + std::string((4 << 20) - 100, 'x') + "\nG1 E2\n";
  EXPECT_EQ(scan(under).EPerTool, (std::map<int, double>{{0, 3}}));

  // Binary garbage: no crash, and nothing that is not a move counts.
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < (8 << 20); ++i) {
    x = x * 1103515245 + 12345;
    garbage.push_back(static_cast<char>(x >> 24));
  }
  auto g = scan(garbage);
  for (const auto& [tool, e] : g.EPerTool) EXPECT_TRUE(std::isfinite(e));

  // A read error is passed on, not taken for the end of the file.
  struct Failing : ByteSource {
    int Calls = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      if (Calls++ == 0) {
        std::string_view s = "G1 E5\n";
        std::memcpy(buf, s.data(), std::min(n, s.size()));
        return s.size();
      }
      return fail("bağlantı koptu");
    }
  } failing;
  auto r = parseGcode(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "bağlantı koptu");
}

}  // namespace
}  // namespace tavlo
