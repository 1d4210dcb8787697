#pragma once
// What a graph builder changes, opened as one edit: the schedule through the compiler's edit
// (which the compiler's own appenders nest inside) and the host tensor set through its edit.
// A builder opens one first, appends through its steps, and commits only once every step is
// done; any refusal on the way leaves the schedule and the host tensor set exactly as they were.

#include "nuv_compiler/schedule.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"

namespace nuv_runtime::siglip {

struct BuilderEdit {
  BuilderEdit(nuv_compiler::Schedule& schedule, HostTensorSet& host)
      : schedule(schedule), host(host) {}

  // Keeps everything the builder appended and added.
  void commit() {
    schedule.commit();
    host.commit();
  }

  nuv_compiler::ScheduleEdit schedule;
  HostTensorEdit host;
};

}  // namespace nuv_runtime::siglip
