// PUT /api/v1/:table/:id: changes the columns that the JSON body names.

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/json_body.h"
#include "controllers/row_change.h"
#include "controllers/table_lookup.h"
#include "messages/catalogue.h"

namespace controllers {
namespace {

void appendName(std::string& list, std::string_view name) {
  if (!list.empty()) list.append(", ");
  list.append(name);
}

}  // namespace

void DynamicController::Put(routers::Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  if (!CheckAllowed(ctx, model.AllowPut)) return;
  std::string_view id = ctx.Param("id");
  if (id.empty()) {
    jsonError(ctx, 400, "id_required");
    return;
  }
  auto object = ParseBodyObject(ctx.req.body);
  if (!object.ok()) {
    jsonError(ctx, 400, "invalid_json", &object.error());
    return;
  }
  object.value().erase(model.PKColumn);  // a record's key is never changed
  if (object.value().empty()) {
    jsonError(ctx, 400, "no_data_for_update");
    return;
  }

  std::string invalid, locked, set_list;
  std::vector<db::Value> args;
  base::Error bad_value;
  for (const auto& member : object.value()) {
    std::string_view name = member.key();
    if (!model.AllowedFields.contains(name)) {
      appendName(invalid, name);
    } else if (model.LockedFields.contains(name)) {
      appendName(locked, name);
    } else if (auto value = MemberValue(member.value()); !value.ok()) {
      bad_value = base::Error(std::string(name) + ": " + value.error().detail());
    } else {
      if (!set_list.empty()) set_list.append(", ");
      set_list.append(name).append(" = ?");
      args.push_back(std::move(value).value());
    }
  }
  if (!invalid.empty()) {
    jsonErrorMsg(ctx, 400, messages::Tf("invalid_fields", invalid));
    return;
  }
  if (!locked.empty()) {
    jsonErrorMsg(ctx, 400, messages::Tf("locked_fields", locked));
    return;
  }
  if (bad_value) {
    jsonError(ctx, 500, "update_error", &bad_value);
    return;
  }
  args.emplace_back(std::string(id));

  std::string sql =
      "UPDATE " + table->name + " SET " + set_list + " WHERE " + model.PKColumn + " = ?";
  RunRowChange(ctx, std::move(sql), args, "update_error", "updated_success");
}

}  // namespace controllers
