#pragma once
// Writes JSON text straight into one caller-owned buffer.
//
// Guarantees: strings are escaped as replies need them: quotation mark and backslash
// with a backslash; \b \f \n \r \t; other control characters as \u00XX (lower-case hex);
// "<", ">", "&" as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and \u2029; every
// byte that is not part of valid UTF-8 as \ufffd; other characters as UTF-8. Compact
// output has no white space outside strings; indented output puts each member and
// element on its own line, two blanks per level, a blank after each colon, and writes
// empty containers as {} and []. No trailing newline.
//
// Callers write the members of each object in ascending byte order of their names;
// Value() sorts the members of a parsed document itself.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>
#include <boost/json/value.hpp>

namespace base {

void AppendJsonString(std::string& out, std::string_view s);
// How many of the first bytes of `s` are printable ASCII that a JSON string holds as they
// stand. Only when that is all of them is `s` written between its quotation marks
// unchanged without a further look (other UTF-8 may be unchanged too).
size_t PlainJsonPrefix(std::string_view s);

class JsonWriter {
 public:
  JsonWriter(std::string& out, bool indent) : out_(out), indent_(indent) {}

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  void Key(std::string_view name);
  // A name that AppendJsonString already wrote, quotation marks included: for names
  // written once per row.
  void QuotedKey(std::string_view quoted);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  void Value(const boost::json::value& v);
  // For a value the caller writes itself: places it as the next value (its comma, when it
  // follows another) and returns the text to append it to, which must then get exactly
  // one complete JSON value. Only for a writer that does not indent.
  std::string& RawValue() {
    beforeValue();
    return out_;
  }
  bool indented() const { return indent_; }

 private:
  void open(char c);
  void close(char c);
  void beforeValue();
  void endKey();
  void newline(size_t depth);

  std::string& out_;
  bool indent_;
  bool after_key_ = false;
  // Per open container: nothing written in it yet. Bytes, not vector<bool>, whose bit
  // access costs more than the write it guards; replies nest a few levels deep, which the
  // inline room holds without allocating.
  boost::container::small_vector<unsigned char, 16> empty_;
};

}  // namespace base
