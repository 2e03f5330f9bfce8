#include "hub/answers.h"
#include "hub/routes.h"
#include "hub/snapshot.h"

namespace kestrova {

// The tables are read in one read transaction on a connection of its own,
// so they agree with each other and no write of the clinic waits for them;
// the text is sealed and sent after the transaction has ended. The body
// (spokes send {}) is not read.
HttpResponse hub_sync_pull(HubRequest& r) {
  std::string text;
  {
    auto reader = r.state.db->read();
    Txn txn(reader.db());
    text = write_snapshot(reader.db());
    txn.commit();
  }
  HttpResponse answer;
  answer.content_type = kJsonType;
  answer.body = std::move(text);
  return answer;
}

}  // namespace kestrova
