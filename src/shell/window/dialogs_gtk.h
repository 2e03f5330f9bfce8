// Native dialogs for window mode: the GTK file chooser and message dialog.
// Commands call them on the GTK thread (sync commands run there) or from a
// worker (async commands): then the dialog is shown on the GTK thread and
// the worker waits for its answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app_handle.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkNativeDialog GtkNativeDialog;

namespace kestrova {

class DialogsGtk : public Dialogs {
 public:
  // The calling thread is taken as the GTK thread.
  DialogsGtk();

  void set_parent(GtkWindow* parent) { parent_ = parent; }
  // How many dialogs are showing now. GTK thread only.
  size_t open_count() const { return open_native_.size() + open_message_.size(); }
  // Cancels every dialog showing now. GTK thread only.
  void close_open();
  // For the end of the program, once the event loop has stopped: workers
  // still waiting for a dialog get a cancel, and later calls answer one at
  // once.
  void shut_down();

  std::optional<std::filesystem::path> open_file(const std::string& title,
                                                 const std::vector<FileFilter>& filters) override;
  std::optional<std::filesystem::path> save_file(const std::string& title, const std::vector<FileFilter>& filters,
                                                 const std::string& default_name) override;
  void message(const std::string& title, const std::string& text, MessageKind kind) override;

 private:
  using PathAnswer = std::optional<std::filesystem::path>;
  PathAnswer on_gtk_thread(std::function<PathAnswer()> show);
  PathAnswer run_chooser(GtkNativeDialog* chooser);

  GtkWindow* parent_ = nullptr;
  std::thread::id gtk_thread_;
  std::vector<GtkNativeDialog*> open_native_;
  std::vector<GtkWidget*> open_message_;

  std::mutex m_;
  std::condition_variable cv_;
  bool down_ = false;
};

}  // namespace kestrova
