// The terms of use: the constants, the plain-text layout and the wrapping of its paragraphs.
#include "kestrix/online/legal.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::legal {
namespace {

// Splits "a\nb\n" into "a", "b" and an empty piece, then drops that last piece. The drop is
// unconditional, so the text has to end with a line feed or a real last line is lost.
std::vector<std::string> lines_of(const std::string& text) {
  auto lines = util::split(text, "\n");
  lines.pop_back();  // after the final line feed
  return lines;
}

TEST(Terms, ConstantsAsPublished) {
  EXPECT_EQ(TERMS_VERSION, 3);
  EXPECT_EQ(EFFECTIVE, "25 October 2026");
  EXPECT_EQ(PRODUCT, "Corvantis Daybook");
  EXPECT_EQ(COMPANY, "Corvantis LLP");
  // Stops the test on a different count, because the loop below uses the index of a section for
  // both expected lists and would read past their ends if there were more sections.
  ASSERT_EQ(SECTIONS.size(), 13u);
  const std::vector<std::string> headings{"1. About Corvantis",
                                          "2. The Software is a tool only (middleware)",
                                          "3. Your data, your responsibility",
                                          "4. Exchange disclaimer",
                                          "5. No warranty - the Software can make mistakes",
                                          "6. Not investment advice - SEBI clause",
                                          "7. Limitation of liability",
                                          "8. Indemnity",
                                          "9. Third-party software, NinjaTrader and referral links",
                                          "10. Privacy and data sent by the Software",
                                          "11. Updates and changes",
                                          "12. Governing law and jurisdiction",
                                          "13. Contact"};
  const std::vector<std::size_t> paragraphs{1, 2, 2, 2, 2, 3, 1, 1, 2, 2, 1, 1, 1};
  for (std::size_t i = 0; i < SECTIONS.size(); ++i) {
    EXPECT_EQ(SECTIONS[i].heading, headings[i]);
    EXPECT_EQ(SECTIONS[i].paragraphs.size(), paragraphs[i]) << headings[i];
    // A paragraph is one unbroken line in the constants; its line breaks in the plain text come
    // from the wrapping.
    for (const auto& p : SECTIONS[i].paragraphs) EXPECT_EQ(p.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(INTRO.starts_with("Please read these Terms of Use and Disclaimer"));
  EXPECT_TRUE(INTRO.ends_with("Effective date: 25 October 2026."));
  EXPECT_EQ(ACCEPT_TEXT,
            "I have read and understood these Terms of Use and Disclaimer, and I agree to them. I will use the "
            "data for my own personal, educational use only, will verify it before relying on it, and will not "
            "redistribute, sell or host it.");
}

// The copyright runs to the year the terms take effect: a notice that ends earlier dates the
// terms before their own effective date.
TEST(Terms, CopyrightRunsToTheEffectiveYear) {
  const std::string effective(EFFECTIVE);
  // Takes what follows the last space, so "25 October 2026" gives "2026". The length check below
  // catches a date written in another order.
  const std::string year = effective.substr(effective.rfind(' ') + 1);
  ASSERT_EQ(year.size(), 4u) << effective;
  // The hyphen before and the space after tie the match to the end of a year range: "-2026 " is
  // sought, so the same digits elsewhere in the notice do not count.
  EXPECT_TRUE(COPYRIGHT.find("-" + year + " ") != std::string_view::npos) << COPYRIGHT << " / " << effective;
}

TEST(Terms, PlainTextLayout) {
  // Two widths above 72 and two below it, so that both outcomes of the limit on the rule under the
  // title are met: width 100 gives 72 signs, width 40 gives 40.
  for (int width : {88, 100, 40, 20}) {
    SCOPED_TRACE(width);
    const std::string text = as_text(width);
    const auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], "CORVANTIS DAYBOOK - TERMS OF USE AND DISCLAIMER");
    EXPECT_EQ(lines[1], std::string(std::min(width, 72), '='));
    EXPECT_EQ(lines[2], "");
    EXPECT_NE(lines[3], "");  // one empty line before the opening paragraph
    EXPECT_TRUE(text.ends_with(std::string(COPYRIGHT) + "\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    // Every line other than the fixed ones (head, rule, headings, their underlines, copyright)
    // is a wrapped line and fits.
    std::set<std::string> fixed{lines[0], lines[1], std::string(COPYRIGHT)};
    // Headings are not wrapped, and each underline is as long as its heading, so at width 20 both
    // may be longer than the width. They are exempted by their text, which also exempts a wrapped
    // line that happens to read the same.
    for (const auto& s : SECTIONS) {
      fixed.insert(s.heading);
      fixed.insert(std::string(s.heading.size(), '-'));
    }
    for (const auto& l : lines) {
      if (fixed.contains(l)) continue;
      // The length is taken in characters, since a character outside ASCII has several bytes in
      // UTF-8 and size() would count it as too wide.
      EXPECT_LE(util::utf8_length(l), static_cast<std::size_t>(width)) << l;
      EXPECT_EQ(util::trim(l), l);
    }
  }
  const auto lines = lines_of(as_text());
  // The search compares whole lines, so it finds the heading and not a mention inside a paragraph.
  // The heading has 11 characters, hence the 11 hyphens below it.
  const auto contact = std::find(lines.begin(), lines.end(), "13. Contact");
  ASSERT_NE(contact, lines.end());
  EXPECT_EQ(contact[1], std::string(11, '-'));
  EXPECT_NE(contact[2], "");  // no empty line between the rule and the first paragraph
  // A width of zero could hold no character at all, and it is refused with an exception instead of
  // giving an empty text.
  EXPECT_THROW(as_text(0), std::invalid_argument);
}

TEST(Terms, WrapFillsGreedilyAndBreaksAfterHyphensBetweenLetters) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> want;
  };
  // "the client-" takes 11 of 14 columns and "side" would need 15, so the line ends at the hyphen.
  // A hyphen at the end of a word offers no break: "client-" moves down whole. Tabs and line feeds
  // become one space each, while a double space inside a line stays. Blank text gives no lines,
  // not one empty line. The accented case has six bytes in its first word and still fits width 5,
  // so characters are counted.
  const Case cases[] = {
      {"the quick brown fox", 9, {"the quick", "brown fox"}},
      {"a\tb\nc  d", 80, {"a b c  d"}},
      {"", 10, {}},
      {"   ", 10, {}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"the client-side code", 14, {"the client-", "side code"}},
      {"a-b x-ray", 4, {"a-b", "x-", "ray"}},  // "a-b" holds no break; "x-ray" is cut
      {"see client-", 10, {"see", "client-"}},
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9", 5, {"\u00e9\u00e9\u00e9", "\u00e9\u00e9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.want) << c.text;
  // A narrow width may end a line with a hyphen of the terms.
  bool hyphen_end = false;
  // Lines made of hyphens alone are the underlines of the headings; without the second condition
  // they would satisfy the check at every width.
  for (const auto& l : lines_of(as_text(20)))
    hyphen_end = hyphen_end || (l.ends_with('-') && l.find_first_not_of('-') != std::string::npos);
  EXPECT_TRUE(hyphen_end);
}

// Acceptance needs both the flag and the current version. The flag with version 2 still asks
// again, and so does version 3 once the flag is cleared. The number 3 here has to move together
// with TERMS_VERSION.
TEST(Terms, MustAcceptUntilTheCurrentVersionWasAccepted) {
  config::Settings s;
  EXPECT_TRUE(must_accept(s));
  s.disclaimer_accepted = true;
  s.terms_version = 2;
  EXPECT_TRUE(must_accept(s));
  s.terms_version = 3;
  EXPECT_FALSE(must_accept(s));
  s.disclaimer_accepted = false;
  EXPECT_TRUE(must_accept(s));
}

}  // namespace
}  // namespace kestrix::legal
