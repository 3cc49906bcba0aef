#pragma once
// Reading the JSON object that creation and update take as their body.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/json_in_place.h"
#include "base/result.h"
#include "db/value.h"

namespace controllers {

// The body as one JSON object: null reads as an object without members; the later of two
// equal member names counts; an empty body, another kind of value or content after the
// object is an error with the parser's text.
base::Result<boost::json::object> ParseBodyObject(std::string_view body);

// The bound value of a member: a string as text, an integer within the signed 64-bit range
// as that integer, any other number as a double, a boolean, null as SQL NULL. Arrays and
// objects are no column values and give an error.
base::Result<db::Value> MemberValue(const boost::json::value& v);

// The members of the body object, read as ParseBodyObject reads it but in place
// (json_in_place.h): the names and string values view `body`, whose text is used up. The
// members come in the order of the boost::json::object that ParseBodyObject answers.
base::Result<std::vector<base::JsonMember>> ReadBodyMembers(std::string& body);

// MemberValue for a member read in place; a string becomes a db::TextView of the body, valid
// as long as the body is.
base::Result<db::Value> MemberValue(const base::JsonMember& m);

}  // namespace controllers
