// Start-up's bridges from the configuration keys, on the real port manager
// over pty pairs. They bind the fixed ports 9500 and up, as the daemon does.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "north/Tcp2SpSession.h"
#include "tests/north/bridge/PortSite.h"
#include "tests/north/bridge/TcpTestClient.h"
#include "tests/north/central/CentralTestUtil.h"

namespace {

using trq::test::Eventually;
using trq::test::PortSite;
using trq::test::TcpTestClient;

// A rate outside int holds no number, as a text without one does: cut to
// int, 4294986496 would open the port at 19200, a rate nobody set.
TEST(BridgeStart, RatesPastIntGiveNoNumber) {
    struct Case {
        int index;
        const char* value;
        int rate;
    };
    const Case cases[] = {
        {0, "19200", 19200},           {1, "4294986496", 0},    {2, "-4294948096", 0},
        {3, "9223372036854775808", 0}, {4, "4800,N,8,1", 4800},
    };
    PortSite site({0, 1, 2, 3, 4});  // each port open at 9600
    const auto bridges = trq::StartBridges(site.io(), site.manager(), [&](const std::string& key) {
        for (const Case& c : cases)
            if (key == "sp" + std::to_string(c.index + 1)) return std::string(c.value);
        return std::string();
    }, trq::BridgeSettings{});
    ASSERT_EQ(bridges.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The bridge opens its port at its rate when a client sends.
        TcpTestClient client(static_cast<unsigned short>(9500 + c.index));
        client.Send("S");
        EXPECT_TRUE(Eventually([&] { return site.manager().GetBaudRate(c.index) != 9600; }));
        EXPECT_EQ(site.manager().GetBaudRate(c.index), c.rate);
    }
}

// Every bridge start-up makes serves as the bridges' settings say.
TEST(BridgeStart, BridgesServeAsTheirSettingsSay) {
    PortSite site({0});
    trq::BridgeSettings settings;
    settings.sp_bridge_allow = {"127.0.0.2"};
    const auto bridges = trq::StartBridges(
        site.io(), site.manager(),
        [](const std::string& key) { return key == "sp1" ? std::string("9600") : std::string(); }, settings);
    ASSERT_EQ(bridges.size(), 1u);
    TcpTestClient stranger(9500, "127.0.0.1");
    stranger.Send("X");
    EXPECT_TRUE(stranger.WaitClosed());
    TcpTestClient friendly(9500, "127.0.0.2");
    friendly.Send("S");
    EXPECT_EQ(site.pty(0).ReadMaster(1), "S");
}

}  // namespace
