// The maker's messages file on any text: parsed with the nesting limit, then cleaned. No crash;
// every message kept obeys the cleaned form, and cleaning the stored form gives it back.
#include <algorithm>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/online/news.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

using kestrix::fuzz::check;
namespace news = kestrix::news;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kestrix::util::to_valid_utf8(kestrix::util::strip_bom(kestrix::fuzz::text(data, size)));
  const auto parsed = kestrix::util::parse_json(text, false);
  if (parsed.is_discarded()) return 0;
  constexpr std::int64_t today = 20250829;
  const auto messages = news::clean(parsed, "1.3.24", today);
  check(messages.size() <= news::MAX_MESSAGES, "too many messages");
  nlohmann::ordered_json stored = nlohmann::ordered_json::array();
  for (const auto& m : messages) {
    check(!m.id.empty() && !m.title.empty(), "a message without id or title");
    check(std::find(news::LEVELS.begin(), news::LEVELS.end(), m.level) != news::LEVELS.end(), "a level not known");
    check(m.link.empty() || news::link_ok(m.link), "a link that fails the link test");
    check(std::none_of(m.link.begin(), m.link.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "a control character in a link");
    stored.push_back(m.to_json());
  }
  check(news::clean(stored, "1.3.24", today) == messages, "cleaning the cleaned messages changed them");
  (void)kestrix::util::dump(stored);
  return 0;
}
