// What makes each write on the link count once. The hub remembers the
// nonce of every envelope it admitted on a writing route (a captured
// envelope sent again is refused with 401) and, for a request that names
// its change (the id sealed in its binding, else X-Change-ID), the answer
// it gave with the method, path and user it was given for, so a change
// re-sent after its answer was lost (in a new envelope, or the same one
// sent again) is answered again without being applied again, and the same
// id under another route or user is refused. A success is recorded in the
// write's own transaction, a refusal of the change itself afterwards (for
// a copy of its envelope; a new envelope is judged afresh). Both
// are kept for kLinkMarkDays of the link's clock (link_memory.h), whose
// high-water mark is kept with the nonces, so a clock that jumps forward
// and back frees nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/http_server.h"

namespace kestrova {

inline constexpr int64_t kLinkMarkDays = 30;
inline constexpr int64_t kLinkMarkSeconds = kLinkMarkDays * 86400;

// Per request, filled by the envelope middleware and read by the routes.
// `spent`: the envelope was admitted before (a copy), as HubWrite finds
// when it records the nonce; it then gives the answer recorded for its
// change, or 401 when there is none.
struct Admission {
  std::string nonce;      // lower-case hex of a writing request's nonce; "" on reads and plain routes
  std::string change_id;  // the change's id in lower case; "" when it names none
  int64_t sent_at = 0;    // the time sealed in the request's binding; 0 without one
  bool spent = false;
  bool nonce_recorded = false;
  std::string user;              // the acting user, once the route has read it
  bool change_recorded = false;  // the change's answer is on record (now or from before)
};

bool is_writing_method(std::string_view method);

// True when an earlier envelope carried this nonce.
bool nonce_seen(Db& db, const std::string& nonce);

// Records the admission's nonce inside the caller's transaction; false (and
// nothing recorded) when it was seen before. Sets nonce_recorded. A nonce
// is kept while its sealed time is within the window, so an envelope
// sealed ahead of the hub's clock is not forgotten before it goes stale.
bool record_nonce(Db& db, Admission& admission, int64_t now);

// The answer recorded for a change id, and what it was given for. Rows
// recorded before the route and user were kept name none, and match any.
struct RecordedChange {
  HttpResponse answer;
  std::optional<std::string> method, path, user;
  bool same_change(std::string_view m, std::string_view p, std::string_view u) const {
    return (!method || *method == m) && (!path || *path == p) && (!user || *user == u);
  }
  // A success is the change's answer for good. A refusal is given again to
  // a copy of the envelope that got it; the change sent in a new envelope
  // is judged afresh (it may be taken once it is allowed).
  bool applied() const { return answer.status >= 200 && answer.status <= 299; }
};
std::optional<RecordedChange> recorded_change(Db& db, const std::string& change_id);

// Records the answer to a change inside the caller's transaction (nothing
// for an empty id). A success takes the place of what is recorded (its
// caller, HubWrite, found no success there); a refusal never takes a
// success's place. An empty `user` (a refusal given before the route read
// who acts) is recorded as none, which matches any user.
void record_answer(Db& db, const std::string& change_id, std::string_view method, std::string_view path,
                   std::string_view user, int status, std::string_view body, int64_t now);

// Forgets nonces and change ids older than kLinkMarkDays before `now`
// (the link's clock), and keeps `now` as the high-water mark.
void prune_link_marks(Db& db, int64_t now);
// The high-water mark kept by the last prune; 0 when none was.
int64_t kept_link_time(Db& db);

}  // namespace kestrova
