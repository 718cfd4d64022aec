// The "indices" step of a run. Index values and lists come with a later build; until then the
// step fetches nothing and says so.
#include "kestrix/logging.hpp"
#include "kestrix/pipeline.hpp"

namespace kestrix::pipeline {

Record Runner::refresh_indices() {
  logging::get("kestrix").info("{}: the 'indices' step is not part of this build", x);
  return Record::object();
}

}  // namespace kestrix::pipeline
