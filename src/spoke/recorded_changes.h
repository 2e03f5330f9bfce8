// The desk's unsent changes the hub has already taken. A change whose
// answer was lost on the way back is applied at the hub but still unsent
// here; a pull that applied it again on top of a snapshot that holds it
// would count it twice. So the pull names the desk's oldest unsent change
// ids, our hub says which of them it has recorded (link/snapshot_tables.h),
// and the reload settles those as the replay would have, in its own
// transaction, before the rest is applied again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/db.h"

namespace kestrova {

// Only the oldest unsent changes can have reached the hub: the replay sends
// them in order and stops at the first whose answer it lacks. This many
// bounds the pull's request whatever the queue's length.
inline constexpr size_t kNamedUnsentChanges = 1000;

struct UnsentChange {
  int64_t row = 0;
  std::string change_id;  // lower case
  std::string method, endpoint;
};
// The oldest unsent changes that carry a change id, at most
// kNamedUnsentChanges, in queue order.
std::vector<UnsentChange> oldest_unsent_changes(Db& db);

// The pull's plaintext: "{}" when none is named, else
// {"unsent_change_ids":[...]}.
std::string pull_request_text(const std::vector<UnsentChange>& named);

// One entry of the hub's recorded_changes.
struct RecordedAnswer {
  std::string change_id;
  std::optional<std::string> method, path;  // none: recorded before routes were kept
  int64_t status = 0;
};

// Marks synced, as the replay marks a change the hub took (its password
// members cleared), each named change the hub answered with a 2xx for the
// same method and path. Answers the users whose own password change was
// among them (the hub's new hash for them is their own).
std::set<std::string> settle_recorded_changes(Db& db, const std::vector<UnsentChange>& named,
                                              const std::vector<RecordedAnswer>& recorded);

}  // namespace kestrova
