#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "kestrix/exchange/corpactions.hpp"

namespace kestrix::corpactions {
void PrintTo(const ParsedSubject& p, std::ostream* os) {
  *os << "{[";
  for (const auto& e : p.events) *os << "(" << e.kind << ", " << e.factor << ")";
  *os << "], review " << p.needs_review << ", unusable '" << p.unusable << "'}";
}
}  // namespace kestrix::corpactions

namespace ca = kestrix::corpactions;
using ca::ParsedSubject;
using ca::SubjectEvent;

namespace {

// why: the reason an announced event cannot be used (ParsedSubject::unusable).
ParsedSubject none(bool review, std::string why = {}) { return {{}, review, std::move(why)}; }
ParsedSubject one(const char* kind, double f, bool review = false, std::string why = {}) {
  return {{{kind, f}}, review, std::move(why)};
}
ParsedSubject two(double bonus, const char* kind, double f, bool review = false) {
  return {{{"bonus", bonus}, {kind, f}}, review, {}};
}

const std::string kMinus = "the ratio has a minus sign";
const std::string kZero = "the ratio has a 0";
const std::string kNoFactor = "its numbers give no usable factor";
const std::string kNotPlain = "a face value is not a plain number";

struct Case {
  std::string subject;
  ParsedSubject want;
};

// Factors are compared exactly: the parser does not round (2/3 is the double nearest 2/3).
const std::vector<Case> kCases = {
    // Bonus ratios: new:held gives held / (new + held).
    {"Bonus 1:1", one("bonus", 0.5)},
    {"BONUS 1 : 1", one("bonus", 0.5)},
    {"Bonus 1:2", one("bonus", 2.0 / 3.0)},
    {"Bonus 2:1", one("bonus", 1.0 / 3.0)},
    {"Bonus 3:2", one("bonus", 0.4)},
    {"Bonus 0:1", none(true, kZero)},
    {"Bonus 0:0", none(true, kZero)},
    // A minus sign before a ratio is no ordinary bonus; a hyphen or a dash between words is.
    {"Bonus -1:2", none(true, kMinus)},
    {"Bonus (-1:2)", none(true, kMinus)},
    {"Bonus 1:-2", none(true, kMinus)},
    {"Bonus - 1:2", one("bonus", 2.0 / 3.0)},
    {"Bonus-1:2", one("bonus", 2.0 / 3.0)},
    // A factor that is stored (8 decimals) as exactly 1 changes nothing: review, no event.
    {"Bonus 1:10000000000000000", none(true, kNoFactor)},
    {"Bonus 1:1000000000", none(true, kNoFactor)},
    {"Bonus 1:100000", one("bonus", 100000.0 / 100001.0)},
    {"4bonus5:0666666666666666666666666666666666666666666666666666666666666666666666666", none(true, kNoFactor)},
    {"Bonus issue in the ratio of 1:1", none(true)},  // ratio too far from the word
    {"Bonus", none(true)},
    // Face value: rupee amounts after the keyword, then number-to-number, then anywhere.
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 2/- Per Share",
     one("split", 0.2)},
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Re 1/- Per Share",
     one("split", 0.1)},
    {"Stock Split From Rs.10/- to Rs.2/-", one("split", 0.2)},
    {"Split from INR 10 to INR 5", one("split", 0.5)},
    {"Split from \u20b910 to \u20b91", one("split", 0.1)},
    {"Sub-division from Re 1 to Re 0.50", one("split", 0.5)},
    {"Subdivision of shares from Rs 5 to Re 1", one("split", 0.2)},
    {"Split 10 to 2", one("split", 0.2)},
    {"Face value split from 10 to Rs 2", one("split", 0.2)},
    {"Face value split from Rs 10/- each to Rs 2", one("split", 0.2)},
    {"Rs 10 shares split into Rs 2", one("split", 0.2)},
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 2/- Per Share, Rs 5 premium",
     one("split", 0.2)},
    {"Consolidation of shares from Rs 1 to Rs 10", one("consolidation", 10.0)},
    {"Consolidation of shares from Rs 10 to Rs 2", one("split", 0.2)},
    {"Face value split from Rs 10 to Rs 10", none(true)},
    {"Face value split from Rs 1000000000 to Rs 999999999.999", none(true, kNoFactor)},
    {"Consolidation of shares from Rs 1 to Rs 1000001", none(true, kNoFactor)},
    {"Stock split", none(true)},
    {"Split from Rs 0 to Rs 2", none(true, "a face value is 0")},
    // A sign before a face value, spaced or not, and any dash there (hyphen, en dash, em dash,
    // minus sign) send it to review; so does a sign or dash between its digits. A dash that
    // touches no number ("/-", a separator between words) is no sign.
    {"Face Value Split (Sub-Division) - From Rs -10/- Per Share To Rs 5/- Per Share",
     none(true, "a face value has a minus sign")},
    {"Split from Rs 10 to Rs. -2", none(true, "a face value has a minus sign")},
    {"Split from -10 to 2", none(true, "a face value has a minus sign")},
    {"Split from Rs. - 10 to Rs. - 5", none(true, "a face value has a minus sign")},
    {"Split from Rs-10 to Rs-5", none(true, "a face value has a minus sign")},
    {"Split from Rs \u201310 to Rs 5", none(true, "a face value has a minus sign")},
    {"Split from Rs \u2212 10 to Rs 5", none(true, "a face value has a minus sign")},
    {"Split from Rs. +10 each to Rs 1 each", none(true, "a face value has a plus sign")},
    {"Face Value Split (Sub-Division) - From Rs. + 10 Per Share To Re 1/- Per Share",
     none(true, "a face value has a plus sign")},
    {"Split from +10 to 2", none(true, "a face value has a plus sign")},
    {"Split from Rs \uff0b10 to Rs 1", none(true, "a face value has a plus sign")},
    {"Consolidation from Rs 10 to Rs 72-5/-", none(true, kNotPlain)},
    {"Consolidation From Rs 10/- Per Share To Rs 72 - 5/- Per Share", none(true, kNotPlain)},
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 7\u20135/- Per Share", none(true, kNotPlain)},
    {"Split from Rs 10 to Rs 7\u2014 5", none(true, kNotPlain)},
    {"Consolidation from Rs 1+5/- to Rs 10", none(true, kNotPlain)},
    {"Consolidation from Rs 1 + 5/- to Rs 10", none(true, kNotPlain)},
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 1+5/- Per Share", none(true, kNotPlain)},
    {"Split from 72-5 to 100", none(true, kNotPlain)},
    {"Split from 72 \u2013 5 to 100", none(true, kNotPlain)},
    {"Split from Rs 10 to Rs 1e\u22129", none(true, kNotPlain)},
    {"Split from Rs 10/- to Rs 2/- each", one("split", 0.2)},
    {"Face Value Split (Sub-Division) \u2013 From Rs 10/- \u2013 To Rs 2/- \u2014 Per Share", one("split", 0.2)},
    // Thousands separators, Western or Indian, belong to the number.
    {"Face Value Split (Sub-Division) - From Rs 1,000/- Per Share To Rs 100/- Per Share", one("split", 0.1)},
    {"Consolidation from Rs 10 to Rs 1,00,000", one("consolidation", 10000.0)},
    {"Consolidation from Rs 100 to Rs 10,000", one("consolidation", 100.0)},
    {"Split from 1,000 to 10", one("split", 0.01)},
    {"Split from Rs 10, Rs 5 each", one("split", 0.5)},
    {"Split from Rs 10,00,000 to Rs 100,000", one("split", 0.1)},
    {"Sub-division from Re.0.50 to Re.0.25", one("split", 0.5)},
    // A comma or a point that belongs to no grouping makes the face value no plain number.
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 2,5/- Per Share", none(true, kNotPlain)},
    {"Face Value Split (Sub-Division) - From Rs 1,0000/- Per Share To Rs 10/- Per Share", none(true, kNotPlain)},
    {"Face Value Split (Sub-Division) - From Rs 10,00/- Per Share To Rs 10/- Per Share", none(true, kNotPlain)},
    {"Face Value Split (Sub-Division) - From Rs 1000,000 Per Share To Rs 10/- Per Share", none(true, kNotPlain)},
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs .5/- Per Share", none(true, kNotPlain)},
    {"Split from Rs 1,000,00 to Rs 10", none(true, kNotPlain)},
    {"Split from Rs 0,5 to Rs 1", none(true, kNotPlain)},
    {"Split from 1000,000 to 10", none(true, kNotPlain)},
    {"Split from 10 to .5", none(true, kNotPlain)},
    // Doubled commas, a comma that lists nothing, a point or an exponent beside a number: the
    // digits next to them are no face value, wherever the search starts.
    {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 2,,5/- Per Share", none(true, kNotPlain)},
    {"Consolidation from Rs 1 to Rs 1,,000", none(true, kNotPlain)},
    {"Split from 1,,500 to 10", none(true, kNotPlain)},
    {"Split from Rs 10 to Rs 6.e6", none(true, kNotPlain)},
    {"Split from 6.e6 to 2", none(true, kNotPlain)},
    {"Split from 00E08 to 2", none(true, kNotPlain)},
    {"Split from Rs 0000e10 to Rs 2", none(true, kNotPlain)},
    {"Split 0000e10 to 2", none(true, kNotPlain)},
    {"Split from 1e-08 to 2", none(true, kNotPlain)},
    {"Split 6,e5 to Rs 67", none(true, kNotPlain)},
    {"Split from Rs 10, to Rs 2,", none(true, kNotPlain)},
    {"Split from Rs 10,to Rs 2", none(true, kNotPlain)},
    {"Split from Rs 66,. to Rs 2", none(true, kNotPlain)},
    {"Split from Rs 10,/- to Rs 2", none(true, kNotPlain)},
    {"Consolidation From Rs 1/- To Rs 100,", none(true, kNotPlain)},
    {"Split from Rs 10.. to Rs 2", none(true, kNotPlain)},
    // A point that ends a sentence and a comma before white space belong to the text.
    {"Split from Rs 10. To Rs 2.", one("split", 0.2)},
    {"Split from Rs 10, to Rs 2, each", one("split", 0.2)},
    // A face value in exponent form or with a second point is no plain number.
    {"Split from Rs 10 to Rs 1e-9", none(true, "a face value is not a plain number")},
    {"Consolidation from Rs 1E2 to Rs 10", none(true, "a face value is not a plain number")},
    {"Split from Rs 10 to Rs 1.5.2", none(true, "a face value is not a plain number")},
    {"Split from Rs 10/-each to Rs 5", one("split", 0.5)},
    // A split written as a ratio is not read; one with a 0 or a minus sign says why.
    {"Split 1:5", none(true)},
    {"Split 0:0", none(true, kZero)},
    {"Split -1:5", none(true, kMinus)},
    {"Bonus 1:1 and Split 0:0", one("bonus", 0.5, true, kZero)},
    // "rs" right after a letter is no rupee marker ("hours 5" must not count).
    {"Split, hours 5, from 10 to Rs 2", one("split", 0.2)},
    // Both kinds: the bonus first.
    {"Bonus 1:1 and Face Value Split from Rs 10 to Rs 5", two(0.5, "split", 0.5)},
    {"Bonus 1:1 and sub-division of NCRPS from Rs 10 to Rs 2", two(0.5, "split", 0.2)},
    // Review words: listed, never turned into factors.
    {"Bonus 1:1 and Rights", one("bonus", 0.5, true)},
    {"Rights 1:5 at a premium of Rs 45", none(true)},
    {"Scheme of Arrangement", none(true)},
    {"Demerger", none(true)},
    {"Capital reduction", none(true)},
    {"Spin off", none(true)},
    {"Amalgamation ", none(true)},
    {"Upright Bright Annual General Meeting", none(false)},
    // Dividends, including "spl" followed by "div".
    {"Interim Dividend - Rs 5 Per Share", none(false)},
    {"Spl Div Rs 10", none(false)},
    {"Spl. Div - Rs 10", none(false)},
    {"Spl - Rs 10 to Rs 5", one("split", 0.5)},
    // Bonus of instruments other than shares: listed only, unless a split word is there.
    {"Bonus issue of NCRPS", none(true)},
    {"Bonus Debentures 1:1", none(true)},
    {"Bonus 1:1 ex NCD", none(true)},
    {"Bonus Preference Shares 1:1", none(true)},
    {"Redemption of preference shares", none(false)},
    {"Debenture interest", none(false)},
    {"", none(false)},
    // Not UTF-8: read with the bad byte replaced, never a failure.
    {"Bonus 1:1 \xff\xfe", one("bonus", 0.5)},
    // Digits of another script are matched but not read: no factor from them.
    {"Bonus \u0967:\u0967", none(true)},
};

TEST(ParseSubject, TableOfSubjects) {
  for (const auto& c : kCases) {
    EXPECT_EQ(ca::parse_subject(c.subject), c.want) << "subject: " << c.subject;
  }
}

TEST(ParseSubject, NonShareBonusTest) {
  EXPECT_TRUE(ca::is_non_share_bonus("Bonus Debentures 1:1"));
  EXPECT_TRUE(ca::is_non_share_bonus("BONUS ISSUE OF NCRPS"));
  EXPECT_FALSE(ca::is_non_share_bonus("Bonus 1:1 and sub-division of NCRPS from Rs 10 to Rs 2"));
  EXPECT_FALSE(ca::is_non_share_bonus("Redemption of preference shares"));
  EXPECT_FALSE(ca::is_non_share_bonus("Bonus 1:1"));
}

// Every subject of the real corporate-action lists parses within the invariants, and the
// real bonus and split wordings give their factors.
TEST(ParseSubject, RealExchangeSubjects) {
  const std::filesystem::path root = KESTRIX_REALDATA;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "real data folder not found: " << root;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"nse_corporate_actions/eod2_2022-09-25/nse_actions.json", "subject"},
      {"nse_corporate_actions/eod2_2023-05-22/nse_actions.json", "subject"},
      {"nse_corporate_actions/NseIndiaApi/actions.json", "subject"},
      {"bse_corporate_actions/actions.json", "Purpose"},
      {"bse_corporate_actions/allCorporateActions.json", "Purpose"},
  };
  std::map<std::string, ParsedSubject> got;
  for (const auto& [rel, key] : files) {
    std::ifstream in(root / rel);
    ASSERT_TRUE(in) << rel;
    auto data = nlohmann::ordered_json::parse(in);
    for (const auto& rec : data) {
      if (!rec.is_object() || !rec.contains(key)) continue;
      const std::string s = rec[key].get<std::string>();
      const ParsedSubject r = ca::parse_subject(s);
      ASSERT_LE(r.events.size(), 2u) << s;
      for (const auto& e : r.events) {
        if (e.kind == "consolidation") {
          EXPECT_GT(e.factor, 1.0) << s;
        } else {
          EXPECT_TRUE(e.kind == "bonus" || e.kind == "split") << s;
          EXPECT_GT(e.factor, 0.0) << s;
          EXPECT_LT(e.factor, 1.0) << s;
        }
      }
      got[s] = r;
    }
  }
  const std::vector<Case> real = {
      {"Bonus 1:2", one("bonus", 2.0 / 3.0)},
      {"Bonus 2:1", one("bonus", 1.0 / 3.0)},
      {"Bonus issue 9:50", one("bonus", 50.0 / 59.0)},
      {"Bonus issue 4:1", one("bonus", 0.2)},
      {"Face Value Split (Sub-Division) - From Rs 10/- Per Share To Re 1/- Per Share",
       one("split", 0.1)},
      {"Stock  Split From Rs.5/- to Rs.2/-", one("split", 0.4)},
      {"Stock  Split From Rs.10/- to Rs.1/-", one("split", 0.1)},
      {"Interim Dividend - Rs. - 18.0000", none(false)},
      {"Annual General Meeting/Dividend - Rs 35 Per Share", none(false)},
      {"Amalgamation ", none(true)},
  };
  for (const auto& c : real) {
    ASSERT_TRUE(got.count(c.subject)) << "not in the real lists: " << c.subject;
    EXPECT_EQ(got[c.subject], c.want) << c.subject;
  }
  EXPECT_GT(got.size(), 50u);
}

}  // namespace
