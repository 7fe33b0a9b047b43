/*
 * Encrypts and decrypts small secrets with a key that is read from its file again on each call,
 * and holds the process-wide choice of protector. protect() goes through load_or_create_key() and
 * so may write the key file, while unprotect() only reads it. Both lay the blob out by the size
 * constants below, so a change to one method has to be matched in the other. protect_secret() and
 * unprotect_secret() copy the installed shared pointer under a mutex and do the cipher work after
 * releasing it; when none is installed, default_secret_protector() picks one and keeps it.
 */
#include "platform/secret/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/errors/kinds.h"
#include "core/fs/atomic_write.h"
#include "core/util/random.h"
#include "platform/paths/paths.h"

namespace tessarix::platform {

namespace fsys = std::filesystem;

void secure_wipe(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset on a buffer that is about to be dropped may be
  // optimised away. It has to run before clear(), which only sets the length and leaves the bytes
  // in place.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
  // A short string lives inside the object itself, so moving it copies the characters and can
  // leave them behind in the source; wiping the source covers that case.
  secure_wipe(other.value_);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  // Without this check a self-move would wipe the value before moving it.
  if (this != &other) {
    // The old value is wiped first, since the move assignment may free or reuse its buffer without
    // clearing it.
    secure_wipe(value_);
    value_ = std::move(other.value_);
    secure_wipe(other.value_);
  }
  return *this;
}

namespace {

constexpr std::string_view kKeyMagic = "TXK\x01";
constexpr std::string_view kBlobMagic = "TXS";
constexpr unsigned char kBlobVersion = 1;
// Three magic bytes plus the version byte. With the nonce and tag, the smallest blob, that of an
// empty secret, is 4 + 12 + 16 = 32 bytes.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Wipes the key bytes however the function that read them returns.
struct KeyBytes {
  std::string bytes;
  ~KeyBytes() { secure_wipe(bytes); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
};

// Creates each missing folder of `dir` with mode 0700 (the user's
// configuration folders are private).
Status make_private_dirs(const fsys::path& dir) {
  // Builds the path up part by part: "/a/b" tries "/", "/a" and "/a/b". A folder that exists
  // already answers EEXIST and keeps the mode it has. An empty path does nothing.
  fsys::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return fs::system_failure("mkdir", built, errno);
    }
  }
  return ok_status();
}

// A missing key is an answer rather than an error, because protect() reacts by making one and
// unprotect() by failing.
enum class KeyRead { ok, missing };

Result<KeyRead> read_key(const fsys::path& path, KeyBytes& key) {
  // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link; that is reported
  // as unreadable, not as missing, so no new key is made.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return KeyRead::missing;
    return Error("secret key is unreadable").because(fs::system_error_text("open", path, errno));
  }
  // One byte more than a valid file of 4 + 32 = 36 bytes, so that a longer file shows up as got ==
  // 37 and is rejected instead of being cut to fit.
  std::string buf(kKeyMagic.size() + kKeySize + 1, '\0');
  std::size_t got = 0;
  int err = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Kept aside at once, because the close() below may change errno.
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) {
    secure_wipe(buf);
    return Error("secret key is unreadable").because(fs::system_error_text("read", path, err));
  }
  bool valid = got == kKeyMagic.size() + kKeySize && std::string_view(buf).substr(0, kKeyMagic.size()) == kKeyMagic;
  if (valid) key.bytes.assign(buf, kKeyMagic.size(), kKeySize);
  // The buffer held the raw key, so it is wiped on the valid and the invalid path alike, before
  // either return.
  secure_wipe(buf);
  if (!valid) return Error("secret key file is invalid").because(path.string());
  return KeyRead::ok;
}

// Loads the key, making it first when there is none. Two processes making
// it at once agree: the no-replace create lets exactly one key land.
Status load_or_create_key(const fsys::path& path, KeyBytes& key) {
  TX_ASSIGN_OR_RETURN(KeyRead first, read_key(path, key));
  if (first == KeyRead::ok) return ok_status();
  TX_TRY(make_private_dirs(path.parent_path()));
  std::string content(kKeyMagic);
  content += util::random_bytes(kKeySize);
  fs::AtomicWriteOptions options;
  options.temp_prefix = ".secret-key-";
  options.mode = 0600;
  auto made = fs::create_file_atomic(path, content, options);
  secure_wipe(content);
  if (!made.ok()) return Error("secret key could not be created").because(made.error());
  // The key is read back from the file rather than taken from content, so the one used is the one
  // that landed, even if another process made it.
  TX_ASSIGN_OR_RETURN(KeyRead second, read_key(path, key));
  if (second != KeyRead::ok) return Error("secret key could not be created").because(path.string());
  return ok_status();
}

// Frees the context on every return path. EVP_CIPHER_CTX_free accepts null, so a failed allocation
// needs no special case here; the callers test ctx before using it.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

LocalKeyProtector::LocalKeyProtector(fsys::path key_file) : key_file_(std::move(key_file)) {}

Result<std::string> LocalKeyProtector::protect(std::string_view plain) {
  // The cipher takes int lengths; secrets are tokens and keys, far below.
  if (plain.size() > (1u << 30)) return Error("secret is too large to protect");
  KeyBytes key;
  TX_TRY(load_or_create_key(key_file_, key));

  std::string blob(kBlobMagic);
  blob.push_back(static_cast<char>(kBlobVersion));
  blob += util::random_bytes(kNonceSize);
  // Offset of the ciphertext, 4 + 12 = 16. The resize makes room for ciphertext and tag, so a
  // one-byte secret gives a blob of 16 + 1 + 16 = 33 bytes.
  const std::size_t body = blob.size();
  blob.resize(body + plain.size() + kTagSize);

  CipherCtx c;
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The update with a null output feeds the header in as authenticated data. The
  // tag can be fetched only after the final call. The first failing step stops the chain.
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes_of(blob) + kHeaderSize) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes_of(blob), kHeaderSize) == 1 &&
            (plain.empty() ||
             EVP_EncryptUpdate(c.ctx, bytes_of(blob) + body, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, bytes_of(blob) + body + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, bytes_of(blob) + body + plain.size()) == 1;
  if (!ok) {
    secure_wipe(blob);
    return Error("secret could not be protected");
  }
  return blob;
}

Result<SecretString> LocalKeyProtector::unprotect(std::string_view blob) {
  // The size limits mirror protect(): the largest blob accepted is that of the largest secret it
  // takes. The lower bound also keeps the index and substr calls below within the blob.
  if (blob.size() > (1u << 30) + kHeaderSize + kNonceSize + kTagSize ||
      blob.size() < kHeaderSize + kNonceSize + kTagSize || blob.substr(0, kBlobMagic.size()) != kBlobMagic) {
    return Error("protected data is invalid").with_kind(kNotProtectedKind);
  }
  if (static_cast<unsigned char>(blob[kBlobMagic.size()]) != kBlobVersion) {
    return Error("protected data has an unsupported version");
  }
  KeyBytes key;
  auto read = read_key(key_file_, key);
  if (!read.ok()) return std::move(read).error();
  // No key is made here, since a new one could not open a blob that already exists.
  if (*read == KeyRead::missing) return Error("secret key is missing").because(key_file_.string());

  const std::string_view nonce = blob.substr(kHeaderSize, kNonceSize);
  const std::string_view cipher = blob.substr(kHeaderSize + kNonceSize, blob.size() - kHeaderSize - kNonceSize - kTagSize);
  // A copy, because the call that sets the tag takes a non-const pointer.
  std::string tag(blob.substr(blob.size() - kTagSize));
  std::string plain(cipher.size(), '\0');

  CipherCtx c;
  int len = 0;
  // Same order as in protect(), except that the expected tag is set before the final call, which
  // is where it is compared. Until then plain holds unverified bytes, so a failure wipes them and
  // returns none.
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes_of(nonce)) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes_of(blob), kHeaderSize) == 1 &&
            (cipher.empty() ||
             EVP_DecryptUpdate(c.ctx, bytes_of(plain), &len, bytes_of(cipher), static_cast<int>(cipher.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, bytes_of(plain) + cipher.size(), &len) == 1;
  if (!ok) {
    secure_wipe(plain);
    return Error("protected data could not be verified");
  }
  return SecretString(std::move(plain));
}

Result<fsys::path> default_secret_key_path() {
  TX_ASSIGN_OR_RETURN(auto config, user_config_dir());
  return config / "tessarix" / "secret.key";
}

namespace {
std::mutex g_protector_mu;
std::shared_ptr<SecretProtector> g_protector;  // guarded by g_protector_mu

// Returns a counted copy, so the protector stays alive during a call even if another thread
// installs a different one meanwhile.
std::shared_ptr<SecretProtector> current_protector() {
  std::lock_guard lock(g_protector_mu);
  return g_protector;
}

// Stands in when the key's folder is unknown: every call fails, nothing is
// ever stored unprotected.
class UnavailableProtector final : public SecretProtector {
 public:
  explicit UnavailableProtector(Error why) : why_(std::move(why)) {}
  Result<std::string> protect(std::string_view) override { return why_; }
  Result<SecretString> unprotect(std::string_view) override { return why_; }

 private:
  Error why_;
};
}  // namespace

SecretProtector& default_secret_protector() {
  std::lock_guard lock(g_protector_mu);
  if (!g_protector) {
    auto path = default_secret_key_path();
    if (path.ok()) {
      g_protector = std::make_shared<LocalKeyProtector>(*path);
    } else {
      g_protector = std::make_shared<UnavailableProtector>(Error("secret key location is unknown").because(path.error()));
    }
  }
  return *g_protector;
}

void set_default_secret_protector(std::shared_ptr<SecretProtector> protector) {
  std::lock_guard lock(g_protector_mu);
  g_protector = std::move(protector);
}

Result<std::string> protect_secret(std::string_view plain) {
  auto held = current_protector();
  // current_protector() has released the mutex by now; default_secret_protector() locks it again,
  // and std::mutex must not be locked twice by one thread.
  return held ? held->protect(plain) : default_secret_protector().protect(plain);
}

Result<SecretString> unprotect_secret(std::string_view blob) {
  auto held = current_protector();
  return held ? held->unprotect(blob) : default_secret_protector().unprotect(blob);
}

}  // namespace tessarix::platform
