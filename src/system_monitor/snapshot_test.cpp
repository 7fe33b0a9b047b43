/*
 * Pins the exact text a snapshot turns into, so a renamed, moved or dropped key fails here. One
 * case leaves nearly everything unset, one fills every list with a record, and one uses a name
 * that is not valid UTF-8.
 */
#include "src/system_monitor/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessarix::system_monitor {
namespace {

TEST(SnapshotJson, EmptyMachineWritesEveryKeyInOrder) {
  SystemSnapshot s;
  s.timestamp_ms = 17;
  EXPECT_EQ(to_json(s).dump(),
            R"({"timestamp_ms":17,"cpu":{"brand":"","utilization":null,"logical_cores":0,"physical_cores":null,)"
            R"("frequency_mhz":null},"memory":{"total":null,"used":null,"available":null,"swap_total":0,)"
            R"("swap_used":0,"commit":null,"cache":null},"disks":[],"networks":[],"gpus":[]})");
}

TEST(SnapshotJson, FullRecordAndItsFloats) {
  SystemSnapshot s;
  // 12.3f widened to double would print as 12.300000190734863; the expected 12.3 holds the writer
  // to the short form of the float.
  s.cpu = {"Test CPU", 12.3f, 8, 4, 3200};
  s.memory = {100, 40, 60, 5, 1, std::make_pair(std::uint64_t{7}, std::uint64_t{9}), 3};
  // Infinity here and NaN in the next record must both come out as null, since JSON has no text
  // for either.
  s.disks.push_back({"/", "root", "SSD", 1000, 400, 2.5, 800000.0, std::numeric_limits<double>::infinity()});
  s.networks.push_back({"eth0", 0.5, std::nan("")});
  s.gpus.push_back({"GPU-1", "Card", 35.0, 1, 2, std::nullopt, 61.0});
  EXPECT_EQ(to_json(s).dump(),
            R"({"timestamp_ms":0,"cpu":{"brand":"Test CPU","utilization":12.3,"logical_cores":8,"physical_cores":4,)"
            R"("frequency_mhz":3200},"memory":{"total":100,"used":40,"available":60,"swap_total":5,"swap_used":1,)"
            R"("commit":[7,9],"cache":3},"disks":[{"mount":"/","label":"root","kind":"SSD","total":1000,)"
            R"("available":400,"active":2.5,"read":800000.0,"write":null}],"networks":[{"name":"eth0","receive":0.5,)"
            R"("send":null}],"gpus":[{"id":"GPU-1","label":"Card","utilization":35.0,"memory_used":1,)"
            R"("memory_total":2,"shared_used":null,"temperature_c":61.0}]})");
}

TEST(SnapshotJson, NamesThatAreNotUtf8StillWrite) {
  SystemSnapshot s;
  // The byte 0xff never occurs in UTF-8. The name must come out with U+FFFD, bytes EF BF BD, in
  // its place, and dump must not throw.
  s.networks.push_back({"et\xffh0", std::nullopt, std::nullopt});
  EXPECT_EQ(to_json(s)["networks"][0]["name"], "et\xEF\xBF\xBDh0");
  EXPECT_NO_THROW((void)to_json(s).dump());
}

}  // namespace
}  // namespace tessarix::system_monitor
