#include "core/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kestrova {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  Handler handler;
  size_t body_limit;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable idle;
  std::set<std::shared_ptr<tcp::socket>> sockets;  // one per live connection thread

  void accept_loop();
  void serve(std::shared_ptr<tcp::socket> sock);
};

namespace {

class SocketWriter : public StreamWriter {
 public:
  SocketWriter(tcp::socket& s, std::atomic<bool>& stopping) : s_(s), stopping_(stopping) {}
  bool write(std::string_view chunk) override {
    if (!open()) return false;
    beast::error_code ec;
    asio::write(s_, asio::buffer(chunk.data(), chunk.size()), ec);
    if (ec) failed_ = true;
    return !ec;
  }
  bool open() const override { return !failed_ && !stopping_.load(); }

 private:
  tcp::socket& s_;
  std::atomic<bool>& stopping_;
  bool failed_ = false;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

http::response<http::string_body> plain(int status, unsigned version, const std::string& text) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = text;
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

void HttpServer::Impl::serve(std::shared_ptr<tcp::socket> sock) {
  beast::flat_buffer buf;
  beast::error_code ec;
  std::string remote;
  {
    auto ep = sock->remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string();
  }
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(64 * 1024);
    http::read(*sock, buf, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      break;
    if (ec == http::error::body_limit) {
      http::write(*sock, plain(413, 11, "Request body too large"), ec);
      break;
    }
    if (ec) {
      http::write(*sock, plain(400, 11, "Bad request"), ec);
      break;
    }
    auto& req = parser.get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = std::move(req.body());
    r.remote_address = remote;

    HttpResponse out;
    try {
      out = handler(r);
    } catch (const std::exception& e) {
      out = HttpResponse{500, "text/plain; charset=utf-8", {}, "Internal error", {}};
    }

    if (out.stream) {
      http::response<http::empty_body> res{static_cast<http::status>(out.status), req.version()};
      if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
      for (auto& [k, v] : out.headers) res.set(k, v);
      res.keep_alive(false);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(*sock, sr, ec);
      if (!ec) {
        SocketWriter w(*sock, stopping);
        out.stream(w);
      }
      break;
    }

    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
    for (auto& [k, v] : out.headers) res.set(k, v);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(*sock, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  sock->shutdown(tcp::socket::shutdown_both, ec);
  sock->close(ec);
  std::lock_guard<std::mutex> g(mu);
  sockets.erase(sock);
  idle.notify_all();
}

void HttpServer::Impl::accept_loop() {
  while (!stopping) {
    auto sock = std::make_shared<tcp::socket>(io);
    beast::error_code ec;
    acceptor->accept(*sock, ec);
    if (stopping) break;
    if (ec) continue;
    sock->set_option(tcp::no_delay(true), ec);
    std::lock_guard<std::mutex> g(mu);
    sockets.insert(sock);
    // Detached: stop() waits until every connection has left `sockets`.
    std::thread([this, sock] { serve(sock); }).detach();
  }
}

HttpServer::HttpServer(Handler handler, size_t body_limit) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->body_limit = body_limit;
}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::start(const std::string& address, uint16_t port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) throw std::runtime_error("invalid address " + address + ": " + ec.message());
  tcp::endpoint ep{addr, port};
  auto acc = std::make_unique<tcp::acceptor>(impl_->io);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message());
  uint16_t bound = acc->local_endpoint().port();
  impl_->acceptor = std::move(acc);
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
  return bound;
}

void HttpServer::stop() {
  if (!impl_ || !impl_->acceptor || impl_->stopping.exchange(true)) return;
  beast::error_code ec;
  impl_->acceptor->cancel(ec);
  // A blocking accept is woken by shutting the listening socket down.
  ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  impl_->acceptor->close(ec);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::unique_lock<std::mutex> g(impl_->mu);
  for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  impl_->idle.wait(g, [this] { return impl_->sockets.empty(); });
}

}  // namespace kestrova
