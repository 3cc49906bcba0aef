#pragma once
// The TLS side of HTTPS: a server context that speaks TLS 1.2 or later, with the certificate
// chain and the private key read from PEM files.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/result.h"

namespace http {

// Fails, naming the file and OpenSSL's reason, when a file cannot be read, holds no
// certificate or key, or the key does not belong to the certificate.
base::Result<std::unique_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const std::string& cert_file, const std::string& key_file);

}  // namespace http
