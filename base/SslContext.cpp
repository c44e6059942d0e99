// Kept apart from Globals.cpp: Asio's SSL headers are heavy to compile.
#include <boost/asio/ssl/context.hpp>

#include "base/Globals.h"

namespace {
boost::asio::ssl::context& MakeSslContext() {
    // Never destroyed: session threads may still hold it when the process ends.
    static auto* ctx = [] {
        auto* c = new boost::asio::ssl::context(boost::asio::ssl::context::tls);
        c->set_options(boost::asio::ssl::context::no_compression);
        return c;
    }();
    return *ctx;
}
}  // namespace

boost::asio::ssl::context& gSslContext = MakeSslContext();
