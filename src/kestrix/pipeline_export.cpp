// The "export" step of a run. The export comes with a later build; until then the step writes
// nothing and says so.
#include "kestrix/logging.hpp"
#include "kestrix/pipeline.hpp"

namespace kestrix::pipeline {

RunResult Runner::export_(bool) {
  logging::get("kestrix").info("{}: the 'export' step is not part of this build", x);
  return Record::object();
}

}  // namespace kestrix::pipeline
