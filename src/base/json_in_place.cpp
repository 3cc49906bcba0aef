#include "base/json_in_place.h"

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace base {
namespace {

namespace json = boost::json;

// Receives the parser's events and keeps the members of the outermost object.
//
// Every name and string value that is kept is copied, piece by piece as the parser hands it
// on, to `out_`, a cursor that starts at the front of the text, and ended with a NUL byte.
// The cursor never passes the place where the parser reads: a decoded string is never
// longer than its escaped form, and its NUL fits in the room of its two quotes, so at the
// opening quote of any string the cursor is at or before that quote. A piece may come
// straight from the text, hence memmove; the parser never reads again what it has passed.
//
// The parser reads a number too large for a double, such as 1e400, as an infinity, which no
// JSON text can stand for, and ParseJson refuses a document that holds one. A member that a
// later one of the same name replaces is not in the document, so whether a value holds an
// infinity is kept per member, also in the objects nested in a member, and the text is
// refused only when a value that stays holds one. That is checked once the text is whole,
// so that a syntax error further on is the one reported, as ParseJson reports it.
class InPlaceHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit InPlaceHandler(char* buffer) : buffer_(buffer) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    open(json::kind::object);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    close();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    open(json::kind::array);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    close();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key(s, false);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key(s, true);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (atMember()) append(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (atMember()) {
      JsonMember& m = member(json::kind::string);
      m.text = finish(s);
    } else if (frames_.empty()) {
      result_.kind = json::kind::string;
    }
    done(false);
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    scalar(json::kind::int64, i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    scalar(json::kind::uint64, u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    scalar(json::kind::double_, d, !std::isfinite(d));
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    scalar(json::kind::bool_, b);
    return true;
  }
  bool on_null(json::error_code&) {
    scalar(json::kind::null, nullptr);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool infinite() const { return infinite_; }
  JsonObjectInPlace& result() { return result_; }

 private:
  // An open array or object. Below the outermost object, an object keeps the name of the
  // member being read and the names whose values hold an infinity (rare, so kept only for
  // those); an array whether any element holds one. The outermost object keeps that per
  // member, in `member_infinite_`.
  struct Frame {
    bool object = false;
    bool infinite = false;
    bool key_done = true;
    std::string key;
    std::unordered_set<std::string> infinite_keys;
  };

  // A name or a value of the outermost object is being read, or that object ends.
  bool atMember() const { return frames_.size() == 1 && result_.kind == json::kind::object; }

  void open(json::kind kind) {
    if (frames_.empty()) {
      result_.kind = kind;
    } else if (atMember()) {
      member(kind);
    }
    frames_.emplace_back();
    frames_.back().object = kind == json::kind::object;
  }

  void close() {
    bool infinite = false;
    if (atMember()) {
      for (bool b : member_infinite_) infinite = infinite || b;
    } else if (frames_.back().object) {
      infinite = !frames_.back().infinite_keys.empty();
    } else {
      infinite = frames_.back().infinite;
    }
    frames_.pop_back();
    done(infinite);
  }

  void key(json::string_view s, bool last) {
    if (atMember()) {
      if (last) {
        name_ = finish(s);
      } else {
        append(s);
      }
      return;
    }
    Frame& f = frames_.back();
    if (f.key_done) f.key.clear();
    f.key.append(s.data(), s.size());
    f.key_done = last;
  }

  // A value has been read whole; `infinite` when it holds an infinity.
  void done(bool infinite) {
    if (frames_.empty()) {
      infinite_ = infinite;
    } else if (atMember()) {
      member_infinite_[current_] = infinite;
    } else if (Frame& f = frames_.back(); f.object) {
      if (infinite) {
        f.infinite_keys.insert(f.key);
      } else if (!f.infinite_keys.empty()) {
        f.infinite_keys.erase(f.key);
      }
    } else {
      f.infinite = f.infinite || infinite;
    }
  }

  template <class T>
  void scalar(json::kind kind, T v, bool infinite = false) {
    if (atMember()) {
      member(kind).scalar = json::value(v);
    } else if (frames_.empty()) {
      result_.kind = kind;
    }
    done(infinite);
  }

  void append(json::string_view s) {
    if (s.empty() || s.data() == buffer_ + out_) {
      out_ += s.size();
      return;
    }
    std::memmove(buffer_ + out_, s.data(), s.size());
    out_ += s.size();
  }

  // Appends the last piece of a string and answers all of it, NUL-terminated in place.
  std::string_view finish(json::string_view last) {
    append(last);
    std::string_view whole(buffer_ + start_, out_ - start_);
    buffer_[out_++] = '\0';
    start_ = out_;
    return whole;
  }

  // The member for the name just read, its value reset to one of `kind`: a new member, or
  // the earlier one of the same name, which keeps its place. A body names a few members, so
  // they are looked up along the list; from kIndexedFrom members on, through `index_`, so
  // that a text of many names is still read in linear time.
  JsonMember& member(json::kind kind) {
    std::vector<JsonMember>& members = result_.members;
    size_t at = members.size();
    if (members.size() < kIndexedFrom) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].name == name_) {
          at = i;
          break;
        }
      }
    } else {
      if (index_.empty()) {
        for (size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].name, i);
      }
      at = index_.try_emplace(name_, members.size()).first->second;
    }
    if (at == members.size()) {
      if (members.empty()) {  // room for the members of a usual body, about 1 KiB
        members.reserve(kIndexedFrom);
        member_infinite_.reserve(kIndexedFrom);
      }
      members.emplace_back();
      member_infinite_.push_back(false);
    }
    current_ = at;
    JsonMember& m = members[current_];
    m = JsonMember{};
    m.name = name_;
    m.kind = kind;
    return m;
  }

  static constexpr size_t kIndexedFrom = 16;

  char* buffer_;
  size_t out_ = 0;    // where the next decoded byte goes
  size_t start_ = 0;  // where the string being read begins
  std::vector<Frame> frames_;
  std::string_view name_;
  // The members by name, once there are kIndexedFrom of them.
  std::unordered_map<std::string_view, size_t> index_;
  size_t current_ = 0;  // the member being read
  std::vector<bool> member_infinite_;
  bool infinite_ = false;  // the whole text holds an infinity
  JsonObjectInPlace result_;
};

}  // namespace

Result<JsonObjectInPlace> ParseObjectInPlace(std::span<char> text) {
  json::basic_parser<InPlaceHandler> parser(json::parse_options(), text.data());
  json::error_code ec;
  // As boost::json::stream_parser's write and finish: the text must be one value with
  // nothing after it.
  size_t used = parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (!ec) parser.write_some(false, nullptr, 0, ec);
  if (ec) return Error(ec.message() + " at byte " + std::to_string(used));
  if (parser.handler().infinite()) return Error("a number is beyond the range of a double");
  return std::move(parser.handler().result());
}

void EraseMember(std::vector<JsonMember>& members, std::string_view name) {
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name != name) continue;
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

}  // namespace base
