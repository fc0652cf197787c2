#include "common/run_state.h"

namespace varnok {

RunState runState;

}  // namespace varnok
