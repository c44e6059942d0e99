// GPIO files, the I2C bus and the SPI chip against the fake tree and the
// ioctl doubles; the Kalman filter and AI scaling.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/i2c.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "hal/AiScale.h"
#include "hal/I2cBus.h"
#include "hal/KalmanFilter.h"
#include "hal/SPGpio.h"
#include "hal/SpiChip.h"
#include "base/Clock.h"
#include "tests/hal/FakeBoard.h"
#include "tests/support/SimClock.h"

namespace trq::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- SPGpio

TEST(SPGpio, WriteByNumWritesOneByteAtOffsetZero) {
    // The file starts as "0\n" and must end as "1\n": one byte is replaced at the start and the
    // newline survives, so the write neither truncates nor appends.
    FakeBoardTree tree;
    SPGpio gpio(tree.board_root());
    tree.MakeGpio(44, "0\n");
    CoutCapture cap;
    EXPECT_EQ(gpio.writeGpioByNum(44, '1'), 0);
    EXPECT_EQ(tree.Read("/sys/class/gpio/gpio44/value"), "1\n");
    EXPECT_NE(cap.str().find("SPGpio::writeGpio /sys/class/gpio/gpio44/value value:1\n"), std::string::npos);
}

// Opening must not create the file, or a write to a GPIO that is not there would look like a
// success and leave a stray file behind.
TEST(SPGpio, MissingFileIsReportedAndNotCreated) {
    FakeBoardTree tree;
    SPGpio gpio(tree.board_root());
    CoutCapture cap;
    EXPECT_EQ(gpio.writeGpioByNum(45, '1'), 1);
    EXPECT_NE(cap.str().find("打开文件 /sys/class/gpio/gpio45/value 失败！\n"), std::string::npos);
    EXPECT_FALSE(tree.Exists("/sys/class/gpio/gpio45/value"));
}

TEST(SPGpio, RefusedWriteIsAFailure) {
    // /dev/full opens but refuses the write itself.
    SPGpio gpio(BoardRoot("/"));
    CoutCapture cap;
    unsigned char b = '1';
    // The open succeeds here, so the 1 can only come from checking the write itself.
    EXPECT_EQ(gpio.writeFile("/dev/full", &b, 1), 1);
    EXPECT_NE(cap.str().find("写入文件 /dev/full 失败！"), std::string::npos);
}

// An empty file reads as '0' and a trailing newline is ignored. A file that cannot be read gives
// 255, which is neither '0' nor '1', so callers can tell it from a level.
TEST(SPGpio, ReadGpio) {
    FakeBoardTree tree;
    SPGpio gpio(tree.board_root());
    tree.Write("/sys/empty", "");
    tree.Write("/sys/one", "1\n");
    tree.MakeGpio(7, "1");
    CoutCapture cap;
    EXPECT_EQ(gpio.readGpio("/sys/empty"), '0');
    EXPECT_EQ(gpio.readGpio("/sys/one"), '1');
    EXPECT_EQ(gpio.readGpio("/sys/missing"), 255);
    EXPECT_EQ(gpio.readGpioByNum(7), '1');
    EXPECT_NE(cap.str().find("readGpio 读取 /sys/missing 失败！\n"), std::string::npos);
}

// Four threads write 50 times each through one SPGpio, with the value alternating by (t + i) % 2
// so that both characters compete. The file must still hold a single byte; appending would have
// left 201.
TEST(SPGpio, ConcurrentWritersLeaveOneWholeByte) {
    FakeBoardTree tree;
    SPGpio gpio(tree.board_root());
    tree.MakeGpio(50, "0");
    CoutCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &gpio] {
            for (int i = 0; i < 50; ++i) gpio.writeGpioByNum(50, (t + i) % 2 ? '1' : '0');
        });
    }
    for (auto& th : threads) th.join();
    std::string v = tree.Read("/sys/class/gpio/gpio50/value");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v == "0" || v == "1");
}

// ---- I2cBus

class I2cBusTest : public ::testing::Test {
  protected:
    // The node has to exist before Open. It is a plain file, and the transfers sent to it are
    // answered by ctl_.
    void SetUp() override {
        tree_.Write("/dev/i2c-0", "");
        ASSERT_GE(bus_->Open(), 0);
    }

    FakeBoardTree tree_;
    // The bus takes its pauses on this clock, so tests can measure them exactly without waiting.
    SimClock clock_;
    FakeI2cController ctl_;
    I2cBus bus_object_{tree_.board_root()};
    I2cBus* bus_ = &bus_object_;
};

// A 16-bit register goes out high byte first, so 0x0040 becomes 00 40. A write is one message
// holding the register and then the data: 2 + 3 = 5 bytes. A read is two messages in one transfer,
// the register written and then 17 bytes read, so no other transfer can come between them.
TEST_F(I2cBusTest, MessageLayouts) {
    uint8_t three[3] = {1, 2, 3};
    I2cRequest w{0x22, 0x0040, three, 3};
    EXPECT_EQ(bus_->writeWord(w), 1);

    uint8_t in[17] = {};
    ctl_.SetStatus({0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x55});
    I2cRequest r{0x22, 0x0020, in, 17};
    EXPECT_EQ(bus_->readWord(r), 1);
    EXPECT_EQ(in[0], 0xAA);
    EXPECT_EQ(in[16], 0x55);

    auto t = ctl_.Transfers();
    ASSERT_EQ(t.size(), 2u);
    ASSERT_EQ(t[0].size(), 1u);
    EXPECT_EQ(t[0][0].bytes, (Bytes{0x00, 0x40, 1, 2, 3}));
    EXPECT_EQ(t[0][0].flags, 0);
    ASSERT_EQ(t[1].size(), 2u);  // one combined transfer
    EXPECT_EQ(t[1][0].bytes, (Bytes{0x00, 0x20}));
    EXPECT_EQ(t[1][1].flags, I2C_M_RD);
    EXPECT_EQ(t[1][1].bytes.size(), 17u);
    // Each transfer is followed by its 5 ms pause.
    EXPECT_EQ(clock_.Elapsed(), std::chrono::milliseconds(10));
}

// Register 0x1234 is cut to 0x34. The write returns 0, but its message is recorded all the same,
// and the recorded bytes are what this test is after.
TEST_F(I2cBusTest, EightBitRegisterSendsTheLowByteOnly) {
    uint8_t d[1] = {9};
    EXPECT_EQ(bus_->write(I2cRequest{0x22, 0x1234, d, 1}), 0);  // the controller has no 8-bit registers
    bus_->read(I2cRequest{0x22, 0x1234, d, 1});
    auto t = ctl_.Transfers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0][0].bytes, (Bytes{0x34, 9}));
    EXPECT_EQ(t[1][0].bytes, (Bytes{0x34}));
}

TEST_F(I2cBusTest, FailedTransferFailsAndLeavesTheBufferAlone) {
    ctl_.FailNext(1);
    uint8_t in[17];
    // A fill value the controller would not leave by chance, so a touched buffer shows.
    std::fill(std::begin(in), std::end(in), 0xEE);
    EXPECT_EQ(bus_->readWord(I2cRequest{0x22, 0x0020, in, 17}), 0);
    EXPECT_EQ(in[0], 0xEE);
    EXPECT_EQ(clock_.Elapsed(), std::chrono::milliseconds(5));  // the pause is still taken
    // One failure leaves nothing behind: the same request succeeds next time.
    EXPECT_EQ(bus_->readWord(I2cRequest{0x22, 0x0020, in, 17}), 1);
}

TEST_F(I2cBusTest, BusNotOpenFailsWithoutSending) {
    bus_->Close();
    uint8_t d[3] = {};
    CoutCapture cap;
    EXPECT_EQ(bus_->writeWord(I2cRequest{0x22, 0x0040, d, 3}), 0);
    EXPECT_EQ(bus_->readWord(I2cRequest{0x22, 0x0020, d, 3}), 0);
    EXPECT_TRUE(ctl_.Transfers().empty());
    EXPECT_NE(cap.str().find("not open"), std::string::npos);
}

// A negative length, a null buffer with a length and a length above kMaxLength are refused before
// any transfer. The last case passes a one-byte buffer, so the check must come before the data is
// touched.
TEST_F(I2cBusTest, BadLengthIsRefused) {
    uint8_t d[1] = {};
    CoutCapture cap;
    EXPECT_EQ(bus_->writeWord(I2cRequest{0x22, 0x0040, d, -1}), 0);
    EXPECT_EQ(bus_->readWord(I2cRequest{0x22, 0x0040, nullptr, 4}), 0);
    EXPECT_EQ(bus_->readWord(I2cRequest{0x22, 0x0040, d, I2cBus::kMaxLength + 1}), 0);
    EXPECT_TRUE(ctl_.Transfers().empty());
}

TEST(I2cBus, OpenFailsWithoutTheDeviceNode) {
    FakeBoardTree tree;
    I2cBus bus(tree.board_root());
    EXPECT_EQ(bus.Open(), -1);
    EXPECT_FALSE(bus.IsOpen());
    // Path() gives the logical path, without the tree's root.
    EXPECT_EQ(bus.Path(), "/dev/i2c-0");
}

// An open bus is opened once, and its descriptor goes with the object.
TEST(I2cBus, OpenIsKeptAndTheDescriptorGoesWithTheBus) {
    FakeBoardTree tree;
    tree.Write("/dev/i2c-0", "");
    // Kept outside the block so that the number can be tested after the bus is destroyed.
    int fd = -1;
    {
        I2cBus bus(tree.board_root());
        fd = bus.Open();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(bus.Open(), fd);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed, and not reused in between
    EXPECT_EQ(errno, EBADF);
}

// Counts transfers in flight and pauses taken while one is held.
class OverlapProbe : public DeviceIoctl {
  public:
    // Takes over the device calls for as long as the object lives; the destructor takes the probe
    // out again, so threads using the bus must be joined before that.
    OverlapProbe() { SetDeviceIoctl(this); }
    ~OverlapProbe() override { SetDeviceIoctl(nullptr); }
    int Ioctl(int, unsigned long, void*) override {
        // The atomic increment returns the new count, so the second of two callers inside at once
        // sees 2. The sleep that follows holds the call open long enough for an overlap to show.
        if (++in_flight_ > 1) overlapped_ = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --in_flight_;
        return 1;
    }
    std::atomic<int> in_flight_{0};
    std::atomic<bool> overlapped_{false};
};

// All threads share one bus object, since the lock under test can only order transfers made
// through that object.
TEST(I2cBus, TransfersFromManyThreadsNeverOverlap) {
    FakeBoardTree tree;
    tree.Write("/dev/i2c-0", "");
    I2cBus bus_object(tree.board_root());
    I2cBus* bus = &bus_object;
    ASSERT_GE(bus->Open(), 0);
    OverlapProbe probe;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([bus] {
            uint8_t d[4] = {};
            for (int i = 0; i < 10; ++i) bus->readWord(I2cRequest{0x22, 0x0020, d, 4});
        });
    }
    // Joined before the probe goes out of scope, because the threads call into it.
    for (auto& th : threads) th.join();
    bus->Close();
    EXPECT_FALSE(probe.overlapped_);
}

// ---- SpiChip

class SpiChipTest : public ::testing::Test {
  protected:
    // Revision 1 uses spidev1.0, and its chip 0 is selected by GPIO 68. Both must exist before a
    // SpiChip is built, and the select line starts high.
    void SetUp() override {
        tree_.Write("/dev/spidev1.0", "");
        tree_.MakeGpio(68, "1");
    }

    FakeBoardTree tree_;
    SimClock clock_;
    FakeSpiChip chip_;
    CoutCapture cap_;
    SPGpio gpio_{tree_.board_root()};
};

// The first argument of WriteReg is the number of bytes sent, command included: 4 sends the
// command and three data bytes, 1 the command alone. The command goes out with its top bit set, so
// 0x05 becomes 0x85, while 0xC3 already has that bit and stays the same.
TEST_F(SpiChipTest, SetUpAndWriteCommands) {
    SpiChip spi(tree_.board_root(), 0, 1, gpio_);
    ASSERT_GE(spi.fd(), 0);
    EXPECT_EQ(chip_.mode(), 1);
    EXPECT_EQ(chip_.bits(), 8);
    EXPECT_EQ(chip_.speed(), 500000u);

    EXPECT_EQ(spi.WriteReg(4, 0x05, 1, 2, 3), 1);
    EXPECT_EQ(spi.WriteReg(1, 0xC3, 0, 0, 0), 1);
    auto w = chip_.Writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], (Bytes{0x85, 1, 2, 3}));
    EXPECT_EQ(w[1], (Bytes{0xC3}));
    // The select line ends high after each framed transfer.
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio68/value"), "1");
}

// The three data bytes form one number, high byte first: 1 × 65536 + 2 × 256 + 3 = 66051. Three
// bad checksums in a row, or one wrong echo, are made good by reading again, so the caller still
// gets the value.
TEST_F(SpiChipTest, VerifiedRead) {
    SpiChip spi(tree_.board_root(), 0, 1, gpio_);
    chip_.SetReg(0x10, 0x01, 0x02, 0x03);
    EXPECT_EQ(spi.ReadReg(0x10, 1), 66051);
    EXPECT_EQ(spi.ReadReg(0x10, 0), 66051);
    chip_.CorruptChecksums(3);
    EXPECT_EQ(spi.ReadReg(0x10, 1), 66051);
    chip_.WrongEcho(1);
    EXPECT_EQ(spi.ReadReg(0x10, 1), 66051);
    EXPECT_NE(cap_.str().find("read spi verify fail\n"), std::string::npos);
}

// Ten bad checksums outlast the retries. The two reads differ in what register 0x00 holds, and
// that turns the result from -1 into -2.
TEST_F(SpiChipTest, NeverVerifiesGivesMinusOneOrTwo) {
    SpiChip spi(tree_.board_root(), 0, 1, gpio_);
    chip_.SetReg(0x10, 1, 2, 3);
    chip_.CorruptChecksums(10);
    EXPECT_EQ(spi.ReadReg(0x10, 1), -1);
    chip_.SetReg(0x00, 0x71, 0x22, 0xA0);
    chip_.CorruptChecksums(10);
    EXPECT_EQ(spi.ReadReg(0x10, 1), -2);
}

// A write is tried four times: four failures give 0, three still give 1. A read gives up with -1
// on the first failed transfer, unlike a bad checksum, which is read again. Byte counts 0 and 5
// are refused with 0.
TEST_F(SpiChipTest, TransferFailuresAreResultsNotExits) {
    SpiChip spi(tree_.board_root(), 0, 1, gpio_);
    chip_.FailNext(4);
    EXPECT_EQ(spi.WriteReg(2, 0x05, 1, 0, 0), 0);
    chip_.FailNext(3);
    EXPECT_EQ(spi.WriteReg(2, 0x05, 7, 0, 0), 1);  // the fourth try goes through
    chip_.FailNext(1);
    EXPECT_EQ(spi.ReadReg(0x10, 1), -1);
    uint8_t buf[3];
    chip_.FailNext(1);
    EXPECT_EQ(spi.Transfer(0x10, buf), -1);
    EXPECT_NE(cap_.str().find("读取spi错误！\n"), std::string::npos);
    EXPECT_EQ(spi.WriteReg(0, 0x05, 0, 0, 0), 0);
    EXPECT_EQ(spi.WriteReg(5, 0x05, 0, 0, 0), 0);
}

// The node is removed before the chip is built. Construction still succeeds with fd() at -1, and
// each later access reports failure without reaching the chip.
TEST_F(SpiChipTest, MissingDeviceFailsEveryAccess) {
    tree_.Remove("/dev/spidev1.0");
    SpiChip spi(tree_.board_root(), 0, 1, gpio_);
    EXPECT_EQ(spi.fd(), -1);
    EXPECT_EQ(spi.WriteReg(2, 0x05, 1, 0, 0), 0);
    EXPECT_EQ(spi.ReadReg(0x10, 0), -1);
    EXPECT_TRUE(chip_.Writes().empty());
}

TEST_F(SpiChipTest, BoardNineUsesTheFirstBus) {
    EXPECT_EQ(SpiChip::DevicePath(9), "/dev/spidev0.0");
    SpiChip spi(tree_.board_root(), 0, 9, gpio_);
    EXPECT_EQ(spi.fd(), -1);  // only spidev1.0 exists in this tree
    // The device is opened on construction, so a second object is needed to find the new node.
    tree_.Write("/dev/spidev0.0", "");
    SpiChip spi2(tree_.board_root(), 0, 9, gpio_);
    EXPECT_GE(spi2.fd(), 0);
}

// The chip select of the revision the chip was handed is the line driven.
TEST_F(SpiChipTest, TheHandedRevisionPicksTheSelectLine) {
    // The value "x" is never written by the driver, so finding "1" afterwards proves that the line
    // was driven.
    tree_.MakeGpio(104, "x");
    tree_.MakeGpio(85, "x");
    SpiChip ten(tree_.board_root(), 0, 10, gpio_);
    EXPECT_EQ(ten.WriteReg(1, 0xC3, 0, 0, 0), 1);
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio104/value"), "1");
    SpiChip six(tree_.board_root(), 2, 6, gpio_);
    EXPECT_EQ(six.WriteReg(1, 0xC3, 0, 0, 0), 1);
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio85/value"), "1");
    EXPECT_EQ(tree_.Read("/sys/class/gpio/gpio68/value"), "1");  // revision 1's, untouched
    // The file alone cannot show this, since a driven line would also end at "1". SPGpio prints
    // the path of each write, so its absence from the output settles it.
    EXPECT_EQ(cap_.str().find("gpio68"), std::string::npos);
}

// Revision 9 has no regular spacing (122, 118, 119, 120), while revision 6 counts up from 83 and
// revisions 1 and 13 from 68. A chip number outside the table gives -1.
TEST(SpiChip, SelectGpioTable) {
    struct Case {
        int version, chip, gpio;
    };
    const Case cases[] = {{9, 0, 122},  {9, 1, 118},  {9, 2, 119},  {9, 3, 120},  {9, 4, -1},
                          {10, 0, 104}, {10, 1, 138}, {10, 3, 168}, {10, -1, -1}, {6, 0, 83},
                          {6, 3, 86},   {1, 0, 68},   {1, 3, 71},   {13, 2, 70}};
    for (const auto& c : cases)
        EXPECT_EQ(SpiChip::SelectGpio(c.version, c.chip), c.gpio) << c.version << "/" << c.chip;
}

// ---- KalmanFilter, AI scaling

TEST(KalmanFilter, FirstUpdatesFollowTheFormula) {
    // The first sample is returned as it is: starting from 0 with a gain of 0.90909 would give
    // about 9.09 instead of 10. The second result is 10 + 0.47622 × (20 - 10) = 14.762.
    KalmanFilter f;
    EXPECT_FLOAT_EQ(f.Update(10.0f), 10.0f);
    EXPECT_NEAR(f.gain, 0.90909f, 1e-4);
    EXPECT_NEAR(f.Update(20.0f), 14.762f, 1e-3);
    EXPECT_NEAR(f.prior_covariance, 0.090919f, 1e-5);
    EXPECT_NEAR(f.gain, 0.47622f, 1e-4);
}

// The result is (v + offset) / span × 10000, so 20 with offset 40 and span 120 gives 60 / 120 ×
// 10000 = 5000. It is held to 0..65535: 32.77 over 5 would be 65540 and becomes 65535, and 80
// would be 160000, which 16 bits would wrap to 28928. NaN gives 0.
TEST(AiScale, WholeRangeWithoutWrapping) {
    struct Case {
        double v, offset, span;
        uint16_t want;
    };
    const Case cases[] = {
        {2.5, 0, 5, 5000},    {5.0, 0, 5, 10000},  {0.0, 0, 5, 0},          {32.767, 0, 5, 65534},
        {32.77, 0, 5, 65535}, {80.0, 0, 5, 65535}, {1e30, 0, 5, 65535},     {-0.5, 0, 5, 0},
        {-1e30, 0, 5, 0},     {20, 40, 120, 5000}, {-45, 40, 120, 0},       {55, 0, 100, 5500},
        {30, 0, 60, 5000},    {NAN, 0, 5, 0},      {INFINITY, 0, 5, 65535}, {-INFINITY, 0, 5, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ScaleAiValue(c.v, c.offset, c.span), c.want) << c.v;
}

}  // namespace
}  // namespace trq::test
