// The IEC 104 engine on the real TCP carrier on loopback, in both roles, with
// the test's socket as the peer and fake input and output objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "iec/qvtm_apdu.h"
#include "qv/qv_log.h"
#include "qv/qv_tcp.h"
#include "qv/qv_thread.h"
#include "tests/iec/iec_test_support.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using iec_test::i_frame;
using iec_test::summary;

namespace {

// What the iec104 link object does for each connection: an engine with the
// link's parameters, the client key filled.
struct link_factory : qv_buf_parser_factory {
    qvtm_APDU::t_par apci;
    qvtm_ASDU_par asdu;
    iec_test::fake_canal canal;
    int created = 0;
    qv_buf_parser* create(void*, const std::string& peer) override {
        ++created;
        canal.set_link(true);
        qvtm_ASDU_par p = asdu;
        p.client = peer;
        return new tm_APDU_OK(apci, p, &canal);
    }
};

// Reads whole APDUs from the socket ("68 L" and L more bytes), keeping what
// a read brought beyond the frame for the next one.
class frame_reader {
public:
    explicit frame_reader(int fd) : fd_(fd) {}
    // The next frame; empty after timeout_ms.
    std::vector<uint8_t> next(int timeout_ms = 5000) {
        const long long end = tm_test::mono_ms() + timeout_ms;
        for (;;) {
            if (held_.size() >= 2 && held_.size() >= 2u + static_cast<uint8_t>(held_[1])) {
                const size_t n = 2u + static_cast<uint8_t>(held_[1]);
                std::vector<uint8_t> f(held_.begin(), held_.begin() + static_cast<long>(n));
                held_.erase(0, n);
                return f;
            }
            const long long left = end - tm_test::mono_ms();
            if (left <= 0) return {};
            const std::string got = tm_test::read_some(fd_, 1, static_cast<int>(left));
            if (got.empty()) return {};
            held_ += got;
        }
    }

private:
    int fd_;
    std::string held_;
};

std::string frame_hex(const std::vector<uint8_t>& f) {
    return tm_test::hex(f);
}

bool send_hex(int fd, const std::string& hex_text) {
    const std::vector<uint8_t> b = tm_test::bytes(hex_text);
    return tm_test::write_all(fd, std::string(b.begin(), b.end()));
}

class ApduTcp : public ::testing::Test {
protected:
    void SetUp() override {
        qv_ThreadRegistryInit(&group_, 10);
        ASSERT_TRUE(log_.open(dir_.file("iec.log").c_str(), 10000000, 0));
        factory_.apci.log_i = factory_.apci.log_s = factory_.apci.log_u = 3;
        factory_.asdu = iec_test::par104(&log_);
        factory_.asdu.clock_period = -2;
    }
    void TearDown() override {
        stop();
        log_.close();
        if (HasFailure()) printf("--- engine log\n%s\n", tm_test::read_file(dir_.file("iec.log")).c_str());
    }
    void stop() {
        if (server_) server_->stop();
        if (client_) client_->stop();
        qv_ThreadWaitAll(&group_, 0, 15000);
    }
    qv_tcp_settings settings(int port) {
        qv_tcp_settings s;
        s.address = "127.0.0.1";
        s.port = port;
        s.factory = &factory_;
        s.own_thread = true;
        return s;
    }

    tm_test::temp_dir dir_;
    qv_thread_registry group_;
    qv_log log_;
    // The carrier threads use these until stop() has waited for them.
    iec_test::fake_input in_;
    iec_test::fake_output out_;
    link_factory factory_;
    std::unique_ptr<qv_tcp_server> server_;
    std::unique_ptr<qv_tcp_client> client_;
};

}  // namespace

// A control centre connects to the gateway's controlled station.
TEST_F(ApduTcp, ControlledStationServesAControlCentre) {
    factory_.apci.act = 0;
    factory_.asdu.output = &out_;
    factory_.asdu.out[1].ca = 1;
    factory_.asdu.out[2].ca = 2;
    out_.current[1] = {iec_test::value(10, 1), iec_test::value(11, 0, 0x80)};
    out_.current[2] = {iec_test::value(20, 1)};
    const int port = tm_test::free_port();
    server_.reset(new qv_tcp_server(&group_));
    server_->start(settings(port));
    const int fd = tm_test::connect_retry(port, 3000);
    ASSERT_GE(fd, 0);
    frame_reader peer(fd);

    ASSERT_TRUE(send_hex(fd, "68 04 07 00 00 00"));
    EXPECT_EQ(frame_hex(peer.next()), "68 04 0B 00 00 00");
    EXPECT_EQ(frame_hex(peer.next()), "68 0E 00 00 00 00 46 01 04 00 01 00 00 00 00 00");
    EXPECT_EQ(frame_hex(peer.next()), "68 0E 02 00 00 00 46 01 04 00 02 00 00 00 00 00");

    ASSERT_TRUE(send_hex(fd, i_frame(0, 4, "64 01 06 00 FF FF 00 00 00 14")));
    std::vector<std::string> got;
    for (int i = 0; i < 6; ++i) got.push_back(summary(peer.next(), true));
    EXPECT_EQ(got,
              (std::vector<std::string>{"100/7/1", "1/20/1", "100/10/1", "100/7/2", "1/20/2", "100/10/2"}));

    ASSERT_TRUE(send_hex(fd, "68 04 01 00 10 00"));
    ASSERT_TRUE(send_hex(fd, i_frame(2, 16, "2D 01 06 00 01 00 0A 00 00 01")));
    EXPECT_EQ(frame_hex(peer.next()), "68 0E 10 00 04 00 2D 01 07 00 01 00 0A 00 00 01");
    EXPECT_EQ(frame_hex(peer.next()), "68 0E 12 00 04 00 2D 01 0A 00 01 00 0A 00 00 01");
    ASSERT_TRUE(send_hex(fd, "68 04 43 00 00 00"));
    EXPECT_EQ(frame_hex(peer.next()), "68 04 83 00 00 00");
    ASSERT_TRUE(send_hex(fd, "68 04 13 00 00 00"));
    EXPECT_EQ(frame_hex(peer.next()), "68 04 23 00 00 00");
    EXPECT_FALSE(tm_test::closed_within(fd, 200)) << "STOPDT leaves the connection open";
    close(fd);
    stop();

    EXPECT_EQ(factory_.created, 1);
    EXPECT_EQ(factory_.canal.links, (std::vector<bool>{true, false}));
    ASSERT_EQ(out_.commands.size(), 1u);
    EXPECT_FALSE(out_.commands[0].select);
    ASSERT_GE(out_.active.size(), 2u);
    EXPECT_TRUE(out_.active[0].second);
    EXPECT_EQ(out_.active[0].first, "127.0.0.1");
    EXPECT_FALSE(out_.active.back().second);
}

// The gateway's controlling station polls a station that listens here.
TEST_F(ApduTcp, ControllingStationPollsAStation) {
    factory_.apci.act = 1;
    factory_.asdu.input = &in_;
    factory_.asdu.in[1].ca = 1;
    factory_.asdu.in[1].t100 = -1;
    factory_.asdu.in[1].in_70 = 1;
    const int port = tm_test::free_port();
    const int listener = tm_test::listen_on("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    client_.reset(new qv_tcp_client(&group_));
    client_->start(settings(port));
    const int fd = tm_test::accept_within(listener, 5000);
    ASSERT_GE(fd, 0);
    frame_reader peer(fd);

    EXPECT_EQ(frame_hex(peer.next()), "68 04 07 00 00 00");
    ASSERT_TRUE(send_hex(fd, "68 04 0B 00 00 00"));
    ASSERT_TRUE(send_hex(fd, i_frame(0, 0, "46 01 04 00 01 00 00 00 00 00")));
    EXPECT_EQ(frame_hex(peer.next()), "68 0E 00 00 02 00 64 01 06 00 01 00 00 00 00 14");
    ASSERT_TRUE(send_hex(fd, i_frame(2, 2, "64 01 07 00 01 00 00 00 00 14") + " " +
                                 i_frame(4, 2, "1F 01 14 00 01 00 64 00 00 02 92 3B 1E 0C 01 03 18") + " " +
                                 i_frame(6, 2, "64 01 0A 00 01 00 00 00 00 14")));
    ASSERT_TRUE(send_hex(fd, "68 04 43 00 00 00"));
    EXPECT_EQ(frame_hex(peer.next()), "68 04 83 00 00 00");
    close(fd);
    close(listener);
    stop();

    ASSERT_EQ(in_.calls.size(), 1u);
    EXPECT_EQ(in_.calls[0].kind, 2);
    EXPECT_EQ(in_.calls[0].values.front().addr, 100);
    EXPECT_EQ(in_.calls[0].values.front().v.value, 1);
    EXPECT_EQ(factory_.canal.links.back(), false);
}
