/*
 * Exercises the key-file protector against real files in temporary folders, then the process-wide
 * functions and the wiping helpers. The expected error texts are compared word for word, so
 * rewording one in the implementation means changing it here too. Some tests need more than one
 * process or user: one forks children that race to make the key, another tries an unreadable key
 * as an unprivileged user. The test of the process-wide protector changes global state and resets
 * it at its end.
 */
#include "platform/secret/secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/secret/fake_secret.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::platform {
namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps only the permission bits, dropping the file type that st_mode also carries.
  return st.st_mode & 0777;
}

TEST(Secret, RoundTripsAndMakesAPrivateKeyOnFirstUse) {
  TempDir dir;
  const auto key = dir / "config" / "tessarix" / "secret.key";
  LocalKeyProtector p(key);
  // The cases cover a token, an empty secret, bytes with an embedded zero (hence the explicit
  // length of 3) and a long one. The first protect() makes the key and the later ones reuse it.
  for (std::string plain : {std::string("tok_abcdefghijklmnopqrstuvwxyz0123456789-_AB"), std::string(),
                            std::string("\0\x01\xff", 3), std::string(100000, 'k')}) {
    auto blob = p.protect(plain);
    ASSERT_TRUE(blob.ok()) << blob.error().chain();
    EXPECT_EQ(blob->size(), 4 + 12 + plain.size() + 16);
    // Short secrets are left out because they could turn up in random bytes by chance, and an
    // empty string is found in any blob.
    if (plain.size() > 8) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    auto back = p.unprotect(*blob);
    ASSERT_TRUE(back.ok()) << back.error().chain();
    EXPECT_EQ(back->str(), plain);
  }
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // A random nonce per blob: the same secret never protects to the same bytes.
  EXPECT_NE(*p.protect("same"), *p.protect("same"));
  // Nothing but the key in its folder: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.parent_path()), {}), 1);
}

TEST(Secret, RefusesTamperedForeignAndUnknownBlobs) {
  TempDir dir;
  LocalKeyProtector p(dir / "a.key");
  LocalKeyProtector other(dir / "b.key");
  const std::string blob = *p.protect("device token");
  // Makes b.key exist, so that the foreign case below fails on verification and not on a missing
  // key.
  ASSERT_TRUE(other.protect("x").ok());

  // Returns a copy of the blob with the lowest bit of one byte inverted. The secret has 12 bytes,
  // so the blob has 44: header at 0 to 3, nonce at 4 to 15, ciphertext at 16 to 27, tag at 28 to
  // 43.
  auto flipped = [&](std::size_t at) {
    std::string b = blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  struct Case {
    const char* name;
    std::string blob;
    const char* text;
  } cases[] = {
      {"empty", "", "protected data is invalid"},
      {"short", blob.substr(0, 20), "protected data is invalid"},
      {"magic", flipped(0), "protected data is invalid"},
      {"version", flipped(3), "protected data has an unsupported version"},
      {"nonce", flipped(5), "protected data could not be verified"},
      {"ciphertext", flipped(17), "protected data could not be verified"},
      {"tag", flipped(blob.size() - 1), "protected data could not be verified"},
      {"truncated", blob.substr(0, blob.size() - 1), "protected data could not be verified"},
  };
  // A blob of 20 bytes is under the minimum of 32 and is refused by its form. The one cut to 43
  // bytes passes that check, but its last 16 bytes are no longer the tag that was written, so
  // verification refuses it.
  for (const auto& c : cases) {
    auto r = p.unprotect(c.blob);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  auto foreign = other.unprotect(blob);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().text(), "protected data could not be verified");
}

TEST(Secret, AnUnusableKeyIsAnErrorAndIsNeverReplaced) {
  TempDir dir;
  const auto key = dir / "secret.key";
  LocalKeyProtector p(key);
  const std::string blob = *p.protect("token");
  // Saved so that the same key can be put back after the damage and shown to open the old blob
  // again.
  const std::string good_key = read_file(key);

  // A damaged key file stays as it is: regenerating it would silently
  // orphan every blob made with the old key.
  write_file(key, "garbage");
  auto damaged = p.protect("new");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().text(), "secret key file is invalid");
  EXPECT_EQ(read_file(key), "garbage");
  EXPECT_FALSE(p.unprotect(blob).ok());

  // Unreadable for this user (checked as an unprivileged user: root reads anything).
  write_file(key, good_key);
  ::chmod(dir.path().c_str(), 0755);
  // As root, the key is given to root, so the unprivileged user below is not its owner.
  if (::geteuid() == 0) (void)::chown(key.c_str(), 0, 0);
  ::chmod(key.c_str(), 0000);
  // The folder was opened to 0755 so that the refusal comes from the mode of the key itself. The
  // lambda reports through its result: 0 only if protect() failed with the expected text.
  EXPECT_EQ(testkit::exit_code_as(testkit::nobody(), [&] {
              auto r = LocalKeyProtector(key).protect("x");
              return !r.ok() && r.error().text() == "secret key is unreadable" ? 0 : 1;
            }),
            0);
  ::chmod(key.c_str(), 0600);
  EXPECT_EQ(read_file(key), good_key);
  EXPECT_EQ(p.unprotect(blob)->str(), "token");

  // A missing key cannot open anything, and unprotect does not make one.
  std::filesystem::remove(key);
  auto missing = p.unprotect(blob);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "secret key is missing");
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST(Secret, ProcessesCreatingTheKeyAtOnceAgreeOnOne) {
  TempDir dir;
  const auto key = dir / "secret.key";
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    // The children start with no key present, so several of them can find it missing and try to
    // create it at the same time.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto blob = LocalKeyProtector(key).protect("shared");
      // _exit ends the child without running destructors, so its copy of dir does not clean up the
      // folder that the parent still uses.
      if (!blob.ok()) ::_exit(1);
      testkit::write_file(dir / ("blob" + std::to_string(i)), *blob);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED comes first because the exit status means something only for a child that ended
    // normally, not for one killed by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LocalKeyProtector p(key);
  for (int i = 0; i < 8; ++i) {
    // One key has to open all eight blobs; a child that had encrypted with a key of its own would
    // fail verification here.
    auto back = p.unprotect(read_file(dir / ("blob" + std::to_string(i))));
    ASSERT_TRUE(back.ok()) << i;
    EXPECT_EQ(back->str(), "shared");
  }
}

TEST(Secret, DefaultKeyLivesInTheUsersConfigFolderAndCanBeReplacedByADouble) {
  TempDir dir;
  // Set before the first protect_secret() call, because the default protector keeps the path it
  // was built with.
  set_user_config_dir_override(dir / "config");
  auto path = default_secret_key_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir / "config" / "tessarix" / "secret.key");
  auto blob = protect_secret("dev key");
  ASSERT_TRUE(blob.ok()) << blob.error().chain();
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_EQ(unprotect_secret(*blob)->str(), "dev key");

  auto fake = std::make_shared<FakeSecretProtector>();
  set_default_secret_protector(fake);
  EXPECT_EQ(*protect_secret("x"), "fake-protected:x");
  // The test and the global slot share one object, so a flag set here takes effect on the
  // installed double.
  fake->fail_unprotect = true;
  EXPECT_FALSE(unprotect_secret("fake-protected:x").ok());
  // Empties the slot, so a later call builds a protector for the path in force then, not for this
  // temporary folder.
  set_default_secret_protector(nullptr);
  set_user_config_dir_override(std::nullopt);
}

TEST(Secret, SecretStringsWipeWhatTheyLeave) {
  std::string s(64, 's');
  // 64 characters do not fit the inline buffer of the common standard libraries, so they are on
  // the heap. clear() keeps that allocation, which is why the pointer can still be read after the
  // wipe.
  const char* data = s.data();
  secure_wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(std::string(data, 64), std::string(64, '\0'));

  SecretString a(std::string(40, 'a'));
  SecretString b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined here
  EXPECT_EQ(b.str(), std::string(40, 'a'));
}

}  // namespace
}  // namespace tessarix::platform
