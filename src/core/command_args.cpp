// Reading a command's JSON arguments by key and kind. The texts follow the
// dispatcher's convention "invalid args `key` for command `name`: cause".
#include <limits>

#include "core/command.h"

namespace kestrova {

namespace {

// Turns a command's JSON arguments into typed values, held in one map per stored type and driven
// by a list of specs. The converters throw BadArg with the bare cause; Args::read catches it, adds
// the key and command name, and returns the finished text. It stops at the first bad argument,
// with the earlier ones already stored. The accessors at the end only look keys up in those maps,
// so they are for use after read has returned nullopt.
struct BadArg {
  std::string cause;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void mismatch(const json& v, const char* expected) {
  throw BadArg{"invalid type: " + describe(v) + ", expected " + expected};
}

std::string as_text(const json& v) {
  if (!v.is_string()) mismatch(v, "a string");
  return v.get<std::string>();
}

// The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
// ones as unsigned. So -5 returns from the first branch and 5 goes through the second; a float
// such as 5.0 matches neither and is refused.
int64_t as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Compared while still unsigned: 9223372036854775808 is refused here, where a cast first would
    // have made it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw BadArg{"invalid value: integer `" + std::to_string(u) + "`, expected i64"};
    return static_cast<int64_t>(u);
  }
  mismatch(v, "i64");
}

// Integers pass as well, so 3 reads as 3.0; beyond 2^53 they may be rounded.
double as_number(const json& v) {
  if (!v.is_number()) mismatch(v, "f64");
  return v.get<double>();
}

const json& pair_of(const json& v) {
  if (!v.is_array()) mismatch(v, "a tuple of size 2");
  // The callers index p[0] and p[1] unchecked, so the exact length has to be settled here.
  if (v.size() != 2) throw BadArg{"invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2"};
  return v;
}

const json& array_of(const json& v) {
  if (!v.is_array()) mismatch(v, "a sequence");
  return v;
}

}  // namespace

std::optional<std::string> Args::read(const std::string& command, const std::vector<ArgSpec>& specs,
                                      const json& obj) {
  for (const auto& spec : specs) {
    const std::string key = spec.key;
    const json* v = nullptr;
    // If the arguments are not an object, v stays null for every key: required ones are reported
    // missing, optional ones count as absent.
    if (obj.is_object()) {
      auto it = obj.find(key);
      if (it != obj.end()) v = &*it;
    }
    bool optional = spec.kind == ArgKind::OptText || spec.kind == ArgKind::OptInt;
    try {
      if (v == nullptr) {
        if (optional) continue;
        throw BadArg{"command " + command + " missing required key " + key};
      }
      // A null for an optional key equals leaving it out. For a required key it goes on to the
      // converter and fails as "invalid type: null".
      if (v->is_null() && optional) continue;
      switch (spec.kind) {
        case ArgKind::Text:
        case ArgKind::OptText: text_[key] = as_text(*v); break;
        case ArgKind::Int:
        case ArgKind::OptInt: int_[key] = as_i64(*v); break;
        case ArgKind::Port: {
          if (!v->is_number_integer()) mismatch(*v, "u16");
          bool neg = !v->is_number_unsigned() && v->get<int64_t>() < 0;
          if (neg || v->get<uint64_t>() > 65535)
            throw BadArg{"invalid value: integer `" + v->dump() + "`, expected u16"};
          // Ports share int_ with the plain integers; the 0 to 65535 check above is what lets
          // port() narrow the value without loss.
          int_[key] = v->get<int64_t>();
          break;
        }
        case ArgKind::TextList: {
          // Built locally and moved in when complete, so a bad element leaves no partial list
          // under the key.
          std::vector<std::string> out;
          for (const auto& e : array_of(*v)) out.push_back(as_text(e));
          list_[key] = std::move(out);
          break;
        }
        case ArgKind::InvoiceItems: {
          std::vector<InvoiceItemInput> out;
          for (const auto& e : array_of(*v)) {
            const json& p = pair_of(e);
            // Braces evaluate left to right, so when both halves are wrong the text's fault is the
            // one reported.
            out.push_back({as_text(p[0]), as_number(p[1])});
          }
          invoice_[key] = std::move(out);
          break;
        }
        case ArgKind::AdministeredItems: {
          std::vector<AdministeredItem> out;
          for (const auto& e : array_of(*v)) {
            const json& p = pair_of(e);
            out.push_back({as_text(p[0]), as_i64(p[1])});
          }
          administered_[key] = std::move(out);
          break;
        }
      }
    } catch (const BadArg& b) {
      return "invalid args `" + key + "` for command `" + command + "`: " + b.cause;
    }
  }
  return std::nullopt;
}

// Asking for a key that read did not store is a mistake in the calling code, not in the input,
// hence logic_error. The reference points into the map and lives no longer than its entry.
template <class M>
static const typename M::mapped_type& must(const M& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) throw std::logic_error("argument not read: " + std::string(key));
  return it->second;
}

const std::string& Args::text(std::string_view key) const { return must(text_, key); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  auto it = text_.find(key);
  if (it == text_.end()) return std::nullopt;
  return it->second;
}

int64_t Args::integer(std::string_view key) const { return must(int_, key); }

std::optional<int64_t> Args::opt_int(std::string_view key) const {
  auto it = int_.find(key);
  if (it == int_.end()) return std::nullopt;
  return it->second;
}

// Meant for keys read as Port: an Int key holding 65537 would come back as 1.
uint16_t Args::port(std::string_view key) const { return static_cast<uint16_t>(must(int_, key)); }

const std::vector<std::string>& Args::texts(std::string_view key) const { return must(list_, key); }

const std::vector<InvoiceItemInput>& Args::invoice_items(std::string_view key) const {
  return must(invoice_, key);
}

const std::vector<AdministeredItem>& Args::administered_items(std::string_view key) const {
  return must(administered_, key);
}

}  // namespace kestrova
