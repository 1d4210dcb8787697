/*
 * Each figure is read from the system at the moment of the call and converted to seconds or MiB.
 * CPU time and the getrusage peaks share one path that differs only in whose usage it asks for;
 * current memory and the resettable peak come from procfs. No state is kept here: a measurement
 * resets the kernel's peak first, runs the work, then reads it.
 */
#include "platform/process_usage.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace nuv_platform {
namespace {

rusage usage_of(int who) {
  // Zeroed first, so a failed call reads as no usage.
  rusage usage{};
  getrusage(who, &usage);
  return usage;
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpu_seconds(const rusage& usage) {
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_mib(const rusage& usage) {
  // Linux reports ru_maxrss in KiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

double process_cpu_seconds() {
  return cpu_seconds(usage_of(RUSAGE_SELF));
}

double resident_mib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  const long page = sysconf(_SC_PAGESIZE);
  // Both statm fields count pages: 2560 resident pages of 4096 bytes give 10 MiB.
  if (read != 2 || page <= 0) return 0;
  return static_cast<double>(resident) * static_cast<double>(page) / (1024.0 * 1024.0);
}

double peak_resident_mib() {
  return peak_mib(usage_of(RUSAGE_SELF));
}

double children_cpu_seconds() {
  return cpu_seconds(usage_of(RUSAGE_CHILDREN));
}

double peak_children_resident_mib() {
  return peak_mib(usage_of(RUSAGE_CHILDREN));
}

bool reset_peak_resident() {
  std::FILE* clear_refs = std::fopen("/proc/self/clear_refs", "w");
  if (clear_refs == nullptr) return false;
  const bool written = std::fputs("5", clear_refs) >= 0;
  // The text may stay buffered until the close, so the close runs in either case and its result
  // counts too.
  return std::fclose(clear_refs) == 0 && written;
}

double peak_resident_since_reset_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace nuv_platform
