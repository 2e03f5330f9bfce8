/*
 * Runs one HTTP exchange at a time over a libcurl handle kept between calls. A request is checked,
 * its options are set on the reset handle, and libcurl then calls back into the functions here to
 * collect headers, deliver the body, read an upload and decide whether to give up. A transfer that
 * breaks off comes back as error text, while a completed one is a reply whatever its status, 404
 * included. One process-wide flag stops running transfers and refuses new ones.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

namespace kestrova {

namespace {

// Clients may be built on several threads at once; call_once lets one of them do the global set-up
// while the others wait.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters: header names and methods.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    // strchr also matches the terminator of its string, so without the second test a NUL byte
    // would pass as a token character.
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A header line arrives from libcurl with its line ending still on, so the end loses CR and LF
  // as well as blanks.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What on_body needs, behind the single pointer libcurl passes on. It lives on the stack of
// stream, which outlasts the transfer.
struct BodyTarget {
  CURL* curl;
  std::string* body;
  const HttpBodySink* sink;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<BodyTarget*>(user);
  // The pointer may be set while the function behind it is empty, as when request passes a default
  // HttpBodySink; both cases gather the body in memory.
  if (!t->sink || !*t->sink) {
    t->body->append(data, size * n);
    return size * n;
  }
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Taking fewer bytes than offered makes libcurl fail the transfer, so a sink that answers false
  // ends it and stream returns an error.
  return (*t->sink)(status, std::string_view(data, size * n)) ? size * n : 0;
}

// Feeds an upload from the source: a negative answer aborts the transfer, and 0 tells libcurl that
// the data has ended.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  long got = static_cast<const HttpBodySource*>(user)->read(buf, size * n);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new status line: an interim answer came before
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that closes the headers has no colon and ends here.
  if (colon == std::string_view::npos) return size * n;
  std::string name = lower(std::string(trim(line.substr(0, colon))));
  std::string value(trim(line.substr(colon + 1)));
  auto [it, fresh] = headers->try_emplace(name, value);
  // A repeated header is joined in order of arrival: "Vary: a" and then "vary: b" are kept as
  // "vary" with the value "a, b".
  if (!fresh) it->second += ", " + value;
  return size * n;
}

// Shared by all clients of the process. Nothing here sets it back to false, so a stop is final.
std::atomic<bool> stopping_all{false};

struct Progress {
  const std::atomic<bool>* cancel;
  std::chrono::steady_clock::time_point first_byte_by;  // max(): no bound
  // Tells stream why the transfer was aborted, since libcurl reports the same error for a cancel
  // and for a late first byte.
  bool first_byte_late = false;
};

// A nonzero answer aborts the transfer. `now` counts the bytes downloaded so far, so the
// first-byte deadline stops mattering once it leaves zero. On an idle transfer libcurl calls this
// about once a second, so a cancel or a passed deadline takes effect with that delay.
int on_progress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  if (stopping_all || (p->cancel && *p->cancel)) return 1;
  if (now == 0 && std::chrono::steady_clock::now() > p->first_byte_by) {
    p->first_byte_late = true;
    return 1;
  }
  return 0;
}

// Owns the header list, so each early return in stream frees it. A failed append returns null and
// leaves the old list intact, which is why the result is checked before it replaces `list`.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_text(long status) {
  std::string_view phrase = http_reason_phrase(status);
  // 404 gives "404 Not Found"; a status outside the table, such as 299, gives "299 <unknown status
  // code>".
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

void stop_all_http_transfers() { stopping_all = true; }

bool program_stopping() { return stopping_all; }

// Refusing CR and LF keeps a value from ending its line and beginning another header. Tab is
// allowed, and so are bytes from 0x80 up, which the unsigned loop variable keeps from looking
// negative.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  // The match is exact and on_header stores names in lower case, so asking for "Content-Type"
  // finds nothing.
  auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpClient::HttpClient(HttpLimits limits) : limits_(limits) {
  global_init_once();
  // This may yield null; stream and announced_length both test for it.
  easy_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

// The length the answer declared for its body, or nothing when libcurl knows none and reports -1.
// It takes no lock, so a sink can call it while stream holds m_.
std::optional<uint64_t> HttpClient::announced_length() const {
  curl_off_t length = -1;
  if (!easy_ || curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0)
    return std::nullopt;
  return static_cast<uint64_t>(length);
}

HttpResult HttpClient::request(std::string_view method, const std::string& url,
                               const HttpHeaders& headers, std::string_view body) {
  return stream(method, url, headers, nullptr, HttpBodySink(), body);
}

HttpResult HttpClient::stream(std::string_view method, const std::string& url, const HttpHeaders& headers,
                              const HttpBodySource* source, const HttpBodySink& sink, std::string_view body) {
  // Held for the whole transfer: calls on one client wait for each other, and a sink or source
  // must not start a request on the same client.
  std::lock_guard<std::mutex> guard(m_);
  HttpResult out;
  if (!easy_) {
    out.error = "Failed to create HTTP client";
    return out;
  }
  if (!is_token(method)) {
    out.error = "Invalid HTTP method";
    return out;
  }

  HeaderList list;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) {
      out.error = "Invalid header name: " + name;
      return out;
    }
    if (!valid_header_value(value)) {
      out.error = "Invalid value for header " + name;
      return out;
    }
    if (lower(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!list.add(value.empty() ? name + ";" : name + ": " + value)) {
      out.error = "Out of memory building the request";
      return out;
    }
  }
  // No "Expect: 100-continue" pause, and no form content type unless asked.
  list.add("Expect:");
  if (!has_content_type) list.add("Content-Type:");

  CURL* c = static_cast<CURL*>(easy_);
  // Drops the options of the previous call but keeps open connections and the DNS cache, which is
  // what makes keeping the handle worthwhile.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpReply reply;
  std::string m(method);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The path goes as written, "/./" and "/../" included: a request to the
  // hub seals its path, which must arrive byte for byte.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is returned as the reply, its Location among the headers, for the caller to act on.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);
  BodyTarget target{c, &reply.body, &sink};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  // For each limit below, zero leaves libcurl's own default in force.
  if (limits_.connect.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  if (limits_.whole.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.whole.count()));
  // Ends a transfer that stays under this many bytes a second for the whole period, so a long but
  // steady one can go on.
  if (limits_.low_speed_bytes > 0 && limits_.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.low_speed_time.count()));
  }

  if (stopping_all) {
    out.error = "The program is stopping";
    return out;
  }
  Progress progress{limits_.cancel, std::chrono::steady_clock::time_point::max()};
  // The clock starts before connecting, so the time to connect and to send the body counts against
  // the first byte too.
  if (limits_.first_byte.count() > 0) progress.first_byte_by = std::chrono::steady_clock::now() + limits_.first_byte;
  // libcurl calls the progress function only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);

  // POST, PUT and PATCH take the body branch even when empty, so a length of 0 is declared. A
  // DELETE without a body falls through to the last branch.
  bool sends_body = !body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (source) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source->size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, source);
    // UPLOAD makes the request a PUT by itself; other methods only replace the word on the request
    // line.
    if (m != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    // Tells libcurl to expect no body; naming HEAD as a custom method would leave it waiting for
    // one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !sends_body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (sends_body) {
    // The view has no terminator and may contain NUL bytes, so the size is given. libcurl does not
    // copy the data, which must stay valid until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Never NULL: libcurl would then read the body from stdin.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // Leave no pointer into this call's locals behind in the kept handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // The buffer holds the more precise message but may be left empty; the general text for the
    // code then stands in.
    out.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (progress.first_byte_late)
      out.error = "No answer within " + std::to_string(limits_.first_byte.count()) + " milliseconds";
    // An exchange can fail after its status line, for instance when the sink refuses the body. The
    // caller still learns that status, or 0 if none arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status_seen);
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  out.value = std::move(reply);
  return out;
}

}  // namespace kestrova
