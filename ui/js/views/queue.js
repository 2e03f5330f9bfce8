// Today's queue (queue-view).
// Its content arrives with its own work; until then the view table builds it
// like every other view and the view switch calls its reload entry.

export default function createQueueView(user, openFormModal, closeFormModal) {
  return {
    reload() {},
  };
}
