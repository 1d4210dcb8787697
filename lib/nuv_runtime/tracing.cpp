#include "nuv_runtime/tracing.hpp"

#include "platform/log.hpp"

namespace nuv_runtime {

void init_tracing() {
  // A second installation keeps the first logger, which is what every caller wants.
  static_cast<void>(nuv_platform::log::install_from_environment());
}

}  // namespace nuv_runtime
