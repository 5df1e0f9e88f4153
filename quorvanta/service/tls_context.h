// The gate's TLS: a server context built from the deployment's PEM files,
// and the identity of a client from its verified certificate.
//
//   auto tls = make_server_tls_context({.certificate_file = "tls/gate.crt",
//                                       .private_key_file = "tls/gate.key",
//                                       .client_ca_file = "tls/clients-ca.crt"});
//   boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
//   stream.handshake(boost::asio::ssl::stream_base::server);
//   std::optional<std::string> who = peer_identity(stream.native_handle());
//
// The context speaks TLS 1.2 and 1.3 only (forward-secret AEAD suites for
// 1.2, the library's suites for 1.3), without compression or renegotiation.
// With a client CA file it asks every client for a certificate and fails
// the handshake of one that presents none, one that does not chain to that
// CA alone (the system's trust store is never consulted), an expired one, or
// one that does not name exactly one URI subject alternative name. Session
// resumption is on (a server-side session cache and session tickets, with
// a lifetime of kTlsSessionLifetime), so a client that reconnects skips the
// full handshake; a resumed session keeps the identity of the certificate it
// was made with.
//
// Thread-safety: building a context holds no shared state. The context is
// then only read by the streams that use it (OpenSSL locks its session
// cache itself), so one context serves every connection thread at once.
// peer_identity and certificate_identity are pure.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvanta {

// How long a TLS session may be resumed after its full handshake.
inline constexpr std::chrono::seconds kTlsSessionLifetime{300};

struct TlsServerFiles {
  // The server's certificate chain (PEM, leaf first).
  std::filesystem::path certificate_file;
  // Its unencrypted PEM private key: a regular file that neither group nor
  // others may access.
  std::filesystem::path private_key_file;
  // The CA (PEM, one or more certificates) that signs client certificates;
  // absent: clients are not asked for one.
  std::optional<std::filesystem::path> client_ca_file = std::nullopt;
};

// A server context over `files`. NotFound "cannot read <path>: <reason>"
// for a file that cannot be read; InvalidInput naming the configuration key
// and the file for a file that is not regular, a key file that group or
// others may access, a file without a usable PEM certificate or key, and a
// key that does not belong to the certificate. The key's bytes are wiped
// from memory once loaded and never appear in a message.
std::shared_ptr<boost::asio::ssl::context> make_server_tls_context(const TlsServerFiles& files);

// The identity a client certificate names: its one URI subject alternative
// name. PermissionDenied "client certificate must name exactly one URI
// subject alternative name" when it names none or several, or one that is
// blank or holds a control character.
std::string certificate_identity(const X509& certificate);

// The identity of the verified client of an established connection (also
// of a resumed session): nullopt when the client presented no certificate
// or it did not verify; otherwise as certificate_identity.
std::optional<std::string> peer_identity(const SSL* ssl);

}  // namespace quorvanta
