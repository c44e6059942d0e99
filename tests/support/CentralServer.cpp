/*
 * Makes short-lived certificates with the openssl tool and runs a TLS server that tests can
 * script. One background thread runs the io_context: it accepts a connection, does the handshake,
 * then loops from ReadHeader through Deliver, which queues each frame and reads the next. Test
 * threads wait on one condition variable for counters, frames or a closed peer, all guarded by one
 * mutex. Outgoing bytes and closes are posted to the loop thread, so the streams need no lock of
 * their own.
 */
#include "tests/support/CentralServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "north/TRQSessionTls.h"

namespace trq::test {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

void Openssl(const std::vector<std::string>& args, const std::string& cwd) {
    const ProcessResult r = RunProcess("/usr/bin/openssl", args, cwd);
    if (!r.exited || r.status != 0) throw std::runtime_error("openssl failed: " + r.err);
}

// With -nodes these keys stay unencrypted, so the server loads its key without a password
// callback; the device key is encrypted in a separate step.
const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The CA key is stored under name + ".cakey", for instance rootca.pem.cakey, and MakeLeaf builds
// the same name to sign with it.
void MakeCa(const std::string& cwd, const std::string& name, const std::string& cn) {
    Openssl(Join(Join({"req", "-x509"}, kEcKey),
                 {"-keyout", name + ".cakey", "-out", name, "-days", "3", "-subj", "/CN=" + cn}),
            cwd);
}

void MakeLeaf(const std::string& cwd, const std::string& ca, const std::string& base, const std::string& cn,
              const std::string& ext) {
    Openssl(
        Join(Join({"req"}, kEcKey), {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn}),
        cwd);
    // The temporary stream closes at the end of this statement, so the extension text is written
    // out before openssl reads it.
    std::ofstream(cwd + "/" + base + ".ext") << ext << "\n";
    Openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca, "-CAkey", ca + ".cakey", "-CAcreateserial",
             "-out", base + ".crt", "-days", "3", "-extfile", base + ".ext"},
            cwd);
}

}  // namespace

CentralServerPki::CentralServerPki(const std::string& key_pass) : key_pass_(key_pass) {
    const std::string& d = dir_.path();
    MakeCa(d, "rootca.pem", "TRQ Test Root");
    MakeCa(d, "foreignca.pem", "Foreign Root");
    const std::string server_ext =
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1";
    MakeLeaf(d, "rootca.pem", "server", "127.0.0.1", server_ext);
    // Has the same subject, address and extensions as the server certificate, so a rejection
    // points to its issuer.
    MakeLeaf(d, "foreignca.pem", "foreign", "127.0.0.1", server_ext);
    MakeLeaf(d, "rootca.pem", "device_plain", "TRQ Test Unit",
             "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth");
    std::filesystem::rename(dir_.file("device_plain.crt"), dir_.file("device.crt"));
    Openssl(
        {"pkey", "-in", "device_plain.key", "-aes256", "-passout", "pass:" + key_pass, "-out", "device.key"},
        d);
}

std::shared_ptr<ssl::context> MakeUnitContext(const std::string& dir, const std::string& key_pass) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls);
    ctx->set_options(ssl::context::no_compression);
    ConfigureSslContext(*ctx, key_pass, dir);
    return ctx;
}

// Fields from mutex downwards are shared with test threads and need the lock while the loop runs,
// as does closed in Conn. The rest of a Conn belongs to the loop thread alone.
struct CentralServer::Impl {
    // Each pending handler holds a shared_ptr to its Conn, so the buffers it reads into or writes
    // from outlive the operation. Start must therefore be called on an object already owned by a
    // shared_ptr.
    struct Conn : std::enable_shared_from_this<Conn> {
        Conn(Impl* owner, tcp::socket sock) : impl(owner), stream(std::move(sock), owner->ctx) {}
        Impl* impl;
        ssl::stream<tcp::socket> stream;
        unsigned char header[kHeaderSize] = {};
        SessionHeader h;
        std::vector<unsigned char> body;
        // The front entry is the one being written and stays here until its write completes, since
        // Asio does not copy the buffer.
        std::deque<std::shared_ptr<std::vector<unsigned char>>> out;
        bool closed = false;

        void Start() {
            stream.async_handshake(ssl::stream_base::server,
                                   [self = shared_from_this()](const error_code& ec) {
                                       {
                                           std::lock_guard<std::mutex> lock(self->impl->mutex);
                                           (ec ? self->impl->handshake_failures : self->impl->handshakes)++;
                                       }
                                       self->impl->cv.notify_all();
                                       if (!ec) self->ReadHeader();
                                   });
        }
        void ReadHeader() {
            boost::asio::async_read(stream, boost::asio::buffer(header),
                                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                                        if (ec) return self->Gone();
                                        self->h = DecodeHeader(self->header);
                                        // The header fixes how much is read next: length 12 reads
                                        // exactly 12 more bytes, while length 0 delivers the frame
                                        // with an empty body.
                                        self->body.assign(self->h.length, 0);
                                        if (self->h.length == 0) return self->Deliver();
                                        boost::asio::async_read(self->stream, boost::asio::buffer(self->body),
                                                                [self](const error_code& e, std::size_t) {
                                                                    if (e) return self->Gone();
                                                                    self->Deliver();
                                                                });
                                    });
        }
        void Deliver() {
            {
                std::lock_guard<std::mutex> lock(impl->mutex);
                // Stored as copies, because the next read overwrites h and body.
                impl->frames.push_back({h, body});
            }
            impl->cv.notify_all();
            ReadHeader();
        }
        // Reached from failed reads only. A failed handshake or write leaves closed false.
        void Gone() {
            {
                std::lock_guard<std::mutex> lock(impl->mutex);
                closed = true;
            }
            impl->cv.notify_all();
        }
        void Write(std::shared_ptr<std::vector<unsigned char>> bytes) {
            out.push_back(std::move(bytes));
            // A size of 1 means no write was running. Three quick calls start one write, and the
            // other two entries follow from its completion handler, so writes on the stream do not
            // overlap.
            if (out.size() == 1) WriteFront();
        }
        void WriteFront() {
            boost::asio::async_write(stream, boost::asio::buffer(*out.front()),
                                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                                         // The failed entry stays at the front, so later Write
                                         // calls find a non-empty queue and start nothing.
                                         if (ec) return;
                                         self->out.pop_front();
                                         if (!self->out.empty()) self->WriteFront();
                                     });
        }
    };

    Impl(const CentralServerPki& pki, const std::string& ip, unsigned short port, Cert cert)
        : ctx(ssl::context::tls_server), acceptor(ioc), guard(boost::asio::make_work_guard(ioc)) {
        const std::string base = cert == Cert::kGood ? "server" : "foreign";
        ctx.use_certificate_chain_file(pki.file(base + ".crt"));
        ctx.use_private_key_file(pki.file(base + ".key"), ssl::context::pem);
        ctx.load_verify_file(pki.file("rootca.pem"));
        // The second flag makes the handshake fail for a client that sends no certificate;
        // verify_peer alone would let it through.
        ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        const tcp::endpoint ep(boost::asio::ip::make_address(ip), port);
        acceptor.open(ep.protocol());
        // Lets a restarted server bind a fixed port while old connections on it are still in
        // TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
    }

    void Accept() {
        acceptor.async_accept([self = this](const error_code& ec, tcp::socket sock) {
            if (ec) return;
            auto c = std::make_shared<Conn>(self, std::move(sock));
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                // Switched at TCP accept, before the handshake, so a test should wait for the
                // handshake before it sends.
                self->current = c;
                self->conns.push_back(c);
            }
            c->Start();
            self->Accept();
        });
    }

    std::shared_ptr<Conn> Current() {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }

    // pred runs with the mutex held and must read the fields directly; calling handshakes() inside
    // it would lock the same mutex twice.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, pred);
    }

    boost::asio::io_context ioc;
    ssl::context ctx;
    tcp::acceptor acceptor;
    // Keeps run() from returning while no operation is pending, so posted work still finds a
    // running loop.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable cv;
    int handshakes = 0;
    int handshake_failures = 0;
    std::deque<ReceivedFrame> frames;
    std::shared_ptr<Conn> current;
    // Holds replaced connections too, so their sockets are not closed merely because a newer one
    // became current.
    std::vector<std::shared_ptr<Conn>> conns;
};

CentralServer::CentralServer(const CentralServerPki& pki, const std::string& ip, unsigned short port,
                             Cert cert)
    : impl_(std::make_unique<Impl>(pki, ip, port, cert)) {
    // Queued before the thread exists, so the accept handler runs on the loop thread only. The
    // socket already listens by now, which makes port() valid as soon as the constructor returns.
    impl_->Accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

CentralServer::~CentralServer() {
    impl_->ioc.stop();
    // Once joined, nothing else touches the connections, so they are released below without the
    // lock.
    impl_->thread.join();
    // Pending handlers die with the loop, after the connections are released.
    impl_->current.reset();
    impl_->conns.clear();
}

unsigned short CentralServer::port() const {
    // Asks the socket rather than the constructor argument, so a requested port 0 yields the port
    // really assigned.
    return impl_->acceptor.local_endpoint().port();
}

int CentralServer::handshakes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->handshakes;
}

int CentralServer::handshake_failures() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->handshake_failures;
}

bool CentralServer::WaitForHandshakes(int n, std::chrono::milliseconds limit) {
    return impl_->WaitFor([&] { return impl_->handshakes >= n; }, limit);
}

bool CentralServer::WaitForHandshakeFailures(int n, std::chrono::milliseconds limit) {
    return impl_->WaitFor([&] { return impl_->handshake_failures >= n; }, limit);
}

std::optional<ReceivedFrame> CentralServer::NextFrame(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // The lock is held from the successful wait to the pop, so two callers cannot take the same
    // frame.
    if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->frames.empty(); })) return std::nullopt;
    ReceivedFrame f = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return f;
}

void CentralServer::Send(std::uint32_t command, std::uint32_t param, const std::vector<unsigned char>& body) {
    SendRaw(BuildFrame(command, param, body.data(), body.size()));
}

void CentralServer::SendRaw(const std::vector<unsigned char>& bytes) {
    auto c = impl_->Current();
    if (!c) return;
    // The caller's vector may be gone when the posted handler runs, so the handler owns a copy.
    // The bytes go out as given, which also allows malformed frames.
    auto copy = std::make_shared<std::vector<unsigned char>>(bytes);
    boost::asio::post(impl_->ioc, [c, copy] { c->Write(copy); });
}

void CentralServer::CloseConnection() {
    auto c = impl_->Current();
    if (!c) return;
    boost::asio::post(impl_->ioc, [c] {
        error_code ignored;
        // Closing aborts a pending read, which ends in Gone, so WaitForPeerClosed turns true after
        // a local close as well.
        c->stream.lowest_layer().close(ignored);
    });
}

bool CentralServer::WaitForPeerClosed(std::chrono::milliseconds limit) {
    // current is looked up afresh at each check: once the unit has reconnected, the new connection
    // counts and the old one's closed flag no longer matters.
    return impl_->WaitFor([&] { return impl_->current && impl_->current->closed; }, limit);
}

}  // namespace trq::test
