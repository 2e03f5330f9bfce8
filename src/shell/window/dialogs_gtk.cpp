/*
 * Shows GTK file choosers and message boxes for callers on the GTK thread or on a worker, and
 * hands back the chosen path, or none for a cancel. Each dialog call wraps its GTK work in a
 * lambda for on_gtk_thread, which runs it directly or queues it for the event loop and blocks the
 * worker until it is done or shut_down is called. The mutex guards down_ and a queued job's
 * result; the lists of open dialogs have no lock, so they belong to the GTK thread.
 */
#include "shell/window/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kestrova {

namespace {

// GTK 3 patterns are case-sensitive: "db" becomes "*.[dD][bB]".
std::string extension_pattern(const std::string& ext) {
  if (ext == "*") return "*";
  std::string p = "*.";
  // unsigned char matters: isalpha is undefined for negative values. Other characters pass
  // unchanged, so "mp3" gives "*.[mM][pP]3".
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    // A filter without patterns would match no file at all.
    if (f.extensions.empty()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_INFO;
  }
}

// One dialog a worker asked for, shown by the GTK thread.
struct Job {
  std::function<std::optional<std::filesystem::path>()> show;
  std::optional<std::filesystem::path> answer;
  // Needed beside answer, because an empty answer is also what a cancelled dialog gives.
  bool done = false;
};

}  // namespace

DialogsGtk::DialogsGtk() : gtk_thread_(std::this_thread::get_id()) {}

DialogsGtk::PathAnswer DialogsGtk::on_gtk_thread(std::function<PathAnswer()> show) {
  // Queueing here would deadlock: this thread would wait for a callback that only it can run.
  if (std::this_thread::get_id() == gtk_thread_) return show();

  // Shared by the worker and the queued callback, so the job outlives a worker that shut_down
  // releases early.
  auto job = std::make_shared<Job>(Job{std::move(show), std::nullopt, false});
  {
    std::lock_guard<std::mutex> g(m_);
    if (down_) return std::nullopt;
  }
  using Posted = std::pair<DialogsGtk*, std::shared_ptr<Job>>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& [self, job] = *static_cast<Posted*>(p);
        bool down;
        {
          std::lock_guard<std::mutex> g(self->m_);
          down = self->down_;
        }
        // Runs without the lock: the dialog's nested loop may dispatch another job, which takes m_
        // too. Once down_ is set, show must not run, as it refers to locals of a worker that may
        // have returned.
        PathAnswer answer = down ? std::nullopt : job->show();
        {
          std::lock_guard<std::mutex> g(self->m_);
          job->answer = std::move(answer);
          job->done = true;
        }
        // Wakes all, since several workers can wait here, each for its own job.
        self->cv_.notify_all();
        return G_SOURCE_REMOVE;
      },
      new Posted(this, job), [](gpointer p) { delete static_cast<Posted*>(p); });

  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return job->done || down_; });
  // An answer that arrived before the shutdown still counts.
  return job->done ? job->answer : std::nullopt;
}

// Takes over the caller's reference to the chooser and releases it at the end. The chooser is
// listed while its nested loop runs, so that close_open can reach it.
DialogsGtk::PathAnswer DialogsGtk::run_chooser(GtkNativeDialog* chooser) {
  open_native_.push_back(chooser);
  gint response = gtk_native_dialog_run(chooser);
  open_native_.erase(std::find(open_native_.begin(), open_native_.end(), chooser));
  PathAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    // None for a location that is not a local file.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
      answer = std::filesystem::path(name);
      g_free(name);
    }
  }
  g_object_unref(chooser);
  return answer;
}

std::optional<std::filesystem::path> DialogsGtk::open_file(const std::string& title,
                                                           const std::vector<FileFilter>& filters) {
  return on_gtk_thread([&]() -> PathAnswer {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    add_filters(GTK_FILE_CHOOSER(chooser), filters);
    return run_chooser(GTK_NATIVE_DIALOG(chooser));
  });
}

std::optional<std::filesystem::path> DialogsGtk::save_file(const std::string& title,
                                                           const std::vector<FileFilter>& filters,
                                                           const std::string& default_name) {
  return on_gtk_thread([&]() -> PathAnswer {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(fc, TRUE);
    // The window's download handler allows overwriting because this question is asked here.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    add_filters(fc, filters);
    if (!default_name.empty()) {
      // A default with a folder opens that folder (when it exists) and
      // offers the file name; a bare name is offered as it is.
      std::filesystem::path d(default_name);
      // With an error code, a folder that cannot be examined counts as absent instead of throwing.
      std::error_code ec;
      if (d.has_parent_path() && std::filesystem::is_directory(d.parent_path(), ec))
        gtk_file_chooser_set_current_folder(fc, d.parent_path().c_str());
      // "/home/a/list.csv" offers "list.csv"; "/home/a/" has no file name, so only the folder is
      // set.
      std::string name = d.has_parent_path() ? d.filename().string() : default_name;
      if (!name.empty()) gtk_file_chooser_set_current_name(fc, name.c_str());
    }
    return run_chooser(GTK_NATIVE_DIALOG(chooser));
  });
}

void DialogsGtk::message(const std::string& title, const std::string& text, MessageKind kind) {
  on_gtk_thread([&]() -> PathAnswer {
    // "%s": the text is shown as it is, never read as a format or markup.
    GtkWidget* d = gtk_message_dialog_new(parent_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          message_type(kind), GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    open_message_.push_back(d);
    gtk_dialog_run(GTK_DIALOG(d));
    open_message_.erase(std::find(open_message_.begin(), open_message_.end(), d));
    gtk_widget_destroy(d);
    // A message has no path to give; returning is what releases a waiting worker.
    return std::nullopt;
  });
}

void DialogsGtk::close_open() {
  // Each ends its own nested loop; run_chooser and message then clean up.
  for (GtkNativeDialog* d : std::vector<GtkNativeDialog*>(open_native_)) gtk_native_dialog_hide(d);
  // A response, not a destroy: message still uses the widget after its loop ends and destroys it
  // itself.
  for (GtkWidget* d : std::vector<GtkWidget*>(open_message_)) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
}

void DialogsGtk::shut_down() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Set under the lock, so a worker between testing its condition and falling asleep cannot miss
    // the wake-up.
    down_ = true;
  }
  cv_.notify_all();
}

}  // namespace kestrova
