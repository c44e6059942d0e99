/*
 * Serves one live-view client from the handshake to the last write. Control runs from run()
 * through the upgrade request and its origin check to a loop of reads, where each message picks
 * what the client watches and gets a reply. Texts pushed through send() from other threads join
 * the replies in queue_, which is written one text at a time. Pending operations hold a shared_ptr
 * to the session, so nothing else has to keep it alive.
 */
#include "north/ws_session.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "north/ws_listener.h"
#include "north/ws_request.h"
#include "ports/DevManager.h"
#include "ports/PortText.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

std::atomic<std::uint64_t> ws_session::dropped_total_{0};

namespace {
// Covers reading the upgrade request and also the 403 answer, as the deadline is lifted only once
// the origin has passed.
constexpr std::chrono::seconds kHandshakeTimeout{30};
}

ws_session::ws_session(asio::ip::tcp::socket&& socket, trq::ConnectionSlots::Slot slot,
                       std::shared_ptr<const trq::LiveViewSettings> settings, DevManager& ports)
    : ws_(std::move(socket)), slot_(std::move(slot)), settings_(std::move(settings)), ports_(ports) {}

void ws_session::run() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->on_run(); });
}

void ws_session::on_run() {
    // The stream's own timer pings at half the idle time-out and closes the
    // socket at the full one unless the client sent something meanwhile,
    // also while a write to it is stuck.
    const std::chrono::seconds idle_timeout(settings_->ws_idle_timeout);  // 0 or less: never
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = idle_timeout.count() > 0 ? websocket::stream_base::duration(idle_timeout)
                                                     : websocket::stream_base::none();
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::server, std::string("Boost.Beast/290") + " websocket-server-async");
    }));
    ws_.read_message_max(kMaxRequest);
    // The upgrade request is read here so its Origin can be checked first.
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, req_,
                     beast::bind_front_handler(&ws_session::on_request, shared_from_this()));
}

void ws_session::on_request(const boost::system::error_code& ec, std::size_t) {
    if (ec) {
        ws_fail(ec, "accept");
        return;
    }
    boost::system::error_code local_ec;
    const auto local = beast::get_lowest_layer(ws_).socket().local_endpoint(local_ec);
    const auto origin = req_.find(http::field::origin);
    // A request without an Origin header skips the check. An unreadable local address is passed as
    // an empty text, which equals no parsed origin's host, so it can never be what lets a page in.
    if (origin != req_.end() &&
        !trq::OriginAllowed(std::string(origin->value()), settings_->ws_origin,
                            std::string(req_[http::field::host]),
                            local_ec ? std::string() : local.address().to_string(), settings_->web_port)) {
        Refuse();
        return;
    }
    // From here the WebSocket stream runs its own timers; the TCP stream's deadline would
    // otherwise cut the session off after 30 seconds.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.async_accept(req_, beast::bind_front_handler(&ws_session::on_accept, shared_from_this()));
}

// A page of another site: answered 403 and closed.
void ws_session::Refuse() {
    ws_fail(make_error_code(boost::system::errc::permission_denied), "accept");
    // The write only refers to the response, so the handler's shared_ptr keeps it alive until the
    // write completes.
    auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, req_.version());
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(beast::get_lowest_layer(ws_), *res,
                      [self = shared_from_this(), res](const boost::system::error_code&, std::size_t) {
                          boost::system::error_code ignored;
                          beast::get_lowest_layer(self->ws_).socket().shutdown(
                              asio::ip::tcp::socket::shutdown_both, ignored);
                          beast::get_lowest_layer(self->ws_).close();
                      });
}

void ws_session::on_accept(const boost::system::error_code& ec) {
    if (ec) {
        ws_fail(ec, "accept");
        return;
    }
    ws_.text(true);
    // The buffer also served the HTTP read; it has to be empty now, or on_read would take leftover
    // bytes for the start of a number.
    buffer_.consume(buffer_.size());
    do_read();
}

void ws_session::do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&ws_session::on_read, shared_from_this()));
}

void ws_session::on_read(const boost::system::error_code& ec, std::size_t) {
    if (ec) {
        ClearSubscription();
        if (ec != websocket::error::closed) ws_fail(ec, "read");
        return;
    }
    Subscribe(trq::RequestNumber(beast::buffers_to_string(buffer_.data())));
    buffer_.consume(buffer_.size());
    do_read();
}

// Numbers 1 to 29 pick a port, anything else the sampler: "5" gives port_ 4 and the reply "Switch
// To Sp:5", while "30" and "abc" (read as 0) go to slot 100.
void ws_session::Subscribe(long n) {
    std::weak_ptr<LiveViewListener> self = shared_from_this();
    if (n >= 1 && n <= 29) {
        // Must come before port_ changes, since it clears the slot that watch_ and port_ still
        // name.
        ClearSubscription();
        watch_ = Watch::kPort;
        port_ = static_cast<int>(n) - 1;
        const std::string text = "Switch To Sp:" + std::to_string(n);
        trq::PrintOut("%s\n", text.c_str());
        // Pushes reach the queue through the strand, after this handler, so
        // the reply still goes first; the client may rely on the slot once it
        // has the reply.
        ports_.SetLiveView(port_, self);
        Reply(text);
        return;
    }
    // An earlier port subscription stays: that port keeps this session until
    // another takes the slot or this one ends.
    watch_ = Watch::kSampler;
    ports_.SetLiveView(kSamplerSlot, self);
    Reply("Switch To AI/DI Sampler:");
}

void ws_session::ClearSubscription() {
    std::weak_ptr<LiveViewListener> self = shared_from_this();
    if (watch_ == Watch::kPort) ports_.ClearLiveView(port_, self);
    if (watch_ == Watch::kSampler) ports_.ClearLiveView(kSamplerSlot, self);
    watch_ = Watch::kNone;
}

void ws_session::Reply(std::string text) {
    // Replies count towards the cap but are not checked against it, so a full queue never drops
    // one.
    pending_bytes_ += text.size();
    Enqueue({std::move(text), false});
}

void ws_session::send(const std::string& text) {
    trq::PrintOut("before ws_session::send %s\n", text.c_str());
    // Adding before comparing keeps two threads from both taking the last room. With 262000 bytes
    // pending, 200 more make 262200, above the cap of 262144, so the text is dropped and its bytes
    // are given back.
    if (pending_bytes_.fetch_add(text.size()) + text.size() > kQueueCap) {
        pending_bytes_ -= text.size();
        ++dropped_total_;
        const auto ec = make_error_code(boost::system::errc::no_buffer_space);
        trq::PrintOut("after ws_session::send %s:%d\n", ec.category().name(), ec.value());
        return;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), text]() mutable {
        self->Enqueue({std::move(text), true});
    });
}

void ws_session::Enqueue(Out out) {
    queue_.push_back(std::move(out));
    // A size of 1 means no write was in flight; otherwise OnWrite gets to this text later. The
    // stream allows one write at a time.
    if (queue_.size() == 1) DoWrite();
}

void ws_session::DoWrite() {
    ws_.async_write(
        asio::buffer(queue_.front().text),
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) { self->OnWrite(ec); });
}

// A failed write does not stop the chain: the remaining texts are tried too, so each gives its
// bytes back. The pop comes after the last use of done, which refers to the front entry.
void ws_session::OnWrite(const boost::system::error_code& ec) {
    const Out& done = queue_.front();
    if (done.push) trq::PrintOut("after ws_session::send %s:%d\n", ec.category().name(), ec.value());
    pending_bytes_ -= done.text.size();
    queue_.pop_front();
    if (!queue_.empty()) DoWrite();
}
