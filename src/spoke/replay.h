// The replay: the spoke's unsynced pending changes, oldest first, each sent
// to its hub route in an envelope and marked synced once the hub has dealt
// with it. The first change that must be tried again stops the run, so no
// later change overtakes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/http_client.h"
#include "core/shared_db.h"
#include "link/result.h"
#include "core/console.h"

namespace kestrova {

// A change's request: connecting within 10 seconds, then as long as it
// moves at 1 KB/s over any 30 seconds, so a large attachment on a slow link
// is not cut off by a whole-request limit and a stalled hub still is.
inline constexpr std::chrono::seconds kReplayConnect{10};
inline constexpr long kReplayLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kReplayLowSpeedTime{30};
HttpLimits replay_limits();

// Payloads at least this long are read from the database and sealed piece
// by piece while they are sent, never held whole.
inline constexpr size_t kSealWhileSendingAbove = 1024 * 1024;
inline constexpr size_t kReplayPiece = 64 * 1024;

// What the hub's answer to a change does to it; every path that settles a
// change by the hub's status asks here. A success is taken; a refusal of
// the change itself (is_change_refusal: 400, 403, 404, 409, 413, 422) is
// marked and reported; 401 stops the run (the token, or a binding the hub
// did not take); anything else (no answer, 1xx, 3xx, 5xx, or a 4xx no
// change earns, such as a 415 for a header rewritten on the way) stops it
// with the change kept, to be sent again.
enum class ChangeVerdict { Taken, Refused, Unauthorized, Retry };
ChangeVerdict change_verdict(long status);

// The number of rows marked synced on this run, or why it ended early (the
// rows marked before then stay marked). After the last row it emits
// sync-complete (not when there was nothing to send). The lock is held only
// to read the row ids and to mark each row; each row is read when its turn
// comes, from a read snapshot. Each change seals its binding and change id
// (also sent as X-Change-ID); an answer that would settle it (2xx or a
// refusal) must be bound to the request sent, and a 2xx body must open
// under the token, else the run stops with the row unsynced. 401 stops the
// run; a refusal (change_verdict, 403 included) marks the row, with a
// console line and a change-refused event naming the change, its user and
// the hub's answer; any other status stops the run with the row unsent. A
// change too large for the hub's cap is marked as its 413 would mark it,
// unsent.
Result<int64_t> replay_pending_changes(EventSink* events, SharedDb& db, HttpClient& client,
                                       const ConsoleLine& print = print_console_line);

// The payload as it is kept once synced: each of old_password,
// new_password, password_clear and temporary_password that it holds set to
// "". Unchanged when it holds none of them or is not a JSON object.
std::string without_passwords(const std::string& payload);
// What replaces a settled change's payload: without_passwords of it where
// that differs; none when it held no password or was not read.
std::optional<std::string> payload_kept_once_synced(const std::optional<std::string>& payload);
// Marks change `row` synced, when it is still unsent, as a change the hub
// has settled; `kept`, when given, replaces its payload.
void mark_synced(Db& db, int64_t row, const std::optional<std::string>& kept);

}  // namespace kestrova
