#include "http/form_body.h"

#include <optional>
#include <string>

#include "base/text.h"

namespace http {
namespace {

constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data";

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The part of a header value before its parameters: a media type or a disposition type.
std::string_view leadingToken(std::string_view header) {
  return base::Trim(header.substr(0, header.find(';')));
}

// The value of the parameter `name` in a header of the form `token; a=b; c="d"`, or nullopt
// when the header lacks it. Quoted values may hold ";" and backslash escapes.
std::optional<std::string> headerParam(std::string_view header, std::string_view name) {
  size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;  // past the ";"
    size_t name_end = header.find_first_of("=;", pos);
    std::string_view param_name = base::Trim(header.substr(pos, name_end - pos));
    if (name_end == std::string_view::npos || header[name_end] == ';') {
      // A parameter without a value: only its presence counts.
      if (equalsIgnoreCase(param_name, name)) return std::string();
      pos = name_end;
      continue;
    }
    pos = name_end + 1;
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == '\t')) ++pos;
    std::string value;
    if (pos < header.size() && header[pos] == '"') {
      ++pos;
      while (pos < header.size() && header[pos] != '"') {
        if (header[pos] == '\\' && pos + 1 < header.size()) ++pos;
        value.push_back(header[pos++]);
      }
      pos = header.find(';', pos);  // past the closing quote, or npos when it is missing
    } else {
      size_t end = header.find(';', pos);
      value = std::string(base::Trim(header.substr(pos, end - pos)));
      pos = end;
    }
    if (equalsIgnoreCase(param_name, name)) return value;
  }
  return std::nullopt;
}

// Recognises what follows a "--boundary" found at `pos` (just past it). A closing delimiter
// continues with "--"; any other delimiter with optional blanks and then a line break. On a
// line break `nl` is learned when still empty; `*next` becomes the start of the part.
enum class Tail { kNone, kPart, kClose };

Tail readTail(std::string_view body, size_t pos, std::string_view& nl, size_t* next) {
  if (body.substr(pos, 2) == "--") return Tail::kClose;
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  std::string_view rest = body.substr(pos);
  if (nl.empty()) {
    if (rest.starts_with("\r\n")) {
      nl = "\r\n";
    } else if (rest.starts_with("\n")) {
      nl = "\n";
    } else {
      return Tail::kNone;
    }
  } else if (!rest.starts_with(nl)) {
    return Tail::kNone;
  }
  *next = pos + nl.size();
  return Tail::kPart;
}

// Adds the field of one part, when it is a named form field rather than an upload.
void addField(std::string_view headers, std::string_view content, std::string_view nl,
              QueryParams& fields) {
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find(nl, start);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(start, end - start);
    start = end + nl.size();

    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalsIgnoreCase(base::Trim(line.substr(0, colon)), "content-disposition")) continue;
    std::string_view disposition = line.substr(colon + 1);
    if (!equalsIgnoreCase(leadingToken(disposition), "form-data")) return;
    if (headerParam(disposition, "filename") || headerParam(disposition, "filename*")) return;
    std::optional<std::string> name = headerParam(disposition, "name");
    if (name && !name->empty()) fields.Append(*name, content);
    return;
  }
}

base::Result<QueryParams> parseMultipart(std::string_view content_type, std::string_view body) {
  std::optional<std::string> boundary = headerParam(content_type, "boundary");
  if (!boundary || boundary->empty()) return base::Error("multipart body without a boundary");
  const std::string dash = "--" + *boundary;

  // The opening delimiter starts the body or a line of it; what comes before is preamble.
  std::string_view nl;
  size_t part_start = 0;
  Tail tail = Tail::kNone;
  for (size_t at = body.find(dash); at != std::string_view::npos; at = body.find(dash, at + 1)) {
    if (at != 0 && body[at - 1] != '\n') continue;
    tail = readTail(body, at + dash.size(), nl, &part_start);
    if (tail != Tail::kNone) break;
  }
  if (tail == Tail::kNone) return base::Error("multipart body without an opening delimiter");

  QueryParams fields;
  while (tail == Tail::kPart) {
    size_t content_start;
    std::string_view headers;
    if (body.substr(part_start).starts_with(nl)) {
      content_start = part_start + nl.size();
    } else {
      size_t blank = body.find(std::string(nl) + std::string(nl), part_start);
      if (blank == std::string_view::npos) {
        return base::Error("multipart part whose headers are not ended by a blank line");
      }
      headers = body.substr(part_start, blank - part_start);
      content_start = blank + 2 * nl.size();
    }

    // The line break before a delimiter belongs to the delimiter. The search starts one
    // line break early so that an empty part whose blank line is directly followed by the
    // delimiter is found too.
    const std::string next_delimiter = std::string(nl) + dash;
    tail = Tail::kNone;
    size_t at = body.find(next_delimiter, content_start - nl.size());
    for (; at != std::string_view::npos; at = body.find(next_delimiter, at + 1)) {
      tail = readTail(body, at + next_delimiter.size(), nl, &part_start);
      if (tail != Tail::kNone) break;
    }
    if (tail == Tail::kNone) return base::Error("multipart body without a closing delimiter");

    std::string_view content =
        at > content_start ? body.substr(content_start, at - content_start) : std::string_view();
    addField(headers, content, nl, fields);
  }
  return fields;
}

}  // namespace

base::Result<QueryParams> ParseFormBody(std::string_view content_type, std::string_view body) {
  std::string_view media_type = leadingToken(content_type);
  if (equalsIgnoreCase(media_type, kUrlEncoded)) return QueryParams::Parse(body);
  if (equalsIgnoreCase(media_type, kMultipart)) return parseMultipart(content_type, body);
  return QueryParams();
}

}  // namespace http
