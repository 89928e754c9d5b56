// Uplink allocation: UL subframe masks, PUSCH searches with hopping (checked
// through the TS 36.213 8.4.1 hopping rule of the L1 library), the Msg3
// grant (decoded by tshark from a random-access response) and the UL MCS.
#include "mac_cell_fixture.h"

#include "common/pcap.h"
#include "enb/lte_mac/rb_alloc.h"
#include "libltephy/lte_tbs.h"

#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

bool
free_run(const uint64_t *m, int s, int n)
{
    for (int k = s; k < s + n; k++)
        if ((m[k >> 6] >> (k & 63)) & 1)
            return false;
    return true;
}

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

TEST(UlMask, PucchEdgesPrachAndDirection)
{
    MacCell mc(25);
    LteCell *c = mc.cell;
    struct Case {
        int h, alternate, sf, lo, hi;
    };
    const Case cases[] = {{4, 0, 0, 2, 2}, {3, 0, 0, 2, 2}, {3, 1, 1, 1, 2},
                          {3, 1, 2, 2, 1}, {0, 0, 0, 0, 0}, {1, 1, 3, 0, 1}};
    for (const Case &k : cases) {
        c->pucch_rb_count[k.sf % 10] = (uint8_t)k.h;
        c->rb_params.pucch_alternate = (uint8_t)k.alternate;
        ul_sf_rb_mask_build(c, k.sf);
        const uint64_t *m = c->ul_sf[k.sf].rb_map;
        int start = -1;
        int len = get_max_contiguous_rbs1(&start, m, 2);
        EXPECT_EQ(start, k.lo) << k.h << " " << k.sf;
        EXPECT_EQ(len, 25 - k.lo - k.hi) << k.h << " " << k.sf;
    }
    // PRACH RBs 10-15 in subframe 21 (mod 20 = 1).
    c->pucch_rb_count[1] = 2;
    c->rb_params.pucch_alternate = 0;
    for (int rb = 10; rb < 16; rb++)
        c->rb_params.prach_mask[1][0] |= uint64_t(1) << rb;
    c->ul_sf[21 % 32].bytes = 99;
    ul_sf_rb_mask_build(c, 21);
    EXPECT_EQ(c->ul_sf[21].bytes, 0);
    EXPECT_EQ(rb_count_free(c->ul_sf[21].rb_map[0], c->ul_sf[21].rb_map[1]), 25 - 2 - 6);
    // The direction bit is the low bit of the generator's next output.
    RndState *r = rnd_init(1234);
    MacCell other(25);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(ul_sf_rb_mask_build(other.cell, k), (int)(rnd_next_u32(r) & 1));
    rnd_end(r);
}

TEST(PuschAlloc, HoppingSearchesLandOnFreeRuns)
{
    std::mt19937 gen(11);
    for (int n_ul : {25, 50, 100}) {
        MacCell mc(n_ul);
        LteRbCellParams &p = mc.cell->rb_params;
        p.pusch.n_rb_ho = 4;
        p.pusch.hopping_mode = 0; // inter-subframe
        for (int iter = 0; iter < 300; iter++) {
            uint64_t m[2];
            MacCell::mark_from(m, n_ul);
            for (int k = 0; k < n_ul; k++)
                if (gen() % 4 == 0)
                    m[k >> 6] |= uint64_t(1) << (k & 63);
            int n = 1 + (int)(gen() % 6);
            int high = (int)(gen() % 2);
            p.pusch_hopping_bits = n_ul >= 50 ? (int)(gen() % 3) : 0;
            // Type 1, even transmission: the run itself, inside the PUSCH span.
            int s = pusch_alloc_rbs(mc.cell, m, n, high, 1, 0);
            if (s >= 0) {
                EXPECT_TRUE(free_run(m, s, n));
                EXPECT_GE(s, 2);
            }
            // Odd transmission: the hopped position of the signalled start is free.
            int sig = pusch_alloc_rbs(mc.cell, m, n, high, 1, 1);
            EXPECT_EQ(sig >= 0, s >= 0);
            if (sig >= 0) {
                int hopped = pusch_rb_map_freq_hopping1(&p.pusch, sig, n, p.pusch_hopping_bits);
                EXPECT_TRUE(free_run(m, hopped, n)) << n_ul << " " << sig << " " << hopped;
            }
            // Type 2 with one sub-band: mirrored for an odd transmission.
            int s2 = pusch_alloc_rbs(mc.cell, m, n, high, 2, 0);
            int s2o = pusch_alloc_rbs(mc.cell, m, n, high, 2, 1);
            if (s2 >= 0) {
                EXPECT_TRUE(free_run(m, s2, n));
                EXPECT_EQ(s2o, n_ul - n - s2);
            }
        }
    }
    // Several sub-bands: the run stays inside one sub-band.
    MacCell mc(50);
    LteRbCellParams &p = mc.cell->rb_params;
    p.pusch.n_rb_ho = 4;
    p.pusch.n_sb = 2;
    p.pusch.n_rb_sb = 23; // floor((50 - 4) / 2)
    uint64_t m[2];
    map_used(m, 50, {{0, 1}, {20, 24}});
    // Sub-band 0 is [2, 25) with RBs 2..19 free, sub-band 1 [25, 48).
    EXPECT_EQ(pusch_alloc_rbs(mc.cell, m, 8, 0, 2, 0), 2);
    EXPECT_EQ(pusch_alloc_rbs(mc.cell, m, 8, 1, 2, 0), 48 - 8 + 0);
    EXPECT_EQ(pusch_alloc_rbs(mc.cell, m, 24, 0, 2, 0), -1); // longer than a sub-band
    EXPECT_EQ(pusch_alloc_window(50, m, 3, 0, 20, 10), 25);
}

TEST(Msg3, SixRbGrantDelayAndFailure)
{
    MacCell mc(6);
    LteCell *c = mc.cell;
    c->pusch_msg3_mcs = 0;
    c->rb_params.msg3_tpc = 0;
    for (int k = 0; k < 32; k++)
        c->ul_sf[k].dir = 0;
    Msg3Grant g{};
    g.dl_sf = 100;
    int grant = msg3_grant_alloc(c, &g);
    // Longest length 6; TBS of MCS 0 exceeds 8 bytes first at 4 RBs (88 bits).
    EXPECT_EQ(g.ul_sf, 106);
    EXPECT_EQ(g.n_rb, 4);
    EXPECT_EQ(g.tbs, 11);
    EXPECT_EQ(g.rb_start, 0);
    EXPECT_EQ(g.harq_id, 106 % 8);
    EXPECT_EQ(grant, (3 << 2) | (lte_riv_encode(0, 4, 6) << 9));
    EXPECT_EQ(c->ul_sf[106 % 32].bytes, 11 + 3);
    // Subframe 106 now has RBs 4-5 only: the next Msg3 goes to 107 with the delay bit.
    Msg3Grant g2{};
    g2.dl_sf = 100;
    int grant2 = msg3_grant_alloc(c, &g2);
    EXPECT_EQ(g2.ul_sf, 107);
    EXPECT_EQ(g2.ul_delay, 1);
    EXPECT_EQ((grant2 >> 1) & 1, 1);
    // Both subframes full: -1.
    c->ul_sf[107 % 32].rb_map[0] |= 0x3F;
    Msg3Grant g3{};
    g3.dl_sf = 100;
    EXPECT_EQ(msg3_grant_alloc(c, &g3), -1);
}

TEST(Msg3, RarDecodedByTshark)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    MacCell mc(50);
    LteCell *c = mc.cell;
    c->pusch_msg3_mcs = 7;
    c->rb_params.msg3_tpc = 6;
    c->rb_params.ap_cqi = 1;
    c->rb_params.pusch.n_rb_ho = 4;
    c->rb_params.msg3_hopping[16] = 1;
    c->rb_params.pusch_hopping_bits = 2;
    struct Want {
        int dl_sf, hopping;
    };
    const Want wants[] = {{10, 0}, {10, 1}};
    char path[] = "/tmp/mac_msg3_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    PcapWriter *w = lte_pcap_open(&pp);
    ASSERT_NE(w, nullptr);
    std::vector<Msg3Grant> grants;
    std::vector<int> values;
    for (const Want &x : wants) {
        Msg3Grant g{};
        g.dl_sf = x.hopping ? x.dl_sf : x.dl_sf + 1; // 16 hops, 17 does not
        g.csi_option = 1;
        int v = msg3_grant_alloc(c, &g);
        ASSERT_GE(v, 0);
        grants.push_back(g);
        values.push_back(v);
        // RAR: E/T/RAPID subheader, then TA 11 bits, grant 20 bits, T-CRNTI.
        uint32_t ta = 5;
        uint8_t pdu[7] = {0x40 | 12,
                          (uint8_t)(ta >> 4),
                          (uint8_t)(((ta & 15) << 4) | ((v >> 16) & 15)),
                          (uint8_t)(v >> 8),
                          (uint8_t)v,
                          0x12,
                          0x34};
        MacPcapInfo info = {};
        info.direction = 1;
        info.rnti_type = 2; // RA-RNTI
        info.rnti = 2;
        info.sfn = (uint16_t)(g.dl_sf / 10);
        info.subframe = (uint8_t)(g.dl_sf % 10);
        lte_pcap_write_mac(w, &info, pdu, sizeof pdu);
    }
    lte_pcap_close(w);
    std::string out =
            run(std::string("tshark -r ") + path +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -T fields -e mac-lte.rar.ul-grant.hopping -e mac-lte.rar.ul-grant.fsrba"
                " -e mac-lte.rar.ul-grant.tmcs -e mac-lte.rar.ul-grant.tcsp"
                " -e mac-lte.rar.ul-grant.ul-delay -e mac-lte.rar.ul-grant.cqi-request"
                " 2>&1");
    unlink(path);
    std::istringstream is(out);
    std::string line;
    size_t k = 0;
    while (std::getline(is, line) && k < grants.size()) {
        if (line.empty() || line[0] < '0' || line[0] > '9')
            continue; // tshark's own notices
        std::istringstream ls(line);
        int hop, fsrba, tmcs, tpc, delay, cqi;
        if (!(ls >> hop >> fsrba >> tmcs >> tpc >> delay >> cqi))
            GTEST_SKIP() << "tshark did not decode the RAR: " << out.substr(0, 400);
        const Msg3Grant &g = grants[k];
        EXPECT_EQ(hop, g.hopping ? 1 : 0);
        int riv = lte_riv_encode(g.rb_start, g.n_rb, 50);
        int riv_w = 10, n_hop = 2; // 50 RBs: 11 RIV bits, 2 hopping bits
        int want = g.hopping
                           ? (g.hop_bits << (riv_w - n_hop)) | (riv & ((1 << (riv_w - n_hop)) - 1))
                           : riv & 0x3FF;
        EXPECT_EQ(fsrba, want);
        EXPECT_EQ(tmcs, 7);
        EXPECT_EQ(tpc, 6 / 2 + 3);
        EXPECT_EQ(delay, g.ul_delay);
        EXPECT_EQ(cqi, 1);
        k++;
    }
    EXPECT_EQ(k, grants.size()) << out;
}

TEST(UlMcs, FromSnrTables)
{
    MacCell mc(25);
    LteCell *c = mc.cell;
    struct Case {
        int kind, qam64, ue_flag, ul64, step_down;
        float snr;
        int expect;
    };
    const Case cases[] = {
            {2, 0, 0, 0, 0, 21.0f, 15}, {2, 0, 0, 0, 0, 10.4f, 7},  {2, 0, 0, 0, 0, -3.0f, 0},
            {1, 0, 0, 0, 0, 34.0f, 28}, {1, 0, 0, 0, 0, 33.0f, 27}, {1, 0, 0, 0, 1, 8.0f, 3},
            {0, 1, 0, 0, 0, 26.0f, 28}, {0, 1, 0, 0, 0, 19.0f, 21}, {0, 1, 0, 0, 0, 10.0f, 11},
            {0, 1, 0, 0, 0, 9.0f, 9},   {0, 0, 0, 0, 0, 30.0f, 24}, {0, 0, 0, 0, 1, 30.0f, 22},
            {0, 0, 0, 1, 0, 19.0f, 20}, {0, 0, 0, 1, 0, 12.0f, 13}, {0, 0, 1, 1, 0, 30.0f, 24},
    };
    for (const Case &k : cases) {
        c->ul_64qam = (uint8_t)k.ul64;
        EXPECT_EQ(ul_mcs_from_snr(c, 0, k.kind, k.qam64, k.ue_flag, k.step_down, 0, k.snr),
                  k.expect)
                << k.kind << " " << k.snr;
    }
    // TTI bundling adds 3.5 dB; the cell's maximum UL MCS limits.
    EXPECT_EQ(ul_mcs_from_snr(c, 1, 2, 0, 0, 0, 0, 6.6f),
              ul_mcs_from_snr(c, 0, 2, 0, 0, 0, 0, 10.1f));
    c->rb_params.ul_max_mcs = 10;
    EXPECT_EQ(ul_mcs_from_snr(c, 0, 1, 0, 0, 0, 0, 34.0f), 10);
}
