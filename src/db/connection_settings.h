#pragma once

#include <string>

namespace db {

// The fields of a connection to a database server, as the settings give them.
struct ConnectionSettings {
  std::string server, port, user, password, name;
};

}  // namespace db
