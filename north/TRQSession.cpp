/*
 * Runs one TLS connection to the server, from resolving to closing, and is not restarted once
 * stopped. Connect stores the endpoints, do_connect starts a chain of handlers through handshake
 * and login, and from there a read chain, a write chain and a keepalive timer run side by side on
 * strand_. Frames from other threads enter through send_msg into send_queue_, guarded by
 * queue_mutex_, while session_mutex_ guards the changes of running_ and is_online_. Each failure
 * ends in stop, which closes the socket so that the pending handlers finish and release the
 * session.
 */
#include "north/TRQSession.h"

#include <fcntl.h>
#include <openssl/x509.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "base/PrintLine.h"
#include "north/TRQSessionCommands.h"

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Holds the TLS stream. The type is complete only in this file, so the code that destroys tls_ has
// to be here as well, which is why the destructor is defined below.
struct TRQSession::Tls {
    template <class Executor>
    Tls(const Executor& ex, ssl::context& ctx) : stream(ex, ctx) {}
    ssl::stream<tcp::socket> stream;
};

namespace {

// The session's address in hex; formatted apart so that no thread changes
// std::cout's flags under another's output.
std::string Addr(const void* p) {
    // A 64-bit address needs at most 16 hex digits and the terminating zero, so 32 bytes leave
    // room.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return buf;
}

}  // namespace

TRQSession::TRQSession(boost::asio::io_context& ioc, ssl::context& ctx)
    : TRQSession(ioc, ctx, trq::TRQSessionSettings{}) {}

TRQSession::TRQSession(boost::asio::io_context& ioc, ssl::context& ctx, trq::TRQSessionSettings settings)
    : settings_(std::move(settings)),
      ioc_(ioc),
      strand_(boost::asio::make_strand(ioc)),
      tls_(std::make_unique<Tls>(strand_, ctx)),
      keepalive_timer_(strand_) {
    trq::PrintLine("TRQSession new called:");
    // Checks fall on a grid counted from the creation.
    keepalive_timer_.expires_at(boost::asio::steady_timer::clock_type::now());
    // No server name is sent and no host name checked: the chain check against
    // the unit's CA file decides.
    tls_->stream.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // Captures plain this because shared_from_this cannot be used in a constructor; the stream
    // holding the callback is itself a member of the session.
    tls_->stream.set_verify_callback(
        [this](bool preverified, ssl::verify_context& c) { return verify_certificate(preverified, c); });
}

TRQSession::~TRQSession() {
    trq::PrintLine("~TRQSession called ", Addr(this));
}

// Blocks while resolving and throws boost::system::system_error on failure. It has to return
// before do_connect is called, which reads endpoints_.
void TRQSession::Connect(const std::string& host, const std::string& port) {
    tcp::resolver resolver(ioc_);
    // Texts end at their first NUL (a broker address is padded with them).
    endpoints_ = resolver.resolve(std::string(host.c_str()), std::string(port.c_str()),
                                  tcp::resolver::address_configured);
}

void TRQSession::do_connect() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] {
        {
            std::lock_guard<std::mutex> lock(self->session_mutex_);
            // async_connect opens the socket for each endpoint it tries, so starting it after stop
            // would reopen what stop had closed.
            if (!self->running_) return;
        }
        boost::asio::async_connect(
            self->tls_->stream.lowest_layer(), self->endpoints_,
            boost::asio::bind_executor(self->strand_, [self](const error_code& ec, const tcp::endpoint&) {
                self->handle_connect(ec);
            }));
    });
}

void TRQSession::handle_connect(const error_code& ec) {
    if (ec) {
        stop();
        return;
    }
    ::fcntl(tls_->stream.lowest_layer().native_handle(), F_SETFD, FD_CLOEXEC);
    trq::PrintLine("在处理连接！");
    tls_->stream.async_handshake(
        ssl::stream_base::client,
        boost::asio::bind_executor(
            strand_, [self = shared_from_this()](const error_code& e) { self->handle_handshake(e); }));
}

void TRQSession::handle_handshake(const error_code& ec) {
    trq::PrintLine("in TRQSession handle_handshake");
    if (ec) {
        stop();
        return;
    }
    // The session's time starts here, before anyone can see it online or
    // read its login.
    last_keepalive_ = trq::MonotonicNow();
    handshake_at_ = last_keepalive_;
    // Without a flag the session logs in with the ordinary command. The flag is cleared by the
    // first keepalive answer, not by the login, so a session that reconnects before that still
    // sends the first-time command.
    const bool first_time = settings_.first_time && settings_.first_time->load(std::memory_order_relaxed);
    trq::PrintLine("In TRQSession hanFacepalmdle hand shake gFirstTime is ", first_time);
    error_code opt_ec;
    tls_->stream.lowest_layer().set_option(tcp::no_delay(true), opt_ec);
    if (opt_ec) {
        trq::PrintLine("set_option: ", opt_ec.message());
        stop();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        // stop may have run on another thread during the handshake; going online now would revive
        // a closed session.
        if (!running_) return;
        is_online_ = true;
    }
    unsigned char login[trq::kHeaderSize];
    trq::EncodeHeader({first_time ? trq::CMD_LOGIN_FIRST : trq::CMD_LOGIN,
                       static_cast<std::uint32_t>(settings_.device_id), 0},
                      login);
    trq::PrintLine("TRQSession device_id:", settings_.device_id);
    // Must follow is_online_ = true, because send_msg drops frames while the session is offline.
    send_data(login, sizeof login);
    start_read_header();
    // Watched from now on: a server that completes TLS but never answers the
    // login would otherwise hold the unit offline for good.
    keepalive_timeout(error_code());
}

// Exactly one read is outstanding at a time: header, then body, then the next header.
// header_bytes_, read_header_ and body_buffer_ rely on this, as each frame overwrites the one
// before. The chain ends here once the session is offline.
void TRQSession::start_read_header() {
    if (!is_online_) return;
    boost::asio::async_read(
        tls_->stream, boost::asio::buffer(header_bytes_),
        boost::asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->handle_read_header(ec);
        }));
}

void TRQSession::handle_read_header(const error_code& ec) {
    trq::PrintLine("in TRQSession handle_read_header");
    if (ec) {
        trq::PrintLine("TRQSession handle_read_header有错误！", ec.message());
        stop();
        return;
    }
    read_header_ = trq::DecodeHeader(header_bytes_);
    switch (trq::CheckHeader(read_header_)) {
        case trq::HeaderVerdict::kStop:
            trq::PrintLine("无法解释的错误，重新开始...");
            stop();
            return;
        case trq::HeaderVerdict::kEmptyBody:
            trq::PrintLine("文件头长度 = 0");
            body_length_ = 0;
            // With nothing to read, the body handler is called directly, so commands without a
            // body take the same path as the others.
            handle_read_body(error_code());
            return;
        case trq::HeaderVerdict::kReadBody:
            std::memset(body_buffer_, 0, sizeof body_buffer_);
            // The length comes from the peer's header and is used as CheckHeader let it through;
            // body_buffer_ has to be at least as large as the longest length that yields
            // kReadBody.
            body_length_ = read_header_.length;
            boost::asio::async_read(
                tls_->stream, boost::asio::buffer(body_buffer_, body_length_),
                boost::asio::bind_executor(strand_,
                                           [self = shared_from_this()](const error_code& e, std::size_t) {
                                               self->handle_read_body(e);
                                           }));
            return;
    }
}

void TRQSession::handle_read_body(const error_code& ec) {
    trq::PrintLine("in TRQSession handle_read_body");
    if (ec) {
        stop();
        return;
    }
    const trq::SessionHeader h = read_header_;
    switch (h.command) {
        case trq::CMD_LOGIN:
        case trq::CMD_LOGIN_FIRST:
            // The answer counts only if it echoes our device id. With another id logged_in_ stays
            // false and the time since the handshake keeps running towards the limit.
            if (h.param == static_cast<std::uint32_t>(settings_.device_id)) {
                trq::PrintLine("登录正常！");
                logged_in_ = true;
                // Arms the timer anew. The wait already pending is cancelled and returns at the
                // error check in keepalive_timeout, so a single timer chain remains.
                keepalive_timeout(error_code());
            }
            break;
        case trq::CMD_KEEPALIVE:
            trq::PrintLine("TRQDevice得到保持！");
            if (settings_.first_time) settings_.first_time->store(false, std::memory_order_relaxed);
            last_keepalive_ = trq::MonotonicNow();
            break;
        default:
            if (trq::IsPortCommand(h.command) && settings_.ports) {
                // Only this command's own bytes: an empty body never acts on an
                // earlier frame's. The next frame is read once it has run.
                auto body =
                    std::make_shared<std::vector<unsigned char>>(body_buffer_, body_buffer_ + body_length_);
                // The job owns all it needs: the session, the header, a copy of the body and the
                // port layer. An exception derived from std::exception is only logged, so reading
                // goes on after a failed command. While the job runs no further frame is read,
                // keepalives included.
                auto job = [self = shared_from_this(), h, body, ports = settings_.ports,
                            bv = settings_.board_version] {
                    try {
                        trq::RunPortCommand(h, body->data(), body->size(), *ports, bv);
                    } catch (const std::exception& e) {
                        trq::PrintLine("TRQSession command ", h.command, " failed: ", e.what());
                    }
                    // The job may run on another loop, so the next read is handed back to the
                    // strand, which owns the stream.
                    boost::asio::post(self->strand_, [self] { self->start_read_header(); });
                };
                if (settings_.run_command) {
                    settings_.run_command(std::move(job));
                } else {
                    // Without a runner the command executes right here and occupies the strand
                    // until it is done.
                    job();
                }
                // Leaves without reaching the read below; the job starts it instead. Two reads at
                // once would mix up the stream and header_bytes_.
                return;
            }
            break;
    }
    start_read_header();
}

// Called directly after the handshake and the login, and by the timer after that. Each call first
// tests the age of the connection and then arms the next wait, so the timer chain stops with the
// session.
void TRQSession::keepalive_timeout(const error_code& ec) {
    trq::PrintLine("in TRQSession keepalive_timeout");
    if (ec) {
        trq::PrintLine("TRQSession::keepalive_timeout error:", ec.category().name(), ":", ec.value());
        // A cancelled wait ends here: either stop ran or a newer call has re-armed the timer.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        if (!running_) return;
    }
    // Monotonic: setting the wall clock must neither stop nor keep a session.
    // Until the login answer only that answer counts, not keepalives.
    const auto since = logged_in_ ? last_keepalive_ : handshake_at_;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(trq::MonotonicNow() - since).count();
    // Elapsed time is in microseconds and printed in whole seconds: 12500000 shows as 12.
    trq::PrintLine("keepalive_timeout", elapsed / 1000000);
    if (elapsed >= std::chrono::duration_cast<std::chrono::microseconds>(trq::kKeepaliveLimit).count()) {
        if (!logged_in_) trq::PrintLine("TRQSession no login answer");
        stop();
        return;
    }
    // Counts from the previous expiry, not from now, so handler delays do not add up. Take a
    // period of 10 s: a handshake 2 s after creation sets the check to 10 s, a login at 3 s moves
    // it to 20 s, and the next one falls at 30 s.
    keepalive_timer_.expires_at(keepalive_timer_.expiry() + settings_.keepalive_period);
    keepalive_timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const error_code& e) { self->keepalive_timeout(e); }));
}

bool TRQSession::stopped() const {
    std::lock_guard<std::mutex> lock(session_mutex_);
    return !running_;
}

void TRQSession::send_data(const unsigned char* data, std::size_t len) {
    trq::PrintLine("TRQSession::send_data is_online:", is_online());
    if (data == nullptr || len == 0) return;
    // Copies the bytes into a frame with shared ownership, as the write finishes long after the
    // caller's buffer may be gone.
    send_msg(std::make_shared<const trq::Frame>(data, data + len));
}

void TRQSession::SendSPData(int port, const unsigned char* data, int len) {
    trq::PrintLine("TRQSession::SendSPData is_online:", is_online());
    // A length of 0 is accepted, even with null data, and yields a frame that has only its header.
    if (len < 0 || (data == nullptr && len > 0)) return;
    send_msg(std::make_shared<const trq::Frame>(trq::BuildFrame(
        trq::CMD_DATA, static_cast<std::uint32_t>(port), data, static_cast<std::size_t>(len))));
}

// Queues a frame and starts a write only if none is under way. The two mutexes are taken one after
// the other, never nested.
void TRQSession::send_msg(trq::SharedFrame frame) {
    trq::PrintLine("in TRQSession send_msg");
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        if (!is_online_) return;
    }
    bool start = false;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // The frame being written counts as queued too. With a limit of N the queue takes N + 1
        // frames, and the next one ends the session instead of being dropped silently.
        if (send_queue_.size() > trq::kMaxQueuedFrames) {
            overflow = true;
        } else {
            // A non-empty queue means a write is in progress, and handle_write will get to this
            // frame. If A is being written when B arrives, B only waits; after A is removed,
            // handle_write starts B.
            start = send_queue_.empty();
            send_queue_.push_back(std::move(frame));
        }
    }
    if (overflow) {
        // Called after queue_mutex_ is released, because stop locks it to clear the queue.
        stop();
        return;
    }
    if (start) boost::asio::dispatch(strand_, [self = shared_from_this()] { self->start_write(); });
}

void TRQSession::start_write() {
    trq::SharedFrame front;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (send_queue_.empty()) return;
        front = send_queue_.front();
    }
    // The handler keeps its own reference to the frame, so the bytes stay valid even if stop
    // clears the queue during the write. The TLS stream allows one composed write at a time, hence
    // the queue.
    boost::asio::async_write(tls_->stream, boost::asio::buffer(*front),
                             boost::asio::bind_executor(strand_, [self = shared_from_this(), front](
                                                                     const error_code& ec, std::size_t n) {
                                 self->handle_write(ec, n);
                             }));
}

void TRQSession::handle_write(const error_code& ec, std::size_t /*bytes*/) {
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        left = send_queue_.size();
    }
    trq::PrintLine("TRQSession::handle_write ", ec.category().name(), ":", ec.value(), " left:", left);
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        // After stop there is nothing left to do, and a failure caused by its close need not stop
        // the session again.
        if (!is_online_) return;
    }
    if (ec) {
        stop();
        return;
    }
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // The frame leaves the queue only now, since its presence tells send_msg that a write is
        // running. The queue can be empty here if stop cleared it in between.
        if (!send_queue_.empty()) send_queue_.pop_front();
        more = !send_queue_.empty();
    }
    if (more) start_write();
}

// May be called from any thread and more than once: the first caller sees was_running true and
// closes the stream, later ones only clear the queue. It needs a living shared_ptr owner because
// of shared_from_this, so it cannot be called from the destructor.
void TRQSession::stop() {
    trq::PrintLine("in TRQSession stop ", Addr(this));
    bool was_running = false;
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        was_running = running_;
        running_ = false;
        is_online_ = false;
    }
    if (was_running) {
        // The stream belongs to the strand, whichever thread stops.
        boost::asio::dispatch(strand_, [self = shared_from_this()] {
            try {
                self->keepalive_timer_.cancel();
                error_code ignored;
                // Closing makes the outstanding connect, read or write finish with an error, which
                // releases the references their handlers hold.
                self->tls_->stream.lowest_layer().close(ignored);
            } catch (const std::exception& e) {
                trq::PrintLine("停止获取异常！ ", e.what());
            }
        });
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        send_queue_.clear();
    }
    if (was_running) {
        trq::PrintLine("in TRQSession stop ", Addr(this), " out");
    } else {
        trq::PrintLine("Already stopped");
    }
}

// Called by OpenSSL during the handshake for the certificates of the chain. It only logs: the
// result passed in is returned unchanged, so the library's own chain check decides. Without a
// current certificate the logged subject is empty.
bool TRQSession::verify_certificate(bool preverified, ssl::verify_context& ctx) {
    char subject[256] = {};
    if (X509* cert = X509_STORE_CTX_get_current_cert(ctx.native_handle())) {
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    }
    trq::PrintLine("Verifying ", subject, " result is ", preverified);
    trq::PrintLine("校验 ", subject, " 错误是 ", preverified);
    return preverified;
}
