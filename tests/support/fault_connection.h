#pragma once
// A real connection wrapped so that one chosen statement fails, as a lost connection or a
// refused statement would. Counts every statement (Query, QueryReadOnly, Exec,
// ExecReturningKey) that reaches it, across all the connections of one FaultPlan.

#include <atomic>
#include <memory>

#include "db/connection.h"

namespace testing_support {

struct FaultPlan {
  std::atomic<int> statements{0};  // statements seen so far
  int fail_at = 0;                 // 1-based statement that fails; 0: none
  bool breaks = false;             // the failure also makes the connection unusable
};

class FaultConnection final : public db::Connection {
 public:
  FaultConnection(db::ConnectionPtr real, std::shared_ptr<FaultPlan> plan)
      : real_(std::move(real)), plan_(std::move(plan)) {}

  base::Error Query(std::string_view sql, std::span<const db::Value> args,
                    db::RowSink& sink) override {
    if (failNow()) return base::Error("injected failure");
    return real_->Query(sql, args, sink);
  }
  base::Error QueryReadOnly(std::string_view sql, db::RowSink& sink) override {
    if (failNow()) return base::Error("injected failure");
    return real_->QueryReadOnly(sql, sink);
  }
  base::Result<db::ExecResult> Exec(std::string_view sql,
                                    std::span<const db::Value> args) override {
    if (failNow()) return base::Error("injected failure");
    return real_->Exec(sql, args);
  }
  base::Result<std::optional<int64_t>> ExecReturningKey(std::string_view sql,
                                                        std::span<const db::Value> args) override {
    if (failNow()) return base::Error("injected failure");
    return real_->ExecReturningKey(sql, args);
  }
  base::Error Ping() override { return real_->Ping(); }
  bool Alive() override { return !broken_ && real_->Alive(); }
  bool Broken() const override { return broken_ || real_->Broken(); }

 private:
  bool failNow() {
    if (++plan_->statements != plan_->fail_at) return false;
    broken_ = plan_->breaks;
    return true;
  }

  db::ConnectionPtr real_;
  std::shared_ptr<FaultPlan> plan_;
  bool broken_ = false;
};

}  // namespace testing_support
