#include "http/redis_session_store.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/json_parse.h"

namespace http {
namespace {

// Creates the session only when its key is free, with its expiry, in one step: a key that
// never got its expiry would live for ever. Answers 1, or 0 when the id was taken.
constexpr std::string_view kStartScript = R"(
if redis.call('HSETNX', KEYS[1], 'live', '1') == 0 then return 0 end
redis.call('EXPIRE', KEYS[1], ARGV[1])
return 1)";

// Sets a value only while the session exists, so that a destroyed session stays gone.
constexpr std::string_view kSetScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return 1)";

// Drops every value but keeps the session, only while it exists.
constexpr std::string_view kClearScript = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('DEL', KEYS[1])
redis.call('HSET', KEYS[1], 'live', '1')
redis.call('EXPIRE', KEYS[1], ARGV[1])
return 1)";

std::string valueField(std::string_view name) {
  std::string field("v:");
  field.append(name);
  return field;
}

class RedisSession final : public Session {
 public:
  RedisSession(std::shared_ptr<RedisClient> client, std::string id, std::string key,
               std::string ttl)
      : client_(std::move(client)),
        id_(std::move(id)),
        key_(std::move(key)),
        ttl_(std::move(ttl)) {}

  const std::string& Id() const override { return id_; }

  base::Result<std::optional<boost::json::value>> Get(std::string_view name) override {
    const std::string field = valueField(name);
    auto reply = client_->Command({"HGET", key_, field});
    if (!reply.ok()) return reply.error();
    if (reply.value().kind != RedisReply::Kind::kString) {
      return std::optional<boost::json::value>();
    }
    auto parsed = base::ParseJson(reply.value().text);
    if (!parsed.ok()) {
      return base::Error("a session value in Redis is not JSON: " + parsed.error().detail());
    }
    return std::optional<boost::json::value>(std::move(parsed).value());
  }

  base::Error Set(std::string_view name, boost::json::value value) override {
    const std::string field = valueField(name);
    const std::string text = boost::json::serialize(value);
    auto reply = client_->Command({"EVAL", kSetScript, "1", key_, field, text, ttl_});
    if (!reply.ok()) return reply.error();
    return {};
  }

  base::Error Delete(std::string_view name) override {
    const std::string field = valueField(name);
    auto reply = client_->Command({"HDEL", key_, field});
    if (!reply.ok()) return reply.error();
    return {};
  }

  base::Error Clear() override {
    auto reply = client_->Command({"EVAL", kClearScript, "1", key_, ttl_});
    if (!reply.ok()) return reply.error();
    return {};
  }

 private:
  const std::shared_ptr<RedisClient> client_;
  const std::string id_;
  const std::string key_;
  const std::string ttl_;  // the maximum lifetime in seconds, as the expiry's argument
};

}  // namespace

RedisSessionStore::RedisSessionStore(std::shared_ptr<RedisClient> client,
                                     std::chrono::seconds max_lifetime, std::string prefix)
    : client_(std::move(client)),
      max_lifetime_(std::clamp(max_lifetime, std::chrono::seconds(1), kLongestLifetime)),
      prefix_(std::move(prefix)) {}

base::Result<SessionPtr> RedisSessionStore::Start() {
  const std::string ttl = std::to_string(max_lifetime_.count());
  // As in the memory store: a clash of 128 random bits is practically impossible, and
  // drawing again is still right.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto id = NewSessionId();
    if (!id.ok()) return id.error();
    std::string key = prefix_ + id.value();
    auto reply = client_->Command({"EVAL", kStartScript, "1", key, ttl});
    if (!reply.ok()) return reply.error();
    if (reply.value().kind == RedisReply::Kind::kInteger && reply.value().integer == 1) {
      return SessionPtr(
          std::make_shared<RedisSession>(client_, std::move(id).value(), std::move(key), ttl));
    }
  }
  return base::Error("three new session ids in a row were already in use");
}

base::Result<SessionPtr> RedisSessionStore::Find(std::string_view id) {
  if (!IsSessionId(id)) return SessionPtr();
  std::string key = prefix_;
  key.append(id);
  const std::string ttl = std::to_string(max_lifetime_.count());
  // EXPIRE answers whether the key exists and, if so, starts its idle time again: the
  // lookup and the use are one step.
  auto reply = client_->Command({"EXPIRE", key, ttl});
  if (!reply.ok()) return reply.error();
  if (reply.value().kind != RedisReply::Kind::kInteger || reply.value().integer != 1) {
    return SessionPtr();
  }
  return SessionPtr(std::make_shared<RedisSession>(client_, std::string(id), std::move(key), ttl));
}

base::Error RedisSessionStore::Destroy(std::string_view id) {
  if (!IsSessionId(id)) return {};
  std::string key = prefix_;
  key.append(id);
  auto reply = client_->Command({"DEL", key});
  if (!reply.ok()) return reply.error();
  return {};
}

}  // namespace http
