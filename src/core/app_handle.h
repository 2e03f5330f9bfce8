// What commands may ask of the running application besides its state: the
// data folder, native dialogs, opening a file with the desktop's program,
// events to the page, and ending the process. The shell provides the
// implementations (window or headless); tests provide scripted ones.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link/result.h"

namespace kestrova {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

enum class MessageKind { Info, Warning, Error };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // None when the user cancels.
  virtual std::optional<std::filesystem::path> open_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters) = 0;
  virtual std::optional<std::filesystem::path> save_file(const std::string& title,
                                                         const std::vector<FileFilter>& filters,
                                                         const std::string& default_name) = 0;
  virtual void message(const std::string& title, const std::string& text, MessageKind kind) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an absolute path with the desktop's default program without
  // waiting; on failure, the cause.
  virtual Status open(const std::filesystem::path& path) = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Never blocks and never calls back into the caller.
  virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

struct AppHandle {
  std::filesystem::path data_dir;
  Dialogs* dialogs = nullptr;
  Opener* opener = nullptr;
  EventSink* events = nullptr;
  std::function<void(int)> exit;  // ends the process (an installer takes over)
};

}  // namespace kestrova
