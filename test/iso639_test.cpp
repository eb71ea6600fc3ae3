/*
 * Checks the language code lookups: names from three-letter codes, three-letter codes from
 * two-letter ones, and codes from names. Fixed tables pin down single answers, with "Undetermined"
 * or "und" expected where a lookup finds nothing. The last test walks an installed code list and
 * compares it with all three functions, skipping itself when the list is absent.
 */
#include "lib/iso639.h"
#include "lib/json.h"
#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <set>

TEST(ISO639, Decode){
  // Matching is exact: upper case, a trailing space and two-letter input all miss, and so do qaa,
  // qtz and cnr.
  const char *cases[][2] = {
      {"ger", "German"},
      {"deu", "German"},
      {"mis", "Uncoded languages"},
      {"zxx", "No linguistic content; Not applicable"},
      {"zgh", "Standard Moroccan Tamazight"},
      {"dut", "Dutch; Flemish"},
      {"vol", "Volap\xc3\xbck"},
      {"und", "Undetermined"},
      {"qaa", "Undetermined"},
      {"qtz", "Undetermined"},
      {"cnr", "Undetermined"},
      {"GER", "Undetermined"},
      {"de", "Undetermined"},
      {"ger ", "Undetermined"},
      {"", "Undetermined"},
  };
  for (auto &c : cases){EXPECT_EQ(ISO639::decode(c[0]), c[1]) << c[0];}
  // The explicit length keeps the zero byte, so the input has four bytes and must not match as
  // "ger".
  EXPECT_EQ(ISO639::decode(std::string("ger\0", 4)), "Undetermined");
}

TEST(ISO639, TwoToThree){
  const char *cases[][2] = {
      {"de", "deu"}, {"fr", "fra"}, {"zh", "zho"}, {"en", "eng"}, {"sh", "hbs"},
      {"DE", "und"}, {"mo", "und"}, {"", "und"},   {"d", "und"},   {"deu", "und"},
  };
  for (auto &c : cases){EXPECT_EQ(ISO639::twoToThree(c[0]), c[1]) << c[0];}
}

TEST(ISO639, Encode){
  const char *cases[][2] = {
      {"German", "deu"}, {"French", "fra"}, {"Chinese", "chi"}, {"Czech", "ces"},
      {"Dutch; Flemish", "dut"}, {"Greek, Modern (1453-)", "ell"}, {"Welsh", "cym"},
      {"Volap\xc3\xbck", "vol"}, {"german", "und"}, {"Dutch", "und"}, {"", "und"},
      {"Undetermined", "und"},
  };
  for (auto &c : cases){EXPECT_EQ(ISO639::encode(c[0]), c[1]) << c[0];}
}

// The tables against Debian's iso-codes list they were generated from.
TEST(ISO639, AgreesWithIsoCodes){
  const char *path = "/usr/share/iso-codes/json/iso_639-2.json";
  if (!std::ifstream(path)){GTEST_SKIP() << path << " is not installed";}
  JSON::Value list = JSON::readFile(path)["639-2"];
  ASSERT_TRUE(list.isArray());
  std::set<std::string> codes, twos;
  // Several codes can share one name, and encode must return the one that sorts first: German has
  // deu and ger, so deu is expected.
  std::map<std::string, std::string> lowestOfName;
  size_t pairs = 0;
  for (uint32_t i = 0; i < list.size(); ++i){
    const JSON::Value &e = list[i];
    std::string a3 = e["alpha_3"].asString();
    // Decode answers "Undetermined" for these, so they stay out of the name comparison and the
    // counts below.
    if ((a3 >= "qaa" && a3 <= "qtz") || a3 == "und" || a3 == "cnr"){continue;}
    std::string name = e["name"].asString();
    std::vector<std::string> own = {a3};
    if (e.isMember("bibliographic")){
      own.push_back(e["bibliographic"].asString());
      ++pairs;
    }
    for (const std::string &c : own){
      codes.insert(c);
      EXPECT_EQ(ISO639::decode(c), name) << c;
      if (!lowestOfName.count(name) || c < lowestOfName[name]){lowestOfName[name] = c;}
    }
    if (e.isMember("alpha_2")){
      twos.insert(e["alpha_2"].asString());
      EXPECT_EQ(ISO639::twoToThree(e["alpha_2"].asString()), a3);
    }
  }
  EXPECT_EQ(codes.size(), 504u);
  EXPECT_EQ(twos.size() + 1, 185u); // and "sh"
  EXPECT_EQ(pairs, 20u);
  for (const std::string &c : codes){EXPECT_EQ(ISO639::encode(ISO639::decode(c)), lowestOfName[ISO639::decode(c)]) << c;}
}
