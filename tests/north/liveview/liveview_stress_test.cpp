// Pushes from several threads (port reads and sampling passes) while the
// client sends requests and pings: every frame must arrive whole, as text,
// and each thread's texts in the order pushed. Meant for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "north/ws_listener.h"
#include "north/ws_session.h"
#include "tests/north/bridge/PortSite.h"
#include "tests/north/liveview/WsTestClient.h"

using trq::test::PortSite;
using trq::test::WsTestClient;

namespace {

constexpr int kThreads = 4;
constexpr int kChunks = 400;
constexpr int kSamples = 20;

// "RECV: 54 31 3A ..." back to the bytes; empty when malformed.
std::string FromHex(const std::string& text) {
    const std::string head = "RECV: ";
    // Every byte takes three characters, two digits and a space, the last one included. "RECV: 54
    // 31 3A " has nine after the head and gives "T1:". The remainder check also keeps text[i + 2]
    // inside the string.
    if (text.rfind(head, 0) != 0 || (text.size() - head.size()) % 3 != 0) return {};
    std::string bytes;
    for (size_t i = head.size(); i < text.size(); i += 3) {
        if (text[i + 2] != ' ') return {};
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

bool IsSamplerText(const std::string& m) {
    if (m.find(" DevManager::sample_di") != std::string::npos) return true;
    // The first and last lines of a reading are both required, so a frame cut short is not taken
    // for a sampler text. back() is reached only once the prefix matched, hence never on an empty
    // string.
    return m.rfind("di[0]: ", 0) == 0 && m.find("di[11]: ") != std::string::npos && m.back() == '\n';
}

TEST(LiveViewStress, EveryFrameArrivesWholeAndInOrder) {
    PortSite site({2}, 4);
    auto listener = std::make_shared<ws_listener>(
        site.io(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    listener->run(site.manager());
    WsTestClient client(listener->port());
    ASSERT_FALSE(client.handshake_error());
    client.Send("3");
    // The reply is awaited before the pushers start, so the client is already subscribed when
    // chunk 0 of each thread is pushed; otherwise early texts could be missed and the count fall
    // short.
    ASSERT_EQ(client.Read().value_or("<none>"), "Switch To Sp:3");

    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&site, t] {
            for (int i = 0; i < kChunks; ++i) {
                // Thread 2's eighteenth chunk is "2:17": the reader learns from the text itself
                // who pushed it and in which position.
                const std::string chunk = std::to_string(t) + ":" + std::to_string(i);
                site.manager().InjectRecv(2, reinterpret_cast<const unsigned char*>(chunk.data()),
                                          static_cast<int>(chunk.size()));
            }
        });
    }
    pushers.emplace_back([&site] {
        for (int i = 0; i < kSamples; ++i) site.manager().sample_di();
    });

    // Requests for the sampler leave the port's subscription in place, so no
    // port text may go missing.
    std::vector<int> next(kThreads, 0);
    int chunks = 0, replies = 0, sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends when all 1600 port texts and a reply to each request are in, or at the deadline.
    // Sampler texts are not counted, so some may remain unread.
    while ((chunks < kThreads * kChunks || replies < sent) && std::chrono::steady_clock::now() < end) {
        if (sent < 50 && (chunks + replies) % 10 == 0) {
            // The two forms take turns, " 0 x" first, and both must bring the sampler reply
            // counted below. Spreading them over the run makes client writes and pings overlap
            // with the pushes.
            client.Send(sent % 2 ? "100" : " 0 x");
            client.Ping();
            ++sent;
        }
        const auto m = client.Read(std::chrono::seconds(30));
        ASSERT_TRUE(m) << client.error().message();
        ASSERT_TRUE(client.last_was_text());
        if (*m == "Switch To AI/DI Sampler:") {
            ++replies;
            continue;
        }
        // Sorted out before decoding, as FromHex would return nothing for them and the colon check
        // would fail.
        if (IsSamplerText(*m)) continue;
        const std::string bytes = FromHex(*m);
        const auto colon = bytes.find(':');
        ASSERT_NE(colon, std::string::npos) << *m;
        const int t = std::stoi(bytes.substr(0, colon));
        ASSERT_TRUE(t >= 0 && t < kThreads) << *m;
        // Merged texts show up here as well: "1:5" and "1:6" in one frame read as "1:51:6", which
        // gives 51 where 5 was due.
        EXPECT_EQ(std::stoi(bytes.substr(colon + 1)), next[t]) << "thread " << t;
        // Continues from the number received, so one lost text is reported once instead of failing
        // every later one of that thread.
        next[t] = std::stoi(bytes.substr(colon + 1)) + 1;
        ++chunks;
    }
    for (auto& p : pushers) p.join();
    EXPECT_EQ(chunks, kThreads * kChunks);
    EXPECT_EQ(replies, sent);
    client.Close();
}

}  // namespace
