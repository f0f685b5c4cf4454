// Decoding Forgejo's JSON straight into the records: Boost.JSON's SAX parser drives a stack of
// frames (one per open record, list or string map), and each table row contributes a reader
// for its kind. No document is built; skipped members cost only a nesting counter.
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rest-client/records.hpp"
#include "rest-client/records_table.hpp"

namespace forgejo {
namespace records {
namespace {

// One parser callback's value, flattened into a single shape so that each reader takes the same
// argument. Only the field matching `type` is set: `boolean` for kBoolean, `integer` for kInteger,
// and `text` for strings and every number. `text` views the parser's buffer or the decoder's part
// buffers, so it lasts only for the call; readers copy what they keep.
struct Event {
  enum class Type { kNull, kBoolean, kInteger, kUnsigned, kDouble, kString, kObject, kArray };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  std::string_view text{};  // a string's value, or a number's text
};

// Names an event's kind for the "got ..." half of a mismatch message; the final return is reached
// only by a value outside the listed enumerators.
std::string_view describe(Event::Type type) {
  switch (type) {
    case Event::Type::kNull:
      return "null";
    case Event::Type::kBoolean:
      return "a boolean";
    case Event::Type::kInteger:
      return "an integer";
    case Event::Type::kUnsigned:
      return "an integer beyond the signed 64-bit range";
    case Event::Type::kDouble:
      return "a number that is not an integer";
    case Event::Type::kString:
      return "a string";
    case Event::Type::kObject:
      return "an object";
    case Event::Type::kArray:
      return "an array";
  }
  return "a value";
}

// Peer text quoted in an error message, cut short: messages go to logs.
constexpr std::size_t kQuotedTextLimit = 64;

// Wraps peer text in quotation marks for a message, cut to the first kQuotedTextLimit bytes. A
// 100-byte value gives a quote, 64 bytes, a quote and an ellipsis; a 10-byte value gives all 10
// bytes between quotes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text.substr(0, kQuotedTextLimit);
  out += text.size() > kQuotedTextLimit ? "\"…" : "\"";
  return out;
}

// Declared ahead because Reader and every KindReader take the decoder by reference.
class Decoder;
// Reads one value into `target` (a member, or a list to append to); false after d.fail().
using Reader = bool (*)(void* target, const Event& event, Decoder& d);

// One declared member of a record. `address` turns a pointer to the record into a pointer to that
// member's storage, and `read` decodes one event into it.
struct Row {
  std::string_view name;
  void* (*address)(void* record);
  Reader read;
  bool required;  // URL, SSH URL and date-time members must be present, even if null
};

// Bounds the rows of one record: a RowSet is two 64-bit words, one bit per row, and slot entries
// are int8_t, so a row index must stay below 128.
constexpr std::size_t kMaxRows = 128;
using RowSet = std::array<uint64_t, kMaxRows / 64>;

// A record's rows and an open-addressing index of their names.
struct RecordInfo {
  std::string_view name;
  const Row* rows = nullptr;
  int count = 0;
  RowSet required{};
  std::vector<int8_t> slots;  // row index or -1; size a power of two
  std::size_t mask = 0;

  // From the length and the first and last eight bytes, not from every byte: every member name
  // read is hashed, and names that share all three only cost a probe more.
  static std::size_t hash(std::string_view key) {
    // For names shorter than eight bytes, every byte is packed into `head` in order and `tail`
    // stays zero. For names of eight to fifteen bytes the two loads overlap, which still covers
    // every byte.
    const std::size_t n = key.size();
    uint64_t head = 0;
    uint64_t tail = 0;
    if (n >= 8) {
      std::memcpy(&head, key.data(), sizeof head);
      std::memcpy(&tail, key.data() + n - sizeof tail, sizeof tail);
    } else {
      for (unsigned char c : key) head = (head << 8) | c;
    }
    uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ n) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    h *= 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

  // Member names are short: comparing them in place beats a call to memcmp.
  static bool same(std::string_view a, std::string_view b) {
    // Equal lengths first, then eight bytes at a time, then a byte-by-byte loop for the remainder:
    // a 13-byte name takes one word comparison and five byte comparisons.
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, sizeof x);
      std::memcpy(&y, b.data() + i, sizeof y);
      if (x != y) return false;
    }
    for (; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // `previous` is the row read last: Forgejo sends members in much the same order as the
  // tables, so the next row is checked before the index.
  int find(std::string_view key, int previous) const {
    // `previous` may be kNoMember (-1), so at a record's first key this checks row 0. The probe
    // loop always ends, because make_info keeps at least three of every four slots empty.
    if (previous + 1 < count && same(rows[previous + 1].name, key)) return previous + 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      int row = slots[i];
      if (row < 0) return -1;
      if (same(rows[row].name, key)) return row;
    }
  }
};

// Row 70 lives in word 1 at bit 6.
bool has(const RowSet& set, int row) { return (set[row / 64] >> (row % 64)) & 1; }
void add(RowSet& set, int row) { set[row / 64] |= uint64_t{1} << (row % 64); }

// Both values are negative, so neither can be mistaken for a row index; kUndeclared marks a key
// that is not in the table, so its value is skipped.
constexpr int kNoMember = -1;
constexpr int kUndeclared = -2;

// One open container. `target` points into storage owned by the parent record, list or caller, and
// stays in place until this frame is popped.
struct Frame {
  enum class Type : uint8_t { kRecord, kList, kStringMap };
  Type type;
  void* target;                        // the record, vector or map being filled
  const RecordInfo* record = nullptr;  // kRecord
  Reader element = nullptr;            // kList
  int member = kNoMember;              // kRecord: row whose value comes next, or kUndeclared
  int last = kNoMember;                // kRecord: row read last
  std::size_t elements = 0;            // kList
  RowSet seen{};                       // kRecord
};

// The Boost.JSON handler that holds the frame stack. It turns each callback into an Event and
// sends it to the top frame, or to `root_` while the stack is empty. The first failure stores its
// message in `error_` and stops the parse.
class Decoder {
 public:
  // Boost.JSON's limits on one key or value; ours are the nesting limits.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  // Each size limit is set to the largest size_t, so Boost.JSON never refuses a member for its
  // length or element count.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Decoder(Reader root, void* root_target) : root_(root), root_target_(root_target) {
    stack_.reserve(16);
  }

  const std::string& error() const { return error_; }

  // The location comes from the stack at the moment of failure. Returning false lets a reader
  // finish with `return d.fail(...)`.
  bool fail(std::string_view message) {
    error_.assign(message);
    error_ += " at ";
    error_ += path();
    return false;
  }
  // The message reads, for example, "expected a boolean, got a string at $.owner.active".
  bool mismatch(std::string_view expected, const Event& event) {
    return fail(std::string("expected ") + std::string(expected) + ", got " +
                std::string(describe(event.type)));
  }

  bool push_record(void* target, const RecordInfo& info) {
    // The counter rises before the check. A refused push leaves it raised, but the parse stops
    // there, so it is never read again.
    if (++record_depth_ > kMaxRecordDepth) return fail("records nested too deep");
    stack_.push_back(Frame{.type = Frame::Type::kRecord, .target = target, .record = &info});
    return true;
  }
  bool push_list(void* target, Reader element) {
    // Lists do not count toward kMaxRecordDepth; their nesting is bounded only by the parser's
    // max_depth.
    stack_.push_back(Frame{.type = Frame::Type::kList, .target = target, .element = element});
    return true;
  }
  bool push_string_map(void* target) {
    stack_.push_back(Frame{.type = Frame::Type::kStringMap, .target = target});
    return true;
  }

  // Boost.JSON handler interface.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // While skipping, only the nesting count changes. Otherwise the object goes to the current
  // frame's reader, which either pushes a record or string-map frame or fails.
  bool on_object_begin(boost::system::error_code& ec) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    return check(value(Event{.type = Event::Type::kObject}), ec);
  }
  // close() checks the required members before the frame is popped.
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    return check(close(), ec);
  }
  bool on_array_begin(boost::system::error_code& ec) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    return check(value(Event{.type = Event::Type::kArray}), ec);
  }
  // Outside a skip, a list frame is always on top here: an array value either pushed one (from
  // read_root_list or a List reader) or failed and stopped the parse. An undeclared member's array
  // ends with skip_depth_ above zero.
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    stack_.pop_back();
    return true;
  }
  // A key can arrive in pieces; the pieces collect here, and on_key appends the last one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_depth_ == 0) key_parts_.append(s.data(), s.size());
    return true;
  }
  // The buffer is cleared after key() returns, because `whole` may view it until then.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    std::string_view whole(s.data(), s.size());
    if (!key_parts_.empty()) {
      key_parts_.append(whole);
      whole = key_parts_;
    }
    bool ok = key(whole);
    key_parts_.clear();
    return check(ok, ec);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (skip_depth_ == 0) string_parts_.append(s.data(), s.size());
    return true;
  }
  // Strings are joined from their parts in the same way as keys, and string_parts_ stays in use
  // until value() returns.
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    std::string_view whole(s.data(), s.size());
    if (!string_parts_.empty()) {
      string_parts_.append(whole);
      whole = string_parts_;
    }
    bool ok = value(Event{.type = Event::Type::kString, .text = whole});
    string_parts_.clear();
    return check(ok, ec);
  }
  // Only the number's full text, passed to on_int64, on_uint64 or on_double, is used; its pieces
  // are ignored.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, boost::json::string_view s, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return check(
        value(Event{.type = Event::Type::kInteger, .integer = i, .text = {s.data(), s.size()}}),
        ec);
  }
  // Reached for integers above the signed 64-bit maximum. The value is dropped and only the text
  // is kept, so the Integer reader rejects it by kind.
  bool on_uint64(uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return check(value(Event{.type = Event::Type::kUnsigned, .text = {s.data(), s.size()}}), ec);
  }
  // A number written with a fraction or exponent, such as 1.0, arrives here and is never read as
  // an integer.
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return check(value(Event{.type = Event::Type::kDouble, .text = {s.data(), s.size()}}), ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return check(value(Event{.type = Event::Type::kBoolean, .boolean = b}), ec);
  }
  bool on_null(boost::system::error_code& ec) {
    if (skip_depth_ > 0) return true;
    return check(value(Event{.type = Event::Type::kNull}), ec);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // Any error code stops the parse; decode() then reports `error_` rather than this code's
  // message.
  static bool check(bool ok, boost::system::error_code& ec) {
    // Any code stops the parser; the message is ours (error_).
    if (!ok) ec = make_error_code(boost::json::error::exception);
    return ok;
  }

  // A record frame expects the value for the key just read. std::exchange resets `member` so each
  // key is used once. An undeclared member's object or array starts a skip at depth 1; its scalars
  // are simply dropped.
  bool value(const Event& event) {
    if (stack_.empty()) return root_(root_target_, event, *this);
    Frame& frame = stack_.back();
    switch (frame.type) {
      case Frame::Type::kRecord: {
        int member = std::exchange(frame.member, kNoMember);
        if (member == kUndeclared) {
          if (event.type == Event::Type::kObject || event.type == Event::Type::kArray) {
            skip_depth_ = 1;
          }
          return true;
        }
        const Row& row = frame.record->rows[member];
        return row.read(row.address(frame.target), event, *this);
      }
      case Frame::Type::kList:
        ++frame.elements;
        return frame.element(frame.target, event, *this);
      // Each value is stored under the key that key() kept in map_key_; a repeated key leaves the
      // first value in place and fails.
      case Frame::Type::kStringMap: {
        if (event.type != Event::Type::kString) return mismatch("a string", event);
        auto [it, inserted] =
            static_cast<StringMap*>(frame.target)->try_emplace(map_key_, event.text);
        return inserted || fail("duplicate member");
      }
    }
    return false;
  }

  // An undeclared key leaves `last` unchanged, so find() keeps guessing from the last declared
  // row.
  bool key(std::string_view name) {
    Frame& frame = stack_.back();
    if (frame.type == Frame::Type::kStringMap) {
      map_key_.assign(name);
      return true;
    }
    int row = frame.record->find(name, frame.last);
    if (row < 0) {
      frame.member = kUndeclared;
      return true;
    }
    // `member` and `last` are set before the duplicate check, so the failure path names the
    // repeated member.
    frame.member = frame.last = row;
    if (has(frame.seen, row)) return fail("duplicate member");
    add(frame.seen, row);
    return true;
  }

  // The end of a record or string map.
  bool close() {
    // The required bits without matching seen bits give the missing rows. countr_zero picks the
    // lowest: if rows 3 and 5 are both missing, row 3 is named.
    Frame& frame = stack_.back();
    if (frame.type == Frame::Type::kRecord) {
      const RecordInfo& info = *frame.record;
      for (std::size_t word = 0; word < info.required.size(); ++word) {
        uint64_t missing = info.required[word] & ~frame.seen[word];
        if (missing != 0) {
          int row = static_cast<int>(word * 64) + std::countr_zero(missing);
          // Clearing `last` makes the path stop at the record itself rather than at whichever
          // member was read last.
          frame.last = kNoMember;
          return fail("missing member `" + std::string(info.rows[row].name) + "`");
        }
      }
      // Only record frames are counted in record_depth_, so only they give the count back.
      --record_depth_;
    }
    stack_.pop_back();
    return true;
  }

  // "$.parent.owner.avatar_url", "$[3].labels[0]": where the decoder stood, for the message.
  std::string path() const {
    // A list adds `elements - 1` because the count rises before each element is read. A string map
    // adds its current key, quoted.
    std::string out = "$";
    for (const Frame& frame : stack_) {
      switch (frame.type) {
        case Frame::Type::kRecord:
          if (frame.last >= 0) {
            out += '.';
            out += frame.record->rows[frame.last].name;
          }
          break;
        case Frame::Type::kList:
          if (frame.elements > 0) out += '[' + std::to_string(frame.elements - 1) + ']';
          break;
        case Frame::Type::kStringMap:
          out += '[';
          out += quoted(map_key_);
          out += ']';
          break;
      }
    }
    return out;
  }

  Reader root_;
  void* root_target_;
  std::vector<Frame> stack_;
  int record_depth_ = 0;
  // Counts the objects and arrays still open inside a skipped value; zero means events are
  // decoded.
  int skip_depth_ = 0;  // >0 inside an undeclared member's object or array
  std::string key_parts_;
  std::string string_parts_;
  std::string map_key_;
  std::string error_;
};

// Declared here because the Record reader needs it, while its definition needs kRows and
// make_info.
template <class R>
const RecordInfo& record_info();

// Reading one kind from a value that is not null, into an optional-like holder.
template <class K>
struct KindReader;

// Each KindReader handles a value that is not null; read_member has already turned null into
// absent. On a wrong kind it returns false through mismatch() or fail().
template <>
struct KindReader<kind::Boolean> {
  static bool read(std::optional<bool>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kBoolean) return d.mismatch("a boolean", e);
    out = e.boolean;
    return true;
  }
};

template <>
struct KindReader<kind::Integer> {
  // Only kInteger passes; kUnsigned and kDouble fail, even when their text looks whole.
  static bool read(std::optional<int64_t>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kInteger) return d.mismatch("a signed 64-bit integer", e);
    out = e.integer;
    return true;
  }
};

template <>
struct KindReader<kind::String> {
  // The text is copied into the member, since the Event's view does not outlive the callback.
  static bool read(std::optional<std::string>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kString) return d.mismatch("a string", e);
    out.emplace(e.text);
    return true;
  }
};

template <>
struct KindReader<kind::Url> {
  static bool read(std::optional<url::Url>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kString) return d.mismatch("a URL string", e);
    // Forgejo sends "" for a URL it does not have.
    if (e.text.empty()) {
      out.reset();
      return true;
    }
    auto parsed = url::Url::parse(e.text);
    if (!parsed) return d.fail("not a URL (" + std::string(url::describe(parsed.error())) + ")");
    out = std::move(*parsed);
    return true;
  }
};

template <>
struct KindReader<kind::SshUrl> {
  // Forgejo writes SSH clone addresses scp-style ("git@host:owner/repo.git"), which is no URL;
  // turning every ':' into '/' under "ssh://" makes one. An address that fits neither form is
  // dropped rather than failing the whole answer.
  static bool read(std::optional<url::Url>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kString) return d.mismatch("a string", e);
    // A string that already parses as a URL is kept as sent.
    if (auto direct = url::Url::parse(e.text)) {
      out = std::move(*direct);
      return true;
    }
    std::string rewritten = "ssh://";
    rewritten.reserve(rewritten.size() + e.text.size());
    for (char c : e.text) rewritten += c == ':' ? '/' : c;
    if (auto ssh = url::Url::parse(rewritten)) {
      out = std::move(*ssh);
    } else {
      out.reset();
    }
    return true;
  }
};

template <>
struct KindReader<kind::DateTime> {
  static bool read(std::optional<DateTime>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kString) return d.mismatch("a date-time string", e);
    // A failed parse also leaves `out` empty before the failure is reported.
    out = base::datetime::parse_rfc3339(e.text);
    return out.has_value() || d.fail("not an RFC 3339 date-time");
  }
};

template <class E>
struct KindReader<kind::Enumeration<E>> {
  static bool read(std::optional<E>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kString) return d.mismatch("a string", e);
    // The index of the matching name becomes the enumerator, so names[i] must spell the enumerator
    // whose value is i. The search is linear and case-sensitive.
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == e.text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return d.fail("unknown value " + quoted(e.text));
  }
};

template <>
struct KindReader<kind::StringMap> {
  // A new empty map is emplaced and a frame is pushed for it; its entries are filled in later by
  // value() as each string arrives.
  static bool read(std::optional<StringMap>& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kObject) return d.mismatch("an object", e);
    return d.push_string_map(&out.emplace());
  }
};

template <class R>
struct KindReader<kind::Record<R>> {
  // Both std::optional and Indirect offer emplace(), which installs a default-built record; the
  // new frame then fills it in place.
  template <class Holder>  // std::optional<R> or Indirect<R>
  static bool read(Holder& out, const Event& e, Decoder& d) {
    if (e.type != Event::Type::kObject) return d.mismatch("an object", e);
    return d.push_record(&out.emplace(), record_info<R>());
  }
};

// List elements may be neither null nor empty. An element that decodes to nothing, such as a URL
// sent as "", fails as "empty list element" instead of being dropped.
template <class K>
bool read_element(void* target, const Event& e, Decoder& d) {
  using T = typename ValueOf<K>::type;
  auto& list = *static_cast<std::vector<T>*>(target);
  if (e.type == Event::Type::kNull) return d.fail("null list element");
  // A record element is built in place with emplace_back. Its address stays valid because its
  // frame closes before the next element is added, which is the only thing that can reallocate the
  // vector.
  if constexpr (std::is_same_v<K, kind::Record<T>>) {
    if (e.type != Event::Type::kObject) return d.mismatch("an object", e);
    return d.push_record(&list.emplace_back(), record_info<T>());
  } else {
    // Other kinds are read into a temporary optional and moved into the list only if they succeed.
    std::optional<T> element;
    if (!KindReader<K>::read(element, e, d)) return false;
    if (!element) return d.fail("empty list element");
    list.push_back(std::move(*element));
    return true;
  }
}

template <class K>
struct KindReader<kind::List<K>> {
  template <class T>
  static bool read(std::optional<std::vector<T>>& out, const Event& e, Decoder& d) {
    // The list is emplaced empty and its elements come later, one event each, through
    // read_element<K>.
    if (e.type != Event::Type::kArray) return d.mismatch("an array", e);
    return d.push_list(&out.emplace(), &read_element<K>);
  }
};

template <class K, class V>
bool read_member(void* target, const Event& e, Decoder& d) {
  // Null clears the member. key() has already marked the row as seen, so a required member may be
  // null.
  auto& slot = *static_cast<V*>(target);
  if (e.type == Event::Type::kNull) {
    slot.reset();
    return true;
  }
  return KindReader<K>::read(slot, e, d);
}

template <class K>
constexpr bool kRequired = std::is_same_v<K, kind::Url> || std::is_same_v<K, kind::SshUrl> ||
                           std::is_same_v<K, kind::DateTime>;

// The table entry carries a pointer to member; applying it to the cast record gives the member's
// address.
template <class R, std::size_t I>
void* address_of(void* record) {
  return &(static_cast<R*>(record)->*std::get<I>(Table<R>::members).pointer);
}

// The descriptor type supplies both the member's kind, which chooses the reader, and its storage
// type, which is the std::optional or Indirect that read_member fills.
template <class R, std::size_t I>
constexpr Row make_row() {
  using M = std::remove_cvref_t<decltype(std::get<I>(Table<R>::members))>;
  using K = typename M::kind_type;
  return Row{std::get<I>(Table<R>::members).name, &address_of<R, I>,
             &read_member<K, typename M::value_type>, kRequired<K>};
}

template <class R, std::size_t... I>
constexpr std::array<Row, sizeof...(I)> make_rows(std::index_sequence<I...>) {
  return {make_row<R, I>()...};
}

// A constant array per record type with static storage, so the `rows` pointer in each RecordInfo
// stays valid for the whole program.
template <class R>
constexpr auto kRows = make_rows<R>(std::make_index_sequence<kMemberCount<R>>());

template <class R>
RecordInfo make_info() {
  static_assert(kMemberCount<R> <= kMaxRows && kMemberCount<R> < 128);
  RecordInfo info;
  info.name = Table<R>::name;
  info.rows = kRows<R>.data();
  info.count = static_cast<int>(kRows<R>.size());
  // The slot count is a power of two at least four times the row count: 25 rows give 100, rounded
  // up to 128, with mask 127. Names are placed by linear probing.
  std::size_t size = std::bit_ceil(kRows<R>.size() * 4);
  info.slots.assign(size, -1);
  info.mask = size - 1;
  for (int row = 0; row < info.count; ++row) {
    if (info.rows[row].required) add(info.required, row);
    std::size_t i = RecordInfo::hash(info.rows[row].name) & info.mask;
    while (info.slots[i] >= 0) i = (i + 1) & info.mask;
    info.slots[i] = static_cast<int8_t>(row);
  }
  return info;
}

template <class R>
const RecordInfo& record_info() {
  // Built on first use; C++ initializes a function-local static once, even when several threads
  // decode at the same time.
  static const RecordInfo info = make_info<R>();
  return info;
}

// The caller's value is the root target: a top-level object pushes its record frame onto the
// caller's value, and anything else fails.
template <class R>
bool read_root_record(void* target, const Event& e, Decoder& d) {
  if (e.type != Event::Type::kObject) return d.mismatch("an object", e);
  return d.push_record(target, record_info<R>());
}

template <class R>
bool read_root_list(void* target, const Event& e, Decoder& d) {
  if (e.type != Event::Type::kArray) return d.mismatch("an array", e);
  return d.push_list(target, &read_element<kind::Record<R>>);
}

// Forgejo's issues run to a few kilobytes of JSON each. Reserving one record per this many
// bytes of input keeps a typical page from regrowing (and moving) the list, and bounds the
// capacity left unused by a page of larger issues to a fraction of the input's size.
constexpr std::size_t kListReserveBytes = 2048;

template <class T>
std::expected<T, DecodeError> decode(std::string_view json, Reader root) {
  // The value is built in place while parsing. On failure it is dropped, so a partial record is
  // never returned.
  T value{};
  if constexpr (std::is_same_v<T, std::vector<Issue>>)
    value.reserve(json.size() / kListReserveBytes);
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  // basic_parser forwards `root` and `&value` to the Decoder constructor. max_depth limits nesting
  // of every kind, including skipped members.
  boost::json::basic_parser<Decoder> parser(options, root, &value);
  boost::system::error_code ec;
  // Passing false marks the input as complete, so a value cut short becomes a parse error instead
  // of a wait for more data.
  std::size_t used = parser.write_some(false, json.data(), json.size(), ec);
  if (ec) {
    // A failure from a reader or the decoder has its own message; a JSON syntax error has none, so
    // Boost's message and the byte offset are reported instead.
    if (!parser.handler().error().empty()) {
      return std::unexpected(DecodeError{parser.handler().error()});
    }
    return std::unexpected(
        DecodeError{"invalid JSON (" + ec.message() + ") near byte " + std::to_string(used)});
  }
  // The parser stops after one value and its trailing whitespace.
  if (used != json.size()) {
    return std::unexpected(
        DecodeError{"data after the JSON value at byte " + std::to_string(used)});
  }
  return value;
}

}  // namespace
}  // namespace records

// Each public entry pairs a result type with its root reader; all decoding happens in
// records::decode.
std::expected<User, DecodeError> decode_user(std::string_view json) {
  return records::decode<User>(json, &records::read_root_record<User>);
}

std::expected<Repository, DecodeError> decode_repository(std::string_view json) {
  return records::decode<Repository>(json, &records::read_root_record<Repository>);
}

std::expected<Issue, DecodeError> decode_issue(std::string_view json) {
  return records::decode<Issue>(json, &records::read_root_record<Issue>);
}

std::expected<std::vector<Issue>, DecodeError> decode_issue_list(std::string_view json) {
  return records::decode<std::vector<Issue>>(json, &records::read_root_list<Issue>);
}

}  // namespace forgejo
