// HTTP/2 connections on libnghttp2: the session's callbacks, streams, deadlines and writes.
#include "net/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "net/errors.h"
#include "net/response_reader.h"
#include "text/ascii.h"

namespace kestrun::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::size_t readChunk = 16384;
// Frames gathered for one write: one system call carries many small frames.
constexpr std::size_t writeBatch = 65536;
// The receive window of each stream and of the connection, as browsers open it wide.
constexpr std::int32_t receiveWindow = 1 << 24;
// How long a connection the server has said goodbye on waits for the server's own close.
constexpr std::chrono::seconds lingerFor{1};

// Fields HTTP/2 forbids: the connection's own, Host (:authority carries it).
bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade" || lowerName == "host";
}

// A time-out the clock can hold, or none.
std::optional<Clock::duration> timeoutOf(std::chrono::seconds t) {
  constexpr std::chrono::seconds most{100LL * 365 * 24 * 3600};
  if (t <= std::chrono::seconds(0) || t > most) return std::nullopt;
  return t;
}

}  // namespace

Fields http2Fields(std::string_view head, bool tls) {
  Fields out;
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return {};
  const std::string_view requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return {};
  out.emplace_back(":method", std::string(requestLine.substr(0, sp1)));
  out.emplace_back(":scheme", tls ? "https" : "http");
  out.emplace_back(":authority", std::string());
  out.emplace_back(":path", std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1)));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) return {};
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    if (line.empty()) break;
    // Pseudo-headers a browser recorded: this request's own are the ones above.
    if (line.front() == ':') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string name = text::lowerCase(line.substr(0, colon));
    const std::string_view value = text::trimBlanks(line.substr(colon + 1));
    if (name == "host") {
      out[2].second.assign(value);
    } else if (name == "te") {
      if (text::iequals(value, "trailers")) out.emplace_back(std::move(name), std::string(value));
    } else if (!connectionSpecific(name)) {
      out.emplace_back(std::move(name), std::string(value));
    }
  }
  if (out[2].second.empty()) return {};
  return out;
}

namespace {

struct Stream {
  explicit Stream(const asio::strand<asio::any_io_executor>& strand) : ended(strand) {}
  Fields fields;
  std::string_view body;
  std::size_t sent = 0;  // bytes of the body handed to the library
  Response* response = nullptr;
  bool head = false;
  bool keepHeaders = true;
  std::int32_t id = 0;
  Clock::time_point heard;  // when the stream last heard from the server, or was sent
  bool answered = false;    // any frame of the server's for it came
  bool interim = false;     // the header block being read is a 1xx one
  bool complete = false;    // the server ended its side
  bool resetByServer = false;
  error_code ec;  // a failure of ours that ended it (time-out, budget)
  // Cancelled when the stream has ended; waited on by its exchange, on the strand.
  asio::steady_timer ended;
  bool done = false;
  Http2Result result;
};

}  // namespace

struct Http2Connection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, bool isTls, Http2Settings s)
      : executor(ex), strand(asio::make_strand(ex)), tlsScheme(isTls), settings(s), timer(strand) {}

  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  enum class State { connecting, open, ended };

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  bool tlsScheme;
  Http2Settings settings;
  // Everything below is the strand's, but for `usable` and `active`.
  std::atomic<bool> usable{true};
  std::atomic<std::size_t> active{0};
  State state = State::connecting;
  nghttp2_session* session = nullptr;
  PlainStream* plain = nullptr;
  TlsStream* tls = nullptr;
  std::shared_ptr<void> owner;
  std::function<void()> closeTransport;
  std::vector<Stream*> waiting;  // submitted before the transport was ready
  std::vector<Stream*> streams;  // handed to the library
  std::string wbuf;
  bool writing = false;
  Clock::time_point writeSince;
  std::unique_ptr<std::uint8_t[]> rbuf;
  asio::steady_timer timer;
  bool timerArmed = false;
  Clock::time_point timerAt;
  std::uint64_t timerGeneration = 0;
  Clock::time_point now;                 // of the read being handled
  bool protocolFailure = false;          // a GOAWAY with an error, sent or received
  bool goneAway = false;                 // the server sent a GOAWAY
  bool lingering = false;                // ended, reading what the server still sends
  std::optional<Http2Result> abandoned;  // what streams get when the dial gave no HTTP/2

  Stream* find(std::int32_t id) {
    for (Stream* s : streams)
      if (s->id == id) return s;
    return nullptr;
  }

  // Hands the result to the stream's exchange, which goes on once this handler is done.
  void finish(Stream* s, Http2Result r) {
    std::erase(streams, s);
    active.fetch_sub(1, std::memory_order_relaxed);
    if (settings.tally != nullptr)
      settings.tally->openStreams.fetch_sub(1, std::memory_order_relaxed);
    s->result = r;
    s->done = true;
    s->ended.cancel();
  }

  static const nghttp2_session_callbacks* callbacks() {
    static nghttp2_session_callbacks* made = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
      nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
      nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, onFrameNotSend);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
      return cb;
    }();
    return made;
  }

  static Stream* streamOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* n,
                      std::size_t nlen, const std::uint8_t* v, std::size_t vlen, std::uint8_t,
                      void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = streamOf(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    const std::string_view name(reinterpret_cast<const char*>(n), nlen);
    const std::string_view value(reinterpret_cast<const char*>(v), vlen);
    if (name == ":status") {
      int status = 0;
      std::from_chars(value.data(), value.data() + value.size(), status);
      s->interim = status >= 100 && status < 200;
      if (!s->interim) s->response->status = status;
    } else if (!name.empty() && name[0] != ':' && !s->interim && s->keepHeaders) {
      storeHeader(*s->response, name, value);
    }
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id,
                    const std::uint8_t* data, std::size_t len, void* user) {
    Stream* s = streamOf(session, id);
    if (s == nullptr || s->ec) return 0;
    auto& self = *static_cast<Impl*>(user);
    s->heard = self.now;
    if (s->head) return 0;
    error_code ec;
    if (s->response->body.size() + len > maxBodyBytes)
      ec = Errc::bodyOverBudget;
    else
      appendBody(*s->response, self.settings.bodyBudget,
                 std::string_view(reinterpret_cast<const char*>(data), len), ec);
    if (ec) {
      s->ec = ec;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.usable = false;
      self.goneAway = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self.protocolFailure = true;
      return 0;
    }
    if (frame->hd.stream_id == 0) return 0;
    Stream* s = streamOf(session, frame->hd.stream_id);
    if (s == nullptr) return 0;
    s->heard = self.now;
    s->answered = true;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends)
      s->complete = true;
    if (frame->hd.type == NGHTTP2_RST_STREAM) s->resetByServer = true;
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
      self.protocolFailure = true;
    if (frame->hd.type == NGHTTP2_HEADERS)
      if (Stream* s = streamOf(session, frame->hd.stream_id)) s->heard = Clock::now();
    return 0;
  }

  // A request that never went out (the connection went away first) is sent again elsewhere.
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Stream* s = self.find(frame->hd.stream_id)) {
      Http2Result r;
      r.ec = s->ec ? s->ec : error_code(Errc::streamReset);
      r.retry = !s->ec;
      self.finish(s, r);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& self = *static_cast<Impl*>(user);
    Stream* s = self.find(id);
    if (s == nullptr) return 0;
    Http2Result r;
    if (s->ec) {
      r.ec = s->ec;
    } else if (s->complete) {
      // Whole, even if the server reset the stream after its answer.
    } else if (code == NGHTTP2_REFUSED_STREAM) {
      r.ec = Errc::streamReset;
      r.retry = true;  // refused, or above the last stream of a GOAWAY: never processed
    } else if (s->resetByServer) {
      r.ec = Errc::streamReset;
    } else {
      r.ec = Errc::protocolError;
    }
    self.finish(s, r);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // On the strand from here on.

  void start() {
    if (state != State::connecting) return;
    nghttp2_session_client_new(&session, callbacks(), this);
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(receiveWindow)},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, std::size(entries));
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, receiveWindow);
    state = State::open;
    if (settings.tally != nullptr)
      settings.tally->connections.fetch_add(1, std::memory_order_relaxed);
    rbuf = std::make_unique<std::uint8_t[]>(readChunk);
    for (Stream* s : std::exchange(waiting, {})) submit(s);
    read();
    flush();
  }

  void submit(Stream* s) {
    if (state == State::connecting) {
      waiting.push_back(s);
      return;
    }
    streams.push_back(s);
    if (state == State::ended || !usable) {
      finish(s,
             abandoned.value_or(Http2Result{.ec = error_code(Errc::streamReset), .retry = true}));
      return;
    }
    std::vector<nghttp2_nv> nv;
    nv.reserve(s->fields.size());
    for (auto& [name, value] : s->fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                    reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider body{};
    body.source.ptr = s;
    body.read_callback = readBody;
    const std::int32_t id = nghttp2_submit_request(session, nullptr, nv.data(), nv.size(),
                                                   s->body.empty() ? nullptr : &body, s);
    if (id < 0) {
      // Stream identifiers used up: this connection takes no more.
      usable = false;
      finish(s, {.ec = error_code(Errc::streamReset), .retry = true});
      return;
    }
    s->id = id;
    s->heard = Clock::now();
    flush();
  }

  template <class Handler>
  void readSome(Handler&& h) {
    auto into = asio::buffer(rbuf.get(), readChunk);
    if (tls)
      tls->async_read_some(into, asio::bind_executor(strand, std::forward<Handler>(h)));
    else
      plain->async_read_some(into, asio::bind_executor(strand, std::forward<Handler>(h)));
  }

  void read() {
    readSome([self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->lingering) {
        if (ec)
          self->stopLingering();
        else
          self->read();
        return;
      }
      if (self->state == State::ended) return;
      if (ec) {
        self->transportFailed(ec);
        return;
      }
      self->now = Clock::now();
      if (nghttp2_session_mem_recv(self->session, self->rbuf.get(), n) < 0) {
        self->protocolFailure = true;
        self->end(Errc::protocolError);
        return;
      }
      self->flush();
      if (self->state == State::open || self->lingering) self->read();
    });
  }

  void flush() {
    if (writing || state != State::open) return;
    while (wbuf.size() < writeBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        end(Errc::protocolError);
        return;
      }
      if (n == 0) break;
      wbuf.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (wbuf.empty()) {
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
        end(protocolFailure ? error_code(Errc::protocolError) : error_code(asio::error::eof), false,
            goneAway && !protocolFailure);
      else
        armTimer();
      return;
    }
    writing = true;
    writeSince = Clock::now();
    armTimer();
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->writing = false;
      self->wbuf.clear();
      if (self->state == State::ended) return;
      if (ec)
        self->transportFailed(ec);
      else
        self->flush();
    };
    if (tls)
      asio::async_write(*tls, asio::buffer(wbuf), asio::bind_executor(strand, std::move(done)));
    else
      asio::async_write(*plain, asio::buffer(wbuf), asio::bind_executor(strand, std::move(done)));
  }

  // The transport failed: a request the server never answered may go again elsewhere.
  void transportFailed(const error_code& ec) {
    end(protocolFailure ? error_code(Errc::protocolError) : ec, true);
  }

  // `linger`: the server said goodbye; its last bytes (a TLS close_notify, its FIN) are read
  // before the socket closes, so they are counted, and the server sees a close, not a reset.
  void end(error_code ec, bool retryUnanswered = false, bool linger = false) {
    if (state == State::ended) return;
    state = State::ended;
    usable = false;
    ++timerGeneration;
    timer.cancel();
    for (Stream* s : std::exchange(waiting, {})) {
      streams.push_back(s);
      finish(s, {.ec = ec, .retry = true});
    }
    while (!streams.empty()) {
      Stream* s = streams.back();
      finish(s, {.ec = s->ec ? s->ec : ec, .retry = retryUnanswered && !s->answered && !s->ec});
    }
    if (linger && closeTransport) {
      lingering = true;
      timer.expires_after(lingerFor);
      timer.async_wait(asio::bind_executor(
          strand, [self = shared_from_this(), gen = ++timerGeneration](const error_code&) {
            if (gen == self->timerGeneration) self->stopLingering();
          }));
      return;
    }
    if (auto close = std::exchange(closeTransport, {})) close();
  }

  void stopLingering() {
    lingering = false;
    ++timerGeneration;
    timer.cancel();
    if (auto close = std::exchange(closeTransport, {})) close();
  }

  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> at;
    const auto earliest = [&](Clock::time_point t) {
      if (!at || t < *at) at = t;
    };
    if (auto write = timeoutOf(settings.writeTimeout); write && writing)
      earliest(writeSince + *write);
    if (auto read = timeoutOf(settings.readTimeout))
      for (const Stream* s : streams)
        if (!s->ec) earliest(s->heard + *read);
    return at;
  }

  void armTimer() {
    const auto at = nextDeadline();
    if (!at || (timerArmed && timerAt <= *at)) return;
    timerArmed = true;
    timerAt = *at;
    timer.expires_at(*at);
    timer.async_wait(asio::bind_executor(
        strand, [self = shared_from_this(), gen = ++timerGeneration](const error_code& ec) {
          if (gen != self->timerGeneration) return;
          self->timerArmed = false;
          if (!ec && self->state == State::open) self->onTimer();
        }));
  }

  void onTimer() {
    const auto t = Clock::now();
    if (auto write = timeoutOf(settings.writeTimeout);
        write && writing && t - writeSince >= *write) {
      end(Errc::writeTimedOut);
      return;
    }
    if (auto read = timeoutOf(settings.readTimeout)) {
      for (Stream* s : streams) {
        if (s->ec || t - s->heard < *read) continue;
        // A body the server's window held back is a write that did not finish.
        s->ec = s->sent < s->body.size() ? error_code(Errc::writeTimedOut)
                                         : error_code(asio::error::timed_out);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      }
    }
    flush();
    armTimer();
  }
};

Http2Connection::Http2Connection(asio::any_io_executor executor, bool tls, Http2Settings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), tls, settings)) {}

Http2Connection::~Http2Connection() {
  close();
}

void Http2Connection::attach(PlainStream* plain, TlsStream* tls, std::shared_ptr<void> owner,
                             std::function<void()> closeTransport) {
  asio::post(impl_->strand, [impl = impl_, plain, tls, owner = std::move(owner),
                             close = std::move(closeTransport)]() mutable {
    impl->plain = plain;
    impl->tls = tls;
    impl->owner = std::move(owner);
    impl->closeTransport = std::move(close);
    if (impl->state == Impl::State::connecting)
      impl->start();
    else if (auto c = std::exchange(impl->closeTransport, {}))
      c();
  });
}

void Http2Connection::abandon(error_code ec, bool fallback) {
  impl_->usable = false;
  asio::post(impl_->strand, [impl = impl_, ec, fallback] {
    if (impl->state != Impl::State::connecting) return;
    impl->state = Impl::State::ended;
    impl->abandoned = Http2Result{.ec = ec, .fallback = fallback};
    for (Stream* s : std::exchange(impl->waiting, {})) {
      impl->streams.push_back(s);
      impl->finish(s, *impl->abandoned);
    }
  });
}

asio::awaitable<Http2Result> Http2Connection::exchange(std::string_view head,
                                                       const Request& request, Response& response,
                                                       bool isHead) {
  auto fields = http2Fields(head, impl_->tlsScheme);
  if (fields.empty()) co_return Http2Result{.ec = Errc::badHeader};
  impl_->active.fetch_add(1, std::memory_order_relaxed);
  if (impl_->settings.tally != nullptr)
    impl_->settings.tally->openStreams.fetch_add(1, std::memory_order_relaxed);
  // The stream lives on the connection's strand, where everything that touches it runs.
  auto onStrand = [](std::shared_ptr<Impl> impl, Fields fields, const Request& request,
                     Response& response, bool isHead) -> asio::awaitable<Http2Result> {
    Stream s(impl->strand);
    s.fields = std::move(fields);
    s.body = request.body;
    s.response = &response;
    s.head = isHead;
    s.keepHeaders = request.keepResponseHeaders;
    s.ended.expires_at(asio::steady_timer::time_point::max());
    impl->submit(&s);
    while (!s.done) {
      auto [ec] = co_await s.ended.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    co_return s.result;
  };
  co_return co_await asio::co_spawn(impl_->strand,
                                    onStrand(impl_, std::move(fields), request, response, isHead),
                                    asio::use_awaitable);
}

bool Http2Connection::usable() const {
  return impl_->usable.load();
}

void Http2Connection::close() {
  impl_->usable = false;
  asio::post(impl_->strand, [impl = impl_] { impl->end(asio::error::connection_aborted, true); });
}

std::size_t Http2Connection::streams() const {
  return impl_->active.load(std::memory_order_relaxed);
}

}  // namespace kestrun::net
