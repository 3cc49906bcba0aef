/*
 * Builds the API description as one Boost.JSON tree and writes it out as text. Small helpers make
 * the schema, response and parameter fragments, the add functions hang operations on a shared
 * paths object, and the components section holds the targets of the references. Each table is
 * first reduced to a TableView, so later steps pick columns from lists already stripped of hidden
 * names. A table operation is added only after the route finder confirms that a sample request
 * lands on the table's own pattern. Session and static-token settings shape several sections at
 * once, which must stay in step.
 */
#include "controllers/openapi_document.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json_writer.h"
#include "base/text.h"
#include "controllers/query_language.h"

namespace controllers {
namespace {

namespace json = boost::json;

// Ends in a slash, so a table name is appended to it directly.
constexpr std::string_view kPrefix = "/api/v1/";
// These two patterns are compared as text with RouteHit::pattern, so they must be spelled as the
// route finder reports them. A mismatch drops the table operations from the document without an
// error.
constexpr std::string_view kTableRoute = "/api/v1/:table";
constexpr std::string_view kRecordRoute = "/api/v1/:table/:id";
// Any key: only the route it reaches counts, not a record.
constexpr std::string_view kSampleKey = "1";

// For "responses" and "NotFound" the target is "#/components/responses/NotFound". The name goes in
// unescaped and is not checked here, so it must match a member that components() adds.
json::object ref(std::string_view kind, std::string_view name) {
  std::string target = "#/components/";
  target.append(kind).append("/").append(name);
  return {{"$ref", target}};
}

json::object schemaRef(std::string_view name) {
  return ref("schemas", name);
}

json::object typed(std::string_view type) {
  return {{"type", type}};
}

// A list of types means that a value of any one of them is accepted, so {"string", "null"}
// describes nullable text.
json::object typed(std::initializer_list<std::string_view> types) {
  json::array list;
  for (std::string_view t : types) list.emplace_back(t);
  return {{"type", std::move(list)}};
}

// Keeps the order of the input, which therefore shows in the enums and required lists of the
// finished text.
json::array names(const std::vector<std::string>& list) {
  json::array out;
  for (const std::string& n : list) out.emplace_back(n);
  return out;
}

// {"description": ..., "content": {"application/json": {"schema": ...}}}
json::object jsonResponse(std::string_view description, json::value schema) {
  json::object media{{"schema", std::move(schema)}};
  return {{"description", description},
          {"content", json::object{{"application/json", std::move(media)}}}};
}

// "required" here makes the body itself mandatory. Which members it must hold is up to the schema.
json::object jsonBody(json::value schema) {
  json::object media{{"schema", std::move(schema)}};
  return {{"required", true}, {"content", json::object{{"application/json", std::move(media)}}}};
}

// A closed object: every member listed in `properties`, those of `required` always present.
json::object closedObject(json::object properties, std::vector<std::string> required) {
  // A name in `required` must also be in `properties`: with additional members forbidden, a name
  // in only the first list would give a schema that no object can satisfy.
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", names(required)},
          {"additionalProperties", false}};
}

json::object queryParam(std::string_view name, std::string_view description, json::value schema,
                        bool required = false) {
  json::object p{{"name", name}, {"in", "query"}, {"description", description}};
  // OpenAPI takes a parameter without "required" as optional, so the member is written only when
  // true.
  if (required) p["required"] = true;
  p["schema"] = std::move(schema);
  return p;
}

// The path of `table` under the prefix, with every byte that may not stand in a path segment
// as is percent-encoded (as clients must send it; the server decodes the path).
std::string tablePath(std::string_view table) {
  // The punctuation that RFC 3986 allows in a path segment. Slash and percent are not in it and
  // get encoded, and so do braces, which would otherwise read as an OpenAPI path template.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kPrefix);
  // The byte must be unsigned: a negative char would give a negative index into kHex below.
  for (unsigned char c : table) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low: a space, 0x20, becomes "%20" and the byte 0xC8 becomes "%C8".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The columns of one table as the document may show them.
struct TableView {
  std::string name;
  // Borrowed from the registry, and set by viewOf; the model must outlive the view.
  const models::ModelConfig* model = nullptr;
  std::vector<std::string> visible;    // in "columns", not hidden; configured order, once each
  std::vector<std::string> filtered;   // visible columns that listings filter and sort on
  std::vector<std::string> distinct;   // visible columns that "distinct" can name
  std::vector<std::string> creatable;  // members a creation accepts
  std::vector<std::string> updatable;  // members an update accepts
  // False when the key column is hidden or not configured at all. The key's name may then not be
  // written anywhere in the document.
  bool key_visible = false;
};

// Sorts the configured columns into the lists of a TableView in one pass. Hidden columns are
// dropped at the top of the loop, so none of the lists can hold one.
TableView viewOf(std::string name, const models::ModelConfig& model) {
  TableView v;
  v.name = std::move(name);
  v.model = &model;
  // Holds views into model.Columns, which stays unchanged while the loop runs.
  std::set<std::string_view> seen;
  for (const std::string& c : model.Columns) {
    // A repeated column fails the insert and is skipped, so the columns id, name, name give id and
    // name once each. Without this the enums would carry duplicates.
    if (model.HiddenFields.contains(c) || !seen.insert(c).second) continue;
    v.visible.push_back(c);
    // A secret column stays in the record schemas but is kept out of the filters and the sort
    // enum.
    if (!model.SecretFields.contains(c)) v.filtered.push_back(c);
    // "distinct" is lower-cased before it is looked up.
    if (base::ToLower(c) == c) v.distinct.push_back(c);
    // The key column is left out of both body lists. A locked column may be set at creation but
    // not changed later, so it goes into the first list only.
    if (c != model.PKColumn) {
      v.creatable.push_back(c);
      if (!model.LockedFields.contains(c)) v.updatable.push_back(c);
    }
  }
  v.key_visible = std::find(v.visible.begin(), v.visible.end(), model.PKColumn) != v.visible.end();
  return v;
}

// One Record of the table: every value text or null. Member names are the column names as
// the database reports them (some databases fold their case), so the listed visible
// columns are not the only names a Record may carry.
json::object recordSchema(const TableView& t) {
  // No column is marked as required: a reply whose names came back in another case would break
  // such a list.
  json::object properties;
  for (const std::string& c : t.visible) properties[c] = typed({"string", "null"});
  return {{"type", "object"},
          {"description", "One row of " + t.name + ": every value is text, or null for NULL."},
          {"properties", std::move(properties)},
          {"additionalProperties", typed({"string", "null"})}};
}

// A request body: the named columns with their new values. JSON strings are text, numbers
// and booleans are bound as such, null is NULL.
json::object valuesSchema(const std::vector<std::string>& columns, std::string_view description) {
  // With no columns the schema accepts nothing, since it asks for at least one member and allows
  // none.
  json::object properties;
  for (const std::string& c : columns) {
    properties[c] = typed({"string", "number", "boolean", "null"});
  }
  return {{"type", "object"},
          {"description", description},
          {"properties", std::move(properties)},
          {"minProperties", 1},
          {"additionalProperties", false}};
}

// Must agree with ParseListingRequest and its kDefaultLimit, or the document would state a default
// that the listing does not use.
int64_t defaultLimit(int64_t max_page_limit) {
  // As the listing computes it for a request without "limit": 10, cut to the largest page,
  // and 10 again when that leaves less than 1.
  int64_t limit = std::min<int64_t>(10, max_page_limit);
  // A largest page of 50 gives 10, one of 5 gives 5, and one of 0 gives 10.
  return limit < 1 ? 10 : limit;
}

// What a filter with operator `op` keeps, in words.
std::string filterMeaning(std::string_view op) {
  // The whole names are tested first because "iexact" and "isnull" also begin with an i, which the
  // code below takes as the mark of a case-insensitive form. The operator must not be empty, since
  // its first character is read there; callers pass "exact" for a bare column.
  if (op == "exact") return "equal to the value.";
  if (op == "iexact") return "equal to the value, ignoring case where the database can.";
  if (op == "gt") return "greater than the value.";
  if (op == "gte") return "greater than or equal to the value.";
  if (op == "lt") return "less than the value.";
  if (op == "lte") return "less than or equal to the value.";
  if (op == "isnull") return "NULL when the value is 1 or true (in any case), not NULL otherwise.";
  // contains, startswith, endswith and their case-insensitive forms.
  std::string out(op.front() == 'i' ? op.substr(1) : op);
  // For "icontains" the text so far is "contains", and the leading i is still read from `op` to
  // choose the ending about case.
  out.append(" the value (LIKE: % and _ in it are wildcards");
  out.append(op.front() == 'i' ? "; case ignored where the database can)." : ").");
  return out;
}

// Lists the paging, sort and distinct parameters first, then the filters. This is an array, so the
// order of the calls is the order in the document.
json::array listingParams(const TableView& t, const ApiSettings& api) {
  const models::ModelConfig& model = *t.model;
  json::array params;
  json::object limit{
      {"type", "integer"}, {"minimum", 1}, {"default", defaultLimit(api.max_page_limit)}};
  // With a largest page below 1 the maximum is left out, because it would contradict both the
  // minimum of 1 and the default of 10.
  if (api.max_page_limit >= 1) limit["maximum"] = api.max_page_limit;
  params.push_back(queryParam(
      "limit", "Page size. A larger one is cut to the largest page; one below 1 gives 10.",
      std::move(limit)));
  params.push_back(queryParam("page", "Page number, from 1; one below 1 gives 1.",
                              json::object{{"type", "integer"}, {"minimum", 1}, {"default", 1}}));
  // Without sortable columns the parameter is dropped, as an empty enum would match no value.
  if (!t.filtered.empty()) {
    json::object sortby{{"type", "string"}, {"enum", names(t.filtered)}};
    std::string description = "Sort column";
    // A hidden or secret key is not in this list. The default then goes unstated, because writing
    // it would reveal the column's name.
    if (std::find(t.filtered.begin(), t.filtered.end(), model.PKColumn) != t.filtered.end()) {
      sortby["default"] = model.PKColumn;
      description.append("; the key column by default");
    }
    params.push_back(queryParam("sortby", description + ".", std::move(sortby)));
  }
  params.push_back(queryParam(
      "order", "Sort direction: desc (in any case) sorts descending, anything else ascending.",
      json::object{{"type", "string"}, {"enum", json::array{"asc", "desc"}}, {"default", "asc"}}));
  // Both parameters go together: "all" has a meaning only beside "distinct", which needs at least
  // one column to name.
  if (!t.distinct.empty()) {
    params.push_back(queryParam("distinct",
                                "Lists the distinct non-empty values of this column instead of "
                                "records; limit, page, sortby and order then play no part.",
                                json::object{{"type", "string"}, {"enum", names(t.distinct)}}));
    params.push_back(queryParam(
        "all", "With distinct: any non-empty value puts an entry \"Toate\" before the values.",
        typed("string")));
  }

  // Every name the listing reads as a filter on a visible column: the column itself and the
  // column with each operator. A name that the listing reads otherwise (a reserved name, or
  // a filter on another column, as "a__gt" is when "a__gt" is a column too) is left out, so
  // each name is listed once, for the column and operator that the listing gives it.
  auto filter = [&](const std::string& column, std::string_view op) {
    // The column "age" with the operator "gt" gives "age__gt"; with an empty operator the name
    // stays "age".
    std::string name = column;
    if (!op.empty()) name.append("__").append(op);
    if (IsReservedParam(name)) return;
    // The name is read back with the parser of the query language rather than trusted as built,
    // since a column name may itself contain an operator suffix.
    const std::optional<FilterKey> key = parseFilterKey(name, model);
    // An absent operator counts as "exact" on both sides of the comparison, so the bare column
    // name passes and gets the same wording.
    const std::string_view want = op.empty() ? "exact" : op;
    if (!key || key->column != column || (key->op.empty() ? "exact" : key->op) != want) return;
    params.push_back(
        queryParam(name, "Filter on " + column + ": " + filterMeaning(want), typed("string")));
  };
  // The bare name comes first for each column, followed by its operators in the order of
  // kFilterOperators.
  for (const std::string& column : t.filtered) {
    filter(column, "");
    for (std::string_view op : kFilterOperators) filter(column, op);
  }
  return params;
}

// Describes the two shapes a listing can reply with: a page of records, or the values of one
// column.
json::object listingReply(const TableView& t) {
  json::object page_props{{"data", json::object{{"type", "array"}, {"items", recordSchema(t)}}},
                          {"limit", json::object{{"type", "integer"}, {"minimum", 1}}},
                          {"page", json::object{{"type", "integer"}, {"minimum", 1}}},
                          {"success", json::object{{"const", true}}},
                          {"total_count", json::object{{"type", "integer"}, {"minimum", 0}}},
                          {"total_pages", json::object{{"type", "integer"}, {"minimum", 0}}}};
  json::object page = closedObject(
      std::move(page_props), {"data", "limit", "page", "success", "total_count", "total_pages"});
  // A table with no column for "distinct" can only answer with pages, so the plain schema is
  // enough.
  if (t.distinct.empty()) return page;

  json::object value_props;
  for (const std::string& c : t.distinct) value_props[c] = typed("string");
  // Each entry is an object with exactly one member, named after the chosen column, such as
  // {"color": "red"}. The two bounds of 1 express this without tying the entry to one column.
  json::object value{{"type", "object"},
                     {"properties", std::move(value_props)},
                     {"minProperties", 1},
                     {"maxProperties", 1},
                     {"additionalProperties", false}};
  json::object distinct_props{
      {"count", json::object{{"type", "integer"}, {"minimum", 0}}},
      {"data", json::object{{"type", "array"}, {"items", std::move(value)}}},
      {"success", json::object{{"const", true}}}};
  json::object distinct = closedObject(std::move(distinct_props), {"count", "data", "success"});
  // oneOf demands that exactly one branch matches. Both objects are closed and their required
  // members differ ("total_count" against "count"), so no reply can fit both.
  return {{"oneOf", json::array{std::move(page), std::move(distinct)}}};
}

// Describes the reply to a creation, where the member that carries the new key has a name that
// differs from table to table.
json::object createdReply(const TableView& t) {
  json::object key = typed({"integer", "string", "null"});
  json::object props{{"message", typed("string")}, {"success", json::object{{"const", true}}}};
  std::vector<std::string> required = {"message", "success"};
  // A visible key can be listed by name and promised in each reply.
  if (t.key_visible) {
    props[t.model->PKColumn] = key;
    required.push_back(t.model->PKColumn);
    return closedObject(std::move(props), std::move(required));
  }
  // The new key stands under the key column's name.
  json::object out = closedObject(std::move(props), std::move(required));
  // Replaces the false set by closedObject. The schema then tells the type of the extra member but
  // not its name, which for a hidden key must stay out of the document.
  out["additionalProperties"] = std::move(key);
  return out;
}

// The parameter is called "id" whatever the key column is named, because it must match the "{id}"
// in the path that addTable builds.
json::object keyParam(const TableView& t) {
  std::string description = "The record's key";
  if (t.key_visible) description.append(", the value of ").append(t.model->PKColumn);
  return {{"name", "id"},
          {"in", "path"},
          {"required", true},
          {"description", description + "."},
          {"schema", typed("string")}};
}

// The status codes are member names, so they are given as strings. The elements of an initializer
// list are const, hence the copies.
json::object responses(std::initializer_list<std::pair<std::string_view, json::value>> list) {
  json::object out;
  for (const auto& [status, response] : list) out[status] = response;
  return out;
}

// OpenAPI wants operation ids to be unique. Table operations put a verb before the table name, as
// in "list_orders", which keeps them apart from fixed ids such as "login".
json::object operation(std::string id, std::string_view summary, std::string_view tag) {
  return {{"operationId", std::move(id)}, {"summary", summary}, {"tags", json::array{tag}}};
}

// Returns the item of one path, made on first use, so that several methods can share it. The
// reference points into `paths`, where a later insertion may move it: use it at once and do not
// keep it.
json::object& pathItem(json::object& paths, std::string_view path) {
  json::value& item = paths[path];
  // Indexing inserts a null for a new path, which is turned into an object here. An existing item
  // is left alone, so adding "post" keeps the "get" already there.
  if (!item.is_object()) item = json::object();
  return item.as_object();
}

// Adds up to five operations for one table. Each is checked by itself, because a fixed route may
// take a table's name for one method and leave the others to the table.
void addTable(json::object& paths, const TableView& t, const Services& services,
              const RouteFinder& find_route) {
  const models::ModelConfig& model = *t.model;
  // Routing is asked about the decoded path, while the document shows the encoded one: for a table
  // "a b" these are "/api/v1/a b" and "/api/v1/a%20b".
  const std::string decoded = std::string(kPrefix) + t.name;
  const std::string record = decoded + "/" + std::string(kSampleKey);
  auto reaches = [&](std::string_view method, std::string_view path, std::string_view pattern) {
    std::optional<RouteHit> hit = find_route(method, path);
    // The pattern must match as well as the table, so a path that a fixed route takes does not
    // count as reaching the table.
    return hit && hit->pattern == pattern && hit->table == t.name;
  };
  const std::string path = tablePath(t.name);
  // Added after the encoding, so the braces stay as they are and form the template parameter.
  const std::string record_path = path + "/{id}";

  if (reaches("GET", decoded, kTableRoute)) {
    json::object op = operation("list_" + t.name, "List records, or distinct values", t.name);
    op["parameters"] = listingParams(t, services.api);
    op["responses"] = responses(
        {{"200", jsonResponse("A page of records, or the distinct values", listingReply(t))},
         {"400", ref("responses", "BadRequest")},
         {"401", ref("responses", "Unauthorized")},
         {"500", ref("responses", "ServerError")}});
    pathItem(paths, path)["get"] = std::move(op);
  }
  // Both the table's own setting and the routing must allow the creation.
  if (model.AllowPost && reaches("POST", decoded, kTableRoute)) {
    json::object op = operation("create_" + t.name, "Create a record", t.name);
    op["requestBody"] = jsonBody(
        valuesSchema(t.creatable, "The new record's columns; the key is the database's to give."));
    op["responses"] = responses(
        {{"201", jsonResponse("The record was created; its key stands under the key column's name",
                              createdReply(t))},
         {"400", ref("responses", "BadRequest")},
         {"401", ref("responses", "Unauthorized")},
         {"500", ref("responses", "ServerError")}});
    pathItem(paths, path)["post"] = std::move(op);
  }

  // One row for each operation on a single record; `verb` ends in an underscore because the table
  // name is appended to it for the operation id.
  struct KeyOp {
    std::string_view method, verb, summary;
    bool allowed;
  };
  // Reading has no setting of its own, so its row is always allowed and only routing can leave it
  // out.
  const KeyOp key_ops[] = {{"GET", "read_", "Read one record", true},
                           {"PUT", "update_", "Change columns of one record", model.AllowPut},
                           {"DELETE", "delete_", "Delete one record", model.AllowDelete}};
  for (const KeyOp& k : key_ops) {
    if (!k.allowed || !reaches(k.method, record, kRecordRoute)) continue;
    json::object op = operation(std::string(k.verb) + t.name, k.summary, t.name);
    op["parameters"] = json::array{keyParam(t)};
    // The read is handled apart from the other two: it replies with a record instead of a change
    // count and lists no 400.
    if (k.method == "GET") {
      json::object reply =
          closedObject({{"data", recordSchema(t)}, {"success", json::object{{"const", true}}}},
                       {"data", "success"});
      op["responses"] = responses({{"200", jsonResponse("The record", std::move(reply))},
                                   {"401", ref("responses", "Unauthorized")},
                                   {"404", ref("responses", "NotFound")},
                                   {"500", ref("responses", "ServerError")}});
      pathItem(paths, record_path)["get"] = std::move(op);
      continue;
    }
    // Only the update takes a body; a deletion is fully described by the key in the path.
    if (k.method == "PUT") {
      op["requestBody"] = jsonBody(
          valuesSchema(t.updatable, "The columns to change; the others keep their values."));
    }
    op["responses"] = responses({{"200", jsonResponse("Rows changed", schemaRef("Change"))},
                                 {"400", ref("responses", "BadRequest")},
                                 {"401", ref("responses", "Unauthorized")},
                                 {"404", ref("responses", "NotFound")},
                                 {"500", ref("responses", "ServerError")}});
    // Reads have already left the loop round, so whatever is not PUT here is DELETE.
    pathItem(paths, record_path)[k.method == "PUT" ? "put" : "delete"] = std::move(op);
  }
}

// The login body: the identifier members (the first non-empty one counts) and the
// password member, each left out when it names a hidden column of the user table.
json::object loginBody(const Services& services) {
  const middleware::AuthConfig& users = services.auth.users;
  const models::ModelConfig* table = services.registry.Find(users.table);
  // When the registry has no such user table there are no hidden columns to consult, and each
  // non-empty name is shown.
  auto shown = [&](const std::string& name) {
    return !name.empty() && (table == nullptr || !table->HiddenFields.contains(name));
  };
  json::object props;
  json::array any_of;
  for (const std::string& c : users.columns) {
    if (!shown(c) || props.contains(c)) continue;
    props[c] = typed("string");
    // One alternative per identifier: for "email" and "username" the body satisfies anyOf as soon
    // as it holds either of them. Requiring them together would refuse an ordinary login.
    any_of.push_back(json::object{{"required", json::array{json::value(c)}}});
  }
  std::string description =
      "The user's identifier under one of the identifier members (the first non-empty one "
      "counts) and the password";
  json::object body{{"type", "object"}};
  // A hidden password column is left out of both the properties and the required list. The
  // description then points to the member without giving its name.
  if (shown(users.pass_column)) {
    props[users.pass_column] = typed("string");
    body["required"] = json::array{json::value(users.pass_column)};
    description.append(".");
  } else {
    description.append(", under the member named after the user table's password column.");
  }
  body["description"] = description;
  body["properties"] = std::move(props);
  // JSON Schema does not allow an empty anyOf, so without identifiers to show the member is left
  // out.
  if (!any_of.empty()) body["anyOf"] = std::move(any_of);
  return body;
}

// Makes a closed object whose members are all required, for replies of a fixed shape.
json::object replyOf(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object props;
  std::vector<std::string> required;
  for (const auto& [name, schema] : members) {
    props[name] = schema;
    required.emplace_back(name);
  }
  return closedObject(std::move(props), std::move(required));
}

void addAuth(json::object& paths, const Services& services) {
  const json::value success = json::object{{"const", true}};
  // Both logins share the body, the error replies and the open access; only the id, the summary
  // and the successful reply differ.
  auto login = [&](std::string id, std::string_view summary, json::object reply) {
    json::object op = operation(std::move(id), summary, "auth");
    // An empty list overrides the document's global security for this operation. Leaving the
    // member out would inherit it and demand credentials in order to log in.
    op["security"] = json::array();
    op["requestBody"] = jsonBody(loginBody(services));
    op["responses"] = responses({{"200", jsonResponse("Logged in", std::move(reply))},
                                 {"400", ref("responses", "BadRequest")},
                                 {"401", ref("responses", "Unauthorized")},
                                 {"429", ref("responses", "TooManyAttempts")},
                                 {"500", ref("responses", "ServerError")}});
    return op;
  };
  pathItem(paths, "/api/v1/auth/login")["post"] = login(
      "login", "Log in for a bearer token valid for 24 hours",
      replyOf({{"message", typed("string")}, {"success", success}, {"token", typed("string")}}));
  // The same condition guards the cookie scheme in components() and its entry in globalSecurity().
  if (services.sessions) {
    pathItem(paths, "/api/v1/auth/login-session")["post"] =
        login("login_session", "Log in to the server-side session of the session cookie",
              replyOf({{"email", typed("string")},
                       {"message", typed("string")},
                       {"success", success},
                       {"user_id", typed("integer")}}));
  }
  // Logout is listed with or without sessions; only its summary depends on them.
  json::object logout =
      operation("logout", services.sessions ? "End the server-side session" : "Log out", "auth");
  logout["security"] = json::array();
  logout["responses"] = responses(
      {{"200",
        jsonResponse("Logged out", replyOf({{"message", typed("string")}, {"success", success}}))},
       {"500", ref("responses", "ServerError")}});
  pathItem(paths, "/api/v1/auth/logout")["post"] = std::move(logout);
}

void addRaw(json::object& paths) {
  json::object op = operation("raw_query", "Run one SELECT statement", "raw");
  op["parameters"] =
      json::array{queryParam("q", "One SELECT statement, without \";\".", typed("string"), true)};
  // The columns depend on the statement, so no names are listed and only the type of the values is
  // fixed.
  json::object row{{"type", "object"}, {"additionalProperties", typed({"string", "null"})}};
  json::object reply =
      replyOf({{"count", json::object{{"type", "integer"}, {"minimum", 0}}},
               {"data", json::object{{"type", "array"}, {"items", std::move(row)}}},
               {"success", json::object{{"const", true}}}});
  op["responses"] = responses({{"200", jsonResponse("Every row of the result", std::move(reply))},
                               {"400", ref("responses", "BadRequest")},
                               {"401", ref("responses", "Unauthorized")},
                               {"500", ref("responses", "ServerError")}});
  pathItem(paths, "/api/v1/raw")["get"] = std::move(op);
}

void addSystem(json::object& paths) {
  json::object health = operation("health", "Whether the server and its database answer", "system");
  // Health needs no credentials, unlike the document operation below, which inherits the global
  // security.
  health["security"] = json::array();
  // Both replies have the same schema, so a client can read the status fields whichever code it
  // gets.
  health["responses"] =
      responses({{"200", jsonResponse("The database answers", schemaRef("Health"))},
                 {"503", jsonResponse("The database does not answer", schemaRef("Health"))}});
  pathItem(paths, "/health")["get"] = std::move(health);

  json::object doc = operation("openapi", "This document", "system");
  // The reply is described only as an object. There is no 500, because the text is built
  // beforehand and sent without touching the database.
  doc["responses"] = responses({{"200", jsonResponse("The OpenAPI document", typed("object"))},
                                {"401", ref("responses", "Unauthorized")}});
  pathItem(paths, kOpenApiPath)["get"] = std::move(doc);
}

// Holds the named parts that the operations refer to. Renaming one here means changing the
// matching ref or schemaRef calls too.
json::object components(const Services& services) {
  const json::value text = typed("string");
  const json::value success = json::object{{"const", true}};
  json::object schemas;
  // "success" is fixed to false here and to true in the successful replies, so clients can tell
  // them apart by that member.
  schemas["Error"] = replyOf({{"error", text}, {"success", json::object{{"const", false}}}});
  schemas["Change"] = replyOf({{"message", text},
                               {"rows_affected", json::object{{"type", "integer"}, {"minimum", 1}}},
                               {"success", success}});
  schemas["Health"] = replyOf(
      {{"app", text},
       {"database", replyOf({{"message", text},
                             {"status", json::object{{"type", "string"},
                                                     {"enum", json::array{"ok", "error"}}}}})},
       {"message", text},
       {"runmode", text},
       {"status", json::object{{"type", "string"}, {"enum", json::array{"ok", "degraded"}}}},
       {"time", json::object{{"type", "string"}, {"format", "date-time"}}}});

  json::object responses;
  for (auto [name, description] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"BadRequest", "The request was refused; the text says why"},
           {"Unauthorized", "No valid credentials"},
           {"NotFound", "No such record"},
           {"TooManyAttempts", "Too many failed logins from this address; try again later"},
           {"ServerError", "The database refused or failed the statement"}}) {
    // The shared error replies differ only in their description; the body is the Error schema each
    // time.
    responses[name] = jsonResponse(description, schemaRef("Error"));
  }

  json::object schemes;
  schemes["bearerToken"] =
      json::object{{"type", "http"},
                   {"scheme", "bearer"},
                   {"bearerFormat", "JWT"},
                   {"description", "A token from POST /api/v1/auth/login, valid for 24 hours."}};
  // Only whether a token is set is looked at; its value is not written.
  if (!services.auth.static_token.empty()) {
    schemes["apiToken"] = json::object{
        {"type", "http"},
        {"scheme", "bearer"},
        {"description", "The static API token of the server's configuration, as a bearer token."}};
  }
  // The cookie's name comes from the settings, so the document follows a renamed cookie.
  if (services.sessions) {
    schemes["sessionCookie"] = json::object{
        {"type", "apiKey"},
        {"in", "cookie"},
        {"name", services.session_cookie.name},
        {"description",
         "The session cookie of a session opened by POST /api/v1/auth/login-session."}};
  }
  return {{"schemas", std::move(schemas)},
          {"responses", std::move(responses)},
          {"securitySchemes", std::move(schemes)}};
}

// Any one of the credentials that the guard accepts.
json::array globalSecurity(const Services& services) {
  // Separate objects in this list are alternatives, while several members in one object would be
  // demanded together. The inner arrays are scopes, which these schemes do not use. The names must
  // match those in components().
  json::array out{json::object{{"bearerToken", json::array()}}};
  if (!services.auth.static_token.empty()) out.push_back(json::object{{"apiToken", json::array()}});
  if (services.sessions) out.push_back(json::object{{"sessionCookie", json::array()}});
  return out;
}

}  // namespace

std::string BuildOpenApiDocument(const Services& services, const RouteFinder& find_route) {
  json::object paths;
  // The pointers refer to models owned by the registry, which this function does not change.
  std::vector<std::pair<std::string, const models::ModelConfig*>> tables;
  for (const auto& [name, model] : services.registry.tables()) {
    // Requests name tables in lower case: one with a capital letter is never reached.
    if (base::ToLower(name) != name || name.empty()) continue;
    tables.emplace_back(name, &model);
  }
  // Sorting by name makes the result independent of the order in which the registry yields its
  // tables.
  std::sort(tables.begin(), tables.end());
  for (const auto& [name, model] : tables) {
    addTable(paths, viewOf(name, *model), services, find_route);
  }
  addAuth(paths, services);
  if (services.api.allow_raw_query) addRaw(paths);
  addSystem(paths);

  std::string title = services.api.app_name.empty() ? "tablegate" : services.api.app_name;
  json::object info{{"title", title},
                    {"version", "1"},
                    {"description",
                     "The published tables of one database as a JSON API. Every path under "
                     "/api/v1 but the logins and logout needs credentials."}};
  // The schemas above rely on 3.1: lists of types and "const" are not part of the 3.0 schema
  // dialect.
  json::object doc{{"openapi", "3.1.0"},
                   {"info", std::move(info)},
                   {"paths", std::move(paths)},
                   {"components", components(services)},
                   {"security", globalSecurity(services)}};
  std::string out;
  // Uses the indent setting of ordinary replies, so the document is laid out like them.
  base::JsonWriter(out, services.replies.indent).Value(doc);
  return out;
}

}  // namespace controllers
