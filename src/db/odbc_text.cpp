#include "db/odbc_text.h"

#include <variant>

#include "base/text.h"
#include "db/placeholders.h"

namespace db {
namespace {

// Microsoft's drivers register as "ODBC Driver 18 for SQL Server" and the like.
bool isMicrosoftDriver(std::string_view driver) {
  std::string name = base::ToLower(driver);
  return name.find("microsoft") != std::string::npos || name.starts_with("odbc driver");
}

void addAttribute(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(OdbcAttributeValue(value)).append(";");
}

}  // namespace

std::string_view DefaultOdbcDriver(Dialect dialect) {
  switch (dialect) {
    case Dialect::kSQLServer:
      return "FreeTDS";
    case Dialect::kOracle:
      return "Oracle";
    case Dialect::kPostgreSQL:
    case Dialect::kMySQL:
    case Dialect::kSQLite:
      break;
  }
  return "";
}

std::string OdbcAttributeValue(std::string_view value) {
  const bool plain = value.find_first_of(";{}=") == std::string_view::npos &&
                     (value.empty() || (value.front() != ' ' && value.back() != ' '));
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

OdbcTarget OdbcTargetFor(Dialect dialect, const ConnectionSettings& s) {
  OdbcTarget target;
  target.driver = s.odbc_driver.empty() ? std::string(DefaultOdbcDriver(dialect)) : s.odbc_driver;
  std::string& text = target.connection_string;
  if (dialect == Dialect::kSQLServer) {
    target.flavor = OdbcFlavor::kSQLServer;
    addAttribute(text, "Driver", target.driver);
    const bool microsoft = isMicrosoftDriver(target.driver);
    if (microsoft) {
      // Microsoft's driver takes the port after the host and knows no Port attribute.
      std::string server = s.server;
      if (!s.port.empty()) server.append(",").append(s.port);
      addAttribute(text, "Server", server);
    } else {
      addAttribute(text, "Server", s.server);
      addAttribute(text, "Port", s.port);
    }
    addAttribute(text, "Database", s.name);
    addAttribute(text, "UID", s.user);
    addAttribute(text, "PWD", s.password);
    if (!microsoft) {
      text.append("TDS_Version=7.4;ClientCharset=UTF-8;");
    }
  } else if (dialect == Dialect::kOracle) {
    target.flavor = OdbcFlavor::kOracle;
    addAttribute(text, "Driver", target.driver);
    std::string dbq = "//";
    dbq.append(s.server);
    if (!s.port.empty()) dbq.append(":").append(s.port);
    dbq.append("/").append(s.name);
    addAttribute(text, "DBQ", dbq);
    addAttribute(text, "UID", s.user);
    addAttribute(text, "PWD", s.password);
  }
  return target;
}

std::string_view SqlServerParamType(const Value& value) {
  if (std::holds_alternative<int64_t>(value)) return "bigint";
  if (std::holds_alternative<double>(value)) return "float";
  if (std::holds_alternative<bool>(value)) return "bit";
  return "nvarchar(max)";
}

std::string SqlServerBatch(std::string_view sql, std::span<const Value> args) {
  if (args.empty()) return std::string(sql);
  std::string numbered = ReplacePlaceholders(Dialect::kSQLServer, sql);
  std::string out = "EXEC sp_executesql N'";
  for (char c : numbered) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.append("', N'");
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("@p").append(std::to_string(i + 1)).append(" ");
    out.append(SqlServerParamType(args[i]));
  }
  out.append("'");
  for (size_t i = 0; i < args.size(); ++i) out.append(", ?");
  return out;
}

}  // namespace db
