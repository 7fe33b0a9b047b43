// A loopback HTTPS server whose certificate a test authority signed, and
// the test switch that lets reference media come from it.
//
//   TestHttps https;
//   https.serve("/a.png", bytes);
//   SwitchScope scope(&https);        // TESSARIX_MEDIA_TEST_HTTPS set
//   fetch_reference_media("https://localhost/a.png");
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "core/util/test_switches.h"
#include "src/local_api/media/reference_media.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::local_api::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* x = X509_new();
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // The start lies 60 seconds back so that a certificate used at once does not count as not yet
  // valid; it expires after an hour.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself and is signed with its own key below, which is
  // how the authority is made.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    // Host names are matched against this list, so a test URL must use one of them or 127.0.0.1.
    add(NID_subject_alt_name, "DNS:localhost,DNS:media.test,DNS:other.test,IP:127.0.0.1");
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

// A null pointer leaves its part out of the file; the key is written unencrypted.
inline void write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// A loopback HTTPS server whose certificate a test CA signed.
struct TestHttps {
  // Declared first, so it is destroyed last, after the server started from its files.
  testkit::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> requests{0};

  TestHttps() {
    EVP_PKEY* ca_key = EVP_RSA_gen(2048);
    X509* ca = make_cert(ca_key, "Tessarix test CA", nullptr, nullptr, true);
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = make_cert(key, "localhost", ca, ca_key, false);
    write_pem(dir / "ca.pem", ca, nullptr);
    write_pem(dir / "cert.pem", cert, nullptr);
    write_pem(dir / "key.pem", nullptr, key);
    X509_free(ca);
    X509_free(cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    // Runs before routing, so paths without a route are counted too; Unhandled lets the normal
    // lookup go on.
    server->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(5ms);
  }
  ~TestHttps() {
    // The thread sits in listen_after_bind until stop, so joining first would wait forever.
    server->stop();
    thread.join();
  }
  void serve(const std::string& path, std::string body, const std::string& type = "application/octet-stream") {
    server->Get(path, [body = std::move(body), type](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, type);
    });
  }
  void redirect(const std::string& path, const std::string& location, int status = 302) {
    server->Get(path, [location, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
    });
  }
  std::string switch_value() const { return std::to_string(port) + ":" + (dir / "ca.pem").string(); }
};

// Sets the test switch (or clears it) and the settings for one test.
struct SwitchScope {
  // Copied before the constructor body shortens the timeout, so the destructor can put the earlier
  // settings back.
  ReferenceMediaSettings saved = reference_media_settings();
  explicit SwitchScope(const TestHttps* peer) {
    util::enable_test_switches();
    if (peer) setenv("TESSARIX_MEDIA_TEST_HTTPS", peer->switch_value().c_str(), 1);
    else unsetenv("TESSARIX_MEDIA_TEST_HTTPS");
    reference_media_settings().connect_timeout = 700ms;
  }
  ~SwitchScope() {
    // The variable is removed, not set back to an earlier value, so scopes must not be nested.
    unsetenv("TESSARIX_MEDIA_TEST_HTTPS");
    reference_media_settings() = saved;
  }
};

}  // namespace tessarix::local_api::testing
