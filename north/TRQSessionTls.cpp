/*
 * Creates the TLS client context and loads the CA file, certificate chain and private key into it.
 * ConfigureSslContext passes each file step through UseTlsFile, which turns a failure into a
 * TlsFileError naming the file, so the first bad file ends the set-up.
 */
#include "north/TRQSessionTls.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <filesystem>

#include "base/FileProblem.h"

namespace trq {

std::string KeyPasswordCallback::operator()(std::size_t, int) const {
    return phrase;
}

namespace {

// Runs one file step of the set-up; its failure names the file.
template <class Step>
void UseTlsFile(const std::string& path, const char* what, Step&& step) {
    try {
        step(path);
    } catch (const boost::system::system_error& e) {
        std::error_code ec;
        // If the existence check itself fails, the file counts as there and the step's own error
        // is reported; only a file known to be missing gets the ENOENT reason.
        const bool there = std::filesystem::exists(path, ec) || ec;
        const std::string reason = there ? e.code().message() : OpenFailureReason(path, ENOENT);
        throw TlsFileError(e, FileProblemLine(path, what, reason));
    }
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> MakeCentralTlsContext() {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
    ctx->set_options(boost::asio::ssl::context::no_compression);
    return ctx;
}

void ConfigureSslContext(boost::asio::ssl::context& ctx, const std::string& key_pass,
                         const std::string& dir) {
    namespace ssl = boost::asio::ssl;
    // Without the empty case, an empty dir would give "/rootca.pem", a path at the file system
    // root.
    const std::string prefix = dir.empty() ? std::string() : dir + "/";
    // Symbolic options: the old 1.1 bit mask would also allow insecure legacy
    // renegotiation on OpenSSL 3. TLS 1.0 to 1.2 remain.
    SSL_CTX_set_options(ctx.native_handle(),
                        SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3 | SSL_OP_NO_COMPRESSION);
    UseTlsFile(prefix + "rootca.pem", "the central server's CA certificates",
               [&](const std::string& path) { ctx.load_verify_file(path); });
    UseTlsFile(prefix + "device.crt", "the unit's certificate chain",
               [&](const std::string& path) { ctx.use_certificate_chain_file(path); });
    const KeyPasswordCallback callback{key_pass};
    // Must be installed before the key is loaded, since an encrypted key is decrypted during that
    // load. The phrase is captured by copy because the context keeps the callback after this
    // function returns.
    ctx.set_password_callback([callback](std::size_t max_length, ssl::context::password_purpose purpose) {
        return callback(max_length, static_cast<int>(purpose));
    });
    // Loaded after the certificate, so OpenSSL also rejects here a key that does not match it.
    UseTlsFile(prefix + "device.key", "the unit's private key, read with the pass phrase key_pass",
               [&](const std::string& path) { ctx.use_private_key_file(path, ssl::context::pem); });
}

}  // namespace trq
