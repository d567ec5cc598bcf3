// "varnitel-tavlo analyze": the program reads a local job file as it would a printer's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/record.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using test::TempDir;

// Runs the built program as a child process, so argument handling, exit status and printed output
// are checked together. Two readable job files must exit with 0 and print JSON with the expected
// figures, then a list of bad inputs must each exit with something else and still print something.
TEST(AnalyzeCommand, PrintsJsonOrFails) {
  const std::string dir = test::sourcePath("tests/data/jobfiles/");
  {
    test::ChildProcess p({test::hubBinary(), "analyze",
                          dir + "lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf"});
    // Wait gives an optional exit code. An empty one never equals 0, so a run that hits the time
    // limit fails here as well.
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
    auto j = Record::parse(p.Output());
    EXPECT_DOUBLE_EQ(j["totalGrams"].get<double>(), 38.24);
    ASSERT_EQ(j["filaments"].size(), 4u);
    EXPECT_EQ(j["filaments"][1]["colorHex"], "#FFFFFF");
    EXPECT_DOUBLE_EQ(j["filaments"][1]["grams"].get<double>(), 18.35);
    EXPECT_DOUBLE_EQ(j["filaments"][1]["meters"].get<double>(), 6.10);
    EXPECT_EQ(j["filaments"][1]["material"], "PLA");
    // The index counts from 1 while the array counts from 0, so element 1 carries index 2.
    EXPECT_EQ(j["filaments"][1]["index"], 2);
  }
  {
    test::ChildProcess p({test::hubBinary(), "analyze",
                          dir + "hzhao_BS2.04_A1mini_N1_1layer_TPU_weightHeader.gcode"});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
    auto j = Record::parse(p.Output());
    EXPECT_DOUBLE_EQ(j["totalGrams"].get<double>(), 0.23);
    EXPECT_EQ(j["filaments"][0]["material"], "TPU");
  }
  TempDir tmp;
  test::writeFile(tmp / "model.stl", "solid x\nendsolid x\n");
  test::writeFile(tmp / "empty.gcode", "; nothing here\nG28\n");
  test::writeFile(tmp / "broken.3mf", "not a zip");
  // missing.gcode is deliberately never written, and the last, empty entry runs the command with
  // no file at all. The entry with "--plate" "2" uses the same archive that succeeded above
  // without the option, so the plate choice alone must make it fail.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {tmp / "model.stl"},
           {tmp / "empty.gcode"},
           {tmp / "broken.3mf"},
           {tmp / "missing.gcode"},
           {dir + "lanbu_BS2.01_4plates_headerOnly_sliceinfo.3mf"},
           {dir + "lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf", "--plate", "2"},
           {}}) {
    std::vector<std::string> argv = {test::hubBinary(), "analyze"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess p(argv);
    auto code = p.Wait(std::chrono::seconds(30));
    // This must stop the test, because the next line dereferences the optional.
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(p.Output().empty());
  }
}

// A copy of `from` with `what` replaced by `with` in the archive member `member`.
void rewriteMember(const std::string& from, const std::string& to, const std::string& member, const std::string& what,
                   const std::string& with) {
  // Works on a copy, so the shared test data stays as it is.
  test::writeFile(to, test::readFile(from));
  int err = 0;
  zip_t* za = zip_open(to.c_str(), 0, &err);
  ASSERT_NE(za, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, member.c_str(), 0, &st), 0);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen(za, member.c_str(), 0);
  ASSERT_NE(f, nullptr);
  // zip_fread returns the number of bytes read, or -1, so a short read fails here too.
  ASSERT_EQ(zip_fread(f, text.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  size_t at = text.find(what);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, what.size(), with);
  // The final 1 given to zip_source_buffer makes libzip release the buffer with free(), so it has
  // to come from malloc and can't be the string's own storage.
  auto* copy = static_cast<char*>(std::malloc(text.size()));
  std::memcpy(copy, text.data(), text.size());
  zip_source_t* src = zip_source_buffer(za, copy, text.size(), 1);
  // Without ZIP_FL_OVERWRITE, adding a name the archive already holds is an error.
  ASSERT_GE(zip_file_add(za, member.c_str(), src, ZIP_FL_OVERWRITE), 0);
  // libzip writes the changes only on closing, so a failed write shows up here.
  ASSERT_EQ(zip_close(za), 0);
}

// Texts that are not UTF-8 come out as U+FFFD, as everywhere else in the hub.
TEST(AnalyzeCommand, MaterialNamesThatAreNotUtf8) {
  const std::string dir = test::sourcePath("tests/data/jobfiles/");
  TempDir tmp;
  std::string gcode = test::readFile(dir + "hzhao_BS2.04_A1mini_N1_1layer_TPU_weightHeader.gcode");
  size_t at = gcode.find("; filament_type = TPU");
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of the text searched for above. The literal is split because A is a hex digit
  // and would otherwise be read as part of the \xff escape.
  gcode.replace(at, 21, "; filament_type = PL\xff" "A");
  test::writeFile(tmp / "odd.gcode", gcode);
  rewriteMember(dir + "lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf", tmp / "odd.3mf",
                "Metadata/slice_info.config", "type=\"PLA\"", "type=\"PL\xff" "A\"");
  for (const std::string& file : {tmp / "odd.gcode", tmp / "odd.3mf"}) {
    test::ChildProcess p({test::hubBinary(), "analyze", file});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
    std::string out = p.Output();
    ASSERT_TRUE(Record::accept(out)) << out;
    EXPECT_EQ(Record::parse(out)["filaments"][0]["material"], "PL\xef\xbf\xbd" "A") << file;
  }
}

// Only a regular file is read: a FIFO would wait for a writer and a device never ends.
TEST(AnalyzeCommand, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe.gcode").c_str(), 0600), 0);
  // The links carry job file extensions, so the refusal has to come from what they point to, not
  // from the name.
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero.gcode").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/urandom", (tmp / "random.3mf").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "folder.3mf").c_str(), 0700), 0);
  for (const std::string& file : {tmp / "pipe.gcode", tmp / "zero.gcode", tmp / "random.3mf", tmp / "folder.3mf"}) {
    test::ChildProcess p({test::hubBinary(), "analyze", file});
    auto code = p.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << file << " still being read";
    EXPECT_EQ(*code, 1) << file;
    EXPECT_NE(p.Output().find(file + ": düzenli bir dosya değil"), std::string::npos) << p.Output();
  }
}

}  // namespace
}  // namespace tavlo
