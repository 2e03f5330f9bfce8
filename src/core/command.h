// The page's named commands: how an entry of the dispatcher table is
// described (name, argument keys and kinds in reading order, sync or async,
// handler) and the arguments a handler receives once they have been read.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/device_tracker.h"
#include "core/hub_probe.h"

namespace kestrova {

using json = nlohmann::ordered_json;

enum class ArgKind {
  Text,
  OptText,
  Int,
  OptInt,
  Port,
  TextList,
  InvoiceItems,       // [[description, amount], ...]
  AdministeredItems,  // [[inventory id, quantity], ...]
};

struct ArgSpec {
  const char* key;
  ArgKind kind;
};

struct InvoiceItemInput {
  std::string description;
  double amount;
};

struct AdministeredItem {
  std::string item_id;
  int64_t quantity;
};

// Arguments after reading: every required one is present and of its kind.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  std::optional<int64_t> opt_int(std::string_view key) const;
  uint16_t port(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const std::vector<InvoiceItemInput>& invoice_items(std::string_view key) const;
  const std::vector<AdministeredItem>& administered_items(std::string_view key) const;

  // Reads `specs` from `obj` in order; answers the invalid-args text of the
  // first that fails, or none.
  std::optional<std::string> read(const std::string& command, const std::vector<ArgSpec>& specs, const json& obj);

 private:
  std::map<std::string, std::string, std::less<>> text_;
  std::map<std::string, int64_t, std::less<>> int_;
  std::map<std::string, std::vector<std::string>, std::less<>> list_;
  std::map<std::string, std::vector<InvoiceItemInput>, std::less<>> invoice_;
  std::map<std::string, std::vector<AdministeredItem>, std::less<>> administered_;
};

// What a handler may reach. `app` is the calling window's application handle.
struct CommandContext {
  AppState* state = nullptr;
  DeviceTracker* devices = nullptr;
  AppHandle* app = nullptr;
  // Sign-in on a spoke asks the hub first (no lock is held while it runs).
  HubProber probe_hub;
};

// Compact JSON text already written, as dump() would write the same value:
// a whole list goes from its statement straight into one text, with no tree
// of values to build, print and tear down. `not_utf8` holds the JSON
// library's own failure when a text read was not UTF-8: such an answer
// cannot be sent, exactly as dump() would have refused it.
struct JsonText {
  std::string text;
  std::exception_ptr not_utf8;
};

// What a handler answers: a JSON value, or text written already.
class CommandResult {
 public:
  template <class T>
    requires std::constructible_from<json, T&&>
  CommandResult(T&& value) : value_(std::forward<T>(value)) {}
  CommandResult(JsonText text) : text_(std::move(text)), written_(true) {}

  // The compact text, moved out when it was written already. Throws the
  // JSON library's exception when it holds text that is not UTF-8.
  std::string take_text() &&;

 private:
  json value_;
  JsonText text_;
  bool written_ = false;
};

enum class Run { Sync, Async };

// Whether a command only reads (runs beside its caller's other reads) or may
// write (runs alone in its caller's order). Unmarked commands count as writes.
enum class Access { Write, Read };

struct CommandEntry {
  std::string name;
  std::vector<ArgSpec> args;
  Run run = Run::Sync;
  // Answers the command's result or throws CmdError with its text.
  std::function<CommandResult(CommandContext&, const Args&)> handler;
  Access access = Access::Write;
};

using CommandList = std::vector<CommandEntry>;

}  // namespace kestrova
