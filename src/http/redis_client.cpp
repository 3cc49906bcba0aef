#include "http/redis_client.h"

#include <hiredis/hiredis.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace http {
namespace {

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

RedisReply copyReply(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.kind =
          reply.type == REDIS_REPLY_STRING ? RedisReply::Kind::kString : RedisReply::Kind::kStatus;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(reply.elements);
      for (size_t i = 0; i < reply.elements; ++i)
        out.elements.push_back(copyReply(*reply.element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::kNil;
  }
  return out;
}

// Sends one command on `context`. A null reply means the connection failed; its err and
// errstr say how.
ReplyPtr send(redisContext* context, std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return ReplyPtr(static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

base::Error connectionError(const std::string& address, const redisContext& context) {
  // A receive or send time-out shows as an I/O error with EAGAIN.
  const bool timed_out = context.err == REDIS_ERR_IO &&
                         (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT);
  return base::Error(timed_out ? base::ErrorCode::kTimedOut : base::ErrorCode::kUnavailable,
                     "Redis at " + address + ": " + context.errstr);
}

}  // namespace

base::Result<RedisSettings> ParseRedisSettings(std::string_view text) {
  RedisSettings settings;
  const size_t comma = text.find(',');
  std::string_view where = text.substr(0, comma);
  if (comma != std::string_view::npos) settings.password = std::string(text.substr(comma + 1));
  // A mistyped separator or a URL leaves the password inside the address, so no reason below
  // shows the text, and a host holds only the characters of a name or an address: the host
  // is logged once connected, or with the reason connecting failed.
  const size_t colon = where.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error("the Redis address has no port; write host:port or host:port,password");
  }
  std::string_view host = where.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const bool plain_host = std::all_of(host.begin(), host.end(), [bracketed](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || (bracketed && (c == ':' || c == '%'));
  });
  if (!plain_host) {
    return base::Error(
        "the Redis host is not a host name or an address; write host:port or "
        "host:port,password");
  }
  const std::string_view port = where.substr(colon + 1);
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return base::Error(
        "the Redis address is not host:port with a port from 1 to 65535; write host:port or "
        "host:port,password");
  }
  settings.host = std::string(host);
  settings.port = number;
  return settings;
}

void RedisClient::ContextDeleter::operator()(redisContext* context) const {
  redisFree(context);
}

RedisClient::RedisClient(RedisSettings settings)
    : settings_(std::move(settings)),
      address_(settings_.host + ":" + std::to_string(settings_.port)) {}

RedisClient::~RedisClient() = default;

base::Result<RedisClient::ContextPtr> RedisClient::connect() const {
  const timeval tv = toTimeval(settings_.timeout);
  ContextPtr context(redisConnectWithTimeout(settings_.host.c_str(), settings_.port, tv));
  if (!context) {
    return base::Error(base::ErrorCode::kUnavailable,
                       "Redis at " + address_ + ": no memory for a connection");
  }
  if (context->err != 0) return connectionError(address_, *context);
  if (redisSetTimeout(context.get(), tv) != REDIS_OK) return connectionError(address_, *context);
  if (!settings_.password.empty()) {
    const std::string_view auth[] = {"AUTH", settings_.password};
    ReplyPtr reply = send(context.get(), auth);
    if (!reply) return connectionError(address_, *context);
    if (reply->type == REDIS_REPLY_ERROR) {
      // The server's text names no password; it is kept for the reason (WRONGPASS, or AUTH
      // given to a server without one).
      return base::Error(
          base::ErrorCode::kUnavailable,
          "Redis at " + address_ + " refused the password: " + std::string(reply->str, reply->len));
    }
  }
  return context;
}

void RedisClient::giveBack(ContextPtr context) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(context));
}

base::Result<RedisReply> RedisClient::Command(std::span<const std::string_view> args) {
  for (int attempt = 0;; ++attempt) {
    ContextPtr context;
    if (attempt == 0) {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        context = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    const bool reused = context != nullptr;
    if (!context) {
      auto opened = connect();
      if (!opened.ok()) return opened.error();
      context = std::move(opened).value();
    }
    ReplyPtr reply = send(context.get(), args);
    if (!reply) {
      // An idle connection the server has closed (a restart, its idle time-out) fails at
      // once with end of file or a reset; the other idle ones most likely went the same way,
      // so all are dropped and a fresh connection is tried instead. A time-out is not
      // retried: the wait stays bounded by one time-out.
      const bool closed = context->err == REDIS_ERR_EOF ||
                          (context->err == REDIS_ERR_IO && (errno == ECONNRESET || errno == EPIPE));
      base::Error err = connectionError(address_, *context);
      if (reused && closed && attempt == 0) {
        std::vector<ContextPtr> stale;
        {
          std::lock_guard lock(mu_);
          stale.swap(idle_);
        }
        continue;  // `stale` closes its connections outside the lock
      }
      return err;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      std::string text(reply->str, reply->len);
      giveBack(std::move(context));
      return base::Error("Redis at " + address_ + " answered: " + text);
    }
    RedisReply copied = copyReply(*reply);
    giveBack(std::move(context));
    return copied;
  }
}

base::Error RedisClient::Ping() {
  auto reply = Command({"PING"});
  if (!reply.ok()) return reply.error();
  return {};
}

}  // namespace http
