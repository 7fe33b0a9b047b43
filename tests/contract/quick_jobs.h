// A test whose studio polls its jobs fast and starts ComfyUI on a free port,
// the job timings put back at its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/jobs/job_execution.h"

namespace tessarix::contract {

struct QuickJobs : ::testing::Test {
  studio::JobTimings saved = studio::job_timings();
  QuickJobs() {
    studio::comfy_launch_settings().preferred_port = 0;
    studio::job_timings().poll = std::chrono::milliseconds(40);
    studio::job_timings().idle = std::chrono::milliseconds(20);
  }
  ~QuickJobs() override { studio::job_timings() = saved; }
};

}  // namespace tessarix::contract
