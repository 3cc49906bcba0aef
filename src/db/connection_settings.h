#pragma once
// The fields that locate and open a connection to a database server, each exactly as the
// settings give it: nothing in them is parsed, quoted or escaped on the way to the client
// library, so any of them may hold blanks, quotes, "@", ":" or "/". SQLite uses `name`
// alone, as its data source.

#include <string>

namespace db {

// The fields of a connection to a database server, as the settings give them.
struct ConnectionSettings {
  std::string server, port, user, password, name;
};

}  // namespace db
