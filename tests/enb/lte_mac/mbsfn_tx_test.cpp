// MBMS on the PMCH of MBSFN subframes, on a hand-made MBSFN layout: the MCH
// MAC PDUs are read back with a TS 36.321 6.1.2 subheader parser and the
// RLC UM PDUs inside them with a TS 36.322 6.2.1.3 reassembler written out
// here, and compared with the packets queued on the sessions.
#include "../lte_cell/lte_cell_fixture.h"

#include "common/pcap.h"
#include "common/timer.h"
#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_mac/mac_sched.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_mod.h"
#include "libltephy/lte_subframe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using enb_test::LteCellTest;
using enb_test::si_keys;

struct SubPdu {
    int lcid;
    std::vector<uint8_t> data;
};

// MCH MAC PDU: R/R/E/LCID subheaders, with F/L except on the last one and
// on padding (LCID 31), then the payloads in order.
std::vector<SubPdu>
parse_mch(const uint8_t *p, int len)
{
    std::vector<SubPdu> out;
    std::vector<std::pair<int, int>> heads; // lcid, length (-1: the rest)
    int i = 0;
    for (;;) {
        EXPECT_LT(i, len);
        if (i >= len)
            return {};
        const int e = p[i] >> 5 & 1, lcid = p[i] & 31;
        i++;
        if (lcid == 31) {
            if (!e)
                break;
            continue;
        }
        if (!e) {
            heads.push_back({lcid, -1});
            break;
        }
        int l = p[i] & 0x7F;
        if (p[i] & 0x80) {
            l = (p[i] & 0x7F) << 8 | p[i + 1];
            i++;
        }
        i++;
        heads.push_back({lcid, l});
    }
    for (auto [lcid, l] : heads) {
        int n = l < 0 ? len - i : l;
        EXPECT_LE(i + n, len);
        if (i + n > len)
            return {};
        out.push_back({lcid, std::vector<uint8_t>(p + i, p + i + n)});
        i += n;
    }
    return out;
}

// LTE RLC UM receiver with 5-bit SNs and 11-bit LIs, without losses.
struct UmRx {
    std::vector<std::vector<uint8_t>> sdus;
    std::vector<uint8_t> partial;
    int next_sn = -1;

    void pdu(const std::vector<uint8_t> &d)
    {
        ASSERT_FALSE(d.empty());
        const int fi = d[0] >> 6, sn = d[0] & 31;
        if (next_sn >= 0) {
            EXPECT_EQ(sn, next_sn);
        }
        next_sn = (sn + 1) & 31;
        int e = d[0] >> 5 & 1;
        size_t pos = 1;
        std::vector<int> li;
        int bit = 8; // bit position of the next E/LI pair
        while (e) {
            auto get = [&](int nbits) {
                int v = 0;
                for (int k = 0; k < nbits; k++, bit++)
                    v = v << 1 | (d[(size_t)bit / 8] >> (7 - bit % 8) & 1);
                return v;
            };
            e = get(1);
            li.push_back(get(11));
        }
        pos = ((size_t)bit + 7) / 8;
        std::vector<std::vector<uint8_t>> seg;
        for (int l : li) {
            seg.emplace_back(d.begin() + (long)pos, d.begin() + (long)pos + l);
            pos += (size_t)l;
        }
        seg.emplace_back(d.begin() + (long)pos, d.end());
        for (size_t k = 0; k < seg.size(); k++) {
            const bool first_cont = k == 0 && (fi & 2);
            const bool last_open = k + 1 == seg.size() && (fi & 1);
            if (!first_cont)
                partial.clear();
            partial.insert(partial.end(), seg[k].begin(), seg[k].end());
            if (!last_open) {
                sdus.push_back(partial);
                partial.clear();
            }
        }
    }
};

MbsfnSfConfig
every_frame(const char *bits)
{
    MbsfnSfConfig c = {};
    for (size_t i = 0; i < strlen(bits); i++)
        if (bits[i] == '1')
            c.bits |= 1u << (31 - i);
    return c;
}

struct Tx {
    int frame;
    LtePdschEntry e;         // its range lists are gone with the node
    int n_ranges, rb0, n_rb; // the first slot's PRB ranges
    std::vector<uint8_t> tb;
};

class MbsfnTxTest : public LteCellTest
{
  protected:
    EnbCtx *enb = nullptr;

    void TearDown() override
    {
        if (cell)
            mbms_cell_free(cell);
        if (enb) {
            lte_timer_wheel_end(&enb->wheel);
            cell->cell_common.enb = nullptr;
            free(enb);
        }
        LteCellTest::TearDown();
    }
    // One area (id 5) on subframe 1 of every frame, CSA period 32 frames,
    // MCCH every 32 frames, one PMCH over @p pmch_sf subframes of each CSA
    // period with an MCH scheduling period of 2^@p msp_log2 frames, and
    // @p n_sessions sessions (LCIDs 1, 2, ...).
    MbsfnArea *layout(int pmch_sf, int msp_log2, int n_sessions, const std::string &extra = "")
    {
        if (!make(si_keys() +
                  ", mbms: { synchronization_area_id: 1, service_area_id_list: [1],"
                  " sib13_periodicity: 32, notification_config: {"
                  " notification_repetition_coeff: 2, notification_offset: 0,"
                  " notification_sf_index: 1 }" +
                  extra + " }"))
            return nullptr;
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        if (lte_timer_wheel_init(&enb->wheel, 64, 0) != 0)
            return nullptr;
        cell->cell_common.enb = enb;
        MbmsCellConfig *mb = cell->mbms;
        mb->areas = static_cast<MbsfnArea *>(tvk_mallocz(sizeof(MbsfnArea)));
        mb->n_areas = 1;
        MbsfnArea *a = &mb->areas[0];
        a->area_id = 5;
        a->non_mbsfn_len = 2;
        a->mcch_rep_log2 = 5;
        a->mcch_mod_log2 = 9;
        a->csa_period_log2 = 5;
        a->signalling_mcs = 0; // MCS 2
        a->csa[0] = every_frame("100000");
        a->n_csa = 1;
        a->pmch = static_cast<MbmsPmch *>(tvk_mallocz(sizeof(MbmsPmch)));
        a->n_pmch = 1;
        MbmsPmch *p = &a->pmch[0];
        p->data_mcs = 10;
        p->msp_log2 = msp_log2;
        p->sf_per_csa = pmch_sf;
        p->sessions = static_cast<PmchSession *>(tvk_mallocz(sizeof(PmchSession) * n_sessions));
        p->n_sessions = n_sessions;
        for (int s = 0; s < n_sessions; s++) {
            PmchSession *x = &p->sessions[s];
            const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
            memcpy(x->plmn, plmn, 3);
            x->service_id[2] = (uint8_t)(s + 1);
            x->session_id = -1;
            x->lcid = (uint8_t)(s + 1);
        }
        char err[MBMS_ERR_LEN] = {};
        EXPECT_EQ(mbms_update_config(cell, 0, 0, err, sizeof err), 0) << err;
        return a;
    }
    // Runs subframe 1 of @p frame as an MBSFN subframe; the PMCH entries.
    std::vector<Tx> run(int frame)
    {
        auto *n = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        init_list_head(&n->link);
        n->desc.is_mbsfn = 1;
        n->desc.frame = (uint16_t)frame;
        n->desc.subframe = 1;
        cell->tti.node = n;
        cell->tti.dl_tti = 10 * frame + 1;
        mbsfn_subframe_process(cell);
        std::vector<Tx> out;
        for (int i = 0; i < n->desc.n_pdsch; i++) {
            const LtePdschEntry &e = n->desc.pdsch[i];
            const uint8_t *d = static_cast<const uint8_t *>(tvk_ref_data(e.cw[0].tb_buf));
            const RbAlloc &r = e.rb_alloc[0];
            out.push_back({frame, e, r.n_ranges, r.n_ranges > 0 ? r.ranges[0].start : -1,
                           r.n_ranges > 0 ? r.ranges[0].len : -1,
                           std::vector<uint8_t>(d, d + e.cw[0].tb_len)});
        }
        cell->tti.node = nullptr;
        lte_dl_sf_node_free(n);
        return out;
    }
    static std::vector<uint8_t> packet(int k, int len)
    {
        std::vector<uint8_t> v((size_t)len);
        for (int i = 0; i < len; i++)
            v[(size_t)i] = (uint8_t)(k * 31 + i);
        return v;
    }
};

// One MCH scheduling period of 32 subframes: the first carries the MCH
// scheduling information (session 1's stop value where its data ended,
// 2047 for the idle session 2) and the MCCH, the data continues in the
// next subframes and nothing is sent once it is out; the next period
// starts again with a fresh MCCH (SN 0) and both sessions idle.
TEST_F(MbsfnTxTest, SchedulingPeriodCarriesMcchMsiAndTheQueuedPackets)
{
    MbsfnArea *a = layout(32, 5, 2);
    ASSERT_NE(a, nullptr);
    MbmsPmch *p = &a->pmch[0];
    ASSERT_EQ(p->sf_per_msp, 32);
    std::vector<std::vector<uint8_t>> sent;
    for (int k = 0; k < 5; k++) {
        sent.push_back(packet(k, 300));
        ASSERT_EQ(mbms_session_push(&p->sessions[0], 0, sent.back().data(), 300), 0);
    }

    UmRx rx;
    int last_with_data = -1;
    int64_t mtch_bytes = 0;
    std::vector<uint8_t> msi;
    for (int frame = 0; frame < 32; frame++) {
        const std::vector<Tx> tx = run(frame);
        if (tx.empty())
            continue;
        ASSERT_EQ(tx.size(), 1u);
        const Tx &t = tx[0];
        EXPECT_EQ(t.e.tx_mode, PDSCH_TX_PMCH);
        EXPECT_EQ(t.e.rnti, 5) << "N_ID^MBSFN";
        EXPECT_EQ(t.e.n_codeword, 1);
        EXPECT_EQ(t.n_ranges, 1);
        EXPECT_EQ(t.rb0, 0);
        EXPECT_EQ(t.n_rb, 50);
        EXPECT_EQ(t.e.cw[0].tb_len, p->tbs[frame]);
        // The first subframe at the signalling MCS 2, the others at MCS 10.
        EXPECT_EQ(t.e.cw[0].mod, frame == 0 ? LTE_MOD_QPSK : LTE_MOD_16QAM);
        const std::vector<SubPdu> sub = parse_mch(t.tb.data(), (int)t.tb.size());
        ASSERT_FALSE(sub.empty());
        size_t k = 0;
        if (frame == 0) {
            ASSERT_GE(sub.size(), 3u);
            EXPECT_EQ(sub[0].lcid, 30);
            msi = sub[0].data;
            EXPECT_EQ(sub[1].lcid, 0);
            ASSERT_EQ((int)sub[1].data.size(), a->mcch.msg_len + 1);
            EXPECT_EQ(sub[1].data[0], 0x00) << "FI 00, E 0, SN 0";
            EXPECT_EQ(memcmp(sub[1].data.data() + 1, a->mcch.msg, (size_t)a->mcch.msg_len), 0);
            k = 2;
        }
        for (; k < sub.size(); k++) {
            EXPECT_EQ(sub[k].lcid, 1) << "frame " << frame;
            rx.pdu(sub[k].data);
            mtch_bytes += (int64_t)sub[k].data.size();
            last_with_data = frame;
        }
    }
    EXPECT_EQ(rx.sdus, sent);
    ASSERT_GT(last_with_data, 0);
    // TS 36.321 6.1.3.7: LCID (5 bits) and Stop MTCH (11 bits) per MTCH.
    ASSERT_EQ(msi.size(), 4u);
    EXPECT_EQ(msi[0] >> 3, 1);
    EXPECT_EQ((msi[0] & 7) << 8 | msi[1], last_with_data);
    EXPECT_EQ(msi[2] >> 3, 2);
    EXPECT_EQ((msi[2] & 7) << 8 | msi[3], 2047);
    EXPECT_EQ(cell->mbms->tx_bytes, p->sessions[0].period_bytes);
    // No whole period yet: no measured rate.
    EXPECT_FALSE(p->sessions[0].rate_valid);

    const std::vector<Tx> next = run(32);
    // The period that ended is the service's measured rate: the MTCH bytes
    // read from its subframes.
    EXPECT_TRUE(p->sessions[0].rate_valid);
    EXPECT_EQ(p->sessions[0].rate_bytes, mtch_bytes);
    EXPECT_TRUE(p->sessions[1].rate_valid);
    EXPECT_EQ(p->sessions[1].rate_bytes, 0);
    ASSERT_EQ(next.size(), 1u);
    const std::vector<SubPdu> sub = parse_mch(next[0].tb.data(), (int)next[0].tb.size());
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[0].lcid, 30);
    const std::vector<uint8_t> idle = {1 << 3 | 7, 0xFF, 2 << 3 | 7, 0xFF};
    EXPECT_EQ(sub[0].data, idle);
    EXPECT_EQ(sub[1].lcid, 0);
    EXPECT_EQ(sub[1].data[0] & 31, 0) << "the MCCH numbering restarts";
    EXPECT_TRUE(run(33).empty());
}

// MCCH every 32 frames in an MCH scheduling period of 64 frames: the MCCH
// goes into the first PMCH subframe of frames 0 and 32; only frame 0 opens
// a period (with its scheduling information).
TEST_F(MbsfnTxTest, McchRepeatsInsideALongerSchedulingPeriod)
{
    MbsfnArea *a = layout(32, 6, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->pmch[0].sf_per_msp, 64);
    std::vector<int> mcch_frames, msi_frames;
    for (int frame = 0; frame < 128; frame++)
        for (const Tx &t : run(frame))
            for (const SubPdu &s : parse_mch(t.tb.data(), (int)t.tb.size())) {
                if (s.lcid == 0)
                    mcch_frames.push_back(frame);
                if (s.lcid == 30)
                    msi_frames.push_back(frame);
            }
    EXPECT_EQ(mcch_frames, (std::vector<int>{0, 32, 64, 96}));
    EXPECT_EQ(msi_frames, (std::vector<int>{0, 64}));
}

// use_precise_timestamp with 8 queues: the periods serve queues 1, 2, 3;
// what a period could not carry is dropped at its end and counted once.
TEST_F(MbsfnTxTest, PreciseTimestampQueuesAndPeriodOverflow)
{
    MbsfnArea *a = layout(4, 5, 1, ", use_precise_timestamp: true, msp_fifo_size: 8");
    ASSERT_NE(a, nullptr);
    MbmsPmch *p = &a->pmch[0];
    PmchSession *s = &p->sessions[0];
    ASSERT_EQ(s->n_queues, 8);
    // Queue 2 filled to its bound with 10-byte packets: more than its
    // period carries once the RLC length indicators, the MAC headers, the
    // MCCH and the scheduling information are in.
    int pushed = 0;
    const std::vector<uint8_t> pk = packet(1, 10);
    while (mbms_session_push(s, 2, pk.data(), 10) == 0)
        pushed++;
    ASSERT_GT(pushed, 0);
    const std::vector<uint8_t> small = packet(2, 40);
    ASSERT_EQ(mbms_session_push(s, 3, small.data(), 40), 0);

    std::vector<int> queues;
    for (int frame = 0; frame < 96; frame++) {
        run(frame);
        if (frame % 32 == 0)
            queues.push_back(p->cur_queue);
        if (frame == 32) {
            EXPECT_EQ(p->period_overflow, 1u) << "queue 2 could not be carried";
        }
    }
    EXPECT_EQ(queues, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(p->period_overflow, 1u) << "queue 3 went out whole";
    EXPECT_EQ(s->queue_bytes[2], 0);
    EXPECT_EQ(s->queue_bytes[3], 0);
    EXPECT_EQ(s->queued_mem, 0);
}

// A subframe of the reserved MBSFN configuration carries nothing, and no
// MBSFN subframe gets unicast DL.
TEST_F(MbsfnTxTest, ReservedSubframeCarriesNothingAndMbsfnHasNoUnicastDl)
{
    MbsfnArea *a = layout(32, 5, 1);
    ASSERT_NE(a, nullptr);
    MbmsCellConfig *mb = cell->mbms;
    mb->map[10 * 3 + 6] = MBSFN_RESERVED_AREA + 1;
    auto *n = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
    init_list_head(&n->link);
    n->desc.is_mbsfn = 1;
    cell->tti.node = n;
    cell->tti.dl_tti = 36;
    SchedTtiRecord rec = {};
    mbms_pmch_process(cell, &rec);
    EXPECT_EQ(n->desc.n_pdsch, 0);
    EXPECT_EQ(rec.dl_allowed, 0);
    EXPECT_EQ(rec.dl_count, 0);
    cell->tti.node = nullptr;
    lte_dl_sf_node_free(n);
    EXPECT_EQ(run(0).size(), 1u) << "the area's own subframe is sent";
}

// tshark's MAC-LTE dissector reads the first subframe of a period as an
// MCH PDU (M-RNTI): the MCH scheduling information with its stop values,
// the MCCH decoded by the LTE RRC dissector, then the MTCH.
TEST_F(MbsfnTxTest, TsharkDecodesTheMchPdu)
{
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    MbsfnArea *a = layout(32, 5, 2);
    ASSERT_NE(a, nullptr);
    const std::vector<uint8_t> pk = packet(3, 60);
    ASSERT_EQ(mbms_session_push(&a->pmch[0].sessions[0], 0, pk.data(), 60), 0);
    const std::vector<Tx> tx = run(0);
    ASSERT_EQ(tx.size(), 1u);
    char path[] = "/tmp/mbsfn_tx_pcap_XXXXXX";
    close(mkstemp(path));
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    PcapWriter *w = lte_pcap_open(&pp);
    ASSERT_NE(w, nullptr);
    MacPcapInfo info = {};
    info.direction = 1;
    info.rnti_type = 6; // M-RNTI
    info.rnti = 0xFFFD;
    lte_pcap_write_mac(w, &info, tx[0].tb.data(), (int)tx[0].tb.size());
    lte_pcap_close(w);
    std::string out;
    {
        const std::string cmd =
                "tshark -r " + std::string(path) +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -o mac-lte.attempt_rrc_decode:TRUE -V 2>&1";
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    unlink(path);
    if (out.find("MAC-LTE") == std::string::npos)
        GTEST_SKIP() << "tshark did not decode MAC-LTE: " << out.substr(0, 300);
    auto has = [&](const std::string &t) { return out.find(t) != std::string::npos; };
    char mcch[64];
    snprintf(mcch, sizeof mcch, "(MCCH:%d bytes)", a->mcch.msg_len + 1);
    EXPECT_TRUE(has("MAC-LTE MCH: (MCH Scheduling Information:4 bytes) " + std::string(mcch) +
                    " (1:61 bytes) (Padding:remainder)"))
            << out;
    EXPECT_TRUE(has("LCID: 1 (0x01)\n        .... .000 0000 0000 = Stop MTCH: 0")) << out;
    EXPECT_TRUE(has("Stop MTCH: 2047 (MTCH is not scheduled)")) << out;
    EXPECT_FALSE(has("Malformed")) << out;
}

} // namespace
