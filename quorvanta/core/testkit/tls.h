// Test-only: certificate authorities and certificates made on the spot
// with the OpenSSL API (P-256 keys, SHA-256 signatures), for tests that
// speak TLS. Header-only and free of the test framework.
//
//   qvtest::TestCa ca;
//   qvtest::TestCertificate server = ca.issue({.dns_names = {"localhost"},
//                                              .ip_addresses = {"127.0.0.1"},
//                                              .server = true});
//   qvtest::TestCertificate robot = ca.issue({.uris = {"urn:robot:delivery-1"}});
//   robot.write(dir / "robot");  // robot.crt and robot.key (0600)
//
// client_tls_context gives a client's context that trusts one test CA and
// may present a client certificate (it needs libssl: quorvanta::service).
//
// Thread-safety: a TestCa issues from one thread at a time; certificates
// are plain values.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvanta/core/files.h"

namespace qvtest {

namespace tls_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

template <class Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM writing");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding extension");
  X509_EXTENSION_free(ext);
}

}  // namespace tls_detail

struct CertificateRequest {
  std::string common_name = "quorvanta test";
  // Subject alternative names, in this order: URIs, DNS names, IP
  // addresses. None at all: no subjectAltName extension.
  std::vector<std::string> uris = {};
  std::vector<std::string> dns_names = {};
  std::vector<std::string> ip_addresses = {};
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  // Extended key usage serverAuth (true) or clientAuth (false).
  bool server = false;
};

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  // Writes <stem>.crt and <stem>.key (owner-only) and returns the two
  // paths (certificate, key).
  std::pair<std::filesystem::path, std::filesystem::path> write(
      const std::filesystem::path& stem) const {
    std::filesystem::path crt = stem;
    crt += ".crt";
    std::filesystem::path key = stem;
    key += ".key";
    quorvanta::write_file(crt, certificate_pem);
    quorvanta::write_file(key, private_key_pem, 0600);
    return {crt, key};
  }
};

// A self-signed CA that issues certificates.
class TestCa {
 public:
  explicit TestCa(std::string common_name = "Quorvanta Test CA")
      : key_(tls_detail::new_key()), cert_(X509_new()) {
    using tls_detail::check;
    X509* c = cert_.get();
    init(c, common_name, -std::chrono::hours(1), std::chrono::hours(24 * 30));
    check(X509_set_issuer_name(c, X509_get_subject_name(c)) == 1, "issuer");
    check(X509_set_pubkey(c, key_.get()) == 1, "public key");
    tls_detail::add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    tls_detail::add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    tls_detail::add_extension(c, c, NID_subject_key_identifier, "hash");
    check(X509_sign(c, key_.get(), EVP_sha256()) > 0, "signing");
  }

  std::string certificate_pem() const {
    return tls_detail::pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert_.get()); });
  }
  // Writes the CA certificate to `path` and returns it.
  std::filesystem::path write_certificate(const std::filesystem::path& path) const {
    quorvanta::write_file(path, certificate_pem());
    return path;
  }

  TestCertificate issue(const CertificateRequest& request) const {
    using tls_detail::check;
    tls_detail::Key key = tls_detail::new_key();
    tls_detail::Cert cert(X509_new());
    X509* c = cert.get();
    init(c, request.common_name, request.not_before, request.not_after);
    check(X509_set_issuer_name(c, X509_get_subject_name(cert_.get())) == 1, "issuer");
    check(X509_set_pubkey(c, key.get()) == 1, "public key");
    tls_detail::add_extension(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    tls_detail::add_extension(c, cert_.get(), NID_key_usage, "critical,digitalSignature");
    tls_detail::add_extension(c, cert_.get(), NID_ext_key_usage,
                              request.server ? "serverAuth" : "clientAuth");
    tls_detail::add_extension(c, cert_.get(), NID_authority_key_identifier, "keyid");
    std::string names;
    auto add = [&](const char* kind, const std::string& value) {
      if (!names.empty()) names += ",";
      names += kind;
      names += value;
    };
    for (const auto& u : request.uris) add("URI:", u);
    for (const auto& d : request.dns_names) add("DNS:", d);
    for (const auto& i : request.ip_addresses) add("IP:", i);
    if (!names.empty()) tls_detail::add_extension(c, cert_.get(), NID_subject_alt_name, names);
    check(X509_sign(c, key_.get(), EVP_sha256()) > 0, "signing");
    TestCertificate out;
    out.certificate_pem = tls_detail::pem_of([&](BIO* b) { return PEM_write_bio_X509(b, c); });
    out.private_key_pem = tls_detail::pem_of([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
  }

 private:
  static void init(X509* c, const std::string& common_name, std::chrono::seconds not_before,
                   std::chrono::seconds not_after) {
    using tls_detail::check;
    check(c != nullptr, "allocation");
    check(X509_set_version(c, 2) == 1, "version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)) != nullptr, "serial");
    BN_free(bn);
    check(X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(not_before.count())) != nullptr,
          "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(not_after.count())) != nullptr,
          "validity");
    X509_NAME* name = X509_get_subject_name(c);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
  }

  tls_detail::Key key_;
  tls_detail::Cert cert_;
};

struct TlsClientOptions {
  // Presented when the server asks for one; none when null.
  const TestCertificate* certificate = nullptr;
  // Protocol versions offered (TLS1_1_VERSION and the like). Below TLS 1.2
  // the client also lowers its security level, so it really offers them.
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
};

// A client context that verifies the server against `server_ca` only.
inline std::shared_ptr<boost::asio::ssl::context> client_tls_context(
    const TestCa& server_ca, const TlsClientOptions& options = {}) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  tls_detail::check(SSL_CTX_set_min_proto_version(native, options.min_version) == 1 &&
                        SSL_CTX_set_max_proto_version(native, options.max_version) == 1,
                    "protocol versions");
  if (options.min_version < TLS1_2_VERSION)
    tls_detail::check(SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0") == 1, "ciphers");
  const std::string ca = server_ca.certificate_pem();
  ctx->add_certificate_authority(boost::asio::buffer(ca));
  ctx->set_verify_mode(ssl::verify_peer);
  if (options.certificate != nullptr) {
    ctx->use_certificate_chain(boost::asio::buffer(options.certificate->certificate_pem));
    ctx->use_private_key(boost::asio::buffer(options.certificate->private_key_pem),
                         ssl::context::pem);
  }
  return ctx;
}

}  // namespace qvtest
