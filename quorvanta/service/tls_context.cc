#include "quorvanta/service/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <string_view>

#include "quorvanta/core/errors.h"
#include "quorvanta/core/files.h"
#include "quorvanta/core/text.h"

namespace quorvanta {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view kIdentityRefused =
    "client certificate must name exactly one URI subject alternative name";

// Mozilla's "intermediate" TLS 1.2 suites: ECDHE key exchange, AEAD only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sessions of one gate are resumable only with it (required for resumption
// whenever client certificates are verified).
constexpr unsigned char kSessionContext[] = "quorvanta-gate";

// The first queued OpenSSL error as text (the queue is then cleared), or
// `fallback`.
std::string openssl_reason(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string out(fallback);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// The URI names of a certificate's subject alternative names; nullopt when
// the extension is present more than once or cannot be decoded.
std::optional<std::vector<std::string_view>> uri_names(
    const X509& certificate, std::unique_ptr<GENERAL_NAMES, NamesFree>& keep) {
  int critical = 0;
  keep.reset(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(&certificate, NID_subject_alt_name, &critical, nullptr)));
  std::vector<std::string_view> out;
  if (!keep) {
    ERR_clear_error();
    // -1: no such extension; anything else (repeated, undecodable) refuses.
    if (critical == -1) return out;
    return std::nullopt;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(keep.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(keep.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<std::size_t>(ASN1_STRING_length(uri)));
  }
  return out;
}

std::optional<std::string> identity_or_nullopt(const X509& certificate) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> keep;
  auto uris = uri_names(certificate, keep);
  if (!uris || uris->size() != 1) return std::nullopt;
  std::string_view uri = uris->front();
  // Printable ASCII only: the identity is compared with request members
  // and written into log lines.
  for (char c : uri) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return std::nullopt;
  }
  if (is_blank(uri)) return std::nullopt;
  return std::string(uri);
}

// Refuses, during the handshake, a client certificate that verified but
// names no usable identity, so such a client is never served at all.
int verify_client(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  const X509* leaf = X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr || !identity_or_nullopt(*leaf)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

std::unique_ptr<BIO, BioFree> memory_bio(const std::string& bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

void load_client_ca(SSL_CTX* ctx, const fs::path& path) {
  const std::string pem = read_regular_file(path, "tls_client_ca_file");
  auto bio = memory_bio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  ERR_clear_error();
  for (;;) {
    std::unique_ptr<X509, X509Free> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca) break;
    // The store and the list each take a reference of their own.
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1)
      throw InvalidInput("tls_client_ca_file cannot be used: " + path.string() + " (" +
                         openssl_reason("certificate refused") + ")");
    ++count;
  }
  // The loop ends at the first block that is no certificate: the end of
  // the file after at least one, or a fault.
  const unsigned long e = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  if (count == 0 || (e != 0 && !clean_end))
    throw InvalidInput("tls_client_ca_file holds no usable PEM certificate: " + path.string() +
                       " (" + openssl_reason("no certificate") + ")");
  ERR_clear_error();
}

}  // namespace

std::shared_ptr<ssl::context> make_server_tls_context(const TlsServerFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
    throw InvalidInput("TLS cipher list refused: " + openssl_reason("no cipher"));

  const std::string chain = read_regular_file(files.certificate_file, "tls_cert_file");
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(chain), ec);
  if (ec) {
    ERR_clear_error();
    throw InvalidInput("tls_cert_file holds no usable PEM certificate: " +
                       files.certificate_file.string() + " (" + ec.message() + ")");
  }

  std::string pem = read_regular_file(files.private_key_file, "tls_key_file", {.owner_only = true});
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  {
    auto bio = memory_bio(pem);
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) {
    ERR_clear_error();
    throw InvalidInput("tls_key_file holds no usable unencrypted PEM private key: " +
                       files.private_key_file.string());
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    throw InvalidInput("tls_key_file " + files.private_key_file.string() +
                       " does not belong to the certificate in tls_cert_file " +
                       files.certificate_file.string());
  }

  if (files.client_ca_file) {
    load_client_ca(ctx, *files.client_ca_file);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_client);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(ctx, static_cast<long>(kTlsSessionLifetime.count()));
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  return context;
}

std::string certificate_identity(const X509& certificate) {
  auto identity = identity_or_nullopt(certificate);
  if (!identity) throw PermissionDenied(std::string(kIdentityRefused));
  return std::move(*identity);
}

std::optional<std::string> peer_identity(const SSL* ssl) {
  const X509* peer = SSL_get0_peer_certificate(ssl);
  if (peer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  return certificate_identity(*peer);
}

}  // namespace quorvanta
