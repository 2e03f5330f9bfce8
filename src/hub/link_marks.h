// What makes each write on the link count once. The hub remembers the
// nonce of every envelope it admitted on a writing route (a captured
// envelope sent again is refused with 401) and, for a request that names
// its change with X-Change-ID, the answer it gave, so a change re-sent
// after its answer was lost is answered again without being applied again.
// Both are kept for kLinkMarkDays and written in the write's own
// transaction, so they cost no extra commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/http_server.h"

namespace kestrova {

inline constexpr int64_t kLinkMarkDays = 30;

// Per request, filled by the envelope middleware and read by the routes:
// HubWrite refuses (401) a nonce recorded before, the upload checks it
// before it writes its file.
struct Admission {
  std::string nonce;      // lower-case hex of the envelope's nonce; "" on plain routes
  std::string change_id;  // X-Change-ID as sent; "" when absent
  bool nonce_recorded = false;
};

bool is_writing_method(std::string_view method);

// True when an earlier envelope carried this nonce.
bool nonce_seen(Db& db, const std::string& nonce);

// Records the admission's nonce inside the caller's transaction; false (and
// nothing recorded) when it was seen before. Sets nonce_recorded.
bool record_nonce(Db& db, Admission& admission, int64_t now);

// The answer recorded for this change id, if any.
std::optional<HttpResponse> recorded_answer(Db& db, const std::string& change_id);

// Records the answer to a change inside the caller's transaction (nothing
// for an empty id).
void record_answer(Db& db, const std::string& change_id, int status, std::string_view body, int64_t now);

// Forgets nonces and change ids older than kLinkMarkDays.
void prune_link_marks(Db& db, int64_t now);

}  // namespace kestrova
