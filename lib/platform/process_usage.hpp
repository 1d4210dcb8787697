#pragma once
// What the process has used so far: CPU time and resident memory, for the benchmarks' figures.

namespace nuv_platform {

// User and system CPU seconds: on a loaded machine a steadier figure than wall time.
double process_cpu_seconds();
// Resident memory now, in MiB; 0 when the system does not say.
double resident_mib();
// The largest resident memory the process has had, in MiB.
double peak_resident_mib();

}  // namespace nuv_platform
