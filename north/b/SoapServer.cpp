/*
 * Accepts HTTP connections on one port and hands the SOAP requests in them to the services bound
 * by path. Each admitted connection becomes a Session that reads a request, gets its reply from
 * Answer and Serve, writes it and reads again while the connection is kept. The threads started by
 * Run share one loop, and a strand keeps each session's callbacks from overlapping. Services,
 * format and allowed peers are read without a lock, so Bind and the setters belong before Run.
 */
#include "north/b/SoapServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/ConnectionSlots.h"
#include "base/PeerAllow.h"
#include "base/PrintLine.h"
#include "north/b/BeastAliases.h"
#include "north/b/SoapEnvelope.h"

namespace webcc {
namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

void PrintLine(const std::string& line) {
    trq::PrintLine(line);
}

Response EmptyAnswer(http::status status, unsigned version) {
    Response res{status, version};
    // Sets a Content-Length of 0, by which a peer on a kept connection knows that the answer is
    // complete.
    res.prepare_payload();
    return res;
}

std::string PathOf(beast::string_view target) {
    const std::string t(target.data(), target.size());
    // \"/services/SUService?x=1\" gives \"/services/SUService\"; without a question mark find
    // returns npos and the whole target is kept.
    return t.substr(0, t.find('?'));
}

}  // namespace

struct SoapServer::Impl {
    // Declared before the acceptor and the timer, which are built on it and must be gone before it
    // is.
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    int workers = 1;
    std::map<std::string, std::shared_ptr<SoapService>> services;
    SoapFormat format;
    std::vector<std::string> allowed;
    std::shared_ptr<trq::ConnectionSlots> slots = trq::ConnectionSlots::Make(32);
    net::steady_timer retry{ioc};

    void Accept();
    void OnAccept(beast::error_code ec, tcp::socket socket);
    bool Allowed(const tcp::socket& socket) const;
    Response Answer(const Request& req) const;
    Response Serve(SoapService& service, const SoapRequest& request, unsigned version) const;
};

namespace {

// One connection: read a request, answer it, and go on while the peer keeps
// the connection alive. One operation in flight, on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, trq::ConnectionSlots::Slot slot, const SoapServer::Impl& server)
        : stream_(std::move(socket)), slot_(std::move(slot)), server_(server) {}

    void Read() {
        // A Beast parser serves one message, so each request gets a new one. The buffer is kept,
        // as it may already hold the first bytes of the next request.
        parser_.emplace();
        parser_->body_limit(SoapServer::kBodyLimit);
        parser_->header_limit(SoapServer::kHeaderLimit);
        // One allowance for header, go-ahead and body together. It also ends a kept connection on
        // which no further request comes.
        stream_.expires_after(std::chrono::seconds(SoapServer::kReadTimeoutSeconds));
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
    }

  private:
    // Clients that ask before sending their body (many SOAP stacks do) get
    // the go-ahead at once instead of waiting out their own pause.
    void OnHeader(beast::error_code ec, std::size_t) {
        // OnRead handles the errors of both stages. A declared length above the body limit already
        // fails here, before any body is read.
        if (ec) return OnRead(ec, 0);
        if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) return ReadBody();
        continue_ = {http::status::continue_, parser_->get().version()};
        // The body is read only after the go-ahead is written, which keeps one operation in
        // flight. The message is a member because the write refers to it until it is done.
        http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->ReadBody();
        });
    }

    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t) {
        if (ec == http::error::body_limit)
            return Write(EmptyAnswer(http::status::payload_too_large, 11), false);
        if (ec) return Close();
        const Request req = parser_->release();
        // The service runs right here, inside the callback, so a slow one occupies this worker
        // thread until it returns.
        Write(server_.Answer(req), req.keep_alive());
    }

    void Write(Response res, bool keep_alive) {
        // Held in a member because the asynchronous write uses it after this method has returned.
        res_ = std::move(res);
        res_.keep_alive(keep_alive);
        // Starts a new allowance, so time spent in the service is not taken from the write.
        stream_.expires_after(std::chrono::seconds(SoapServer::kReadTimeoutSeconds));
        http::async_write(stream_, res_, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t) {
        if (ec) return;
        if (!res_.keep_alive()) return Close();
        Read();
    }

    // Only ends the sending side. The socket closes, and the slot is given back, when the last
    // callback holding the session is gone.
    void Close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response res_;
    http::response<http::empty_body> continue_;
    trq::ConnectionSlots::Slot slot_;  // given back when the session ends
    const SoapServer::Impl& server_;
};

}  // namespace

// Keeps one accept pending at a time; OnAccept must lead back here on each path that should go on
// listening. The new strand becomes the accepted socket's executor, so its session is serialized
// even with several workers.
void SoapServer::Impl::Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
    });
}

void SoapServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
        // Out of descriptors, typically: the pending connection stays ready,
        // so accepting again at once would spin.
        retry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
        retry.async_wait([this](beast::error_code) { Accept(); });
        return;
    }
    // The peer is checked first, so a refused one takes no slot. A socket that no session takes
    // over closes when this call returns, without an HTTP answer.
    if (Allowed(socket)) {
        if (auto slot = slots->TryTake()) {
            std::make_shared<Session>(std::move(socket), std::move(slot), *this)->Read();
        } else {
            beast::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            PrintLine("B interface refused " + (ignored ? std::string("?") : peer.address().to_string()) +
                      ": " + std::to_string(slots->cap()) + " connections already");
        }
    }
    Accept();
}

// An empty list admits everyone. With a list set, a peer whose address cannot be read is refused.
bool SoapServer::Impl::Allowed(const tcp::socket& socket) const {
    if (allowed.empty()) return true;
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec && trq::PeerAllowed(allowed, peer.address())) return true;
    PrintLine("B interface refused peer " + (ec ? std::string("?") : peer.address().to_string()));
    return false;
}

// Rejects in order: 405 for a method other than POST, then 400 for an unbound path or a body that
// is no SOAP request. The path must match exactly, so a trailing slash makes it a different one.
Response SoapServer::Impl::Answer(const Request& req) const {
    if (req.method() != http::verb::post) return EmptyAnswer(http::status::method_not_allowed, req.version());
    const auto found = services.find(PathOf(req.target()));
    if (found == services.end()) return EmptyAnswer(http::status::bad_request, req.version());
    const std::optional<SoapRequest> request = ParseSoapRequest(req.body());
    if (!request) return EmptyAnswer(http::status::bad_request, req.version());
    return Serve(*found->second, *request, req.version());
}

Response SoapServer::Impl::Serve(SoapService& service, const SoapRequest& request, unsigned version) const {
    SoapResponse response;
    bool ok = false;
    try {
        // An exception becomes status 500 for this one request, and the session can carry on. When
        // Handle returns false, whatever it put into the response is dropped.
        ok = service.Handle(request, &response);
    } catch (const std::exception& e) {
        PrintLine(std::string("SOAP service error:") + e.what());
        return EmptyAnswer(http::status::internal_server_error, version);
    }
    if (!ok) return EmptyAnswer(http::status::bad_request, version);
    Response res{static_cast<http::status>(service.http_status()), version};
    res.set(http::field::content_type, "text/xml; charset=utf-8");
    res.body() = BuildSoapResponse(response, format);
    // Must follow the body, whose size it turns into the Content-Length.
    res.prepare_payload();
    return res;
}

// The port is taken and listening once the constructor returns, though nothing is accepted before
// Run. A port that cannot be bound makes it throw. With port 0 the system picks a free one, which
// port() then reports.
SoapServer::SoapServer(std::uint16_t port, int workers) : impl_(std::make_shared<Impl>()) {
    if (workers < 1) throw std::invalid_argument("SOAP server needs at least one worker");
    impl_->workers = workers;
    const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
    impl_->acceptor.open(endpoint.protocol());
    // Has an effect on the bind only when set before it.
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
}

SoapServer::~SoapServer() = default;

void SoapServer::set_format_raw(bool raw) {
    impl_->format.raw = raw;
}
void SoapServer::set_indent_str(const std::string& indent) {
    impl_->format.indent = indent;
}

// The url is compared with the request path without its query, so it must not contain one. Binding
// the same url again replaces the earlier service.
void SoapServer::Bind(std::shared_ptr<SoapService> service, const std::string& url) {
    impl_->services[url] = std::move(service);
}

void SoapServer::SetAllowedPeers(std::vector<std::string> peers) {
    impl_->allowed = std::move(peers);
}

void SoapServer::SetMaxConnections(int max_connections) {
    impl_->slots = trq::ConnectionSlots::Make(max_connections);
}

std::uint16_t SoapServer::port() const {
    return impl_->acceptor.local_endpoint().port();
}

void SoapServer::Run() {
    // Queued before the threads start: a loop without work would let run() return at once and end
    // the workers.
    impl_->Accept();
    std::vector<std::thread> threads;
    for (int i = 0; i < impl_->workers; ++i) {
        threads.emplace_back([impl = impl_] {
            // A failure escaping one request must not end the worker.
            for (;;) {
                try {
                    // An exception from a callback leaves the loop usable, so calling run() again
                    // goes on with the remaining work. A normal return means the loop was stopped
                    // or has nothing left to do.
                    impl->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    PrintLine(std::string("SOAP worker error:") + e.what());
                }
            }
        });
    }
    // Blocks the caller until all workers have ended, so Stop has to come from another thread or
    // from a callback.
    for (auto& t : threads) t.join();
}

// Callbacks already running finish, but pending ones are not called; open sessions get no closing
// answer.
void SoapServer::Stop() {
    impl_->ioc.stop();
}

}  // namespace webcc
