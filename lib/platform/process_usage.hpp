#pragma once
// What the process has used so far: CPU time and resident memory, for the benchmarks' figures.

namespace nuv_platform {

// User and system CPU seconds: on a loaded machine a steadier figure than wall time.
double process_cpu_seconds();
// Resident memory now, in MiB; 0 when the system does not say.
double resident_mib();
// The largest resident memory the process has had, in MiB.
double peak_resident_mib();

// Of the children the process has waited for: their CPU seconds together, and the largest peak
// resident memory among them, in MiB.
double children_cpu_seconds();
double peak_children_resident_mib();

// Starts a new peak for peak_resident_since_reset_mib, through procfs ("5" into
// /proc/self/clear_refs); false where the system refuses.
bool reset_peak_resident();
// The largest resident memory since the last reset (VmHWM), or without one since the process
// image started, in MiB; 0 when the system does not say.
double peak_resident_since_reset_mib();

}  // namespace nuv_platform
