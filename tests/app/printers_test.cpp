/*
 * Checks how account documents become the list of watched printers: which documents are let in,
 * which of two duplicates stays, how fields are cleaned and joined with spool and filament type,
 * and how the result is sorted. Most cases start from one complete Bambu Lab document and change
 * just the fields they are about, so a different result points at those fields. The records go
 * straight into buildPrinterList and identity, and the tests share nothing but constants.
 */
#include <gtest/gtest.h>

#include "app/printers.h"

using namespace tavlo;

namespace {
constexpr const char* kBambu = "Bambu Lab (MQTT)";
constexpr const char* kCreality = "Creality (K1, K1 Max, Ender-3 V3)";

// Lays `extra` over the complete document. A null value removes the key, so a case can tell an
// absent field from a blank one. The base has "_id" but no "id".
Record printer(Record extra) {
  Record p{{"isInFarm", true}, {"isMonitored", true}, {"networkType", kBambu}, {"ipAddress", "192.168.1.10"},
           {"accessCode", "12345678"}, {"serialNumber", "01S00A000000001"}, {"_id", "doc1"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null()) p.erase(k);
    else p[k] = v;
  }
  return p;
}
}  // namespace

TEST(BuildPrinterList, WhichDocumentsAreWatched) {
  struct Case {
    const char* Name;
    std::vector<Record> Docs;
    size_t Want;
  };
  // The flags must be real booleans and the network type must match in full. The last two cases
  // give 1 because the copies share an identity: " 01s00a000000001 " trims and lower-cases to the
  // base serial, and the Creality pair, having no serial, falls back to address and network type.
  const Case cases[] = {
      {"complete Bambu Lab printer", {printer({})}, 1},
      {"not in farm", {printer({{"isInFarm", false}})}, 0},
      {"isMonitored as text", {printer({{"isMonitored", "true"}})}, 0},
      {"network type without suffix", {printer({{"networkType", "Bambu Lab"}})}, 0},
      {"Bambu Lab without access code", {printer({{"accessCode", "  "}})}, 0},
      {"Bambu Lab without serial", {printer({{"serialNumber", nullptr}})}, 0},
      {"blank address", {printer({{"ipAddress", " "}})}, 0},
      {"address of the wrong kind", {printer({{"ipAddress", 19216811}})}, 0},
      {"Creality without serial or code", {printer({{"networkType", kCreality}, {"serialNumber", nullptr}, {"accessCode", nullptr}})}, 1},
      {"same serial in other case and blanks",
       {printer({{"serialNumber", " 01s00a000000001 "}}), printer({{"_id", "doc2"}})}, 1},
      {"Creality twice at one address",
       {printer({{"networkType", kCreality}, {"serialNumber", nullptr}, {"_id", "a"}}),
        printer({{"networkType", kCreality}, {"serialNumber", nullptr}, {"_id", "b"}})}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(buildPrinterList(c.Docs, {}, {}).size(), c.Want) << c.Name;
}

TEST(BuildPrinterList, DuplicatesKeepTheBestScoreThenTheSmallestID) {
  // The copy with an access code wins although it comes second.
  auto list = buildPrinterList({printer({{"networkType", kCreality}, {"accessCode", ""}, {"id", "a"}}),
                                printer({{"networkType", kCreality}, {"id", "z"}, {"customName", "Kodlu"}})},
                               {}, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "z");
  EXPECT_EQ(list[0].AccessCode, "12345678");
  // Equal scores: the smaller id wins; an absent id counts as empty.
  list = buildPrinterList({printer({{"id", "b"}}), printer({{"id", "a"}}), printer({{"id", "c"}})}, {}, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "a");
  list = buildPrinterList({printer({{"id", "b"}}), printer({})}, {}, {});
  // Both records have "_id" doc1. The second has no "id", which compares as empty and so wins over
  // "b"; its ID is then taken from "_id".
  EXPECT_EQ(list[0].ID, "doc1");
}

TEST(BuildPrinterList, FieldsNamesAndOrder) {
  std::vector<Record> spools = {Record{{"id", "s1"}, {"filamentTypeId", "t1"}}, Record{{"id", "s2"}, {"filamentTypeId", "t2"}},
                                Record{{"id", "s3"}, {"filamentTypeId", "missing"}}};
  // Density given as text still counts as a number. Zero and negative values in t2 do not, so that
  // printer gets the defaults 1.24 and 1.75; the unknown type of s3 leads to the same default
  // density.
  std::vector<Record> types = {Record{{"id", "t1"}, {"density", "1.27"}, {"diameter", 2.85}},
                               Record{{"id", "t2"}, {"density", 0}, {"diameter", -1}}};
  auto list = buildPrinterList(
      {printer({{"serialNumber", " SN-B "}, {"customName", "  Zeta  "}, {"loadedSpoolId", "s1"}, {"id", "pz"}}),
       printer({{"serialNumber", "SN-C"}, {"brand", "Bambu"}, {"model", "P1S"}, {"loadedSpoolId", "s2"}}),
       printer({{"serialNumber", "SN-D"}, {"customName", "alfa"}, {"loadedSpoolId", "s3"}}),
       printer({{"serialNumber", "SN-E"}, {"ipAddress", " 10.0.0.5 "}, {"accessCode", " ab12 "}})},
      types, spools);
  ASSERT_EQ(list.size(), 4u);
  // An empty name sorts first; then "alfa", "bambu p1s", "zeta".
  EXPECT_EQ(list[0].Name, "");
  EXPECT_EQ(list[0].IP, "10.0.0.5");
  EXPECT_EQ(list[0].AccessCode, "ab12");
  EXPECT_EQ(list[1].Name, "alfa");
  EXPECT_DOUBLE_EQ(list[1].Density, 1.24);
  // Without a customName the name is put together from brand and model.
  EXPECT_EQ(list[2].Name, "Bambu P1S");
  EXPECT_DOUBLE_EQ(list[2].Density, 1.24);
  EXPECT_DOUBLE_EQ(list[2].Diameter, 1.75);
  EXPECT_EQ(list[3].Name, "Zeta");
  EXPECT_EQ(list[3].ID, "pz");
  // The serial is trimmed but keeps its case, unlike in identity(), where it is lower-cased for
  // comparing.
  EXPECT_EQ(list[3].Serial, "SN-B");
  EXPECT_EQ(list[3].Kind, "bambu");
  EXPECT_EQ(list[3].Key(), "bambu:SN-B");
  EXPECT_DOUBLE_EQ(list[3].Density, 1.27);
  EXPECT_DOUBLE_EQ(list[3].Diameter, 2.85);
}

// The order is serial, device id, address with network type, then "id" and "_id" joined. A serial
// that is not text is passed over: the number 5 leaves just "id:".
TEST(Identity, FirstThatApplies) {
  EXPECT_EQ(identity(Record{{"serialNumber", " AbC "}, {"deviceId", "d"}}), "sn:abc");
  EXPECT_EQ(identity(Record{{"deviceId", " DeV "}, {"ipAddress", "1.2.3.4"}}), "did:dev");
  EXPECT_EQ(identity(Record{{"ipAddress", " 1.2.3.4 "}, {"networkType", "X"}}), "ip:1.2.3.4:X");
  EXPECT_EQ(identity(Record{{"id", "a"}, {"_id", "b"}}), "id:ab");
  EXPECT_EQ(identity(Record{{"serialNumber", 5}}), "id:");
}

TEST(BuildPrinterList, SortsByUnicodeLowerCase) {
  auto list = buildPrinterList({printer({{"serialNumber", "1"}, {"customName", "Zeta"}}),
                                printer({{"serialNumber", "2"}, {"customName", "Ölçer"}}),
                                printer({{"serialNumber", "3"}, {"customName", "ölçek"}})},
                               {}, {});
  ASSERT_EQ(list.size(), 3u);
  // The letter ö sorts after z by code point. Between the other two, k comes before r, but only
  // once Ö is lowered as well: with ASCII lowering alone "Ölçer" would come before "ölçek".
  EXPECT_EQ(list[0].Name, "Zeta");
  EXPECT_EQ(list[1].Name, "ölçek");
  EXPECT_EQ(list[2].Name, "Ölçer");
}
