// The snapshot read on a thread of its own while the sink's calls are made
// on the caller's thread: the reader writes each call down in a batch of
// bytes, and the caller plays the batches back in order, a few behind.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "spoke/snapshot_reader.h"

namespace kestrova {

namespace {

// A batch is handed over once it holds this much; this many may wait.
constexpr size_t kBatchBytes = size_t{1} << 20;
constexpr size_t kBatchesAhead = 4;

enum Call : char { kBegin, kText, kInteger, kReal, kNull, kEnd };

// The batches between the two threads.
struct Relay {
  std::mutex m;
  std::condition_variable changed;
  std::deque<std::string> full;
  std::vector<std::string> spare;
  bool finished = false;  // the reader is done; `read` says how it went
  bool stop = false;      // the sink stopped, or the caller is gone
  Status read = Status::ok();

  // False when the reading is to stop.
  bool hand_over(std::string& batch) {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return full.size() < kBatchesAhead || stop; });
    if (stop) return false;
    full.push_back(std::move(batch));
    batch.clear();
    if (!spare.empty()) {
      batch = std::move(spare.back());
      spare.pop_back();
    }
    changed.notify_all();
    return true;
  }
};

// The reader's sink: each call written down.
class Recorder : public SyncSink {
 public:
  explicit Recorder(Relay& relay) : relay_(relay) {}

  void begin_record(size_t table) override { put(kBegin, table); }
  void text(size_t column, std::string_view value) override {
    put(kText, column);
    uint64_t n = value.size();
    raw(&n, sizeof n);
    batch_.append(value);
  }
  void integer(size_t column, int64_t value) override {
    put(kInteger, column);
    raw(&value, sizeof value);
  }
  void real(size_t column, double value) override {
    put(kReal, column);
    raw(&value, sizeof value);
  }
  void null(size_t column) override { put(kNull, column); }
  bool end_record(size_t table) override {
    put(kEnd, table);
    return batch_.size() < kBatchBytes || relay_.hand_over(batch_);
  }
  bool flush() { return batch_.empty() || relay_.hand_over(batch_); }

 private:
  // A table or column number is one byte: they are few.
  static_assert(kRecordedChangesList < 256 && kSyncMaxColumns <= 256);
  void put(Call call, size_t n) {
    batch_ += call;
    batch_ += static_cast<char>(n);
  }
  void raw(const void* p, size_t n) { batch_.append(static_cast<const char*>(p), n); }

  Relay& relay_;
  std::string batch_;
};

// Plays a batch back into the sink, each text straight from the batch's
// bytes; false when the sink stopped.
bool play(const std::string& batch, SyncSink* sink) {
  const char* p = batch.data();
  const char* end = p + batch.size();
  auto take = [&p](auto& v) {
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
  };
  while (p < end) {
    auto call = static_cast<Call>(*p++);
    auto n = static_cast<size_t>(static_cast<unsigned char>(*p++));
    switch (call) {
      case kBegin: sink->begin_record(n); break;
      case kText: {
        uint64_t size = 0;
        take(size);
        sink->text(n, std::string_view(p, size));
        p += size;
        break;
      }
      case kInteger: {
        int64_t v = 0;
        take(v);
        sink->integer(n, v);
        break;
      }
      case kReal: {
        double v = 0;
        take(v);
        sink->real(n, v);
        break;
      }
      case kNull: sink->null(n); break;
      case kEnd:
        if (!sink->end_record(n)) return false;
        break;
    }
  }
  return true;
}

}  // namespace

Status read_sync_data_alongside(const TextPieces& next, SyncSink* sink) {
  Relay relay;
  std::thread reader;
  try {
    reader = std::thread([&] {
      Recorder recorder(relay);
      Status read = Status::ok();
      try {
        read = read_sync_data(next, &recorder);
        recorder.flush();  // the sink sees what it would have seen reading itself
      } catch (const std::exception& e) {
        read = Status::fail(e.what());
      }
      std::lock_guard lock(relay.m);
      relay.read = std::move(read);
      relay.finished = true;
      relay.changed.notify_all();
    });
  } catch (const std::system_error&) {
    return read_sync_data(next, sink);  // no thread to be had: one after the other
  }
  // However the caller's side ends, the reader is stopped and waited for.
  struct Join {
    Relay& relay;
    std::thread& reader;
    ~Join() {
      {
        std::lock_guard lock(relay.m);
        relay.stop = true;
        relay.changed.notify_all();
      }
      reader.join();
    }
  } join{relay, reader};

  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(relay.m);
      relay.changed.wait(lock, [&] { return !relay.full.empty() || relay.finished; });
      if (relay.full.empty()) break;
      batch = std::move(relay.full.front());
      relay.full.pop_front();
      relay.changed.notify_all();
    }
    bool go = play(batch, sink);
    batch.clear();
    std::lock_guard lock(relay.m);
    relay.spare.push_back(std::move(batch));
    if (!go) return Status::ok();  // the sink stopped it: Join stops the reader
  }
  std::lock_guard lock(relay.m);
  return relay.read;
}

}  // namespace kestrova
