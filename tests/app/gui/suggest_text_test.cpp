// The Write / suggest form's texts: the composed subject and body, the system line, the
// attachments line, the links of the three routes and the boxes' texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gui/suggest.hpp"
#include "support/files.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The OS text has brackets nested inside brackets, and system_line must carry it through unchanged
// within the brackets and semicolons of its own line.
const SystemFacts FACTS{"CV-1A2B-3C4D-5E6F", "Linux 6.1.0 (Debian GNU/Linux 12 (bookworm))", {"NSE", "BSE"},
                        {"corvtool", "nt8"}};

TEST(SuggestText, SystemLineByteForByte) {
  EXPECT_EQ(system_line(FACTS),
            "Corvantis Daybook 1.3.24 (install ID CV-1A2B-3C4D-5E6F) on Linux 6.1.0 (Debian GNU/Linux 12 (bookworm)); "
            "exchanges: NSE, BSE; formats: corvtool, nt8");
  // FACTS is const and shared, so the lists are emptied in a copy. An empty exchange list is
  // written as "-", while an empty format list leaves nothing after its colon and blank.
  SystemFacts none = FACTS;
  none.exchanges.clear();
  none.formats.clear();
  EXPECT_EQ(system_line(none),
            "Corvantis Daybook 1.3.24 (install ID CV-1A2B-3C4D-5E6F) on Linux 6.1.0 (Debian GNU/Linux 12 (bookworm)); "
            "exchanges: -; formats: ");
}

TEST(SuggestText, ComposedSubjectAndBody) {
  struct Case {
    const char* what;
    // Filled by position: message, name, reply address, kind, and info, which asks for the system
    // line.
    FormFields in;
    // No value means that nothing is composed, as for a message of blanks and line breaks alone.
    std::optional<MailMessage> out;
  };
  const std::string sys = "SYS";
  // A blank line follows the trimmed message even when nothing comes after it: "  Hello\n" gives
  // "Hello\n\n". Line breaks inside the message stay. The name and reply lines are left out
  // separately, each when its own field is blank.
  const Case cases[] = {
      {"message only", {"  Hello\n", "", "", "Idea / suggestion", false},
       MailMessage{"[Corvantis Daybook] Idea / suggestion", "Hello\n\n"}},
      {"trimmed name and reply, then the system line",
       {"\n Line one\nLine two \n\n", "  Asha K ", " asha@example.in\t", "Problem / bug", true},
       MailMessage{"[Corvantis Daybook] Problem / bug",
                   "Line one\nLine two\n\nName: Asha K\nReply to: asha@example.in\nSYS\n"}},
      {"blank name, reply given", {"x", "   ", "r@e.in", "Praise", false},
       MailMessage{"[Corvantis Daybook] Praise", "x\n\nReply to: r@e.in\n"}},
      {"blanks and empty lines only", {" \n\n \t\n", "Asha", "asha@example.in", "Question", true}, std::nullopt},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // The system line comes from a callback, so it is worked out on demand; the counter shows how
    // often it was asked for.
    const auto got = compose_message(c.in, [&] {
      ++asked;
      return sys;
    });
    EXPECT_EQ(got, c.out) << c.what;
    // One call when a message is made with info ticked, otherwise none. The last case has info
    // ticked too, but its blank message must be turned down before the callback runs.
    EXPECT_EQ(asked, c.out && c.in.info ? 1 : 0) << c.what;
    if (got) {
      EXPECT_EQ(got->body.find('\r'), std::string::npos) << c.what;
    }
  }
}

TEST(SuggestText, PrefillAndKinds) {
  EXPECT_EQ(prefilled_message(""), "");
  EXPECT_EQ(prefilled_message("REPORT\n  line"), "(Add a note here if you like.)\n\nREPORT\n  line");
  for (const auto kind : SUGGEST_KINDS) {
    // The two sets share just "Problem / bug": "Data looks wrong" ticks the extras without
    // starting with them, and "Health report" is the other way round. A kind added to
    // SUGGEST_KINDS has to answer false to both or be named here.
    EXPECT_EQ(kind_ticks_extras(kind), kind == "Problem / bug" || kind == "Data looks wrong") << kind;
    EXPECT_EQ(kind_starts_with_extras(kind), kind == "Problem / bug" || kind == "Health report") << kind;
  }
}

TEST(SuggestText, AttachmentsLine) {
  TempDir dir;
  const auto file = [&](const std::string& name, std::uintmax_t size) {
    const fs::path p = dir / name;
    // resize_file needs an existing file, so an empty one is created and closed first.
    std::ofstream(p).close();
    fs::resize_file(p, size);  // sparse: no real bytes written
    return p.string();
  };
  EXPECT_EQ(attachments_line({}), "No files attached");

  std::vector<std::string> seven;
  // 7 x 60000 = 420000 bytes, shown as 0.4 MB. Six names are written out and the rest are counted,
  // hence "and 1 more".
  for (int i = 1; i <= 7; ++i) seven.push_back(file("f" + std::to_string(i) + ".txt", 60000));
  EXPECT_EQ(attachments_line(seven), "7 file(s), 0.4 MB: f1.txt, f2.txt, f3.txt, f4.txt, f5.txt, f6.txt and 1 more");

  // An MB here is a million bytes, and a total of exactly 20000000 passes without the warning. One
  // byte more still reads 20.0 MB but gets it, so the limit is judged on the bytes and not on the
  // rounded figure.
  const auto limit = file("big one.zip", 20000000);
  EXPECT_EQ(attachments_line({limit}), "1 file(s), 20.0 MB: big one.zip");
  const auto over = file("over.bin", 20000001);
  EXPECT_EQ(attachments_line({over}), "1 file(s), 20.0 MB: over.bin   - too large for e-mail, please remove some");
  // A file gone since it was added counts nothing and stays named.
  EXPECT_EQ(attachments_line({(dir / "gone.txt").string(), seven[0]}), "2 file(s), 0.1 MB: gone.txt, f1.txt");
}

TEST(SuggestText, LinksOfTheThreeRoutes) {
  const std::string to = "support@corvantis-daybook.example";
  // In the mailto link the address stays as it is, while subject and body are percent-encoded as
  // UTF-8 bytes: a blank becomes %20, a line feed %0A and é the two bytes %C3%A9. The slash and ~
  // _ . - are left alone.
  EXPECT_EQ(web_compose("app", to, "[Corvantis Daybook] Idea / suggestion", "a b\nc&d#e?f=é/g~h_i.j-k@l%"),
            "mailto:support@corvantis-daybook.example?subject=%5BCorvantis%20Daybook%5D%20Idea%20/%20suggestion"
            "&body=a%20b%0Ac%26d%23e%3Ff%3D%C3%A9/g~h_i.j-k%40l%25");
  // Here the address is a query value, so its @ is encoded as %40, unlike in the mailto link.
  EXPECT_EQ(web_compose("gmail", to, "S", "B"),
            "https://mail.google.com/mail/?view=cm&fs=1&to=support%40corvantis-daybook.example&su=S&body=B");
  EXPECT_EQ(web_compose("outlook", to, "S s", "B"),
            "https://outlook.live.com/mail/0/deeplink/compose?to=support%40corvantis-daybook.example&subject=S%20s"
            "&body=B");
  // A route name that is not known falls back to mailto, and empty texts keep their subject and
  // body keys.
  EXPECT_EQ(web_compose("anything", to, "", ""), "mailto:support@corvantis-daybook.example?subject=&body=");
}

TEST(SuggestText, BoxesAndClipboard) {
  const std::string to = "support@corvantis-daybook.example";
  EXPECT_EQ(clipboard_text(to, {"[Corvantis Daybook] Question", "Hi\n\n"}),
            "To: support@corvantis-daybook.example\nSubject: [Corvantis Daybook] Question\n\nHi\n\n");
  // An empty zip name means there are no attachments, so the drag-the-file step is left out.
  EXPECT_EQ(ready_text(""), "Your message is ready in a new e-mail - just click Send there. Thank you!");
  EXPECT_EQ(ready_text("Corvantis_attachments_20261217_201500.zip"),
            "Your e-mail is ready. One more step for the attachments:\n\nDrag the file\n"
            "Corvantis_attachments_20261217_201500.zip\nfrom the folder that just opened into your e-mail (or use "
            "its Attach button), then click Send. Thank you!");
  EXPECT_EQ(copied_text(to, ""),
            "Copied. Paste it into any e-mail to support@corvantis-daybook.example (or a WhatsApp message to us).");
  EXPECT_EQ(copied_text(to, "z.zip"),
            "Copied. Paste it into any e-mail to support@corvantis-daybook.example (or a WhatsApp message to us)."
            "\n\nAttach the file z.zip from the folder that just opened.");
  // No mail window opened here, so the text must not claim that anything is ready; it has to point
  // to the copy button, and a zip name stands on a line of its own.
  const std::string not_opened = not_opened_text(to, "");
  EXPECT_EQ(not_opened.find("ready"), std::string::npos);
  EXPECT_NE(not_opened.find("\"Copy text\""), std::string::npos);
  EXPECT_NE(not_opened_text(to, "z.zip").find("\nz.zip\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrix::gui
