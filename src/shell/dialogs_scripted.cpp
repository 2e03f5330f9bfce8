/*
 * Hands out queued answers in order, one per file dialog, whether it opens or saves. Titles,
 * filters and default names are ignored, and messages use up no answer.
 */
#include "shell/dialogs_scripted.h"

namespace kestrova {

void ScriptedDialogs::push_answers(const std::vector<std::optional<std::string>>& answers) {
  // One lock covers the whole batch, so answers from two callers never interleave.
  std::lock_guard<std::mutex> g(m_);
  for (const auto& a : answers) answers_.push_back(a);
}

std::optional<std::filesystem::path> ScriptedDialogs::next() {
  std::lock_guard<std::mutex> g(m_);
  if (answers_.empty()) return std::nullopt;
  auto a = answers_.front();
  answers_.pop_front();
  // A queued null is consumed and reads as a cancelled dialog.
  if (!a) return std::nullopt;
  return std::filesystem::path(*a);
}

std::optional<std::filesystem::path> ScriptedDialogs::open_file(const std::string&, const std::vector<FileFilter>&) {
  return next();
}

std::optional<std::filesystem::path> ScriptedDialogs::save_file(const std::string&, const std::vector<FileFilter>&,
                                                                const std::string&) {
  return next();
}

void ScriptedDialogs::message(const std::string&, const std::string&, MessageKind) {}

}  // namespace kestrova
