#pragma once
// Logging start-up: the first thing the program does.

namespace nuv_runtime {

// Installs the process-wide logger on standard output: filter directives from NUV_LOG ("info"
// when absent or unparsable), JSON lines when NUV_LOG_FORMAT is exactly "json", plain text
// otherwise. A logger already in place stays and this call does nothing; it never fails.
void init_tracing();

}  // namespace nuv_runtime
