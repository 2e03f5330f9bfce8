/*
 * Routes the page's named calls to their code and shapes the answers as JSON text. deliver first
 * applies the access list, then sends "plugin:" names to a worker that looks them up in the shell
 * table, and hands other names to the dispatcher. Handlers return an Answer whose body is JSON on
 * success and plain text on failure; page_answer_body wraps either into the form the page reads.
 */
#include "shell/page_bridge.h"

#include "core/bounded_json.h"
#include "shell/acl.h"

namespace kestrova {

namespace {

// Lenient about shape: a missing or non-array list gives no filters, entries that are not objects
// are skipped, and so are extensions that are not strings.
std::vector<FileFilter> read_filters(const json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    FileFilter ff;
    ff.name = f.value("name", "");
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) ff.extensions.push_back(e.get<std::string>());
    out.push_back(std::move(ff));
  }
  return out;
}

// An absent member and one of another type both read as empty text.
std::string text_member(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json path_or_null(const std::optional<std::filesystem::path>& p) { return p ? json(p->string()) : json(nullptr); }

}  // namespace

// An empty body counts as a call without arguments. A parse error is passed on as it came, and
// valid JSON of another kind, such as [1], is refused.
Result<json> read_call_args(std::string_view body) {
  if (body.empty()) return Result<json>::ok(json::object());
  auto parsed = parse_bounded_json(body);
  if (parsed && !parsed->is_object())
    return Result<json>::fail(ErrorKind::BadInput, "The arguments must be a JSON object");
  return parsed;
}

std::string page_error_body(const std::string& text) {
  json j;
  j["error"] = text;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string page_answer_body(Answer a) {
  if (!a.ok) return page_error_body(a.body);
  // The body is already JSON, so it is spliced in without being parsed again: null becomes
  // {"ok":null}. Plain text in a successful answer would make the result invalid.
  a.body.insert(0, "{\"ok\":");
  a.body += '}';
  return std::move(a.body);
}

Answer PageBridge::open_dialog(const json& args) {
  if (!app_.dialogs) return {false, "Dialogs are not available"};
  // A cancelled dialog is a success whose body is null; only missing dialogs make an error.
  return {true, path_or_null(app_.dialogs->open_file(text_member(args, "title"), read_filters(args))).dump()};
}

Answer PageBridge::save_dialog(const json& args) {
  if (!app_.dialogs) return {false, "Dialogs are not available"};
  return {true, path_or_null(app_.dialogs->save_file(text_member(args, "title"), read_filters(args),
                                                     text_member(args, "defaultPath")))
                    .dump()};
}

Answer PageBridge::message_dialog(const json& args) {
  if (!app_.dialogs) return {false, "Dialogs are not available"};
  std::string kind = text_member(args, "kind");
  app_.dialogs->message(text_member(args, "title"), text_member(args, "message"),
                        kind == "error" ? MessageKind::Error
                                        : kind == "warning" ? MessageKind::Warning : MessageKind::Info);
  return {true, "null"};
}

Answer PageBridge::restart_program(const json&) {
  if (!restart) return {false, "Restart is not available"};
  // Runs before the answer is returned, so the reply goes out only if this call comes back.
  restart();
  return {true, "null"};
}

// Shared guard for the updater commands: without an updater f is not run, and a standard exception
// from f becomes an error answer instead of leaving the worker's task.
template <class F>
Answer PageBridge::with_updater(F&& f) {
  if (!updater) return {false, "Updates are not available in this build"};
  try {
    return f(*updater);
  } catch (const std::exception& e) {  // the unexpected: a file system or memory failure
    return {false, e.what()};
  }
}

Answer PageBridge::check_update(const json&) {
  return with_updater([](Updater& u) {
    auto found = u.check();
    return found ? Answer{true, found->dump()} : Answer{false, found.error};
  });
}

Answer PageBridge::install_update(const json&) {
  return with_updater([](Updater& u) {
    Status installed = u.download_and_install();
    return installed ? Answer{true, "null"} : Answer{false, installed.error};
  });
}

// Pairs each name with a member function, which shell_command calls on this object. A new row also
// needs its name in allowed_shell_commands, or deliver refuses it.
const std::vector<PageBridge::ShellCommand>& PageBridge::shell_commands() {
  static const std::vector<ShellCommand> table = {
      {"plugin:dialog|open", &PageBridge::open_dialog},
      {"plugin:dialog|save", &PageBridge::save_dialog},
      {"plugin:dialog|message", &PageBridge::message_dialog},
      {"plugin:process|restart", &PageBridge::restart_program},
      {"plugin:updater|check", &PageBridge::check_update},
      {"plugin:updater|download_and_install", &PageBridge::install_update},
  };
  return table;
}

std::vector<std::string> PageBridge::shell_command_names() {
  std::vector<std::string> names;
  for (const auto& c : shell_commands()) names.push_back(c.name);
  return names;
}

Answer PageBridge::shell_command(const std::string& name, const json& args) {
  for (const auto& c : shell_commands())
    if (name == c.name) return (this->*c.run)(args);
  return {false, "Command " + name + " not found"};
}

// Differs from call only in the last flag: here the dispatcher is given the command through
// post_command, while call uses call_command and may run it on the calling thread.
void PageBridge::invoke(const std::string& name, const json& args, Reply reply) {
  deliver(name, args, std::move(reply), false);
}

void PageBridge::call(const std::string& name, const json& args, Reply reply) {
  deliver(name, args, std::move(reply), true);
}

void PageBridge::deliver(const std::string& name, const json& args, Reply reply, bool here) {
  // Must stay ahead of both routes below, since neither checks permission itself.
  if (!acl_allows(name)) return reply({false, "Command " + name + " not allowed by ACL"});
  if (name.rfind("plugin:", 0) == 0) {
    // Dialogs wait for the user and the updater for the network: on a
    // worker, never on the front end's thread (the window's dialogs show
    // themselves on the GTK thread).
    d_.post([this, name, args = args.is_object() ? args : json::object(), reply = std::move(reply)] {
      reply(shell_command(name, args));
    });
    return;
  }
  // The reply is passed on without being moved, because it is still needed below when the
  // dispatcher does not know the name.
  bool found = here ? d_.call_command(order_, name, args, reply) : d_.post_command(order_, name, args, reply);
  if (!found) reply({false, "Command " + name + " not found"});
}

}  // namespace kestrova
