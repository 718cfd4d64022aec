// The "indices" step of a run: index values, member lists and industry lists of one exchange.
#include "kestrix/indices/indices.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/dates.hpp"

namespace kestrix::pipeline {
namespace {

Record counts(const indices::ListCounts& lists) {
  Record out = Record::object();
  for (const auto& [name, n] : lists) out[name] = n;
  return out;
}

}  // namespace

// Each part is stored in the result as soon as it is done, so an exception of either caught kind
// still returns the earlier parts: a block during the NSE lists leaves "days" alone in the record.
// Other exceptions reach the caller.
Record Runner::refresh_indices() {
  Record result = Record::object();
  if (!s.indices || stop->is_set()) return result;
  indices::Indices ix(*this);
  try {
    if (x == "NSE") {
      result["days"] = ix.download_nse();
      const std::string today = util::format_date(util::local_now(clock_.wall()).date, "%Y-%m-%d");
      if (store->get_meta("lists_date") != today) {
        const indices::ListCounts lists = ix.download_nse_lists();
        result["lists"] = counts(lists);
        // An empty answer leaves the stamp unchanged, so the next run of the same day asks again.
        if (!lists.empty()) store->set_meta("lists_date", today);
      }
    } else {
      bse_history::RunContext run = _backfill_run();
      bse_history::Backfill(run).refresh_scrip_list();
      result["lists"] = counts(ix.bse_industry_lists());
      result["rows"] = ix.download_bse(util::parse_iso_date(p.start_date));
    }
  } catch (const nse_client::Cancelled&) {
  } catch (const nse_client::Blocked& e) {
    logging::get("kestrix").warning("{} indices/lists not available now ({}); retried next run", x, e.what());
    // A stop flag left set would make the next call return an empty record at once.
    stop->clear();
  }
  return result;
}

}  // namespace kestrix::pipeline
