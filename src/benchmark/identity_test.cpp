#include "src/benchmark/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/util/sha256.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::benchmark {
namespace {

TEST(MachineIdentity, FromTheMachineIdAndTheRelease) {
  testkit::TempDir t;
  testkit::write_file(t / "machine-id", "0123456789abcdef0123456789abcdef\n");
  testkit::write_file(t / "os-release", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  auto id = derive_machine_identity(t / "machine-id", t / "os-release");
  EXPECT_EQ(id.machine_hash, util::sha256_hex("tessarix-benchmark:0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(id.machine_hash.find("0123456789abcdef"), std::string::npos);  // the id itself stays here
  EXPECT_EQ(id.os, "Debian GNU/Linux 12 (bookworm)");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(id.device_name, host);

  // Nothing to read: an empty hash, the system's own name.
  auto none = derive_machine_identity(t / "missing", t / "missing");
  EXPECT_EQ(none.machine_hash, "");
  EXPECT_FALSE(none.os.empty());
  // The real machine's, when it has one.
  std::error_code ec;
  if (std::filesystem::file_size("/etc/machine-id", ec) >= 32 && !ec) {
    EXPECT_EQ(derive_machine_identity().machine_hash.size(), 64u);
  }
}

}  // namespace
}  // namespace tessarix::benchmark
