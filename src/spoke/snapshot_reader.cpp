#include "spoke/snapshot_reader.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace kestrova {

namespace {

using K = SyncKind;

// Reading position, for placing a fault that the reader finds itself: the
// adapter dereferences each byte exactly once, so the furthest byte
// dereferenced is where the reader stands. Only a reading that failed is
// done again this way, since following every byte slows the reading.
struct TrackingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** reached = nullptr;

  reference operator*() const {
    *reached = p + 1;
    return *p;
  }
  TrackingIter& operator++() {
    ++p;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter t = *this;
    ++p;
    return t;
  }
  bool operator==(const TrackingIter& o) const { return p == o.p; }
  bool operator!=(const TrackingIter& o) const { return p != o.p; }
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
static_assert(kSyncTableCount <= 32 && kSyncMaxColumns <= 32);

// The record rule as a push reader over nlohmann's iterative SAX parser:
// depth 0 before the snapshot, 1 in the snapshot object, 2 in a list,
// 3 in a record. Members the rule does not name are skipped whole.
class Reader {
 public:
  // Without `reached`, a fault the reader finds is reported unplaced.
  Reader(const char* const* reached, SyncSink* sink) : reached_(reached), sink_(sink) {}

  std::string error;
  bool done = false;
  bool started = false;
  bool stopped = false;   // the sink refused a record
  bool unplaced = false;  // `error` has no position yet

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
    if (!started && only_whitespace_before(position)) return set_error("EOF while parsing a value", position);
    std::string what = ex.what();
    size_t col = what.find("column ");
    size_t colon = col == std::string::npos ? std::string::npos : what.find(": ", col);
    if (colon != std::string::npos) what = what.substr(colon + 2);
    return set_error(what, position);
  }

  void set_text(std::string_view text) { text_ = text; }

 private:
  const SyncTableDef& table() const { return sync_tables()[table_]; }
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

  bool only_whitespace_before(size_t position) const {
    for (size_t i = 0; i < position && i < text_.size(); ++i)
      if (text_[i] != ' ' && text_[i] != '\t' && text_[i] != '\n' && text_[i] != '\r') return false;
    return true;
  }

  bool fail(const std::string& message) {
    if (!reached_) {
      error = message;
      unplaced = true;
      return false;
    }
    return set_error(message, static_cast<size_t>(*reached_ - text_.data()));
  }

  bool set_error(const std::string& message, size_t position) {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < position && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    size_t column = position >= line_start ? position - line_start : 0;
    error = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  const char* const* reached_;
  std::string_view text_;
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

  void text(size_t column, std::string& value) override { row_[column] = Value(std::move(value)); }
  void integer(size_t column, int64_t value) override { row_[column] = Value(value); }
  void real(size_t column, double value) override { row_[column] = Value(value); }
  void null(size_t column) override { row_[column] = Value(nullptr); }
  bool end_record(size_t table) override {
    SyncTable& out = data.tables[table];
    for (size_t c = 0; c < sync_tables()[table].columns.size(); ++c) out.cells.push_back(std::move(row_[c]));
    ++out.rows;
    return true;
  }

 private:
  std::array<Value, kSyncMaxColumns> row_;
};

}  // namespace

Status read_sync_data(std::string_view text, SyncSink* sink) {
  // nlohmann's parser keeps its nesting on the heap, so deep nesting in a
  // skipped member cannot exhaust the stack.
  Reader reader(nullptr, sink);
  reader.set_text(text);
  bool ok = njson::sax_parse(text.data(), text.data() + text.size(), &reader, njson::input_format_t::json, true, false);
  if (reader.stopped || (ok && reader.done)) return Status::ok();
  if (!reader.unplaced)
    return Status::fail(reader.error.empty() ? "invalid snapshot at line 1 column 0" : reader.error);

  // A fault of the snapshot's shape: read up to it again, following each
  // byte, to say where it is (the sink has had its records already).
  const char* reached = text.data();
  Reader placed(&reached, nullptr);
  placed.set_text(text);
  TrackingIter first{text.data(), &reached};
  TrackingIter last{text.data() + text.size(), &reached};
  njson::sax_parse(first, last, &placed, njson::input_format_t::json, true, false);
  return Status::fail(placed.error.empty() ? reader.error + " at line 1 column 0" : placed.error);
}

Result<SyncData> parse_sync_data(std::string_view text) {
  Keeper keeper;
  if (auto read = read_sync_data(text, &keeper); !read) return Result<SyncData>::fail(std::move(read.error));
  return Result<SyncData>::ok(std::move(keeper.data));
}

}  // namespace kestrova
