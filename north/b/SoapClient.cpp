/*
 * Sends one SOAP call over HTTP and blocks the calling thread until the answer is in or the call
 * has failed. Request builds the envelope, Post carries it through an Exchange, and the body that
 * comes back is searched for the result element. Inside the Exchange each step starts the next
 * from its callback, and a failing step goes straight to Finish.
 */
#include "north/b/SoapClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "north/b/BeastAliases.h"

namespace webcc {
namespace {

// One exchange on its own loop; the stream's expiry bounds the whole of it.
struct Exchange {
    // Declared first so that it is destroyed last: the stream and the resolver both refer to it.
    net::io_context ioc;
    beast::tcp_stream stream{ioc};
    tcp::resolver resolver{ioc};
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response_parser<http::string_body> parser;
    // Starts as an error, so a loop that ends without reaching Finish counts as a failure.
    beast::error_code result = net::error::would_block;

    // The callbacks hold a bare this, and the write and read refer to req, buffer and parser, so
    // the Exchange must stay in place until the loop has ended.
    void Start(const std::string& host, const std::string& port) {
        resolver.async_resolve(
            host, port, [this](beast::error_code ec, tcp::resolver::results_type endpoints) {
                if (ec) return Finish(ec);
                stream.async_connect(endpoints, [this](beast::error_code ec, const tcp::endpoint&) {
                    if (ec) return Finish(ec);
                    http::async_write(stream, req, [this](beast::error_code ec, std::size_t) {
                        if (ec) return Finish(ec);
                        http::async_read(stream, buffer, parser,
                                         [this](beast::error_code ec, std::size_t) { Finish(ec); });
                    });
                });
            });
    }

    void Finish(beast::error_code ec) {
        result = ec;
        beast::error_code ignored;
        // The socket may never have been connected, so a shutdown error means nothing here; the
        // outcome is already stored in result.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
};

}  // namespace

SoapClient::SoapClient(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {}

std::optional<std::string> SoapClient::Request(const std::string& operation,
                                               const std::vector<SoapParameter>& parameters) {
    const std::string body = BuildSoapRequest(service_ns_, operation, parameters, format_);
    const std::optional<std::string> answer = Post(operation, body);
    if (!answer) return std::nullopt;
    // An empty result element gives empty text, which callers can tell from the nothing of a
    // failed call.
    return ParseSoapResult(*answer, result_name_);
}

std::optional<std::string> SoapClient::Post(const std::string& operation, const std::string& body) {
    try {
        Exchange ex;
        ex.req = {http::verb::post, url_, 11};
        ex.req.set(http::field::host, host_ + ":" + port_);
        ex.req.set(http::field::content_type, "text/xml; charset=utf-8");
        ex.req.set("SOAPAction", operation);
        ex.req.body() = body;
        // Derives the Content-Length from the body, so it has to come after the body is set.
        ex.req.prepare_payload();
        ex.parser.body_limit(kBodyLimit);
        // Set once and not renewed between steps: with 5 seconds, a connect that took 3 leaves 2
        // for writing and reading.
        ex.stream.expires_after(std::chrono::seconds(timeout_seconds_));
        ex.Start(host_, port_);
        // Returns once no callback is outstanding, so result is final on the next line.
        ex.ioc.run();
        if (ex.result || ex.parser.get().result() != http::status::ok) return std::nullopt;
        return ex.parser.get().body();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace webcc
