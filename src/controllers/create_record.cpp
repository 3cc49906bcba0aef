// POST /api/v1/:table: one new record from a JSON object; the reply carries its key.

#include <algorithm>
#include <array>
#include <variant>

#include "base/log.h"
#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/json_body.h"
#include "controllers/table_lookup.h"
#include "db/execute_insert.h"
#include "db/insert_sql.h"

namespace controllers {
namespace {

// {"<key column>": key, "message": ..., "success": true}, members in byte order.
std::string createdReply(const Context& ctx, std::string_view pk_column, const db::InsertKey& key) {
  enum Member { kKey, kMessage, kSuccess };
  // The key column's name differs per table, so its place among the members is found by sorting:
  // "id_" comes before "message", "product_id" between "message" and "success", "uuid" last. The
  // sort is stable, so a key column itself called "message" stays ahead of the reply's own text.
  std::array<std::pair<std::string_view, Member>, 3> members = {
      {{pk_column, kKey}, {"message", kMessage}, {"success", kSuccess}}};
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  base::JsonWriter w = ReplyWriter(ctx, body);
  w.BeginObject();
  for (const auto& [name, member] : members) {
    w.Key(name);
    switch (member) {
      case kKey:
        if (const int64_t* n = std::get_if<int64_t>(&key)) {
          w.Int(*n);
        } else if (const std::string* text = std::get_if<std::string>(&key)) {
          w.String(*text);
        } else {
          w.Null();
        }
        break;
      case kMessage:
        w.String(ctx.services.catalogue.T("created_success"));
        break;
      case kSuccess:
        w.Bool(true);
        break;
    }
  }
  w.EndObject();
  return body;
}

}  // namespace

void DynamicController::Post(Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  if (!CheckAllowed(ctx, model.AllowPost)) return;
  // Read in place: the text values bound below view the body itself.
  auto members = ReadBodyMembers(ctx.req.body);
  if (!members.ok()) {
    jsonError(ctx, ApiError::kInvalidJson, &members.error());
    return;
  }
  // Dropped before the field check, so a client that sends the key back is not refused for it. A
  // body with nothing but the key ends as kNoDataForUpdate.
  base::EraseMember(members.value(), model.PKColumn);  // the key is always the database's to give

  std::vector<std::string> columns;
  std::vector<db::Value> values;
  NameList rejected;
  base::Error bad_value;
  // The loop runs to the end before anything is answered, so one reply can list every rejected
  // name.
  for (const base::JsonMember& member : members.value()) {
    std::string_view name = member.name;
    // Being allowed is not enough: a field that is also hidden is rejected like an unknown one.
    if (!model.AllowedFields.contains(name) || model.HiddenFields.contains(name)) {
      rejected.Add(name);
      continue;
    }
    auto value = MemberValue(member);
    if (!value.ok()) {
      // A later unusable value replaces an earlier one, so the reply's log line names the last of
      // them.
      bad_value = base::Error(std::string(name) + ": " + value.error().detail());
      continue;
    }
    // Both vectors grow together: values[i] belongs to columns[i], the order in which the
    // statement binds them.
    columns.emplace_back(name);
    values.push_back(std::move(value).value());
  }
  // Rejected names come first: a body with both an unknown field and an array value is answered
  // with 400, not with the save error.
  if (!rejected.empty()) {
    jsonErrorMsg(ctx, ApiError::kInvalidFields, rejected.text());
    return;
  }
  // Without the test of bad_value, a body whose sole member is an array would be reported as
  // having no data.
  if (columns.empty() && !bad_value) {
    jsonError(ctx, ApiError::kNoDataForUpdate);
    return;
  }
  if (bad_value) {
    // Plain jsonError, since no statement has run: the reply is kSaveError's, but the database
    // error counter stays as it is.
    jsonError(ctx, ApiError::kSaveError, &bad_value);
    return;
  }

  const Services& services = ctx.services;
  std::string sql = db::InsertSQL(services.dialect, table->name, columns, model.PKColumn);
  auto key = db::ExecuteInsert(services.dialect, *services.pool, sql, values, model.PKColumn);
  if (!key.ok()) {
    jsonDatabaseError(ctx, ApiError::kSaveError, key.error());
    return;
  }
  // The row exists by now, so a NULL key is only logged; the reply is still 201, with null as the
  // key.
  if (std::holds_alternative<std::nullptr_t>(key.value())) {
    base::LogWarning("[API] a record of %s was stored, but its key column %s holds NULL",
                     table->name, model.PKColumn);
  }
  WriteReply(ctx, 201, createdReply(ctx, model.PKColumn, key.value()));
}

}  // namespace controllers
