// The files attached to medical records, kept in the hub's data folder
// (attachments/<record id>/<name>) and listed in the record's column. Names
// and record ids are checked, after percent-decoding, by the same rule as
// the local commands before any file is touched.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clinic/attachment_names.h"
#include "clinic/attachment_store.h"
#include "core/answer_memory.h"
#include "core/audit.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"
#include "hub/upload_body.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

bool names_pass(std::string_view record_id, std::string_view filename) {
  return is_valid_attachment_name(record_id) && is_valid_attachment_name(filename);
}

bool record_exists(const HubServerState& state, const std::string& record_id) {
  auto reader = state.db->read();
  return get_record_attachments(reader.db(), record_id).found;
}

// The whole file, or none when it cannot be read (a folder, say).
std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (!ec) out.reserve(size);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Answers the stored name. An upload of a name the record lists already
// replaces that file's content and keeps the list (a corrected scan sent
// under its name), unless the name or one of its listed variants holds
// these very bytes (the same upload sent again after its answer was lost,
// by a peer that names no change), whose name is answered with nothing
// changed. Like every write it is recorded by its nonce and change id in
// the transaction that lists it, so a copy is answered, never applied.
HttpResponse hub_add_attachment(HubRequest& r) {
  const std::string& record_id = r.id();
  // The body names no user: the upload's acting user is none.
  const std::string user;
  // A copy of an upload handled before touches no file: it is answered
  // before its body is even decoded.
  answer_if_repeat(r, user);
  UploadBody body = read_upload_body(r.http);
  if (!names_pass(record_id, body.filename)) return status_answer(400);
  // Base64 holds three bytes in four characters, less its padding.
  std::string_view text = body.content_base64();
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  if (text.size() / 4 * 3 - std::min(padding, text.size() / 4 * 3) > kLargestAttachment)
    return text_answer(413, "Failed to buffer the request body: length limit exceeded");
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes) return status_answer(400);
  body.release();
  // A record the hub does not hold gets no folder and no file.
  if (!record_exists(r.state, record_id)) return status_answer(404);

  fs::path dir = attachment_dir(r.state.data_dir, record_id);
  StagedFile staged = StagedFile::of_bytes(*bytes, dir);
  bytes.reset();

  HubWrite w(r, user);
  AttachmentList list = list_for_append(w.db(), record_id);
  std::string stored;
  bool added = false;
  if (auto same = listed_copy_of(list, dir, body.filename, staged)) {
    stored = *same;
  } else if (find_attachment(list, "name", body.filename)) {
    staged.replace(dir / body.filename);
    stored = body.filename;
  } else {
    // The upload appends no audit row.
    stored = attach_staged_file(w.db(), record_id, body.filename, staged, [](const std::string&) {});
    added = true;
  }
  try {
    w.commit(stored);
  } catch (...) {
    if (added) remove_attachment_file(dir / stored);  // no entry names it
    throw;
  }
  return text_answer(200, stored);
}

HttpResponse hub_get_attachment(HubRequest& r) {
  const std::string& record_id = r.params.at(0);
  const std::string& filename = r.params.at(1);
  if (!names_pass(record_id, filename)) return status_answer(400);
  // A deleted record's files are gone with it, whatever the folder holds.
  if (!record_exists(r.state, record_id)) return status_answer(404);
  fs::path path = attachment_path(r.state.data_dir, record_id, filename);
  std::error_code ec;
  if (!fs::exists(path, ec)) return status_answer(404);
  auto bytes = read_file(path);
  if (!bytes) return status_answer(500);

  HttpResponse answer;
  answer.content_type = kJsonType;
  std::string encoded = base64_encode(*bytes);
  bytes.reset();
  reserve_large_text(answer.body, encoded.size() + filename.size() * 6 + 40);
  answer.body += "{\"filename\":" + json(filename).dump() + ",\"content_base64\":\"";
  answer.body += encoded;
  answer.body += "\"}";
  return answer;
}

// Removes the first entry of that name and, when no other entry names the
// same file, the file; an unknown record or a name the list does not hold
// answers 404 with nothing changed and no audit row.
HttpResponse hub_delete_attachment(HubRequest& r) {
  const std::string& record_id = r.params.at(0);
  const std::string& filename = r.params.at(1);
  std::string user = JsonBody::read(r.http, "UserQuery").user_id();
  if (!names_pass(record_id, filename)) return status_answer(400);

  HubWrite w(r, user, {kAdmin, kVet});
  Db& db = w.db();
  StoredAttachments stored = or_fail("Failed to read attachment list", [&] { return get_record_attachments(db, record_id); });
  if (!stored.found || !stored.text) return status_answer(404);
  auto list = parse_attachment_list(*stored.text);
  if (!list) return status_answer(404);
  auto index = find_attachment(*list, "name", filename);
  if (!index) return status_answer(404);
  EntryRemoval removal = remove_attachment_entry(*list, *index);
  or_fail("Failed to update database", [&] {
    set_record_attachments(db, record_id, removal.list_text);
    log_audit(db, user, "delete_attachment", record_id, "Deleted attachment: " + filename);
  });
  w.commit();
  if (removal.file) remove_attachment_file(attachment_path(r.state.data_dir, record_id, *removal.file));
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> attachment_routes() {
  return {
      // The only route whose envelopes may exceed the default cap: a file
      // of up to 25 MiB grows to about 2.7 times that as hex of Base64.
      {"POST", "/medical_records/:id/attachments", hub_add_attachment, kUploadEnvelopeCap},
      {"GET", "/medical_records/:id/attachments/:filename", hub_get_attachment},
      {"DELETE", "/medical_records/:id/attachments/:filename", hub_delete_attachment},
  };
}

}  // namespace kestrova
