// Dialogs for headless mode: answers come from a queue that tests fill
// (POST /shell/dialogs); an empty queue answers as a cancelled dialog.
#pragma once

#include <deque>
#include <mutex>

#include "core/app_handle.h"

namespace kestrova {

class ScriptedDialogs : public Dialogs {
 public:
  void push_answers(const std::vector<std::optional<std::string>>& answers);

  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::vector<FileFilter>& filters,
                                                 const std::string& default_name) override;
  void message(const std::string& title, const std::string& text, MessageKind kind) override;

 private:
  std::optional<std::filesystem::path> next();
  std::mutex m_;
  std::deque<std::optional<std::string>> answers_;
};

}  // namespace kestrova
