// PUT /api/v1/:table/:id: changes the columns that the JSON body names.

#include "controllers/base_controller.h"
#include "controllers/dynamic_controller.h"
#include "controllers/json_body.h"
#include "controllers/row_change.h"
#include "controllers/statements.h"
#include "controllers/table_lookup.h"

namespace controllers {

// Each stage that fails sends its own reply and returns, so the row change runs only once the
// table, the id and every remaining member have passed.
void DynamicController::Put(Context& ctx) {
  auto table = LookupTable(ctx);
  if (!table) return;
  const models::ModelConfig& model = *table->model;
  if (!CheckAllowed(ctx, model.AllowPut)) return;
  std::string_view id = ctx.Param("id");
  if (id.empty()) {
    jsonError(ctx, ApiError::kIdRequired);
    return;
  }
  // Read in place: the text values bound below view the body itself.
  auto members = ReadBodyMembers(ctx.req.body);
  if (!members.ok()) {
    jsonError(ctx, ApiError::kInvalidJson, &members.error());
    return;
  }
  // Erased before the emptiness test, so a body naming nothing but the key gets kNoDataForUpdate.
  base::EraseMember(members.value(), model.PKColumn);  // a record's key is never changed
  if (members.value().empty()) {
    jsonError(ctx, ApiError::kNoDataForUpdate);
    return;
  }

  // Filled over the whole body before any reply; unknown names are then reported ahead of locked
  // ones, and locked ones ahead of a bad value.
  NameList invalid, locked;
  std::vector<std::string_view> set_columns;
  std::vector<db::Value> args;
  base::Error bad_value;
  for (const base::JsonMember& member : members.value()) {
    std::string_view name = member.name;
    if (!model.AllowedFields.contains(name)) {
      invalid.Add(name);
    } else if (model.LockedFields.contains(name)) {
      locked.Add(name);
    } else if (auto value = MemberValue(member); !value.ok()) {
      // A later bad value replaces an earlier one, so the reply carries the last.
      bad_value = base::Error(std::string(name) + ": " + value.error().detail());
    } else {
      // Both vectors grow together, so set_columns[k] belongs to args[k].
      set_columns.push_back(name);
      args.push_back(std::move(value).value());
    }
  }
  if (!invalid.empty()) {
    jsonErrorMsg(ctx, ApiError::kInvalidFields, invalid.text());
    return;
  }
  if (!locked.empty()) {
    jsonErrorMsg(ctx, ApiError::kLockedFields, locked.text());
    return;
  }
  if (bad_value) {
    jsonError(ctx, ApiError::kUpdateError, &bad_value);
    return;
  }
  // The id goes after the column values: with two columns to set, it is args[2].
  args.emplace_back(std::string(id));

  RunRowChange(ctx, UpdateSQL(table->name, set_columns, model.PKColumn), args,
               ApiError::kUpdateError, "updated_success");
}

}  // namespace controllers
