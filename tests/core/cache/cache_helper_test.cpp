// CacheHelper against real memcached and redis servers on loopback.
#include "core/cache/CacheHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "core/cache/RedisSyncClient.h"
#include "tests/support/Servers.h"
#include "tests/support/OutputCapture.h"

namespace {

using trq::test::CacheServer;
using trq::test::kFixtureMemcachedIp;
using trq::test::kFixtureRedisIp;

// The process id and a counter keep keys apart between calls and between test processes sharing
// the fixture servers: in process 4321 the first call with base "rt" gives "rt_4321_1".
std::string UniqueKey(const std::string& base) {
    static int n = 0;
    return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// Checks the write time stored beside a value under key + ":time". The pattern comes before
// std::stol, which would throw on text that is no number; ten digits fit seconds since 1970 until
// the year 2286. A failed ASSERT leaves only this helper, so the calling test goes on.
void ExpectFreshStamp(CacheHelper& cache, const std::string& key) {
    std::string stamp;
    ASSERT_TRUE(cache.GetCacheValue(key + ":time", stamp)) << key;
    ASSERT_TRUE(std::regex_match(stamp, std::regex("[0-9]{10}"))) << stamp;
    EXPECT_LE(std::labs(std::stol(stamp) - static_cast<long>(std::time(nullptr))), 5);
}

// The parameter is the driver name, so each TEST_P below runs once per backend and holds both to
// the same contract.
class CacheBackends : public ::testing::TestWithParam<const char*> {
protected:
    CacheHelper::Config Config() const {
        const std::string driver = GetParam();
        return {driver, driver == "redis" ? kFixtureRedisIp : kFixtureMemcachedIp};
    }
};

TEST_P(CacheBackends, ValuesReadBackByteExactWithTheirTimeCompanion) {
    CacheHelper cache(Config());
    std::string big(64 * 1024, '\0');
    // Since 7 is odd, i * 7 + 3 runs through all 256 byte values in every 256 bytes (3, 10, 17 and
    // so on), so zero bytes and line ends occur throughout the large value.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    // The explicit length 7 is needed because a string built from the bare literal would end at
    // its first zero byte.
    const std::vector<std::string> values = {"", "abc", std::string("a\0b\0\xff\r\n", 7), big};
    for (const auto& value : values) {
        const std::string key = UniqueKey("rt");
        ASSERT_TRUE(cache.SetCacheValue(key, value.data(), static_cast<unsigned>(value.size()), 60));
        // A preset text makes the empty value a real case: the read has to clear it, not just
        // return true.
        std::string got = "sentinel";
        ASSERT_TRUE(cache.GetCacheValue(key, got)) << key;
        EXPECT_EQ(got, value);
        ExpectFreshStamp(cache, key);
    }
}

TEST_P(CacheBackends, MissingKeyLeavesOutputUntouched) {
    CacheHelper cache(Config());
    std::string out = "untouched";
    EXPECT_FALSE(cache.GetCacheValue(UniqueKey("absent"), out));
    EXPECT_EQ(out, "untouched");
    int n = 17;
    EXPECT_FALSE(cache.GetCacheInt(UniqueKey("absent"), n));
    EXPECT_EQ(n, 17);
}

// The first four bytes count, lowest first: 00 01 00 00 55 reads as 256 with the fifth byte
// ignored, and 00 00 00 80 sets just the sign bit, which is INT32_MIN.
TEST_P(CacheBackends, IntegerReadTakesFourLittleEndianBytes) {
    CacheHelper cache(Config());
    const std::vector<std::pair<std::string, int>> cases = {
        {std::string("\x01\x00\x00\x00", 4), 1},
        {std::string("\xff\xff\xff\xff", 4), -1},
        {std::string("\x00\x01\x00\x00\x55", 5), 256},
        {std::string("\x00\x00\x00\x80", 4), INT32_MIN},
    };
    for (const auto& [bytes, expected] : cases) {
        const std::string key = UniqueKey("int");
        ASSERT_TRUE(cache.SetCacheText(key, bytes, 0));
        int v = 0;
        ASSERT_TRUE(cache.GetCacheInt(key, v));
        EXPECT_EQ(v, expected);
    }
    // Two bytes are too few for an integer, so the read fails and must leave the caller's 99 alone
    // instead of filling in half a number.
    const std::string short_key = UniqueKey("short");
    ASSERT_TRUE(cache.SetCacheText(short_key, "\x01\x02", 0));
    int v = 99;
    EXPECT_FALSE(cache.GetCacheInt(short_key, v));
    EXPECT_EQ(v, 99);
}

// Memcached's text protocol ends a key at a space or line end and allows 250 bytes, so 251 is one
// too many. Redis could store such keys, yet the same rule holds for both drivers. Had the
// "flush_all" inside a key run as a command, the sentinel would be gone afterwards.
TEST_P(CacheBackends, KeysThatWouldSplitATextCommandAreRefused) {
    CacheHelper cache(Config());
    const std::string sentinel = UniqueKey("sentinel");
    ASSERT_TRUE(cache.SetCacheText(sentinel, "kept", 0));
    const std::vector<std::string> bad = {"", "a b", "x\r\nflush_all", std::string("nul\0key", 7),
                                          std::string(251, 'k'), "tab\tkey"};
    for (const auto& key : bad) {
        EXPECT_FALSE(cache.SetCacheText(key, "v", 0)) << key;
        std::string out;
        EXPECT_FALSE(cache.GetCacheValue(key, out)) << key;
    }
    std::string out;
    ASSERT_TRUE(cache.GetCacheValue(sentinel, out));
    EXPECT_EQ(out, "kept");
    // The longest key that still works in full: 240 bytes plus five such as "_4321" make 245, and
    // ":time" brings the companion to exactly 250.
    EXPECT_TRUE(cache.SetCacheText(std::string(240, 'k') + UniqueKey("").substr(0, 5), "v", 0));
}

INSTANTIATE_TEST_SUITE_P(Cache, CacheBackends, ::testing::Values("memcached", "redis"));

// Driver names match exactly, case included. With an unknown one a write still reports success
// while a read finds nothing; the second helper asks the real memcached to show that the value
// went nowhere.
TEST(CacheHelper, UnknownDriverHasNoBackend) {
    for (const char* driver : {"Redis", "", "memcache"}) {
        CacheHelper cache({driver, kFixtureMemcachedIp});
        const std::string key = UniqueKey("nobackend");
        EXPECT_TRUE(cache.SetCacheText(key, "value", 0)) << driver;
        std::string out;
        EXPECT_FALSE(cache.GetCacheValue(key, out));
        CacheHelper real({"memcached", kFixtureMemcachedIp});
        EXPECT_FALSE(real.GetCacheValue(key, out)) << "nothing may reach the server";
    }
}

// The constructor checks the address before the driver matters, so even "none" throws on a bad
// one. Host names and the three-part "127.0.0" are refused, while IPv6 "::1" passes.
TEST(CacheHelper, OnlyNumericAddressesAreAccepted) {
    for (const char* ip : {"localhost", "", "127.0.0", "cache.example"}) {
        EXPECT_THROW(CacheHelper({"memcached", ip}), std::invalid_argument) << ip;
        EXPECT_THROW(CacheHelper({"none", ip}), std::invalid_argument) << ip;
    }
    EXPECT_NO_THROW(CacheHelper({"memcached", "::1"}));
    EXPECT_NO_THROW(CacheHelper({"none", "127.0.0.1"}));
}

// At 246 bytes the key itself fits memcached's limit of 250, but with ":time" it has 251 and the
// companion is refused. The result is then false although the value stays stored, so false does
// not mean that nothing was written.
TEST(CacheHelper, MemcachedCompanionFailureReportsFalseButKeepsTheValue) {
    CacheHelper cache({"memcached", kFixtureMemcachedIp});
    const std::string key = UniqueKey("") + std::string(246 - UniqueKey("").size(), 'L');
    ASSERT_EQ(key.size(), 246u);
    trq::test::OutputCapture capture;
    EXPECT_FALSE(cache.SetCacheText(key, "value", 0));
    EXPECT_NE(capture.Out().find("memcached timekey set is failed:"), std::string::npos);
    std::string out;
    ASSERT_TRUE(cache.GetCacheValue(key, out));
    EXPECT_EQ(out, "value");
}

TEST(CacheHelper, RedisErrorReplyIsNoValue) {
    RedisSyncClient raw;
    std::string err;
    ASSERT_TRUE(raw.connect(kFixtureRedisIp, 6379, err)) << err;
    const std::string key = UniqueKey("list");
    // A left-over of another type under this name would make LPUSH fail, so the key is cleared
    // first. The list then makes a plain read answer with an error, whose text must not come back
    // as the value.
    raw.command("DEL", {key});
    ASSERT_FALSE(raw.command("LPUSH", {key, "x"}).isError());
    CacheHelper cache({"redis", kFixtureRedisIp});
    std::string out = "untouched";
    EXPECT_FALSE(cache.GetCacheValue(key, out));  // WRONGTYPE
    EXPECT_EQ(out, "untouched");
}

// The 60 seconds passed in have no effect on redis. TTL gives -1 for a key without expiry and -2
// for a missing one, so the check also proves that both keys exist.
TEST(CacheHelper, RedisValuesAndCompanionsNeverExpire) {
    CacheHelper cache({"redis", kFixtureRedisIp});
    const std::string key = UniqueKey("ttl");
    ASSERT_TRUE(cache.SetCacheText(key, "v", 60));
    RedisSyncClient raw;
    std::string err;
    ASSERT_TRUE(raw.connect(kFixtureRedisIp, 6379, err));
    // TTL answers an integer, which the client gives as no text; -1 is checked
    // through the EVAL form that returns it as a status.
    for (const std::string& k : {key, key + ":time"}) {
        const auto r = raw.command("EVAL", {"return {ok=tostring(redis.call('TTL', KEYS[1]))}", "1", k});
        EXPECT_EQ(r.toString(), "-1") << k;
    }
}

TEST(CacheHelper, MemcachedWritesFailWhileDownAndRecoverWhenBack) {
    // A server of the test's own, on its own loopback address, can be stopped without disturbing
    // tests that use the shared one.
    CacheServer server(CacheServer::Kind::kMemcached, "127.0.0.23");
    server.Start();
    CacheHelper cache({"memcached", server.ip()});
    ASSERT_TRUE(cache.SetCacheText("k", "before", 0));
    server.Stop();
    trq::test::OutputCapture capture;
    EXPECT_FALSE(cache.SetCacheText("k", "down", 0));
    std::string out;
    EXPECT_FALSE(cache.GetCacheValue("k", out));
    EXPECT_NE(capture.Out().find("memcached set is failed:"), std::string::npos);

    server.Start();
    // A hundred tries with pauses of 0.1 seconds allow about ten seconds for the recovery, and the
    // loop ends at the first write that holds.
    bool stored = false;
    for (int i = 0; i < 100 && !stored; ++i) {  // libmemcached retries a dead server after a second
        stored = cache.SetCacheText("k", "after", 0);
        if (!stored) usleep(100000);
    }
    ASSERT_TRUE(stored);
    ASSERT_TRUE(cache.GetCacheValue("k", out));
    EXPECT_EQ(out, "after");
}

TEST(CacheHelper, RedisWritesFailWhileDownAndTheNextWriteReconnects) {
    CacheServer server(CacheServer::Kind::kRedis, "127.0.0.24");
    server.Start();
    CacheHelper cache({"redis", server.ip()});
    ASSERT_TRUE(cache.SetCacheText("k", "before", 0));
    server.Stop();

    trq::test::OutputCapture capture;
    EXPECT_FALSE(cache.SetCacheText("k", "down", 0));
    const std::string down = capture.Out();
    // Counts how often a line occurs in the captured output.
    const auto count = [&down](const std::string& s) {
        size_t n = 0;
        for (size_t p = down.find(s); p != std::string::npos; p = down.find(s, p + 1)) ++n;
        return n;
    };
    // Value and companion are each tried four times before the write gives up, and each try logs
    // one connection error: 4 + 4 = 8.
    EXPECT_EQ(count("CacheHelper SetCacheValue fail:k\n"), 4u) << down;
    EXPECT_EQ(count("CacheHelper SetCacheValue:TIME fail:k\n"), 4u) << down;
    EXPECT_EQ(count(" SetCacheValue 连接Redis出错\n"), 8u) << down;

    std::string out = "untouched";
    EXPECT_FALSE(cache.GetCacheValue("k", out));
    EXPECT_EQ(out, "untouched");

    server.Start();
    trq::test::OutputCapture later;
    // The same helper must recover by itself; it is not built anew after the outage.
    EXPECT_TRUE(cache.SetCacheText("k", "after", 0));
    EXPECT_NE(later.Out().find(" SetCacheValue success:k retry:1\n"), std::string::npos);
    ASSERT_TRUE(cache.GetCacheValue("k", out));
    EXPECT_EQ(out, "after");
}

TEST(CacheHelper, RedisReadOnABrokenConnectionIsAMissAndTheNextCallReconnects) {
    CacheServer server(CacheServer::Kind::kRedis, "127.0.0.25");
    server.Start();
    CacheHelper cache({"redis", server.ip()});
    ASSERT_TRUE(cache.SetCacheText("k", "v", 0));
    server.Stop();
    server.Start();  // a fresh server: the old connection is dead, the data gone
    // A second client stores the new value, so the helper's own dead connection is first touched
    // by the read below. "fresh" differs from the old "v", which shows where the answer came from.
    RedisSyncClient raw;
    std::string err;
    ASSERT_TRUE(raw.connect(server.ip(), 6379, err));
    raw.command("SET", {"k", "fresh"});

    std::string out = "untouched";
    // The body runs only after a miss, and the loop stops at the first hit. If all three reads
    // miss, the final comparison fails on "untouched".
    for (int i = 0; i < 3 && !cache.GetCacheValue("k", out); ++i) {
        EXPECT_EQ(out, "untouched");  // a failure is never handed over as data
    }
    EXPECT_EQ(out, "fresh");
}

}  // namespace
