#include "spoke/snapshot_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "link/json_reader.h"

namespace kestrova {

namespace {

using K = SyncKind;

// The text as nlohmann reads it, one byte at a time across the pieces,
// knowing at every moment how far it has read: a fault is placed without
// reading again. Each piece's line feeds are counted as it is left, so a
// position in the piece being read (or just past the end) gives its line
// and column in the whole text.
class Cursor {
 public:
  explicit Cursor(const TextPieces& next) : next_(next) {}

  bool at_end() { return p_ == end_ && !refill(); }
  char get() const { return *p_; }
  void advance() { ++p_; }
  // Bytes read so far: one past the last byte nlohmann took.
  uint64_t offset() const { return start_ + static_cast<uint64_t>(p_ - piece_.data()); }

  // "line L column C" of a position not before the current piece: lines
  // from 1, the column in bytes from the start of its line.
  std::string place(uint64_t position) const {
    uint64_t lines = lines_, line_start = line_start_;
    count_lines(position < start_ ? 0 : std::min<uint64_t>(position - start_, piece_.size()), lines, line_start);
    uint64_t column = position >= line_start ? position - line_start : 0;
    return "line " + std::to_string(lines + 1) + " column " + std::to_string(column);
  }

  // True when nothing but whitespace stands before `position`.
  bool only_whitespace_before(uint64_t position) const { return first_token_ >= position; }

  // Where the first NUL of the pieces handed over so far stands, if any.
  const std::optional<JsonPlace>& first_nul() const { return nul_; }

 private:
  // Adds the line feeds among the first n bytes of the piece.
  void count_lines(size_t n, uint64_t& lines, uint64_t& line_start) const {
    const char* p = piece_.data();
    const char* end = p + n;
    while (const void* at = p < end ? std::memchr(p, '\n', static_cast<size_t>(end - p)) : nullptr) {
      p = static_cast<const char*>(at) + 1;
      ++lines;
      line_start = start_ + static_cast<uint64_t>(p - piece_.data());
    }
  }

  static bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Out of line, so the byte-at-a-time path stays small enough to inline.
  [[gnu::noinline]] bool refill() {
    if (ended_) return false;
    count_lines(piece_.size(), lines_, line_start_);
    start_ += piece_.size();
    piece_ = next_();
    p_ = piece_.data();
    end_ = p_ + piece_.size();
    if (piece_.empty()) {
      ended_ = true;
      return false;
    }
    if (first_token_ == UINT64_MAX)
      for (size_t i = 0; i < piece_.size(); ++i)
        if (!whitespace(piece_[i])) {
          first_token_ = start_ + i;
          break;
        }
    if (!nul_)
      if (const void* at = std::memchr(piece_.data(), '\0', piece_.size())) {
        auto i = static_cast<size_t>(static_cast<const char*>(at) - piece_.data());
        uint64_t lines = lines_, line_start = line_start_;
        count_lines(i, lines, line_start);
        nul_ = JsonPlace{start_ + i + 1, lines, start_ + i + 1 - line_start};
      }
    return true;
  }

  const TextPieces& next_;
  std::string_view piece_;
  const char* p_ = nullptr;    // the next byte in piece_
  const char* end_ = nullptr;  // piece_'s end
  uint64_t start_ = 0;                   // the offset of piece_[0]
  uint64_t lines_ = 0;                   // line feeds before piece_
  uint64_t line_start_ = 0;              // the offset after the last of them
  uint64_t first_token_ = UINT64_MAX;    // the first byte that is not whitespace
  std::optional<JsonPlace> nul_;
  bool ended_ = false;
};

// What nlohmann's reader walks: the cursor, and a sentinel for the end.
struct CursorIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  Cursor* cursor = nullptr;  // none: the end

  char operator*() const { return cursor->get(); }
  CursorIter& operator++() {
    cursor->advance();
    return *this;
  }
  CursorIter operator++(int) {
    CursorIter t = *this;
    cursor->advance();
    return t;
  }
  bool at_end() const { return !cursor || cursor->at_end(); }
  bool operator==(const CursorIter& o) const { return at_end() == o.at_end(); }
  bool operator!=(const CursorIter& o) const { return !(*this == o); }
};

using njson = nlohmann::json;

std::string json_quoted(const std::string& s) {
  // The found value as JSON text, cut short so an error stays one line.
  std::string q = njson(s).dump(-1, ' ', false, njson::error_handler_t::replace);
  return q.size() > 60 ? q.substr(0, 57) + "...\"" : q;
}

const char* expected_of(SyncKind k) {
  switch (k) {
    case K::Text: return "a string";
    case K::NullableText: return "a string or null";
    case K::Integer: return "i64";
    case K::Real: return "f64";
    case K::Flag: return "a boolean";
    case K::AuditId: return "an integer or a string holding one";
  }
  return "";
}

std::optional<int64_t> decimal_integer(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // Accumulate negatively so INT64_MIN fits.
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    int d = s[k] - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (i == 0) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// The lists and columns seen so far are kept as bits.
static_assert(kRecordedChangesList < 32 && kSyncMaxColumns <= 32);
static_assert(kRecordedChanges.columns.size() <= kSyncMaxColumns);

// The record rule as a push reader over nlohmann's iterative SAX parser:
// depth 0 before the snapshot, 1 in the snapshot object, 2 in a list,
// 3 in a record. Members the rule does not name are skipped whole.
class Reader {
 public:
  Reader(const Cursor& cursor, SyncSink* sink) : cursor_(cursor), sink_(sink) {}

  std::string error;
  bool done = false;
  bool started = false;
  bool stopped = false;  // the sink refused a record

  // The text of what was found is built only when it goes into an error.
  bool null() {
    return scalar([&](SyncKind k) -> bool {
      if (k == K::NullableText) return put_null();
      return wrong("null", k);
    }, [] { return std::string("null"); });
  }

  bool boolean(bool b) {
    auto found = [b] { return std::string("boolean `") + (b ? "true" : "false") + "`"; };
    return scalar([&](SyncKind k) -> bool {
      if (k == K::Flag) return put_integer(b ? 1 : 0);
      return wrong(found(), k);
    }, found);
  }

  bool number_integer(int64_t v) {
    auto found = [v] { return "integer `" + std::to_string(v) + "`"; };
    return scalar([&](SyncKind k) -> bool {
      if (k == K::Integer || k == K::AuditId) return put_integer(v);
      if (k == K::Real) return put_real(static_cast<double>(v));
      return wrong(found(), k);
    }, found);
  }

  bool number_unsigned(uint64_t v) {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return number_integer(static_cast<int64_t>(v));
    auto found = [v] { return "integer `" + std::to_string(v) + "`"; };
    return scalar([&](SyncKind k) -> bool {
      if (k == K::Real) return put_real(static_cast<double>(v));
      if (k == K::Integer || k == K::AuditId) return fail("invalid value: " + found() + ", expected i64");
      return wrong(found(), k);
    }, found);
  }

  bool number_float(double v, const std::string& text) {
    // A literal with no fraction or exponent is an integer too large for
    // 64 bits, not a float.
    auto integral = [&] { return text.find_first_of(".eE") == std::string::npos; };
    auto found = [&] { return (integral() ? "integer `" : "floating point `") + text + "`"; };
    return scalar([&](SyncKind k) -> bool {
      if (k == K::Real) return put_real(v);
      if (integral() && (k == K::Integer || k == K::AuditId))
        return fail("invalid value: " + found() + ", expected i64");
      return wrong(found(), k);
    }, found);
  }

  bool string(std::string& s) {
    auto found = [&] { return "string " + json_quoted(s); };
    return scalar([&](SyncKind k) -> bool {
      if (k == K::Text || k == K::NullableText) {
        if (sink_) sink_->text(col_, s);
        return true;
      }
      if (k == K::AuditId) {
        if (auto v = decimal_integer(s)) return put_integer(*v);
        return fail("invalid value: string " + json_quoted(s) + ", expected a decimal integer");
      }
      return wrong(found(), k);
    }, found);
  }

  bool binary(njson::binary_t&) { return fail("invalid type: binary, expected JSON text"); }

  bool start_object(size_t) {
    if (skip_open()) return true;
    switch (depth_) {
      case 0:
        started = true;
        depth_ = 1;
        return true;
      case 1:
        return fail("invalid type: map, expected a sequence");
      case 2:
        depth_ = 3;
        seen_cols_ = 0;
        if (sink_) sink_->begin_record(table_);
        return true;
      default:
        return wrong("map", column().kind);
    }
  }

  bool start_array(size_t) {
    if (skip_open()) return true;
    switch (depth_) {
      case 0:
        started = true;
        return fail("invalid type: sequence, expected struct SyncData");
      case 1:
        depth_ = 2;
        return true;
      case 2:
        return fail(std::string("invalid type: sequence, expected struct ") + table().record);
      default:
        return wrong("sequence", column().kind);
    }
  }

  bool key(std::string& name) {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      const auto& defs = sync_tables();
      for (size_t t = 0; t < defs.size(); ++t) {
        if (name != defs[t].member) continue;
        if (seen_lists_ & (1u << t)) return fail("duplicate field `" + name + "`");
        seen_lists_ |= 1u << t;
        table_ = t;
        return true;
      }
      if (name == kRecordedChanges.member) {
        if (seen_lists_ & (1u << kRecordedChangesList)) return fail("duplicate field `" + name + "`");
        seen_lists_ |= 1u << kRecordedChangesList;
        table_ = kRecordedChangesList;
        return true;
      }
    } else {
      const auto cols = table().columns;
      for (size_t c = 0; c < cols.size(); ++c) {
        if (name != cols[c].name) continue;
        if (seen_cols_ & (1u << c)) return fail("duplicate field `" + name + "`");
        seen_cols_ |= 1u << c;
        col_ = c;
        return true;
      }
    }
    skip_next_ = true;
    return true;
  }

  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 3) return end_record();
    // The snapshot itself.
    const auto& defs = sync_tables();
    for (size_t t = 0; t < defs.size(); ++t)
      if (!(seen_lists_ & (1u << t))) return fail(std::string("missing field `") + defs[t].member + "`");
    depth_ = 0;
    done = true;
    return true;
  }

  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    depth_ = 1;
    return true;
  }

  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done) return set_error("trailing characters", position);
    if (!started && cursor_.only_whitespace_before(position)) return set_error("EOF while parsing a value", position);
    std::string what = ex.what();
    size_t col = what.find("column ");
    size_t colon = col == std::string::npos ? std::string::npos : what.find(": ", col);
    if (colon != std::string::npos) what = what.substr(colon + 2);
    return set_error(what, position);
  }

 private:
  const SyncTableDef& table() const {
    return table_ < kSyncTableCount ? sync_tables()[table_] : kRecordedChanges;
  }
  const SyncColumn& column() const { return table().columns[col_]; }

  // A container opening inside a skipped member, or as the skipped member.
  bool skip_open() {
    if (skip_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_;
      return true;
    }
    return false;
  }

  template <class F, class G>
  bool scalar(F&& take, G&& found) {
    if (skip_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    switch (depth_) {
      case 0:
        started = true;
        return fail("invalid type: " + found() + ", expected struct SyncData");
      case 1:
        return fail("invalid type: " + found() + ", expected a sequence");
      case 2:
        return fail("invalid type: " + found() + ", expected struct " + table().record);
      default:
        return take(column().kind);
    }
  }

  bool put_null() {
    if (sink_) sink_->null(col_);
    return true;
  }
  bool put_integer(int64_t v) {
    if (sink_) sink_->integer(col_, v);
    return true;
  }
  bool put_real(double v) {
    if (sink_) sink_->real(col_, v);
    return true;
  }

  bool wrong(const std::string& found, SyncKind k) {
    return fail("invalid type: " + found + ", expected " + expected_of(k));
  }

  bool end_record() {
    const auto cols = table().columns;
    for (size_t c = 0; c < cols.size(); ++c) {
      if (seen_cols_ & (1u << c)) continue;
      if (cols[c].kind != K::NullableText) return fail(std::string("missing field `") + cols[c].name + "`");
      if (sink_) sink_->null(c);
    }
    depth_ = 2;
    if (sink_ && !sink_->end_record(table_)) {
      stopped = true;
      return false;
    }
    return true;
  }

  bool fail(const std::string& message) { return set_error(message, cursor_.offset()); }

  bool set_error(const std::string& message, uint64_t position) {
    error = message + " at " + cursor_.place(position);
    return false;
  }

  const Cursor& cursor_;
  int depth_ = 0;
  int skip_ = 0;
  bool skip_next_ = false;
  size_t table_ = 0;
  size_t col_ = 0;
  uint32_t seen_lists_ = 0;
  uint32_t seen_cols_ = 0;
  SyncSink* sink_;
};

// Keeps every record as SyncData's cells.
class Keeper : public SyncSink {
 public:
  SyncData data;

  void text(size_t column, std::string_view value) override { row_[column] = Value(value); }
  void integer(size_t column, int64_t value) override { row_[column] = Value(value); }
  void real(size_t column, double value) override { row_[column] = Value(value); }
  void null(size_t column) override { row_[column] = Value(nullptr); }
  bool end_record(size_t table) override {
    if (table >= kSyncTableCount) return true;  // the recorded changes: no table of SyncData
    SyncTable& out = data.tables[table];
    for (size_t c = 0; c < sync_tables()[table].columns.size(); ++c) out.cells.push_back(std::move(row_[c]));
    ++out.rows;
    return true;
  }

 private:
  std::array<Value, kSyncMaxColumns> row_;
};

}  // namespace

Status read_sync_data(const TextPieces& next, SyncSink* sink) {
  Cursor cursor(next);
  Reader reader(cursor, sink);
  // nlohmann's parser keeps its nesting on the heap, so deep nesting in a
  // skipped member cannot exhaust the stack.
  bool ok = read_json(CursorIter{&cursor}, CursorIter{}, &reader, [&cursor] { return cursor.first_nul(); });
  if (reader.stopped || (ok && reader.done)) return Status::ok();
  return Status::fail(reader.error.empty() ? "invalid snapshot at " + cursor.place(cursor.offset()) : reader.error);
}

Status read_sync_data(std::string_view text, SyncSink* sink) {
  bool given = false;
  return read_sync_data(
      [&]() -> std::string_view {
        if (given) return {};
        given = true;
        return text;
      },
      sink);
}

Result<SyncData> parse_sync_data(std::string_view text) {
  Keeper keeper;
  if (auto read = read_sync_data(text, &keeper); !read) return Result<SyncData>::fail(std::move(read.error));
  return Result<SyncData>::ok(std::move(keeper.data));
}

}  // namespace kestrova
