// RLC PDU bytes against the header formats of TS 36.322 6.2.1 and TS 38.322
// 6.2.2, built by hand.
#include "rlc_harness.h"

using namespace rlc_test;

namespace
{

typedef std::vector<uint8_t> Bytes;

Bytes
cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes
slice(const Bytes &v, size_t from, size_t to)
{
    return Bytes(v.begin() + (long)from, v.begin() + (long)to);
}

// MSB-first bit packer for expected headers.
struct Bits {
    Bytes b;
    int n = 0;
    Bits &put(uint32_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; i--, n++) {
            if ((n & 7) == 0)
                b.push_back(0);
            if ((v >> i) & 1)
                b.back() |= (uint8_t)(0x80 >> (n & 7));
        }
        return *this;
    }
};

TEST(RlcPdu, NrUmWholeAndThreeSegments)
{
    One a(RLC_RAT_NR, RLC_UM, 12, 0);
    a.up.push(50);
    Bytes sdu0 = sdu_bytes(0, 50);
    EXPECT_EQ(a.get(100), cat({0x00}, sdu0));
    a.up.push(300);
    Bytes sdu1 = sdu_bytes(1, 300);
    EXPECT_EQ(a.get(120), cat({0x40, 0x00}, slice(sdu1, 0, 118)));
    EXPECT_EQ(a.get(120), cat({0xc0, 0x00, 0x00, 118}, slice(sdu1, 118, 234)));
    EXPECT_EQ(a.get(120), cat({0x80, 0x00, 0x00, 234}, slice(sdu1, 234, 300)));
    // TX_Next was incremented once: the next segmented SDU takes SN 1
    a.up.push(30);
    EXPECT_EQ(a.get(20)[1], 0x01);
    EXPECT_EQ(a.up.released, (std::vector<int>{0, 1}));
}

TEST(RlcPdu, NrUm6BitSegments)
{
    One a(RLC_RAT_NR, RLC_UM, 6, 0);
    a.up.push(20);
    Bytes sdu = sdu_bytes(0, 20);
    EXPECT_EQ(a.get(11), cat({0x40}, slice(sdu, 0, 10)));
    EXPECT_EQ(a.get(20), cat({0x80, 0x00, 10}, slice(sdu, 10, 20)));
}

TEST(RlcPdu, LteUmThreeSdusTwoLisPacked)
{
    One a(RLC_RAT_LTE, RLC_UM, 5, 11);
    a.up.push(10);
    a.up.push(20);
    a.up.push(30);
    Bytes data = cat(cat(sdu_bytes(0, 10), sdu_bytes(1, 20)), sdu_bytes(2, 30));
    Bits h;
    h.put(0, 2).put(1, 1).put(0, 5);               // FI = 00, E = 1, SN = 0
    h.put(1, 1).put(10, 11).put(0, 1).put(20, 11); // two LIs in 3 bytes
    EXPECT_EQ(h.b, (Bytes{0x20, 0x80, 0xa0, 0x14}));
    EXPECT_EQ(a.get(100), cat(h.b, data));
    EXPECT_EQ(a.up.released, (std::vector<int>{0, 1, 2}));
}

TEST(RlcPdu, LteUmOddLiAndSegments)
{
    One a(RLC_RAT_LTE, RLC_UM, 10, 11);
    a.up.push(5);
    a.up.push(40);
    Bytes d0 = sdu_bytes(0, 5), d1 = sdu_bytes(1, 40);
    // SN 0: SDU 0 whole, SDU 1 starts: FI = 01, one LI of 2 bytes ending in 4 zero bits
    Bits h;
    h.put(0, 3).put(1, 2).put(1, 1).put(0, 10).put(0, 1).put(5, 11).put(0, 4);
    EXPECT_EQ(a.get(20), cat(h.b, cat(d0, slice(d1, 0, 11))));
    // SN 1: middle of SDU 1: FI = 11
    EXPECT_EQ(a.get(12), cat({0x18, 0x01}, slice(d1, 11, 21)));
    // SN 2: its end: FI = 10
    EXPECT_EQ(a.get(100), cat({0x10, 0x02}, slice(d1, 21, 40)));
}

TEST(RlcPdu, LteSduTooLongForLi)
{
    One a(RLC_RAT_LTE, RLC_UM, 10, 11);
    a.up.push(3000);
    a.up.push(100);
    Bytes p0 = a.get(5000);
    EXPECT_EQ(p0, cat({0x00, 0x00}, sdu_bytes(0, 3000))); // FI = 00, E = 0: ends with the SDU
    EXPECT_EQ(a.get(5000), cat({0x00, 0x01}, sdu_bytes(1, 100)));
}

TEST(RlcPdu, LteAmResegmentation)
{
    One a(RLC_RAT_LTE, RLC_AM, 10, 11);
    a.up.push(200);
    a.up.push(300);
    Bytes data = cat(sdu_bytes(0, 200), sdu_bytes(1, 300));
    int poll;
    Bytes p0 = a.get(600, &poll);
    // D/C = 1, RF = 0, P = 1 (nothing more), FI = 00, E = 1, SN = 0; LI 200
    EXPECT_EQ(p0, cat({0xa4, 0x00, 0x0c, 0x80}, data));
    EXPECT_EQ(poll, 1);
    // STATUS: ACK_SN = 1, NACK_SN = 0
    Bits st;
    st.put(0, 4).put(1, 10).put(1, 1).put(0, 10).put(0, 2);
    EXPECT_EQ(a.rx(st.b), 0);
    // 300-byte grant: RF = 1, FI = 01, E = 1, LSF = 0, SO = 0 and the LI inside
    Bytes r0 = a.get(300, &poll);
    EXPECT_EQ(r0, cat({0xcc, 0x00, 0x00, 0x00, 0x0c, 0x80}, slice(data, 0, 294)));
    EXPECT_EQ(poll, 0);
    // the rest: FI = 10, LSF = 1, SO = 294, with a poll
    Bytes r1 = a.get(300, &poll);
    EXPECT_EQ(r1, cat({0xf0, 0x00, 0x81, 0x26}, slice(data, 294, 500)));
    EXPECT_EQ(poll, 1);
}

TEST(RlcPdu, LteAm16BitHeaders)
{
    One a(RLC_RAT_LTE, RLC_AM, 16, 15);
    a.up.push(40);
    a.up.push(10);
    Bytes data = cat(sdu_bytes(0, 40), sdu_bytes(1, 10));
    // D/C, RF = 0, P = 1, FI = 00, E = 1, R1 R1, SN(16) = 0; LI(15) = 40
    EXPECT_EQ(a.get(100), cat({0xa4, 0x00, 0x00, 0x00, 0x28}, data));
    Bits st; // ACK_SN = 1, NACK_SN = 0 with SO 10..19
    st.put(0, 4).put(1, 16).put(1, 1).put(0, 16).put(0, 1).put(1, 1).put(10, 16).put(19, 16);
    EXPECT_EQ(a.rx(st.b), 0);
    // resegment: RF = 1, P = 1, FI = 11, LSF (bit 1) = 0, SO(16) = 10
    EXPECT_EQ(a.get(100), cat({0xf8, 0x00, 0x00, 0x00, 0x0a}, slice(data, 10, 20)));
}

TEST(RlcPdu, NrAmSegmentsOf1000)
{
    One a(RLC_RAT_NR, RLC_AM, 12, 0);
    a.up.push(1000);
    Bytes d = sdu_bytes(0, 1000);
    int poll;
    EXPECT_EQ(a.get(400, &poll), cat({0x90, 0x00}, slice(d, 0, 398)));
    EXPECT_EQ(poll, 0);
    EXPECT_EQ(a.get(400, &poll), cat({0xb0, 0x00, 0x01, 0x8e}, slice(d, 398, 794)));
    EXPECT_EQ(poll, 0);
    EXPECT_EQ(a.get(400, &poll), cat({0xe0, 0x00, 0x03, 0x1a}, slice(d, 794, 1000)));
    EXPECT_EQ(poll, 1);
}

TEST(RlcPdu, NrAm18BitHeader)
{
    One a(RLC_RAT_NR, RLC_AM, 18, 0);
    a.up.push(10);
    EXPECT_EQ(a.get(100), cat({0xc0, 0x00, 0x00}, sdu_bytes(0, 10))); // P = 1, SI = 00
}

TEST(RlcPdu, GrantBelowHeaderLeavesStateAlone)
{
    for (auto [rat, mode, sn] : std::vector<std::tuple<int, int, int>>{{RLC_RAT_NR, RLC_AM, 12},
                                                                       {RLC_RAT_NR, RLC_UM, 12},
                                                                       {RLC_RAT_LTE, RLC_AM, 16},
                                                                       {RLC_RAT_LTE, RLC_UM, 10}}) {
        One a(rat, mode, sn, rat == RLC_RAT_LTE ? 11 : 0);
        a.up.push(50);
        const int hdr = (sn + 8) / 8;
        EXPECT_TRUE(a.get(hdr).empty());
        EXPECT_EQ(a.up.queue.size(), 1u);
        EXPECT_FALSE(a.get(hdr + 1).empty());
    }
}

// STATUS PDU bytes from a known receive state.
TEST(RlcPdu, NrStatusWithNackRange)
{
    One tx(RLC_RAT_NR, RLC_AM, 12, 0);
    One rx(RLC_RAT_NR, RLC_AM, 12, 0);
    std::vector<Bytes> pdus;
    for (int i = 0; i < 6; i++)
        tx.up.push(20);
    for (int i = 0; i < 6; i++)
        pdus.push_back(tx.get(22)); // the poll on the last alone
    rx.rx(pdus[0]);
    rx.rx(pdus[2]);
    rx.rx(pdus[5]); // the last carries the poll: above RX_Highest_Status, deferred
    int st = 0;
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 0);
    rx.advance(36); // t-Reassembly: ACK_SN 3
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 1);
    rx.advance(36); // and again: ACK_SN 6
    // ACK_SN = 6, E1; NACK 1, E1; NACK 3, E3, NACK_range 2
    EXPECT_EQ(rx.get(100), (Bytes{0x00, 0x06, 0x80, 0x00, 0x18, 0x00, 0x32, 0x02}));
}

TEST(RlcPdu, NrStatusSegmentGapsAndRanges)
{
    One rx(RLC_RAT_NR, RLC_AM, 18, 0);
    // SN 0: bytes 10..19 and 30..39 of an SDU whose end is unknown; SN 3 whole
    Bytes seg1 = cat({0xb0, 0x00, 0x00, 0x00, 10}, Bytes(10, 1));
    Bytes seg2 = cat({0xb0, 0x00, 0x00, 0x00, 30}, Bytes(10, 2));
    Bytes sn3 = cat({0xc0, 0x00, 0x03}, Bytes(5, 3)); // polled
    rx.rx(seg1);
    rx.rx(seg2);
    rx.rx(sn3);
    rx.advance(36);
    rx.advance(36);
    Bits h;
    h.put(0, 4).put(4, 18).put(1, 1).put(0, 1);                                 // ACK_SN = 4
    h.put(0, 18).put(1, 1).put(1, 1).put(0, 1).put(0, 3).put(0, 16).put(9, 16); // gap 0..9
    h.put(0, 18).put(1, 1).put(1, 1).put(0, 1).put(0, 3).put(20, 16).put(29, 16);
    h.put(0, 18).put(0, 1).put(1, 1).put(1, 1).put(0, 3).put(40, 16).put(0xffff, 16).put(3, 8);
    EXPECT_EQ(rx.get(100), h.b);
}

TEST(RlcPdu, LteStatusAfterReordering)
{
    One tx(RLC_RAT_LTE, RLC_AM, 10, 11);
    One rx(RLC_RAT_LTE, RLC_AM, 10, 11);
    std::vector<Bytes> pdus;
    for (int i = 0; i < 3; i++)
        tx.up.push(20);
    for (int i = 0; i < 3; i++)
        pdus.push_back(tx.get(22));
    rx.rx(pdus[0]);
    rx.rx(pdus[2]); // polled, above VR(MS): deferred
    int st = 0;
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 0);
    rx.advance(36);
    Bits h;
    h.put(0, 4).put(3, 10).put(1, 1).put(1, 10).put(0, 2).put(0, 5);
    EXPECT_EQ(rx.get(100), h.b);
}

TEST(RlcPdu, NrStatusWideGapUsesRangesOf255)
{
    One tx(RLC_RAT_NR, RLC_AM, 12, 0);
    One rx(RLC_RAT_NR, RLC_AM, 12, 0);
    std::vector<Bytes> pdus;
    for (int i = 0; i < 302; i++) {
        tx.up.push(8);
        pdus.push_back(tx.get(10));
    }
    for (int i = 0; i < 10; i++)
        rx.rx(pdus[(size_t)i]);
    pdus[301][0] |= 0x40;
    rx.rx(pdus[301]);
    rx.advance(36);
    rx.advance(36);
    EXPECT_EQ(rx.get(1000), (Bytes{0x01, 0x2e, 0x80, 0x00, 0xaa, 0xff, 0x10, 0x92, 36}));
}

TEST(RlcPdu, StatusSizedToGrant)
{
    One tx(RLC_RAT_NR, RLC_AM, 12, 0);
    One rx(RLC_RAT_NR, RLC_AM, 12, 0);
    std::vector<Bytes> pdus;
    for (int i = 0; i < 20; i++) {
        tx.up.push(8);
        pdus.push_back(tx.get(10));
    }
    for (int i = 0; i < 20; i += 2)
        rx.rx(pdus[(size_t)i]);
    rx.rx(pdus[19]);
    rx.advance(36);
    rx.advance(36);
    // 2 bytes: nothing, the STATUS stays pending
    EXPECT_TRUE(rx.get(2).empty());
    int st;
    rlc_has_data(rx.e, &st);
    EXPECT_EQ(st, 1);
    // 8 bytes: ACK_SN stops at the first NACK that does not fit
    EXPECT_EQ(rx.get(8), (Bytes{0x00, 0x05, 0x80, 0x00, 0x18, 0x00, 0x30}));
}

} // namespace
