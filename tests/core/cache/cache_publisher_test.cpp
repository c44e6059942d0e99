// The cache's publisher: the latest value of each key, written by a thread
// of its own in batches, against a scripted writer and real servers.
#include "core/cache/CachePublisher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <ctime>
#include <set>

#include "core/cache/CacheHelper.h"
#include "core/cache/MemcachedBatch.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/Servers.h"

namespace {

using Batch = std::vector<std::pair<std::string, std::string>>;  // key, value
using trq::test::CacheServer;

// A writer that records each batch, fails the keys it is told to, and can
// hold a batch until released (a server that does not answer).
class ScriptedWriter {
  public:
    std::vector<std::size_t> Write(const std::vector<CachePublisher::Item>& items) {
        std::unique_lock<std::mutex> lk(mu_);
        Batch batch;
        std::vector<std::size_t> failed;
        for (std::size_t i = 0; i < items.size(); ++i) {
            batch.emplace_back(items[i].key, items[i].value);
            if (fail_.count(items[i].key)) failed.push_back(i);
        }
        batches_.push_back(batch);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lk, [&] { return !hold_; });
        return failed;
    }
    void Hold(bool hold) {
        std::lock_guard<std::mutex> lk(mu_);
        hold_ = hold;
        changed_.notify_all();
    }
    void Fail(std::set<std::string> keys) {
        std::lock_guard<std::mutex> lk(mu_);
        fail_ = std::move(keys);
    }
    // Blocks until n batches have begun.
    void AwaitBatches(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu_);
        changed_.wait(lk, [&] { return entered_ >= n; });
    }
    std::vector<Batch> Batches() {
        std::lock_guard<std::mutex> lk(mu_);
        return batches_;
    }

  private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool hold_ = false;
    std::set<std::string> fail_;
    std::vector<Batch> batches_;
    std::size_t entered_ = 0;
};

CachePublisher::Timing NoPauses() {
    return {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
}

CachePublisher::WriteBatch Into(ScriptedWriter& writer) {
    return [&writer](const std::vector<CachePublisher::Item>& items) { return writer.Write(items); };
}

// While a batch hangs, publishing goes on without waiting; a key's older
// values are replaced while they wait, and reads see the latest one.
TEST(CachePublisher, PublishingWaitsForNoBatchAndOnlyTheLatestValueIsWritten) {
    ScriptedWriter writer;
    writer.Hold(true);
    CachePublisher publisher(Into(writer), NoPauses());
    publisher.Publish("1", "a", "100");
    writer.AwaitBatches(1);
    for (const char* value : {"b", "c", "d"}) publisher.Publish("1", value, "101");
    publisher.Publish("2", "x", "101");
    std::string seen;
    ASSERT_TRUE(publisher.Waiting("1", seen));
    EXPECT_EQ(seen, "d");
    writer.Hold(false);
    publisher.Settle();
    EXPECT_EQ(writer.Batches(), (std::vector<Batch>{{{"1", "a"}}, {{"1", "d"}, {"2", "x"}}}));
    EXPECT_FALSE(publisher.Waiting("1", seen));
}

// A value that fails waits for the next batch unless a newer one came while
// it was written; its own failure line is printed once however often it
// fails.
TEST(CachePublisher, AFailedValueIsWrittenAgainUnlessANewerOneCame) {
    struct Case {
        const char* name;
        bool newer_during_batch;
        std::vector<Batch> batches;  // the first three
    };
    const Case cases[] = {
        {"kept", false, {{{"1", "a"}}, {{"1", "a"}}, {{"1", "a"}}}},
        {"replaced", true, {{{"1", "a"}}, {{"1", "b"}}, {{"1", "b"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWriter writer;
        writer.Fail({"1"});
        writer.Hold(true);
        trq::test::OutputCapture out;
        {
            CachePublisher publisher(Into(writer), NoPauses());
            publisher.Publish("1", "a", "100", "value 1 failed");
            writer.AwaitBatches(1);
            if (c.newer_during_batch) publisher.Publish("1", "b", "101", "value 1 failed");
            writer.Hold(false);
            writer.AwaitBatches(3);
            writer.Fail({});
            // A batch still under way when the failures stop fails once more.
            std::string seen;
            for (int i = 0; i < 10 && publisher.Waiting("1", seen); ++i) publisher.Settle();
            EXPECT_FALSE(publisher.Waiting("1", seen));
        }
        auto batches = writer.Batches();
        ASSERT_GE(batches.size(), 4u);
        EXPECT_EQ(batches.back(), c.batches.back());
        batches.resize(3);
        EXPECT_EQ(batches, c.batches);
        const std::string& text = out.Stop();
        EXPECT_EQ(text, "value 1 failed\n") << text;
    }
}

// Going away, the publisher writes once more what still waits.
TEST(CachePublisher, WhatWaitsIsWrittenOnceMoreOnDestruction) {
    ScriptedWriter writer;
    writer.Fail({"1"});
    {
        CachePublisher publisher(Into(writer), {std::chrono::milliseconds(0), std::chrono::hours(1)});
        publisher.Publish("1", "a", "100");
        // Its batch fails; the retry is an hour away. (Settling here would
        // wait for that retry when the batch had failed before the call.)
        writer.AwaitBatches(1);
    }
    EXPECT_EQ(writer.Batches(), (std::vector<Batch>{{{"1", "a"}}, {{"1", "a"}}}));
}

std::string Read(const std::string& ip, const std::string& key) {
    CacheHelper reader({"memcached", ip});
    std::string value;
    return reader.GetCacheValue(key, value) ? value : "<none>";
}

std::vector<CachePublisher::Item> Items(std::vector<std::pair<std::string, std::string>> values) {
    std::vector<CachePublisher::Item> items;
    for (auto& [key, value] : values) items.push_back({key, value, "1700000000", ""});
    return items;
}

// Values with the protocol's own line ends and zero bytes, an empty one and
// a large one go out in one batch and read back exactly, each with its
// companion.
TEST(MemcachedBatch, ValuesAndCompanionsReadBackExactly) {
    CacheServer server(CacheServer::Kind::kMemcached, "127.0.0.47");
    server.Start();
    MemcachedBatch batch("127.0.0.47", 11211);
    const std::string big(300 * 1024, 'z');
    const auto items = Items({{"b1", std::string("a\r\nset x 0 0 1\r\n\0", 18)}, {"b2", ""}, {"b3", big}});
    EXPECT_TRUE(batch.Write(items).empty());
    for (const auto& item : items) {
        EXPECT_EQ(Read("127.0.0.47", item.key), item.value) << item.key;
        EXPECT_EQ(Read("127.0.0.47", item.key + ":time"), "1700000000") << item.key;
    }
}

// A memcached of the case's own (each on its own address: cases run side by
// side) and a connection to it whose replies time out after 200 ms; the
// output is captured from then on.
struct HangingServer {
    explicit HangingServer(const std::string& ip)
        : server(CacheServer::Kind::kMemcached, ip), batch(ip, 11211, kTimeOut) {
        server.Start();
    }
    static constexpr std::chrono::milliseconds kTimeOut{200};
    CacheServer server;
    MemcachedBatch batch;
    trq::test::OutputCapture out;
};

// A server that hangs fails each batch with the time-out's text; once it
// answers again the batch after holds, and the value is the latest one.
TEST(MemcachedBatch, AHungServerFailsBatchesUntilItAnswersAgain) {
    HangingServer site("127.0.0.53");
    auto& [server, batch, out] = site;
    server.Pause();
    EXPECT_EQ(batch.Write(Items({{"h", "old"}})), std::vector<std::size_t>{0});
    EXPECT_EQ(batch.Write(Items({{"h", "new"}})), std::vector<std::size_t>{0});
    server.Resume();
    EXPECT_TRUE(batch.Write(Items({{"h", "new"}})).empty());
    EXPECT_EQ(Read("127.0.0.53", "h"), "new");
    EXPECT_NE(out.Stop().find("memcached set is failed:A TIMEOUT OCCURRED\n"), std::string::npos);
}

// Replies still owed after a hang are read before anything new is sent, so
// each batch hears its own: a refusal that follows is taken as a refusal,
// not as the older batch's "STORED".
TEST(MemcachedBatch, AfterAHangEachBatchHearsItsOwnReplies) {
    HangingServer site("127.0.0.55");
    auto& [server, batch, out] = site;
    server.Pause();
    EXPECT_EQ(batch.Write(Items({{"o", "old"}})), std::vector<std::size_t>{0});
    server.Resume();
    const std::string too_large(2 * 1024 * 1024, 'x');  // over the server's item size
    EXPECT_EQ(batch.Write(Items({{"o", too_large}})), std::vector<std::size_t>{0});
    EXPECT_TRUE(batch.Write(Items({{"o", "new"}})).empty());
    EXPECT_EQ(Read("127.0.0.55", "o"), "new");
}

// A server that went away fails the batch with the library's text; the next
// batch after it is back connects again.
TEST(MemcachedBatch, AServerGoneAndBackIsConnectedAgain) {
    CacheServer server(CacheServer::Kind::kMemcached, "127.0.0.54");
    server.Start();
    MemcachedBatch batch("127.0.0.54", 11211);
    EXPECT_TRUE(batch.Write(Items({{"g", "1"}})).empty());
    server.Stop();
    trq::test::OutputCapture out;
    EXPECT_EQ(batch.Write(Items({{"g", "2"}, {"g2", "2"}})), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(out.Stop().rfind("memcached set is failed:", 0), 0u) << out.Out();
    server.Start();
    EXPECT_TRUE(batch.Write(Items({{"g", "3"}})).empty());
    EXPECT_EQ(Read("127.0.0.54", "g"), "3");
}

// Published values reach either backend with a companion stamped when they
// were handed over; until then the cache's reads answer them.
TEST(CachePublishing, ReachesEitherBackendAndIsReadBeforeItIsStored) {
    for (const char* driver : {"memcached", "redis"}) {
        SCOPED_TRACE(driver);
        const std::string ip = std::string(driver) == "redis" ? "127.0.0.49" : "127.0.0.48";
        CacheServer server(std::string(driver) == "redis" ? CacheServer::Kind::kRedis : CacheServer::Kind::kMemcached,
                           ip);
        server.Start();
        CacheHelper cache({driver, ip});
        server.Pause();
        cache.PublishText("p", "v1");
        std::string value;
        ASSERT_TRUE(cache.GetCacheValue("p", value));  // from the publisher: the server is not asked
        EXPECT_EQ(value, "v1");
        server.Resume();
        CacheHelper reader({driver, ip});
        // A batch begun while the server hung fails; the next one stores.
        for (int batches = 0; batches < 20 && !reader.GetCacheValue("p", value); ++batches) cache.SettlePublished();
        ASSERT_TRUE(reader.GetCacheValue("p", value));
        EXPECT_EQ(value, "v1");
        ASSERT_TRUE(reader.GetCacheValue("p:time", value));
        EXPECT_LE(std::labs(std::stol(value) - static_cast<long>(std::time(nullptr))), 60);
    }
}

}  // namespace
