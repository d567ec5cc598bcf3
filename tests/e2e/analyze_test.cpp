// "varnitel-tavlo analyze": the program reads a local job file as it would a printer's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/record.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using test::TempDir;

TEST(AnalyzeCommand, PrintsJsonOrFails) {
  const std::string dir = test::sourcePath("tests/data/jobfiles/");
  {
    test::ChildProcess p({test::hubBinary(), "analyze",
                          dir + "lanbu_BS1.10_coin_project_sliceinfo_4filaments_C12_warning.3mf"});
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
    auto j = Record::parse(p.Output());
    EXPECT_DOUBLE_EQ(j["totalGrams"].get<double>(), 38.24);
    ASSERT_EQ(j["filaments"].size(), 4u);
    EXPECT_EQ(j["filaments"][1]["colorHex"], "#FFFFFF");
    EXPECT_DOUBLE_EQ(j["filaments"][1]["grams"].get<double>(), 18.35);
    EXPECT_DOUBLE_EQ(j["filaments"][1]["meters"].get<double>(), 6.10);
    EXPECT_EQ(j["filaments"][1]["material"], "PLA");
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
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(p.Output().empty());
  }
}

}  // namespace
}  // namespace tavlo
