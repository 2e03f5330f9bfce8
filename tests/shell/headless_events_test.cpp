// Events reach a page that listens on /events as Server-Sent Events.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/dispatcher.h"
#include "shell/headless.h"

using namespace kestrova;

namespace {

// What one /events request has received, handed to curl as the callback's user data. The callback
// fills it on the thread that performs the request, so another thread may look at the text only
// after joining that one.
struct Reader {
  std::string got;
  std::promise<void> connected;
  // Guards the promise, since a second set_value would throw and the marker stays in the text for
  // every later call.
  bool announced = false;
};

size_t on_data(char* p, size_t s, size_t n, void* ud) {
  auto* r = static_cast<Reader*>(ud);
  // Searches run over all the text so far, because curl may split a marker between two calls.
  // Returning 0 for a non-empty piece makes curl end the transfer, which is how an otherwise open
  // stream stops.
  r->got.append(p, s * n);
  if (!r->announced && r->got.find(": connected") != std::string::npos) {
    r->announced = true;
    r->connected.set_value();
  }
  // Stop reading once the second event has arrived.
  return r->got.find("event: hub-disconnected") != std::string::npos ? 0 : s * n;
}

TEST(HeadlessEvents, StreamsEmittedEventsInOrder) {
  EventBus bus;
  ScriptedDialogs dialogs;
  AppHandle app;
  Dispatcher d({}, CommandContext{}, 0);
  PageBridge bridge(d, app);
  HeadlessShell shell(bridge, bus, dialogs, "k", "csp");
  // Port 0 lets the system pick a free one, and start returns the port to connect to.
  uint16_t port = shell.start(0);

  Reader r;
  auto connected = r.connected.get_future();
  std::thread client([&] {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/events";
    curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer k");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_perform(c);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
  });
  // Waits until the stream is open, so that both events travel live and in order instead of
  // depending on what is kept for late listeners.
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  bus.emit("version-mismatch", json("0.2.0"));
  bus.emit("hub-disconnected", json(nullptr));
  client.join();
  // Matching one unbroken text proves the order, the framing and that nothing came between the two
  // events.
  EXPECT_NE(r.got.find("event: version-mismatch\ndata: \"0.2.0\"\n\nevent: hub-disconnected\ndata: null\n\n"),
            std::string::npos)
      << r.got;
  shell.stop();
}

TEST(HeadlessEvents, ANewStreamStartsWithTheLastLinkEvent) {
  EventBus bus;
  ScriptedDialogs dialogs;
  AppHandle app;
  Dispatcher d({}, CommandContext{}, 0);
  PageBridge bridge(d, app);
  HeadlessShell shell(bridge, bus, dialogs, "k", "csp");
  uint16_t port = shell.start(0);
  // Sent before any page listened; only the last link event is kept.
  bus.emit("hub-connected", json(nullptr));
  // Other events, before or after a link event, neither replace it nor are replayed themselves.
  bus.emit("sync-complete", json(nullptr));
  bus.emit("hub-disconnected", json(nullptr));
  bus.emit("sync-complete", json(nullptr));

  Reader r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/events";
  curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer k");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);  // stops at hub-disconnected
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // Needs no second thread: the kept hub-disconnected arrives on connecting and makes the callback
  // end the request.
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  EXPECT_EQ(r.got.find("event: hub-connected"), std::string::npos) << r.got;
  EXPECT_EQ(r.got.find("event: sync-complete"), std::string::npos) << r.got;
  EXPECT_NE(r.got.find("event: hub-disconnected\ndata: null\n\n"), std::string::npos) << r.got;
  shell.stop();
}

}  // namespace
