// Bearer tokens against PyJWT, a JSON Web Token implementation written independently of
// this one: tokens we issue must verify there, and tokens it signs with an HMAC method must
// verify here. PyJWT comes from Debian's python3-jwt; the test is skipped without it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "base/json_parse.h"
#include "base/json_writer.h"
#include "middleware/token.h"

namespace {

using std::chrono::system_clock;

// Debian's interpreter, which sees Debian's python3-jwt; another python3 may come first on
// PATH without it.
constexpr const char* kPython = "/usr/bin/python3";

// Reads a JSON array of requests on standard input and prints one JSON array of answers.
// "decode" verifies a token as an HS256 token and answers its header and claims; "encode"
// signs claims with the method given ("none" signs with no key). A failure is answered as
// {"error": ...}. Without PyJWT it prints {"missing": ...} instead.
constexpr const char* kScript = R"(
import json, sys
try:
    import jwt
except ImportError as e:
    print(json.dumps({"missing": str(e)}))
    sys.exit(0)

def answer(req):
    try:
        if req["op"] == "decode":
            claims = jwt.decode(req["token"], req["secret"], algorithms=["HS256"])
            return {"header": jwt.get_unverified_header(req["token"]), "claims": claims}
        key = None if req["alg"] == "none" else req["secret"]
        return {"token": jwt.encode(req["claims"], key, algorithm=req["alg"])}
    except Exception as e:
        return {"error": type(e).__name__ + ": " + str(e)}

print(json.dumps([answer(r) for r in json.load(sys.stdin)]))
)";

struct Run {
  int status = -1;  // the exit status; -1 when killed or not started
  std::string out, err;
  std::string failure;  // why the run did not complete, when it did not
};

// Runs `kPython -I -c script` with `input` on its standard input and collects its output,
// killing it after `limit`. No shell is involved: the arguments go to execv as they are.
Run runPython(const std::string& script, const std::string& input,
              std::chrono::milliseconds limit) {
  Run run;
  int in[2], out[2], err[2];
  // The child's standard input is a socket so that writing to it after the child has gone
  // gives an error, with MSG_NOSIGNAL, instead of a SIGPIPE that would end the tests.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    run.failure = "socketpair failed";
    return run;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    run.failure = "pipe failed";
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    run.failure = "pipe failed";
    return run;
  }
  std::array<const char*, 5> argv = {kPython, "-I", "-c", script.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[1], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(kPython, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    for (int fd : {in[0], out[0], err[0]}) ::close(fd);
    run.failure = "fork failed";
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr size_t kMaxOutput = 1 << 20;
  size_t sent = 0;
  int to_child = in[0];
  if (input.empty()) ::shutdown(to_child, SHUT_WR);
  std::array<pollfd, 3> fds = {pollfd{to_child, POLLOUT, 0}, pollfd{out[0], POLLIN, 0},
                               pollfd{err[0], POLLIN, 0}};
  if (input.empty()) fds[0].fd = -1;
  std::array<std::string*, 3> sinks = {nullptr, &run.out, &run.err};
  while (fds[1].fd >= 0 || fds[2].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.failure = "python did not finish in time";
      break;
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      run.failure = "poll failed";
      break;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      ssize_t n =
          ::send(to_child, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();  // child gone
      if (sent == input.size()) {
        ::shutdown(to_child, SHUT_WR);
        fds[0].fd = -1;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (run.out.size() + run.err.size() > kMaxOutput) {
      run.failure = "python wrote more than expected";
      break;
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  ::close(to_child);
  if (!run.failure.empty()) ::kill(pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (run.failure.empty()) run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// One request to the script, written as JSON.
struct Request {
  std::string op = "";      // "decode" or "encode"
  std::string secret = "";  // always sent; "none" does not use it
  std::string token = "";   // decode
  std::string alg = "";     // encode
  std::string claims = "";  // encode: a JSON object's text
};

std::string requestsJson(const std::vector<Request>& requests) {
  std::string text;
  base::JsonWriter w(text, false);
  w.BeginArray();
  for (const Request& r : requests) {
    w.BeginObject();
    w.Key("alg");
    w.String(r.alg);
    auto claims = base::ParseJson(r.claims.empty() ? "{}" : r.claims);
    w.Key("claims");
    if (claims.ok()) {
      w.Value(claims.value());
    } else {
      ADD_FAILURE() << "bad claims text in the test: " << r.claims;
      w.Null();
    }
    w.Key("op");
    w.String(r.op);
    w.Key("secret");
    w.String(r.secret);
    w.Key("token");
    w.String(r.token);
    w.EndObject();
  }
  w.EndArray();
  return text;
}

// The answers of the script to `requests`, one per request; skips the test (setting
// `skipped`) when PyJWT is not there, and fails it when the script does not answer.
std::vector<boost::json::value> askPyJwt(const std::vector<Request>& requests,
                                         std::string& skipped) {
  if (::access(kPython, X_OK) != 0) {
    skipped = std::string(kPython) + " is missing; install python3 and python3-jwt " +
              "(scripts/install-deps) to check tokens against PyJWT";
    return {};
  }
  Run run = runPython(kScript, requestsJson(requests), std::chrono::seconds(30));
  if (!run.failure.empty() || run.status != 0) {
    ADD_FAILURE() << "python: " << run.failure << " status " << run.status << "\n" << run.err;
    return {};
  }
  auto answer = base::ParseJson(run.out);
  if (!answer.ok()) {
    ADD_FAILURE() << "python printed no JSON: " << run.out << "\n" << run.err;
    return {};
  }
  if (answer.value().is_object() && answer.value().as_object().contains("missing")) {
    skipped = "PyJWT is missing (" +
              std::string(answer.value().as_object().at("missing").as_string()) +
              "); install python3-jwt (scripts/install-deps) to check tokens against PyJWT";
    return {};
  }
  if (!answer.value().is_array() || answer.value().as_array().size() != requests.size()) {
    ADD_FAILURE() << "python answered " << run.out;
    return {};
  }
  auto& answers = answer.value().as_array();
  return std::vector<boost::json::value>(answers.begin(), answers.end());
}

const boost::json::value* member(const boost::json::value& v, std::string_view name) {
  return v.is_object() ? v.as_object().if_contains(name) : nullptr;
}

std::string text(const boost::json::value* v) {
  return v == nullptr ? "(absent)" : boost::json::serialize(*v);
}

int64_t wholeSeconds(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "ș" and "<&>" test the escaping and the UTF-8 of the payload; the secret is not ASCII.
const std::string kSecret =
    "interop-\xc8\x99"
    "ecret";

TEST(TokenInterop, IssuedTokensVerifyWithPyJwt) {
  struct Case {
    std::string name;
    int64_t user_id;
    std::string email;
    std::string decode_secret;  // the secret PyJWT checks with
    bool accepted;
  };
  const Case cases[] = {
      {"plain e-mail", 42, "ana@example.com", kSecret, true},
      {"escaped and non-ASCII e-mail", 7, "\xc8\x99tefan<&>\"x\"@example.ro", kSecret, true},
      {"user id past 2^53", 9007199254740993, "ion@example.ro", kSecret, true},
      {"negative user id", -1, "", kSecret, true},
      {"checked with another secret", 42, "ana@example.com", "another secret", false},
  };
  const system_clock::time_point now = system_clock::now();
  std::vector<Request> requests;
  for (const Case& c : cases) {
    auto token = middleware::SignToken(kSecret, c.user_id, c.email, now);
    ASSERT_TRUE(token.ok()) << token.error().detail();
    requests.push_back({.op = "decode", .secret = c.decode_secret, .token = token.value()});
  }
  std::string skipped;
  auto answers = askPyJwt(requests, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(answers.size(), std::size(cases));

  for (size_t i = 0; i < answers.size(); ++i) {
    const Case& c = cases[i];
    const boost::json::value& a = answers[i];
    SCOPED_TRACE(c.name);
    if (!c.accepted) {
      const boost::json::value* error = member(a, "error");
      ASSERT_NE(error, nullptr) << "PyJWT accepted it: " << boost::json::serialize(a);
      EXPECT_NE(text(error).find("InvalidSignatureError"), std::string::npos) << text(error);
      continue;
    }
    const boost::json::value* claims = member(a, "claims");
    ASSERT_NE(claims, nullptr) << "PyJWT refused it: " << boost::json::serialize(a);
    ASSERT_TRUE(claims->is_object()) << text(claims);
    EXPECT_EQ(text(member(a, "header")), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(claims->as_object().size(), 3u) << text(claims);
    const boost::json::value* email = member(*claims, "email");
    ASSERT_NE(email, nullptr);
    ASSERT_TRUE(email->is_string()) << text(email);
    EXPECT_EQ(std::string(email->as_string()), c.email);
    const boost::json::value* user_id = member(*claims, "user_id");
    ASSERT_NE(user_id, nullptr);
    ASSERT_TRUE(user_id->is_int64()) << text(user_id);
    EXPECT_EQ(user_id->as_int64(), c.user_id);
    const boost::json::value* exp = member(*claims, "exp");
    ASSERT_NE(exp, nullptr);
    ASSERT_TRUE(exp->is_int64()) << text(exp);
    EXPECT_EQ(exp->as_int64(), wholeSeconds(now) + 86400);
  }
}

TEST(TokenInterop, PyJwtTokensVerifyHere) {
  const int64_t now = wholeSeconds(system_clock::now());
  auto at = [&](int64_t offset) { return std::to_string(now + offset); };
  const std::string person = R"("email":"ana<&>@example.ro","user_id":42)";
  struct Case {
    std::string name;
    Request request;
    std::string error;  // empty: VerifyToken accepts it; else a fragment of its error
  };
  const Case cases[] = {
      {"HS256 with exp",
       {.op = "encode",
        .secret = kSecret,
        .alg = "HS256",
        .claims = "{" + person + R"(,"exp":)" + at(600) + "}"},
       ""},
      {"HS384 with exp",
       {.op = "encode",
        .secret = kSecret,
        .alg = "HS384",
        .claims = "{" + person + R"(,"exp":)" + at(600) + "}"},
       ""},
      {"HS512 with exp",
       {.op = "encode",
        .secret = kSecret,
        .alg = "HS512",
        .claims = "{" + person + R"(,"exp":)" + at(600) + "}"},
       ""},
      {"HS256 without exp",
       {.op = "encode", .secret = kSecret, .alg = "HS256", .claims = "{" + person + "}"},
       ""},
      {"HS384 without exp",
       {.op = "encode", .secret = kSecret, .alg = "HS384", .claims = "{" + person + "}"},
       ""},
      {"HS512 without exp",
       {.op = "encode", .secret = kSecret, .alg = "HS512", .claims = "{" + person + "}"},
       ""},
      {"HS256 with nbf passed and iat",
       {.op = "encode",
        .secret = kSecret,
        .alg = "HS256",
        .claims = "{" + person + R"(,"iat":)" + at(-60) + R"(,"nbf":)" + at(-60) + "}"},
       ""},
      {"HS256 expired",
       {.op = "encode",
        .secret = kSecret,
        .alg = "HS256",
        .claims = "{" + person + R"(,"exp":)" + at(-600) + "}"},
       "expired"},
      {"HS256 not valid yet",
       {.op = "encode",
        .secret = kSecret,
        .alg = "HS256",
        .claims = "{" + person + R"(,"nbf":)" + at(600) + "}"},
       "not valid yet"},
      {"HS256 with another secret",
       {.op = "encode", .secret = "another secret", .alg = "HS256", .claims = "{" + person + "}"},
       "signature does not match"},
      {"none",
       {.op = "encode", .alg = "none", .claims = "{" + person + "}"},
       "metoda de semnare neasteptata: none"},
  };
  std::vector<Request> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  std::string skipped;
  auto answers = askPyJwt(requests, skipped);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  ASSERT_EQ(answers.size(), std::size(cases));

  for (size_t i = 0; i < answers.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const boost::json::value* token = member(answers[i], "token");
    ASSERT_NE(token, nullptr) << "PyJWT did not sign: " << boost::json::serialize(answers[i]);
    ASSERT_TRUE(token->is_string());
    auto identity = middleware::VerifyToken(kSecret, token->as_string(), system_clock::now());
    if (c.error.empty()) {
      ASSERT_TRUE(identity.ok()) << identity.error().detail() << "\n" << text(token);
      EXPECT_EQ(boost::json::serialize(identity.value().user_id), "42");
      ASSERT_TRUE(identity.value().email.is_string());
      EXPECT_EQ(std::string(identity.value().email.as_string()), "ana<&>@example.ro");
    } else {
      ASSERT_FALSE(identity.ok()) << "accepted " << text(token);
      EXPECT_NE(identity.error().detail().find(c.error), std::string::npos)
          << identity.error().detail();
    }
  }
}

}  // namespace
