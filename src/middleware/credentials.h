#pragma once
// What a login checks: where users are stored, how a body member or a stored value reads
// as text, and the password digest. Pure functions; the lookup itself runs in the login
// handler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace middleware {

// Where the users are: their table, the identifier columns in order of preference, the
// column of the stored digest (also the name of the body member with the password) and the
// column of the salt (empty: no salt).
struct AuthConfig {
  std::string table = "utilizatori";
  std::vector<std::string> columns = {"email", "telefon", "nume"};
  std::string pass_column = "parola";
  std::string salt_column;
};

// The text that stands for JSON null, SQL NULL and a member or column that is absent. Not
// empty and never 128 hex digits, so it equals no identifier a client chose and no digest.
inline constexpr std::string_view kNullMarker = "<nil>";

// The text of a body member: a string as it is, a number as a double is written in a
// Record (722000000 reads 7.22e+08), true and false as words, null as kNullMarker, an array
// or object as a text that no stored value can equal.
std::string ValueText(const boost::json::value& v);

// The lower-case hex SHA-512 digest of `password` followed by `salt`: 128 digits.
std::string hashParola(std::string_view password, std::string_view salt);

// Equality of two secrets whose time does not depend on where they differ; only their
// lengths leak.
bool SameSecret(std::string_view a, std::string_view b);

// SELECT * FROM <table> WHERE <column> = ?
std::string CredentialsSQL(std::string_view table, std::string_view column);

// The user key from the text of the key column: a signed decimal integer (an optional sign
// and digits only), clamped to the 64-bit range; anything else, NULL included, is 0.
int64_t UserKey(std::optional<std::string_view> text);

}  // namespace middleware
