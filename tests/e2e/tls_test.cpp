// HTTPS beside plain HTTP, with a certificate that the test makes with the openssl tool:
// both answer, a session cookie set over HTTPS is Secure, TLS before 1.2 is refused, HTTP
// can be switched off, and a certificate that cannot be loaded stops start-up.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server_fixture.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = beast::http;
namespace ssl = asio::ssl;
using testing_support::FreePort;
using testing_support::HttpReply;
using testing_support::Process;
using testing_support::Server;
using testing_support::TempDir;

// Starts the real server on a loopback port with a throwaway certificate and talks to it as a
// verifying TLS client. The fixture creates the certificate in a temporary directory before each
// test, the configuration text points the server at it, and tlsGet trusts that same file. Two
// tests start the program through Server. The other two write the configuration files themselves
// and run Process directly, because they need HTTP off or expect the program to exit.
constexpr const char* kTables = R"({"tls_items": {"columns": ["id_", "name"]}})";

// Makes a self-signed certificate for 127.0.0.1 and its key in `dir`; false on failure.
bool makeCertificate(const TempDir& dir) {
  // The -nodes option leaves the key unencrypted, so nothing asks for a passphrase. The single
  // quotes keep a directory name with spaces as one shell word.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" +
      (dir.path() / "key.pem").string() + "' -out '" + (dir.path() / "cert.pem").string() +
      "' >/dev/null 2>&1";
  // Zero means that the shell found openssl and it succeeded; with the tool absent the shell
  // returns a non-zero status, which also gives false.
  return std::system(command.c_str()) == 0;
}

// One GET over TLS, verifying the server against `ca_file`; `configure` may narrow the
// client's protocol versions. The reply's status is 0 and its error set on failure.
HttpReply tlsGet(unsigned short port, const std::string& target, const std::string& ca_file,
                 void (*configure)(SSL_CTX*) = nullptr) {
  HttpReply reply;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  beast::error_code ec;
  // A self-signed certificate is its own issuer, so loading it as the authority is enough for the
  // chain to verify.
  ctx.load_verify_file(ca_file, ec);
  if (ec) {
    reply.error = "load_verify_file: " + ec.message();
    return reply;
  }
  ctx.set_verify_mode(ssl::verify_peer);
  // This has to run before the stream is built: the stream's SSL object takes its settings from
  // the context on creation, and later changes to the context would not reach it.
  if (configure) configure(ctx.native_handle());
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
  beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // Connecting and the handshake share one error, so a refused protocol version is also reported
  // with the "connect: " prefix.
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    reply.error = "connect: " + ec.message();
    return reply;
  }
  bh::request<bh::empty_body> req(bh::verb::get, target, 11);
  req.set(bh::field::host, "127.0.0.1");
  bh::write(stream, req, ec);
  beast::flat_buffer buffer;
  bh::response<bh::string_body> res;
  // Reading only after a successful write keeps the first error for the message below.
  if (!ec) bh::read(stream, buffer, res, ec);
  if (ec) {
    reply.error = "exchange: " + ec.message();
    return reply;
  }
  return testing_support::ReplyOf(res);
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCertificate(dir_)) << "openssl could not make a certificate";
  }

  // The text ends with a newline so that a caller can append settings, as HttpCanBeSwitchedOff
  // does.
  std::string httpsConf(unsigned short port) const {
    return "jwt_secret = s\nlanguage = EN\nSessionOn = true\nEnableHTTPS = true\n"
           "HTTPSAddr = 127.0.0.1\nHTTPSPort = " +
           std::to_string(port) + "\nHTTPSCertFile = " + (dir_.path() / "cert.pem").string() +
           "\nHTTPSKeyFile = " + (dir_.path() / "key.pem").string() + "\n" +
           "db_type = sqlite\ndb_name = test.db\n";
  }
  std::string ca() const { return (dir_.path() / "cert.pem").string(); }

  // GoogleTest builds a new fixture object for each test, so certificates, configuration and logs
  // are not shared between tests.
  TempDir dir_;
};

TEST_F(Tls, HttpsAndHttpAnswerSideBySideAndOnlyHttpsCookiesAreSecure) {
  unsigned short tls_port = FreePort();
  Server server(dir_, httpsConf(tls_port), kTables);
  ASSERT_TRUE(server.Ready()) << dir_.Read("logs/app.log");

  HttpReply secure = tlsGet(tls_port, "/api/v1/tls_items", ca());
  ASSERT_NE(secure.status, 0) << secure.error;
  // ASSERT rather than EXPECT, since the next statement dereferences the header.
  ASSERT_TRUE(secure.Header("set-cookie")) << secure.status;
  EXPECT_NE(secure.Header("set-cookie")->find("; HttpOnly; Secure"), std::string::npos)
      << *secure.Header("set-cookie");
  HttpReply plain = server.Send("GET", "/api/v1/tls_items");
  ASSERT_TRUE(plain.Header("set-cookie")) << plain.status;
  EXPECT_EQ(plain.Header("set-cookie")->find("Secure"), std::string::npos)
      << *plain.Header("set-cookie");
  EXPECT_EQ(plain.status, secure.status);  // the same answer over either

  HttpReply health = tlsGet(tls_port, "/health", ca());
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_NE(dir_.Read("logs/app.log")
                .find("https server Running on https://127.0.0.1:" + std::to_string(tls_port)),
            std::string::npos);
}

TEST_F(Tls, VersionsBeforeTls12AreRefused) {
  unsigned short tls_port = FreePort();
  Server server(dir_, httpsConf(tls_port), kTables);
  ASSERT_TRUE(server.Ready()) << dir_.Read("logs/app.log");
  struct Case {
    const char* name;
    int version;
    bool accepted;
  } cases[] = {{"TLS 1.1", TLS1_1_VERSION, false},
               {"TLS 1.2", TLS1_2_VERSION, true},
               {"TLS 1.3", TLS1_3_VERSION, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda must convert to a plain function pointer and so cannot capture; a static variable
    // is reachable without capture and is set anew before each call.
    static int version;
    version = c.version;
    HttpReply r = tlsGet(tls_port, "/health", ca(), [](SSL_CTX* ctx) {
      SSL_CTX_set_security_level(ctx, 0);  // lets the client offer the old versions at all
      // Equal minimum and maximum pin the client to one version, so it cannot negotiate another
      // that the server would accept.
      SSL_CTX_set_min_proto_version(ctx, version);
      SSL_CTX_set_max_proto_version(ctx, version);
    });
    // A refused handshake leaves status 0, as would an unreachable server; the 1.2 and 1.3 cases
    // on the same port show that the server does answer.
    EXPECT_EQ(r.status, c.accepted ? 200 : 0) << r.error;
  }
}

TEST_F(Tls, HttpCanBeSwitchedOff) {
  unsigned short tls_port = FreePort(), http_port = FreePort();
  dir_.Write("conf/app.conf", httpsConf(tls_port) + "EnableHTTP = false\nHTTPPort = " +
                                  std::to_string(http_port) + "\n");
  dir_.Write("conf/tables.json", kTables);
  Process p(TABLEGATE_BINARY, dir_.path());
  HttpReply health;
  // Start-up is polled over TLS because HTTP is off. At most 200 attempts with 25 ms pauses give
  // about 5 s of waiting, plus the time of the attempts.
  for (int i = 0; i < 200 && health.status == 0; ++i) {
    health = tlsGet(tls_port, "/health", ca());
    if (health.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(health.status, 200) << health.error << dir_.Read("logs/app.log");
  // Checked only after HTTPS has been polled, so that a server still starting is not mistaken for
  // one with HTTP off.
  EXPECT_EQ(testing_support::HttpSend(http_port, "GET", "/health").status, 0);
  EXPECT_EQ(p.Signal(SIGTERM), 0);
}

TEST_F(Tls, ACertificateThatCannotBeLoadedStopsStartUp) {
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"missing certificate", "absent.pem", "key.pem"},
      {"missing key", "cert.pem", "absent.pem"},
      {"a key that is not the certificate's", "cert.pem", "other-key.pem"},
  };
  // The extra key uses the same curve as the certificate's, so the third case has two well-formed
  // files that differ only in not belonging together.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-out '" +
                         (dir_.path() / "other-key.pem").string() + "' 2>/dev/null")
                            .c_str()),
            0);
  dir_.Write("conf/tables.json", kTables);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the second and third cases could pass on the message logged by an earlier one.
    // Removing an absent file is not an error, which covers the first case.
    std::filesystem::remove(dir_.path() / "logs/app.log");
    // HTTP gets a free port and is not disabled, so the exit shows that a bad certificate stops
    // the whole program, not just its HTTPS side.
    dir_.Write("conf/app.conf",
               "jwt_secret = s\nlanguage = EN\nEnableHTTPS = true\nHTTPSAddr = 127.0.0.1\n"
               "HTTPSPort = " +
                   std::to_string(FreePort()) + "\nHTTPSCertFile = " + c.cert +
                   "\nHTTPSKeyFile = " + c.key + "\nHTTPAddr = 127.0.0.1\nHTTPPort = " +
                   std::to_string(FreePort()) + "\ndb_type = sqlite\ndb_name = test.db\n");
    Process p(TABLEGATE_BINARY, dir_.path());
    EXPECT_EQ(p.Wait(), 1);
    std::string log = dir_.Read("logs/app.log");
    // Only the beginning common to the three failures is matched, so the test does not tell which
    // file the server blamed.
    EXPECT_NE(log.find("ListenAndServe:  TLS: the "), std::string::npos) << log;
  }
}

}  // namespace
