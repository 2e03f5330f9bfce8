#include "core/http_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/answer_memory.h"
#include "core/env_settings.h"
#include "core/http_connections.h"
#include "core/worker_pool.h"

namespace kestrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// Descriptors kept back from the connection cap for the database, its
// journal, attachments and the HTTP client.
constexpr uint64_t kSpareDescriptors = 128;
// How long the worker that wrote an answer waits on the connection for the
// client's next request before handing the connection back to its I/O
// thread (see Conn::next_request). Past its first moment (below) the wait
// sleeps in the kernel, so it costs a thread, not a core.
constexpr int kNextRequestWaitMs = 10;
// The first moment of that wait is spent awake, checking the socket: a
// sleeping thread takes tens of microseconds to wake, as much as a small
// request costs to serve, and a sequential client's next request mostly
// follows within this moment. Few threads spin at once, so a busy server
// does not burn its cores.
const std::chrono::microseconds kNextRequestSpin = awake_wait(std::chrono::microseconds(100));
const int kNextRequestSpinners = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
// How long a connection that is being closed after its answer is drained
// of what the client still sends, so the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{2000};
// A newcomer refused at the cap is drained so too, but for a shorter
// moment and a bounded count of bytes: it holds no slot, and a flood must
// not make the drains of its refusals a way to hold descriptors or time.
constexpr std::chrono::milliseconds kRefusedLinger{500};
constexpr uint64_t kRefusedDrainBytes = 256 * 1024;
// The answer to a newcomer over the cap, written without waiting: the
// socket is new, so its send buffer has room for it.
void send_refusal(int fd) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 20\r\nConnection: close\r\nRetry-After: 1\r\n\r\nToo many connections";
  ::send(fd, k503.data(), k503.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
// The most a body's read takes from the socket at once.
constexpr size_t kBodyRead = 64 * 1024;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

HttpResponse plain(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", {}, std::move(text), {}};
}

// An I/O thread's loop. It sleeps in the kernel between events rather than
// staying awake a moment for the next request: that request is mostly
// taken by the worker that wrote the answer before it (Conn::next_request),
// while the socket's readiness still wakes this thread once, so a spin
// here would burn a core's worth of a moment per request for nothing.
void run_loop(asio::io_context& io) { io.run(); }

class Conn;

}  // namespace

struct HttpServer::Impl {
  // First, so it outlives every member whose destruction may end a
  // connection (whose destructor comes back to it).
  ConnRegistry slots;
  Handler handler;
  HttpServerOptions opt;
  size_t cap = 0;           // connection cap in force
  size_t address_cap = 0;   // slots one client address may hold

  // One event loop per I/O thread: a connection stays on the loop it was
  // given, so its reads, writes and time-outs never change threads.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_io = 0;  // the loop the next connection gets (acceptor's strand only)
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_pause;
  std::chrono::milliseconds accept_backoff{0};
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  std::atomic<bool> stopping{false};
  std::atomic<int> spinners{0};  // workers awake in Conn::next_request's first moment
  bool started = false;

  // Bytes of request bodies counted against the budget right now.
  size_t budget = 0;
  std::atomic<size_t> budget_used{0};
  bool take_budget(size_t n) {
    size_t used = budget_used.load();
    do {
      if (n > budget - std::min(used, budget)) return false;
    } while (!budget_used.compare_exchange_weak(used, used + n));
    return true;
  }
  void give_budget(size_t n) { budget_used -= n; }

  // After a large request body is freed, as after a large answer.
  HeapTrim trim;
  void hand_back(size_t freed) {
    if (!stopping) trim.after_freeing(freed, pool);
  }

  std::mutex streams_mu;
  uint64_t next_stream = 0;
  std::unordered_map<uint64_t, std::thread> streams;
  std::vector<uint64_t> finished_streams;

  ~Impl() {
    // Handlers still queued hold connections, whose destructors reach back
    // here: let them go while the rest is alive.
    accept_pause.reset();
    acceptor.reset();
    ios.clear();
  }

  void accept();
  void on_accept(const error_code& ec, tcp::socket sock);
  void refuse(tcp::socket sock, const std::string& address);
  bool run_stream(const std::shared_ptr<Conn>& c, HttpResponse out, std::shared_ptr<std::promise<bool>> header_sent,
                  std::shared_future<bool> sent);
  void join_finished_streams();
};

namespace {

// One request body's share of the server's budget: grown before the body
// may grow, given back when the body is gone.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(HttpServer::Impl& srv) : srv_(&srv) {}
  BodyCharge(BodyCharge&& o) noexcept : srv_(std::exchange(o.srv_, nullptr)), held_(std::exchange(o.held_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      release();
      srv_ = std::exchange(o.srv_, nullptr);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }

  // Covers a body whose buffer may hold `size` bytes; false when the
  // budget cannot.
  bool cover(uint64_t size) {
    if (!srv_) return true;
    uint64_t counted = size > HttpServerOptions::kUncountedBody ? size - HttpServerOptions::kUncountedBody : 0;
    if (counted <= held_) return true;
    if (counted > std::numeric_limits<size_t>::max() || !srv_->take_budget(counted - held_)) return false;
    held_ = counted;
    return true;
  }
  void release() {
    if (srv_ && held_) srv_->give_budget(held_);
    held_ = 0;
  }
  bool held() const { return held_ > 0; }

 private:
  HttpServer::Impl* srv_ = nullptr;
  size_t held_ = 0;
};

// A request body held in a std::string, as Beast's string_body, except
// that its reader reserves nothing from the length the head declares: the
// connection grows the string before each piece is put (Conn::room_for),
// so what it holds is charged to the budget before it is taken, and a body
// announced large and sent slowly holds no more than it sent.
struct GrownBody {
  using value_type = std::string;
  static uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      size_t extra = beast::buffer_bytes(buffers);
      size_t size = body_.size();
      if (extra > body_.max_size() - size) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      body_.resize(size + extra);
      ec = {};
      char* to = body_.data() + size;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::char_traits<char>::copy(to, static_cast<const char*>(b.data()), b.size());
        to += b.size();
      }
      return extra;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

HttpResponse too_busy() {
  HttpResponse r = plain(503, "Too many request bodies at once");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

struct OutgoingHead {
  http::response<http::empty_body> res;
  std::optional<http::response_serializer<http::empty_body>> sr;
};

// How far bytes show a head's end, its blank line ("\r\n\r\n"): `state`
// of its four bytes matched before them (4 once all were), then `p`.
uint8_t scan_head_end(uint8_t state, const char* p, size_t n) {
  static const char kEnd[] = "\r\n\r\n";
  for (size_t i = 0; i < n && state < 4; ++i) state = p[i] == kEnd[state] ? state + 1 : p[i] == '\r' ? 1 : 0;
  return state;
}

// Steady clock ticks in an atomic: 0 stands for none.
int64_t ticks(Clock::time_point t) { return std::max<int64_t>(1, t.time_since_epoch().count()); }
Clock::time_point time_of(int64_t ticks) { return ticks ? Clock::time_point(Clock::duration(ticks)) : Clock::time_point{}; }

// One connection; every member is used on its strand only, except the
// atomics and counters().
class Conn : public TrackedConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::Impl& srv, tcp::socket sock, std::string remote)
      : remote_(std::move(remote)), srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()), charge_(srv) {
    // A new connection is idle until its first byte.
    idle_since = ticks(Clock::now());
  }
  ~Conn() override { srv_.slots.remove(this); }

  void start() {
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    read_head(true);
  }

  // From the acceptor: starts on the connection's own strand.
  void begin() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->start(); });
  }

  // From the acceptor, for a newcomer refused a slot: its 503, then
  // drained as an answered connection is (Conn::finish), for a shorter
  // moment and a bounded count of bytes; or, without `drained`, closed at
  // once after it.
  void refuse(bool drained) {
    if (!drained) {
      {
        std::lock_guard<std::mutex> g(fd_mu_);
        send_refusal(sock_.native_handle());
      }
      return close();
    }
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      {
        std::lock_guard<std::mutex> g(self->fd_mu_);
        if (!self->closed_) send_refusal(self->sock_.native_handle());
      }
      self->finish(kRefusedLinger, kRefusedDrainBytes);
    });
  }

  // Ends the connection at once; pending reads and writes complete with an error.
  void close() {
    if (closed_) return;
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      closed_ = true;
      gone = true;
      error_code ec;
      timer_.cancel();
      sock_.shutdown(tcp::socket::shutdown_both, ec);
      sock_.close(ec);
    }
    drop_body();
    // The slot is free as soon as the socket is: a client that saw the close
    // and connects again must not find it taken until the last handler of
    // this one has run.
    srv_.slots.release(this);
  }

  // From any thread: bytes already queued for this connection, not yet
  // seen by its strand (a request on its way).
  size_t pending_bytes() {
    std::lock_guard<std::mutex> g(fd_mu_);
    int n = 0;
    return !closed_ && ::ioctl(sock_.native_handle(), FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }

  // From any thread.
  void close_soon() override {
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // From the acceptor: the counters with what the socket tells. Under
  // fd_mu_, which the reads of a head hold too, so each byte of a head is
  // seen once: counted in head_seen, or among the bytes waiting.
  ConnCounters probe() override {
    std::lock_guard<std::mutex> g(fd_mu_);
    ConnCounters c = counters();
    c.asked = true;
    if (closed_) return c;
    int fd = sock_.native_handle();
    int n = 0;
    if (c.draining) {
      // Bytes of its answer not acknowledged yet; the end sent after it
      // (finish) counts one more, which a client may acknowledge late.
      c.answer_leaving = ::ioctl(fd, TIOCOUTQ, &n) == 0 && n > 1;
      return c;
    }
    if (::ioctl(fd, FIONREAD, &n) != 0 || n <= 0) return c;
    c.waiting = static_cast<uint64_t>(n);
    if (!c.head_whole) {
      std::string peeked(std::min<size_t>(c.waiting, kHeaderLimit), '\0');
      ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
      c.head_whole = got > 0 && scan_head_end(head_seen.load(), peeked.data(), static_cast<size_t>(got)) == 4;
    }
    return c;
  }

  // From any thread: what the eviction judges it by. idle_since is read
  // first: a request's counters are set before it is cleared.
  ConnCounters counters() override {
    ConnCounters c;
    c.address = remote_;
    c.idle_since = time_of(idle_since.load());
    c.admitted = admitted->load(std::memory_order_relaxed);
    c.answering = answering.load();
    c.draining = draining.load();
    c.head_whole = head_seen.load() == 4;
    c.request_since = time_of(request_since.load());
    c.request_read = request_read.load();
    c.request_came = request_came.load();
    c.request_size = request_size.load();
    c.deadline = time_of(request_deadline.load());
    c.body_since = time_of(body_since.load());
    c.body_read = body_read.load();
    c.body_size = body_size.load();
    return c;
  }

  // Writes one chunk of a streamed answer; from the stream's own thread,
  // which waits here until the socket has taken it all (or the write
  // failed), so the chunk is sent from where it lies, never copied.
  bool write_chunk(std::string_view chunk) {
    if (gone || srv_.stopping) return false;
    if (chunk.empty()) return true;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    asio::post(sock_.get_executor(), [self = shared_from_this(), chunk, done] {
      self->paced_ = 0;
      self->arm(self->srv_.opt.body_timeout);
      self->write_paced(chunk, done);
    });
    return result.get();
  }

  std::atomic<bool> gone{false};
  const std::string remote_;
  // Whether a request of this connection was ever admitted; the handler
  // sets it through HttpRequest::mark_admitted.
  const std::shared_ptr<std::atomic<bool>> admitted = std::make_shared<std::atomic<bool>>(false);

 private:
  // Read by counters(), from any thread (ticks; 0 for none). Since when the
  // connection waits for a request's first byte, 0 while one is under way;
  // since when that request is under way (its first byte came), the bytes
  // of it read so far, head and body (and those read or waiting when it
  // began), its whole size once the head is read (the head and the body's
  // length), and its deadline; since when its body is read, the bytes of
  // the body put so far and its length (declared, else the limit in
  // force); whether a request read whole is being answered; whether it was
  // answered for the last time and is draining; how far the bytes read of
  // the head under way show its end (see scan_head_end; under fd_mu_ while
  // the head is read).
  std::atomic<int64_t> idle_since{0};
  std::atomic<int64_t> request_since{0};
  std::atomic<uint64_t> request_read{0};
  std::atomic<uint64_t> request_came{0};
  std::atomic<uint64_t> request_size{0};
  std::atomic<int64_t> request_deadline{0};
  std::atomic<int64_t> body_since{0};
  std::atomic<uint64_t> body_read{0};
  std::atomic<uint64_t> body_size{0};
  std::atomic<bool> answering{false};
  std::atomic<bool> draining{false};
  std::atomic<uint8_t> head_seen{0};

  void arm(std::chrono::milliseconds d) {
    if (closed_) return;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      // A wait that fired just before the deadline moved is not a time-out.
      if (ec || self->closed_ || self->timer_.expiry() > Clock::now()) return;
      self->close();
    });
  }
  void disarm() { timer_.expires_at(Clock::time_point::max()); }

  // A streamed answer goes out as fast as the socket takes it, but its
  // reader must take the low-speed rule's bytes of each body time-out: the
  // time-out starts again each time it has, so a reader that keeps that
  // pace keeps the answer (a spoke pulling a large snapshot over a slow
  // link) and one slower loses it. The clock is wound once per window, not
  // per write, and runs only while a chunk waits for the reader. On the
  // strand, with the time-out armed for the chunk.
  void write_paced(std::string_view rest, std::shared_ptr<std::promise<bool>> done) {
    if (closed_) return done->set_value(false);
    sock_.async_write_some(asio::buffer(rest.data(), rest.size()),
                           [self = shared_from_this(), rest, done](const error_code& ec, size_t n) {
                             if (ec || self->closed_) {
                               self->disarm();
                               self->close();
                               return done->set_value(false);
                             }
                             if (n == rest.size()) {
                               self->disarm();
                               return done->set_value(true);
                             }
                             auto window = self->srv_.opt.body_timeout;
                             self->paced_ += n;
                             if (self->paced_ >= pace_bytes(window)) {
                               self->paced_ = 0;
                               self->arm(window);
                             }
                             self->write_paced(rest.substr(n), done);
                           });
  }
  // What a streamed answer's reader must take of each body time-out.
  static size_t pace_bytes(std::chrono::milliseconds window) {
    return std::max<size_t>(
        HttpServerOptions::kLowSpeedBytes,
        static_cast<size_t>(HttpServerOptions::kLowSpeedBytes * static_cast<uint64_t>(window.count()) / 1000));
  }
  size_t paced_ = 0;  // bytes the reader took in this window; on the strand

  // A phase's time-out, but never past the request's deadline; false (and
  // the connection closed) once that has passed.
  bool arm_within(std::chrono::milliseconds d) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      close();
      return false;
    }
    arm(std::min(d, left));
    return true;
  }

  void begin_request() {
    started_ = Clock::now();
    deadline_ = started_ + srv_.opt.request_timeout;
    // Bytes already read (sent with the last request) count as come, and so
    // do those waiting in the socket now, until the reads count them. The
    // request's counters are set before it stops being idle.
    request_read = buf_.size();
    request_came = buf_.size() + pending_bytes();
    request_size = 0;
    body_since = 0;
    auto data = buf_.data();
    head_seen = scan_head_end(0, static_cast<const char*>(data.data()), data.size());
    request_deadline = ticks(deadline_);
    request_since = ticks(started_);
    idle_since = 0;
  }

  // Once the head tells the body's size: a larger body gets proportionally
  // longer than the normal limit's deadline.
  void scale_deadline(uint64_t body_size) {
    if (body_size <= HttpServerOptions::kNormalBody) return;
    double factor = static_cast<double>(body_size) / static_cast<double>(HttpServerOptions::kNormalBody);
    deadline_ = started_ + std::chrono::milliseconds(
                               static_cast<int64_t>(static_cast<double>(srv_.opt.request_timeout.count()) * factor));
    request_deadline = ticks(deadline_);
  }

  void read_head(bool first) {
    if (closed_) return;
    answering = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The real limit is set once the head is known (on_head may change it);
    // none would refuse every body here (this Beast compares none as less
    // than any length).
    parser_->body_limit(std::numeric_limits<uint64_t>::max());
    if (buf_.size() > 0) {  // the next request came with the last one
      begin_request();
      if (arm_within(srv_.opt.header_timeout)) read_header();
      return;
    }
    // Idle until a byte arrives (a new connection gets the header time-out
    // for that, a kept-alive one the idle time-out); while idle, its slot
    // may be given to a new connection. Then the header time-out.
    head_seen = 0;
    idle_since = ticks(Clock::now());
    arm(first ? srv_.opt.header_timeout : srv_.opt.idle_timeout);
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return self->close();
      self->begin_request();
      if (self->arm_within(self->srv_.opt.header_timeout)) self->read_header();
    });
  }

  // The head is gathered whole before the parser sees it, so control bytes
  // in header values can be tamed first (see tame_head). Its bytes are
  // taken from the socket under fd_mu_, and head_seen told how far they
  // show its end, so a probe sees each of them once (Conn::probe).
  void read_header() {
    for (;;) {
      auto data = buf_.data();
      std::string_view have(static_cast<const char*>(data.data()), data.size());
      size_t end = have.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        tame_head(static_cast<char*>(data.data()), end + 2);
        error_code ec;
        size_t used = parser_->put(asio::buffer(data.data(), end + 4), ec);
        buf_.consume(used);
        head_bytes_ = used;
        if (!ec && !parser_->is_header_done()) ec = http::error::partial_message;
        return on_header(ec);
      }
      if (have.size() >= kHeaderLimit) return on_header(http::error::header_limit);
      ssize_t n;
      int err = 0;
      {
        std::lock_guard<std::mutex> g(fd_mu_);
        if (closed_) return;
        auto room = buf_.prepare(std::max<size_t>(4096, std::min<size_t>(kHeaderLimit - have.size(), 16 * 1024)));
        n = ::recv(sock_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
        err = errno;
        if (n > 0) {
          buf_.commit(static_cast<size_t>(n));
          count_read(static_cast<size_t>(n));
          head_seen = scan_head_end(head_seen.load(), static_cast<const char*>(room.data()), static_cast<size_t>(n));
        }
      }
      if (n > 0) continue;
      if (n < 0 && err == EINTR) continue;
      if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK)) return close();
      return sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->read_header();
      });
    }
  }

  // A header value holding a control byte (DEL, ESC, a lone CR or LF) would
  // make the parser refuse the whole request; such a byte becomes 0xFF, so
  // the request is served and the value, which no check accepts, counts for
  // nothing (a machine id with it is not recorded). The request line is left
  // as it came. `n` ends with the last header line's CRLF.
  static void tame_head(char* p, size_t n) {
    size_t i = 0;
    while (i + 1 < n && !(p[i] == '\r' && p[i + 1] == '\n')) ++i;
    for (i += 2; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
        ++i;
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) p[i] = static_cast<char>(0xFF);
    }
  }

  void on_header(const error_code& ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) return send(plain(431, "Request header too large"), true);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      return close();
    if (ec) return send(plain(400, "Bad request"), true);

    auto& msg = parser_->get();
    take_head(msg);

    size_t limit = srv_.opt.body_limit;
    if (srv_.opt.on_head) {
      try {
        if (auto early = srv_.opt.on_head(req_, limit)) return send(std::move(*early), true);
      } catch (const std::exception&) {
        return send(plain(500, "Internal error"), true);
      }
    }
    auto length = parser_->content_length();
    if (length && *length > limit) return send(plain(413, "Request body too large"), true);
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatch();
    body_ceiling_ = length ? *length : limit;
    declared_ = length.has_value();
    scale_deadline(body_ceiling_);
    request_size = head_bytes_ + body_ceiling_;
    parser_->eager(true);
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      static const std::string k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!arm_within(srv_.opt.body_timeout)) return;
      return asio::async_write(sock_, asio::buffer(k100), [self = shared_from_this()](const error_code& ec, size_t) {
        if (ec || self->closed_) return self->close();
        // The body is paced from here: its sender waited for the 100.
        self->begin_body();
        if (self->buf_.size() > 0) return self->take_body();  // sent without waiting for the 100
        self->read_body();
      });
    }
    begin_body();
    if (buf_.size() > 0) return take_body();  // it came with the head
    read_body();
  }

  // Each piece within the body time-out, the whole within the deadline.
  void read_body() {
    if (!arm_within(srv_.opt.body_timeout)) return;
    sock_.async_read_some(buf_.prepare(kBodyRead), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->buf_.commit(n);
      self->count_read(n);
      self->take_body();
    });
  }

  // Hands what came to the parser, the body's buffer grown for it first.
  void take_body() {
    auto& body = parser_->get().body();
    if (!room_for(body, buf_.size())) {
      // What it holds is given back at once, not after the answer, so
      // the bodies still growing beside it are not refused for it.
      drop_body();
      return send(too_busy(), true);
    }
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec == http::error::body_limit) return send(plain(413, "Request body too large"), true);
    if (ec) return send(plain(400, "Bad request"), true);
    uint64_t have = body.size();
    body_read = have;
    if (parser_->is_done()) return dispatch();
    if (!keeps_pace(have)) return close();
    read_body();
  }

  // Grows the room `body` may fill for `incoming` more bytes, never past
  // the length its head declared (else the limit in force): by a quarter
  // of its room (a read's worth at least) and, once an eighth of a declared
  // length has come, to that whole length at once, so a large body is
  // copied while it is small only, never held twice near its end. The
  // budget is charged by that room before it grows, never by the length
  // declared alone: a body announced large and sent slowly holds at most a
  // quarter (or a read's worth) more than it sent, one that sent an eighth
  // of its length holds that length. A large body's buffer is a mapping of
  // its own (reserve_large_text), backed only where written and handed back
  // whole once freed; room it has already is not copied again. False when
  // the budget cannot.
  bool room_for(std::string& body, size_t incoming) {
    uint64_t left = body_ceiling_ - std::min<uint64_t>(body.size(), body_ceiling_);
    uint64_t want = body.size() + std::min<uint64_t>(incoming, left);
    if (want <= room_) return true;
    uint64_t step = std::max<uint64_t>(room_ / 4, kBodyRead);
    uint64_t target = declared_ && want * 8 >= body_ceiling_ ? body_ceiling_
                                                             : std::max(want, std::min(room_ + step, body_ceiling_));
    if (target > body.max_size() || !charge_.cover(target)) return false;
    if (target > body.capacity()) {
      // A new string reserved whole: reserve on this one would round up to
      // twice its capacity, past the declared length.
      std::string grown;
      reserve_large_text(grown, static_cast<size_t>(target));
      grown.append(body);
      body.swap(grown);
    }
    room_ = target;
    return true;
  }

  // The body being read is dropped (its share given back), and a large
  // one's memory handed back to the system.
  void drop_body() {
    if (!parser_) return;
    size_t held = parser_->get().body().capacity();
    parser_.reset();
    charge_.release();
    srv_.hand_back(held);
  }

  void count_read(size_t n) { request_read += n; }

  // A body's reading begins: from here its pace is watched.
  void begin_body() {
    pace_from_ = Clock::now();
    pace_bytes_ = 0;
    room_ = 0;
    body_read = 0;
    body_size = body_ceiling_;
    body_since = ticks(pace_from_);
  }

  // The low-speed rule, as a streamed answer's reader meets it: each body
  // time-out must bring kLowSpeedBytes a second (at least that many bytes
  // once), else the sender gives its slot and its share of the budget up.
  bool keeps_pace(uint64_t have) {
    auto now = Clock::now();
    auto window = srv_.opt.body_timeout;
    if (now - pace_from_ < window) return true;
    bool kept = have - pace_bytes_ >= pace_bytes(window);
    pace_from_ = now;
    pace_bytes_ = have;
    return kept;
  }

  template <class Body>
  void take_head(const http::request<Body>& msg) {
    req_ = HttpRequest{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    // A header sent twice counts as its first.
    for (const auto& f : msg) req_.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
    req_.remote_address = remote_;
    req_.admitted_flag = admitted;
    version_ = msg.version();
    keep_alive_ = msg.keep_alive();
    // HEAD is answered as GET without the body, so it carries GET's
    // headers, its length included.
    head_only_ = msg.method() == http::verb::head;
    if (head_only_) req_.method = "GET";
  }

  // The handler may block: it runs on a worker, never on this I/O thread.
  void dispatch() {
    disarm();
    answering = true;
    req_.body = std::move(parser_->get().body());
    parser_.reset();
    auto self = shared_from_this();
    // (Shared only because the pool's jobs must be copyable.)
    std::shared_ptr<BodyCharge> charge;
    if (charge_.held()) charge = std::make_shared<BodyCharge>(std::exchange(charge_, BodyCharge(srv_)));
    bool queued = srv_.pool.post([self, req = std::move(req_), charge = std::move(charge)]() mutable {
      self->serve(std::move(req), std::move(charge));
    });
    if (!queued) close();
  }

  // On a worker: answers `req`, then the requests the client sends right
  // after each answer, until none comes soon enough (next_request). The
  // first request's body stays counted until its handler is done with it;
  // those read here are small enough not to count.
  void serve(HttpRequest req, std::shared_ptr<BodyCharge> charge) {
    for (;;) {
      HttpResponse out;
      size_t held = req.body.capacity();  // the handler may take the body
      try {
        out = srv_.handler(req);
      } catch (const std::exception&) {
        out = plain(500, "Internal error");
      }
      std::string().swap(req.body);
      charge.reset();
      srv_.hand_back(held);
      if (out.stream && head_only_) {
        out.stream = nullptr;
        out.before_stream = nullptr;
        asio::post(sock_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
          self->send(std::move(out), true, false);
        });
        return;
      }
      if (out.stream) {
        asio::post(sock_.get_executor(),
                   [self = shared_from_this(), out = std::move(out)]() mutable { self->send(std::move(out), false); });
        return;
      }
      if (!send_from_worker(std::move(out))) return;
      switch (next_request(req)) {
        case Next::Request:
          continue;
        case Next::Answered:
          return;
        case Next::None:
          asio::post(sock_.get_executor(), [self = shared_from_this()] { self->after_answer(true); });
          return;
      }
    }
  }

  // On the worker that just wrote a whole answer, with nothing of this
  // connection under way on the I/O thread: a client that sends its next
  // request at once (a sequential writer, a page's next call) has it run
  // here, which spares waking the I/O thread, then a worker, then the I/O
  // thread again to wait for the request after. Only a request that
  // arrives within kNextRequestWaitMs and is whole in what one read brings
  // is taken, so no phase time-out is needed; anything else (nothing yet,
  // a part, an early answer, a body over the limit) is left in buf_ for the
  // I/O thread, which reads it as a request that has just begun. An
  // answer that closes the connection (on_head's, a body over the limit)
  // is sent from the I/O thread, as there.
  enum class Next { None, Request, Answered };

  // True when the socket became readable within kNextRequestSpin.
  bool spin_for_request(pollfd& p) {
    if (kNextRequestSpin.count() == 0) return false;
    if (srv_.spinners.fetch_add(1) >= kNextRequestSpinners) {
      srv_.spinners.fetch_sub(1);
      return false;
    }
    auto until = Clock::now() + kNextRequestSpin;
    bool ready = false;
    do {
      ready = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    } while (!ready && Clock::now() < until);
    srv_.spinners.fetch_sub(1);
    return ready;
  }
  Next next_request(HttpRequest& req) {
    if (buf_.size() > 0 || srv_.stopping) return Next::None;
    int fd;
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      if (closed_) return Next::None;
      fd = sock_.native_handle();
    }
    // Without the lock: were the connection closed meanwhile, the read
    // below sees closed_ and leaves the descriptor alone.
    // Waiting here is waiting for a request: the connection is idle, so a
    // newcomer at the cap may take its slot (it then finds closed_ below).
    head_seen = 0;
    idle_since = ticks(Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (!spin_for_request(p) && (::poll(&p, 1, kNextRequestWaitMs) != 1 || !(p.revents & POLLIN)))
      return Next::None;
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      if (closed_) return Next::None;
      auto space = buf_.prepare(kHeaderLimit);
      ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (n <= 0) return Next::None;  // the I/O thread's read finds the end or the error again
      buf_.commit(static_cast<size_t>(n));
      idle_since = 0;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<uint64_t>::max());  // the bytes are in memory already
    parser.eager(true);
    error_code ec;
    size_t used = parser.put(buf_.data(), ec);
    if (ec || !parser.is_done()) return Next::None;
    auto& msg = parser.get();
    if (beast::iequals(msg[http::field::expect], "100-continue")) return Next::None;
    buf_.consume(used);
    take_head(msg);
    size_t limit = srv_.opt.body_limit;
    std::optional<HttpResponse> early;
    if (srv_.opt.on_head) {
      try {
        early = srv_.opt.on_head(req_, limit);
      } catch (const std::exception&) {
        early = plain(500, "Internal error");
      }
    }
    if (!early && msg.body().size() > limit) early = plain(413, "Request body too large");
    if (early) {
      asio::post(sock_.get_executor(),
                 [self = shared_from_this(), early = std::move(*early)]() mutable { self->send(std::move(early), true); });
      return Next::Answered;
    }
    req_.body = std::move(msg.body());
    req = std::move(req_);
    return Next::Request;
  }

  // The answer's bytes: status line, header and (unless HEAD) body. The
  // body is moved, not copied: the head goes in front of it where it lies
  // (a large answer leaves room for it), so a large answer is never held
  // twice. Without `sized`, the header of an answer whose GET would be
  // streamed: no length.
  std::shared_ptr<std::string> wire(HttpResponse out, bool keep, bool sized = true) const {
    http::response<http::empty_body> res;
    res.version(version_ ? version_ : 11);
    res.result(static_cast<unsigned>(out.status));
    if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
    for (auto& [k, v] : out.headers) res.set(k, v);
    // A HEAD answer carries GET's head, its length included, and no body.
    if (sized) res.content_length(out.body.size());
    if (head_only_) out.body.clear();
    res.keep_alive(keep);
    std::string head;
    http::response_serializer<http::empty_body> sr(res);
    error_code ec;
    while (!ec && !sr.is_done()) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    }
    auto bytes = std::make_shared<std::string>(std::move(out.body));
    bytes->insert(0, head);
    return bytes;
  }

  // On the worker that ran the handler, while no read or write of this
  // connection is under way: most answers fit the socket's send buffer, so
  // the worker writes them itself, and a request costs one hand-off between
  // threads instead of two. Whatever the socket does not take at once goes
  // out from the I/O thread. True when the whole answer went out and the
  // connection stays open: the caller then decides who reads next.
  bool send_from_worker(HttpResponse out) {
    bool keep = keep_alive_ && !srv_.stopping;
    auto bytes = wire(std::move(out), keep);
    size_t sent = 0;
    {
      std::lock_guard<std::mutex> g(fd_mu_);
      if (closed_) return false;
      ssize_t n = ::send(sock_.native_handle(), bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_soon();
        return false;
      }
      sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (sent == bytes->size() && keep) return true;
    asio::post(sock_.get_executor(), [self = shared_from_this(), bytes, sent, keep] {
      if (sent == bytes->size()) return self->after_answer(keep);
      self->write_out(bytes, sent, keep);
    });
    return false;
  }

  void send(HttpResponse out, bool close_after, bool sized = true) {
    if (closed_) return;
    if (out.stream && !close_after) return send_stream(std::move(out));
    bool keep = keep_alive_ && !close_after && !srv_.stopping;
    write_out(wire(std::move(out), keep, sized), 0, keep);
  }

  void write_out(std::shared_ptr<std::string> bytes, size_t from, bool keep) {
    if (closed_) return;
    arm(srv_.opt.body_timeout);
    asio::async_write(sock_, asio::buffer(bytes->data() + from, bytes->size() - from),
                      [self = shared_from_this(), bytes, keep](const error_code& ec, size_t) {
                        self->disarm();
                        if (ec || self->closed_) return self->close();
                        self->after_answer(keep);
                      });
  }

  void after_answer(bool keep) {
    if (closed_) return;
    if (keep) return read_head(false);
    finish();
  }

  // After the last answer: stop sending, drain what the client still sends
  // for `linger` and up to `most` bytes (closing with unread data would
  // reset the connection, and the client could lose the answer with it),
  // then close.
  void finish(std::chrono::milliseconds linger = kLinger, uint64_t most = UINT64_MAX) {
    drop_body();  // a body refused part way is dropped now, not at the close
    // Answered: while it drains, its slot is the first to give once the
    // answer has reached the client.
    answering = false;
    idle_since = ticks(Clock::now());
    draining = true;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    arm(linger);
    drain(most);
  }
  void drain(uint64_t left) {
    auto scratch = std::make_shared<std::array<char, 16 * 1024>>();
    sock_.async_read_some(asio::buffer(*scratch, std::min<uint64_t>(left, scratch->size())),
                          [self = shared_from_this(), scratch, left](const error_code& ec, size_t n) {
                            if (ec || self->closed_ || n >= left) return self->close();
                            self->drain(left - n);
                          });
  }

  // A streamed answer: the header without a length, then whatever the
  // stream's own thread writes, then the connection closes.
  void send_stream(HttpResponse out) {
    auto header_sent = std::make_shared<std::promise<bool>>();
    bool waits = static_cast<bool>(out.before_stream);
    auto head = stream_head(out);
    if (!srv_.run_stream(shared_from_this(), std::move(out), header_sent, header_sent->get_future().share()))
      return send(plain(503, "Too many streams"), true);
    // With a wait first, the stream's thread asks for the header when its turn comes.
    if (!waits) write_stream_header(std::move(head), header_sent);
  }

 public:
  std::shared_ptr<OutgoingHead> stream_head(const HttpResponse& out) const {
    auto o = std::make_shared<OutgoingHead>();
    o->res.version(version_ ? version_ : 11);
    o->res.result(static_cast<unsigned>(out.status));
    if (!out.content_type.empty()) o->res.set(http::field::content_type, out.content_type);
    for (auto& [k, v] : out.headers) o->res.set(k, v);
    o->res.keep_alive(false);
    o->sr.emplace(o->res);
    return o;
  }

  // On the strand.
  void write_stream_header(std::shared_ptr<OutgoingHead> o, std::shared_ptr<std::promise<bool>> header_sent) {
    if (closed_) return header_sent->set_value(false);
    arm(srv_.opt.body_timeout);
    http::async_write_header(sock_, *o->sr, [self = shared_from_this(), o, header_sent](const error_code& ec, size_t) {
      self->disarm();
      if (ec || self->closed_) {
        self->close();
        return header_sent->set_value(false);
      }
      header_sent->set_value(true);
      self->watch_peer();
    });
  }

  // From the stream's thread: the header after the wait, or the answer
  // that replaces the stream.
  void after_wait(std::shared_ptr<OutgoingHead> o, std::shared_ptr<std::promise<bool>> header_sent,
                  std::optional<HttpResponse> instead) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), o, header_sent, instead = std::move(instead)]() mutable {
      if (!instead) return self->write_stream_header(std::move(o), header_sent);
      header_sent->set_value(false);
      self->send(std::move(*instead), true);
    });
  }

 private:
  // While a stream runs, a read that ends tells that the client left.
  void watch_peer() {
    auto scratch = std::make_shared<std::array<char, 1024>>();
    sock_.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](const error_code& ec, size_t) {
      if (ec || self->closed_) return self->close();
      self->watch_peer();
    });
  }

  HttpServer::Impl& srv_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<GrownBody>> parser_;
  HttpRequest req_;
  BodyCharge charge_;  // of the body being read
  uint64_t body_ceiling_ = 0;  // its declared length, else the limit in force
  uint64_t room_ = 0;          // what it may fill, charged to the budget
  bool declared_ = false;      // whether the head declared it
  size_t head_bytes_ = 0;      // of the request under way
  Clock::time_point started_{}, deadline_{};  // of the request under way
  Clock::time_point pace_from_{};  // the body's current low-speed window
  uint64_t pace_bytes_ = 0;        // of the body, when that window began
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_only_ = false;
  // Written only by close(), under fd_mu_: a worker writing an answer
  // holds fd_mu_, so the descriptor it writes to is never closed (and
  // perhaps reused) under it.
  bool closed_ = false;
  std::mutex fd_mu_;
};

class ConnWriter : public StreamWriter {
 public:
  ConnWriter(std::shared_ptr<Conn> c, const std::atomic<bool>& stopping) : c_(std::move(c)), stopping_(stopping) {}
  bool write(std::string_view chunk) override { return c_->write_chunk(chunk); }
  bool open() const override { return !c_->gone && !stopping_; }

 private:
  std::shared_ptr<Conn> c_;
  const std::atomic<bool>& stopping_;
};

// A newcomer over the cap closed at once after its 503, when it cannot be
// drained (see Conn::refuse).
void refuse_at_once(tcp::socket& sock) {
  send_refusal(sock.native_handle());
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

void HttpServer::Impl::accept() {
  auto& io = *ios[next_io++ % ios.size()];
  acceptor->async_accept(asio::make_strand(io),
                         [this](const error_code& ec, tcp::socket sock) { on_accept(ec, std::move(sock)); });
}

void HttpServer::Impl::on_accept(const error_code& ec, tcp::socket sock) {
  if (stopping || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or memory: the pending connection stays queued, so
    // accepting again at once would spin. Wait, longer each time, up to 1 s.
    if (ec != asio::error::connection_aborted) {
      accept_backoff = std::clamp(accept_backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      if (accept_backoff == std::chrono::milliseconds(10))
        std::fprintf(stderr, "HTTP server: accepting a connection failed: %s\n", ec.message().c_str());
      accept_pause->expires_after(accept_backoff);
      accept_pause->async_wait([this](const error_code& e) {
        if (!e && !stopping) accept();
      });
      return;
    }
    return accept();
  }
  accept_backoff = std::chrono::milliseconds(0);
  try {
    std::string address;
    error_code aec;
    auto ep = sock.remote_endpoint(aec);
    if (!aec) address = ep.address().to_string();
    if (stopping || !slots.take_slot(address)) {
      refuse(std::move(sock), address);
    } else {
      std::shared_ptr<Conn> c;
      try {
        c = std::make_shared<Conn>(*this, std::move(sock), address);
      } catch (...) {
        slots.return_slot(address);
        throw;
      }
      if (slots.add(c, address))
        c->begin();
      else
        c->close_soon();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "HTTP server: cannot take a connection: %s\n", e.what());
    if (sock.is_open()) refuse_at_once(sock);
  }
  accept();
}

// A newcomer refused a slot is answered 503 and drained a moment, listed
// without a slot (so stop() closes it); past ConnRegistry::kSlotlessDrains
// such drains at once, or when none can be had, it is closed after its 503
// at once.
void HttpServer::Impl::refuse(tcp::socket sock, const std::string& address) {
  std::shared_ptr<Conn> c;
  if (!stopping) {
    try {
      c = std::make_shared<Conn>(*this, std::move(sock), address);
    } catch (const std::exception&) {
    }
  }
  if (c) return c->refuse(slots.add_refused(c, address));
  if (sock.is_open()) refuse_at_once(sock);
}

bool HttpServer::Impl::run_stream(const std::shared_ptr<Conn>& c, HttpResponse out,
                                  std::shared_ptr<std::promise<bool>> header_sent, std::shared_future<bool> sent) {
  std::lock_guard<std::mutex> g(streams_mu);
  join_finished_streams();
  if (stopping || streams.size() >= opt.max_streams) return false;
  uint64_t id = next_stream++;
  try {
    std::thread t([this, id, c, out = std::move(out), header_sent, sent]() mutable {
      bool replaced = false;
      try {
        ConnWriter w(c, stopping);
        if (out.before_stream) {
          std::optional<HttpResponse> instead;
          try {
            instead = out.before_stream(w);
          } catch (const std::exception&) {
            instead = plain(500, "Internal error");
          }
          // A replacement closes the connection once it is sent.
          replaced = instead.has_value();
          c->after_wait(c->stream_head(out), header_sent, std::move(instead));
        }
        if (!replaced && sent.get()) out.stream(w);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "HTTP server: a streamed answer failed: %s\n", e.what());
      }
      if (!replaced) c->close_soon();
      std::lock_guard<std::mutex> g(streams_mu);
      finished_streams.push_back(id);
    });
    streams.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "HTTP server: cannot start a thread for a streamed answer: %s\n", e.what());
    return false;
  }
  return true;
}

// With streams_mu held. The threads listed have left their work.
void HttpServer::Impl::join_finished_streams() {
  for (uint64_t id : finished_streams) {
    auto it = streams.find(id);
    if (it == streams.end()) continue;
    it->second.join();
    streams.erase(it);
  }
  finished_streams.clear();
}

HttpServerOptions http_options_from_env(HttpServerOptions o) {
  if (auto v = env_setting_if_set(kHttpHeaderMs)) o.header_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_setting_if_set(kHttpBodyMs)) {
    o.body_timeout = std::chrono::milliseconds(*v);
    o.request_timeout = 2 * o.body_timeout;
  }
  if (auto v = env_setting_if_set(kHttpIdleMs)) o.idle_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_setting_if_set(kHttpMaxConnections)) o.max_connections = static_cast<size_t>(*v);
  return o;
}

uint64_t raise_open_file_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

HttpServer::HttpServer(Handler handler, size_t body_limit) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt.body_limit = body_limit;
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = std::move(options);
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::start(const std::string& address, uint16_t port) {
  auto& s = *impl_;
  if (s.started) throw std::runtime_error("the HTTP server is already started");
  uint64_t files = raise_open_file_limit();
  s.cap = std::max<size_t>(1, s.opt.max_connections);
  // Kept back too: the connections draining without a slot.
  const uint64_t kept = kSpareDescriptors + ConnRegistry::kSlotlessDrains;
  if (files < UINT64_MAX) s.cap = std::min<uint64_t>(s.cap, files > 2 * kept ? files - kept : files / 2);
  s.address_cap = s.opt.max_per_address ? s.opt.max_per_address : std::max<size_t>(1, s.cap / 4);
  s.slots.set_limits(s.cap, s.address_cap);
  s.budget = s.opt.body_budget ? s.opt.body_budget : 2 * s.opt.body_limit;

  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("invalid address " + address + ": " + ec.message());
  tcp::endpoint ep{addr, port};
  for (size_t i = 0; i < std::max<size_t>(1, s.opt.io_threads); ++i)
    s.ios.push_back(std::make_unique<asio::io_context>(1));
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(*s.ios[0]));
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
  uint16_t bound = acc->local_endpoint().port();
  s.accept_pause = std::make_unique<asio::steady_timer>(acc->get_executor());
  s.acceptor = std::move(acc);
  for (auto& io : s.ios) s.work.push_back(asio::make_work_guard(*io));
  s.started = true;
  try {
    s.pool.start(std::max<size_t>(1, s.opt.workers));
    for (auto& loop : s.ios)
      s.io_threads.emplace_back([io = loop.get()] {
        // A handler's exception must not end this thread and, with it, the server.
        for (;;) {
          try {
            run_loop(*io);
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "HTTP server: %s\n", e.what());
          }
        }
      });
  } catch (const std::system_error& e) {
    stop();
    throw std::runtime_error(std::string("cannot start the HTTP server's threads: ") + e.what());
  }
  asio::post(s.acceptor->get_executor(), [impl = impl_.get()] { impl->accept(); });
  return bound;
}

void HttpServer::stop() {
  if (!impl_ || !impl_->started || impl_->stopping.exchange(true)) return;
  auto& s = *impl_;
  asio::post(s.acceptor->get_executor(), [impl = impl_.get()] {
    error_code ec;
    impl->accept_pause->cancel();
    impl->acceptor->close(ec);
  });
  for (auto& c : s.slots.close_all()) c->close_soon();
  // Handlers that are running finish (their answers go nowhere); streams see
  // the stop at their next write or check.
  s.pool.stop(WorkerPool::Pending::Drop);
  std::unordered_map<uint64_t, std::thread> streams;
  {
    std::lock_guard<std::mutex> g(s.streams_mu);
    streams.swap(s.streams);
    s.finished_streams.clear();
  }
  for (auto& [_, t] : streams) t.join();
  // With every connection closed, the I/O threads run out of work and end.
  s.work.clear();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
}

size_t HttpServer::open_connections() const { return impl_->slots.size(); }

}  // namespace kestrova
