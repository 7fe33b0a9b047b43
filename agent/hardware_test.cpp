/*
 * Runs collect_hardware against fake sources instead of the real machine and checks the JSON
 * inventory, the change signature and the text helpers. Each inventory test starts from canned(),
 * which fills a HardwareSources with lambdas over fixed data; some tests then replace single
 * lambdas, such as exists or list_dir, before collecting. kHost is the shared file set and is
 * const, so a test that needs more files copies it first.
 */
#include <gtest/gtest.h>

#include <map>

#include "agent/hardware.h"

namespace tessarix::agent {
namespace {

// A machine described by canned files and command output.
HardwareSources canned(std::map<std::string, std::string> files, std::string nvidia = "") {
  // Files and the command output are captured by value, so the returned sources stay usable after
  // the arguments are gone. A path missing from the map reads as nullopt, which stands for an
  // unreadable file.
  HardwareSources s;
  s.read_file = [files](const std::string& p) -> std::optional<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  // Answers whatever command is asked for with the same text, so a test controls only the output
  // and does not check the arguments.
  s.run = [nvidia](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) { return nvidia; };
  s.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // The first number is the one that comes out as storage available_bytes.
  s.volume = [](const std::string&) -> std::optional<std::pair<uint64_t, uint64_t>> {
    return std::make_pair(uint64_t{1000}, uint64_t{4000});
  };
  s.exists = [](const std::string&) { return false; };
  // Matches the three processor blocks in kHost, and is also the count expected when no file can
  // be read.
  s.logical_processors = 3;
  s.machine_arch = "x86_64";
  return s;
}

// The core ids 0, 0, 1 on one physical id make three logical processors but two physical cores.
// Changing a block here shifts the counts expected by the tests below.
const std::map<std::string, std::string> kHost = {
    {"/etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"},
    {"/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n"},
    {"/sys/class/dmi/id/sys_vendor", "Micro-Star International Co., Ltd.\n"},
    {"/sys/class/dmi/id/product_name", "MS-7D25\n"},
    {"/proc/cpuinfo",
     "processor\t: 0\nmodel name\t: AMD Ryzen 9 7950X\nphysical id\t: 0\ncore id\t: 0\n\n"
     "processor\t: 1\nmodel name\t: AMD Ryzen 9 7950X\nphysical id\t: 0\ncore id\t: 0\n\n"
     "processor\t: 2\nmodel name\t: AMD Ryzen 9 7950X\nphysical id\t: 0\ncore id\t: 1\n\n"},
    {"/proc/meminfo", "MemTotal:       65536000 kB\nMemFree:  100 kB\nMemAvailable:   8388608 kB\n"},
};

TEST(Hardware, HostInventoryFromLinuxSources) {
  // The two GPU rows are given in descending PCI order, so the order checked below can only come
  // from sorting.
  auto inv = collect_hardware(
      canned(kHost, "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 00000000:01:00.0\n"
                    "NVIDIA GeForce RTX 3060, 12288, 550.54.14, 00000000:00:02.0"),
      "/state");
  auto j = inv.to_json();
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_EQ(j["environment"]["kind"], "host");
  EXPECT_EQ(j["os"]["name"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(j["os"]["version"], "12");
  EXPECT_EQ(j["os"]["build"], "6.1.0-18-amd64");
  EXPECT_EQ(j["os"]["arch"], "amd64");
  EXPECT_EQ(j["machine"]["model"], "MS-7D25");
  EXPECT_EQ(j["cpu"]["model"], "AMD Ryzen 9 7950X");
  EXPECT_EQ(j["cpu"]["logical_cores"], 3);
  // The distinct pairs of physical id and core id are (0,0) and (0,1); processors 0 and 1 share
  // the first.
  EXPECT_EQ(j["cpu"]["physical_cores"], 2);
  EXPECT_EQ(j["memory"]["total_bytes"], 65536000ull * 1024);
  // MemAvailable is 8388608 kB, and times 1024 that is 8589934592 bytes; MemFree, at 100 kB, must
  // not be the source.
  EXPECT_EQ(j["memory"]["available_bytes"], 8589934592ull);
  EXPECT_EQ(j["storage"]["available_bytes"], 1000);
  // An assertion that stops the test, because the lines after it index both entries.
  ASSERT_EQ(j["accelerators"].size(), 2u);
  // Sorted by PCI address.
  EXPECT_EQ(j["accelerators"][0]["model"], "NVIDIA GeForce RTX 3060");
  // The eight-digit PCI domain of the command output is shortened to four digits, the form the
  // kernel files use.
  EXPECT_EQ(j["accelerators"][1]["pci_address"], "0000:01:00.0");
  // The memory column counts MiB, so 24564 shifted left by 20 gives 25757220864 bytes.
  EXPECT_EQ(j["accelerators"][1]["dedicated_memory_bytes"], 24564ull << 20);
  EXPECT_EQ(j["accelerators"][1]["vendor"], "NVIDIA");
}

// Card0 has the same PCI address as the command's row once the domain is shortened, so it must not
// appear twice. Only card1, which the command did not report, adds an entry.
TEST(Hardware, KernelAdaptersFillInWhatNvidiaSmiMissed) {
  auto files = kHost;
  files["/sys/class/drm/card0/device/uevent"] = "DRIVER=nvidia\nPCI_SLOT_NAME=0000:01:00.0\n";
  files["/sys/class/drm/card0/device/vendor"] = "0x10de\n";
  files["/sys/class/drm/card1/device/uevent"] = "DRIVER=amdgpu\nPCI_SLOT_NAME=0000:0c:00.0\n";
  files["/sys/class/drm/card1/device/vendor"] = "0x1002\n";
  auto src = canned(files, "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 00000000:01:00.0");
  // Lists card1 before card0 and includes a connector entry, card0-DP-1, which must not count as
  // an adapter.
  src.list_dir = [](const std::string&) { return std::vector<std::string>{"card1", "card0", "card0-DP-1"}; };
  src.read_link = [](const std::string& p) -> std::optional<std::string> {
    if (p.find("card1") != std::string::npos) return "../../../../bus/pci/drivers/amdgpu";
    return std::nullopt;
  };
  auto j = collect_hardware(src, "/state").to_json();
  ASSERT_EQ(j["accelerators"].size(), 2u);
  EXPECT_EQ(j["accelerators"][0]["source"], "nvidia-smi");
  EXPECT_EQ(j["accelerators"][1]["vendor"], "AMD");
  EXPECT_EQ(j["accelerators"][1]["driver"], "amdgpu");
  EXPECT_EQ(j["accelerators"][1]["pci_address"], "0000:0c:00.0");
  // None of the canned files names the AMD card's model, so it stays null although vendor and
  // driver are known.
  EXPECT_TRUE(j["accelerators"][1]["model"].is_null());
}

TEST(Hardware, NothingReadableLeavesDefaults) {
  auto inv = collect_hardware(canned({}), "/state");
  auto j = inv.to_json();
  EXPECT_EQ(j["environment"]["kind"], "unknown");
  EXPECT_TRUE(j["machine"]["model"].is_null());
  EXPECT_EQ(j["cpu"]["logical_cores"], 3);
  // With no adapters the field is still an empty array, so readers of the JSON can iterate without
  // a null check.
  EXPECT_TRUE(j["accelerators"].is_array());
  EXPECT_TRUE(j["accelerators"].empty());
}

// The same files as the host test, but with the container marker present: machine model and
// physical core count are withheld, while the logical count and the CPU model remain.
TEST(Hardware, ContainerKeepsHostCountsOut) {
  auto src = canned(kHost);
  src.exists = [](const std::string& p) { return p == "/.dockerenv"; };
  auto j = collect_hardware(src, "/state").to_json();
  EXPECT_EQ(j["environment"]["kind"], "container");
  EXPECT_TRUE(j["machine"]["model"].is_null());
  EXPECT_TRUE(j["cpu"]["physical_cores"].is_null());
  EXPECT_EQ(j["cpu"]["logical_cores"], 3);
  EXPECT_EQ(j["cpu"]["model"], "AMD Ryzen 9 7950X");
}

TEST(Hardware, SignatureIgnoresFreeMemoryAndDisk) {
  auto a = collect_hardware(canned(kHost), "/state");
  // A copy, so the signatures can differ only through the fields edited below.
  auto b = a;
  b.memory.available_bytes = 1;
  b.storage.available_bytes = 2;
  EXPECT_EQ(a.signature(), b.signature());
  b.cpu.logical_cores = 64;
  EXPECT_NE(a.signature(), b.signature());
}

TEST(Hardware, TextsVendorsAndKinds) {
  EXPECT_EQ(known_text("  To be filled by O.E.M. "), std::nullopt);
  EXPECT_EQ(known_text(" Real "), "Real");
  EXPECT_EQ(hardware_vendor("10de"), "NVIDIA");
  EXPECT_EQ(hardware_vendor("Advanced Micro Devices, Inc."), "AMD");
  // An id with no known vendor name passes through unchanged instead of being dropped.
  EXPECT_EQ(hardware_vendor("1414"), "1414");
  EXPECT_EQ(machine_kind("VMware Virtual Platform"), "virtual_machine");
  EXPECT_EQ(machine_kind("Virtual Machine"), "virtual_machine");
  // A placeholder text says nothing about the machine, so it must not fall through to "host" as a
  // real product name does.
  EXPECT_EQ(machine_kind("To be filled by O.E.M."), "unknown");
  EXPECT_EQ(machine_kind("MS-7D25"), "host");
}

TEST(Hardware, SerialDigestOnlyForRealSerials) {
  // Surrounding spaces and letter case are evened out before hashing, so one serial has one
  // digest.
  EXPECT_EQ(system_serial_sha256(" abc123 "), system_serial_sha256("ABC123"));
  EXPECT_EQ(system_serial_sha256("ABC123").size(), 64u);
  // Placeholder serials yield an empty digest; hashing them would give unrelated machines the same
  // identity.
  for (const char* s : {"0000000", "System Serial Number", "SystemSerialNumber", "N/A", ""})
    EXPECT_EQ(system_serial_sha256(s), "") << s;
  EXPECT_EQ(system_serial_sha256(std::string(97, 'a')), "");
}

}  // namespace
}  // namespace tessarix::agent
