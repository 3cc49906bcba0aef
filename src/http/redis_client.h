#pragma once
// A small client for one Redis server, shared by the session store and the login lockout of
// replicas. It is the only code that speaks to hiredis; callers see plain values.
//
// Connections: a request thread leases an idle connection, or opens a new one when none is
// idle, and gives it back when its command is answered; a connection that failed is closed,
// never given back, so the next command connects again. At most kMaxIdle connections wait
// idle; how many are open at once is bounded by the threads that send commands. Nothing
// waits for a lease.
//
// Every wait is bounded: connecting by `timeout` (name resolution aside: give an address, not
// a name, for a strict bound) and each command's writes and reads by `timeout` again. A
// connection authenticates with AUTH when a password is set; the password never reaches
// an error text or the log.
//
// Thread-safe: Command and Ping may be called from any thread; the idle list has one lock,
// held only to take or give back a connection, never across I/O.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct redisContext;

namespace http {

struct RedisSettings {
  std::string host;
  int port = 6379;
  std::string password;  // empty: no AUTH
  std::chrono::milliseconds timeout{2000};
};

// Reads "host:port" or "host:port,password" (the password is everything after the first
// comma; an IPv6 host in square brackets). The port is required and lies in 1..65535.
base::Result<RedisSettings> ParseRedisSettings(std::string_view text);

// One reply of the server, copied out of hiredis. An error reply never appears here: it is
// an Error of Command.
struct RedisReply {
  enum class Kind { kNil, kInteger, kString, kStatus, kArray };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string text;  // kString and kStatus
  std::vector<RedisReply> elements;
};

class RedisClient {
 public:
  static constexpr size_t kMaxIdle = 16;

  // Opens nothing yet: the first command, or Ping, connects.
  explicit RedisClient(RedisSettings settings);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // "host:port", for log lines (never the password).
  const std::string& Address() const { return address_; }

  // Sends one command, each argument as one binary-safe string, and returns its reply. An
  // error when the server cannot be reached, refuses the password, does not answer in
  // time (kUnavailable or kTimedOut), or answers with an error reply (kFailed, the server's
  // text). A connection that was idle and turns out to have been closed by the server is
  // replaced once, at once, by a new connection (the other idle ones are dropped too); the
  // command may then have run twice only when the server closed the connection after
  // running it and before answering. Each wait (connecting, AUTH's reply, the command's
  // reply) lasts at most the time-out.
  base::Result<RedisReply> Command(std::span<const std::string_view> args);
  base::Result<RedisReply> Command(std::initializer_list<std::string_view> args) {
    return Command(std::span<const std::string_view>(args.begin(), args.size()));
  }

  // Connects (or reuses a connection) and sends PING.
  base::Error Ping();

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

  base::Result<ContextPtr> connect() const;
  void giveBack(ContextPtr context);

  const RedisSettings settings_;
  const std::string address_;

  std::mutex mu_;
  std::vector<ContextPtr> idle_;  // guarded by mu_
};

}  // namespace http
