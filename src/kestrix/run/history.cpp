// The "older history" step of a run: BSE's per-scrip files for the years before its archive.
#include "kestrix/run/pipeline.hpp"

namespace kestrix::pipeline {

bse_history::RunContext Runner::_backfill_run() {
  bse_history::RunContext run;
  run.x = x;
  run.start_date = p.start_date;
  run.store = store.get();
  run.stop = stop;
  run.progress = progress;
  run.threads = threads;
  run.thread_client = [this]() -> nse_client::NSEClient& { return _thread_client(); };
  run.history_floor = _history_floor();
  run.clock = &clock_;
  return run;
}

BackfillResult Runner::backfill_history() {
  if (x != "BSE") return {};
  bse_history::RunContext run = _backfill_run();
  return bse_history::backfill_history(run);
}

}  // namespace kestrix::pipeline
