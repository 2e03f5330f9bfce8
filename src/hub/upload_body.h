// The attachment upload's body, SyncAttachmentPayload, read without a
// document tree: the Base64 text of a large file is read where it lies in
// the request, so the hub holds it once. The refusals are
// those of JsonBody (415, 413, 400, 422), with the upload's larger limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "link/binding.h"

namespace kestrova {

// What the upload route's envelopes may hold once opened: a 25 MiB file
// as Base64 inside its JSON, with room to spare.
inline constexpr size_t kUploadBodyLimit = 36 * 1024 * 1024;
// The envelope of such a body: its hex doubles it.
inline constexpr size_t kUploadEnvelopeCap = kLinkUploadEnvelopeCap;
// The largest file the upload takes (a spoke refuses a larger one before
// sending it); the limits above only bound the text around it.
inline constexpr size_t kLargestAttachment = 25 * 1024 * 1024;

struct UploadBody {
  std::string filename;
  bool in_place = false;
  std::string_view in_request;  // the Base64 text inside the request's body
  std::string owned;            // or a copy, when it had to be unescaped

  std::string_view content_base64() const { return in_place ? in_request : std::string_view(owned); }
  void release() {
    in_request = {};
    std::string().swap(owned);
  }
};

// The body in the spokes' own compact form is taken apart where it lies;
// any other form goes through the JSON reader with its long strings that
// need no unescaping left in place (a Base64 that needs it is copied).
// Either way it answers what the JSON reader answers for the whole text.
// The answer may point into `request`, which must outlive it.
UploadBody read_upload_body(const HttpRequest& request);

}  // namespace kestrova
