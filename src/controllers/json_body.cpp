/*
 * Reads request bodies as JSON objects and turns their members into bindable database values, in
 * two parallel ways. One builds a boost::json::object that owns its strings; the other parses
 * within the body's own buffer and yields views into it. Both share the same error texts, and the
 * in-place MemberValue hands its scalars to the other overload.
 */
#include "controllers/json_body.h"

#include "base/json_parse.h"

namespace controllers {
namespace {

base::Error notAnObject(boost::json::kind kind) {
  return base::Error("expected a JSON object, got " + std::string(base::JsonKindName(kind)));
}

base::Error noColumnValue(boost::json::kind kind) {
  return base::Error("a JSON " + std::string(base::JsonKindName(kind)) + " is no column value");
}

}  // namespace

base::Result<boost::json::object> ParseBodyObject(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc.ok()) return doc.error();
  boost::json::value& v = doc.value();
  // A null body is no error here; callers see an object without members and apply their own checks
  // for missing data.
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return notAnObject(v.kind());
  return std::move(v.get_object());
}

base::Result<db::Value> MemberValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return db::Value(nullptr);
    case boost::json::kind::bool_:
      return db::Value(v.get_bool());
    case boost::json::kind::int64:
      return db::Value(static_cast<int64_t>(v.get_int64()));
    case boost::json::kind::uint64:
      // The parser picks uint64 only for integers above the signed 64-bit maximum. A double keeps
      // about 53 bits of them, so 9223372036854775809 is bound as 9223372036854775808.
      return db::Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return db::Value(v.get_double());
    case boost::json::kind::string:
      return db::Value(std::string(v.get_string()));
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
  }
  return noColumnValue(v.kind());
}

base::Result<std::vector<base::JsonMember>> ReadBodyMembers(std::string& body) {
  auto doc = base::ParseObjectInPlace(body);
  if (!doc.ok()) return doc.error();
  boost::json::kind kind = doc.value().kind;
  if (kind == boost::json::kind::null) return std::vector<base::JsonMember>();
  if (kind != boost::json::kind::object) return notAnObject(kind);
  return std::move(doc.value().members);
}

base::Result<db::Value> MemberValue(const base::JsonMember& m) {
  switch (m.kind) {
    case boost::json::kind::string:
      // Binds a view instead of a copy, so the body must stay alive and unchanged until the
      // statement has run.
      return db::Value(db::TextView{m.text});
    case boost::json::kind::array:
    case boost::json::kind::object:
      break;
    default:
      // Null, booleans and numbers need no text from the body and follow the same conversion rules
      // as parsed values.
      return MemberValue(m.scalar);
  }
  return noColumnValue(m.kind);
}

}  // namespace controllers
