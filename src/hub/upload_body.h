// The attachment upload's body, SyncAttachmentPayload, read without a
// document tree: the Base64 text of a large file is moved out of the
// reader instead of copied, so the hub holds it once. The refusals are
// those of JsonBody (415, 413, 400, 422), with the upload's larger limit.
#pragma once

#include <cstddef>
#include <string>

#include "core/http_server.h"

namespace kestrova {

// What the upload route's envelopes may hold once opened: a 25 MiB file
// as Base64 inside its JSON, with room to spare.
inline constexpr size_t kUploadBodyLimit = 36 * 1024 * 1024;
// The envelope of such a body: its hex doubles it.
inline constexpr size_t kUploadEnvelopeCap = 72 * 1024 * 1024;

struct UploadBody {
  std::string filename, content_base64;
};

UploadBody read_upload_body(const HttpRequest& request);

}  // namespace kestrova
