/*
 * Builds the server's TLS context step by step: protocol floor, options, certificate chain,
 * private key, then a check that the last two match. The first step that fails ends the work with
 * an error value, and the half-built context is freed with its owner.
 */
#include "http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace http {

namespace ssl = boost::asio::ssl;

base::Result<std::unique_ptr<ssl::context>> MakeTlsContext(const std::string& cert_file,
                                                           const std::string& key_file) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  // Borrowed from `context`, which still owns it; it must not be freed here.
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return base::Error("TLS: cannot require TLS 1.2 or later");
  }
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use, ec);
  if (ec) return base::Error("TLS: " + ec.message());
  // The overloads that take `ec` report failure through it instead of throwing.
  if (context->use_certificate_chain_file(cert_file, ec); ec) {
    return base::Error("TLS: the certificate file \"" + cert_file + "\": " + ec.message());
  }
  if (context->use_private_key_file(key_file, ssl::context::pem, ec); ec) {
    return base::Error("TLS: the key file \"" + key_file + "\": " + ec.message());
  }
  // Needs both files loaded, so it stays last. It catches a wrong pair while the context is made,
  // not at a client's handshake.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return base::Error("TLS: the key in \"" + key_file + "\" does not belong to the certificate");
  }
  return context;
}

}  // namespace http
