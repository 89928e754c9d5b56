// DL UE scheduling of an NR cell: the contention-resolution PDSCH of a UE
// in connection set-up (MAC PDU read by tshark's mac-nr dissector, DCI 1_0
// decoded bit by bit after TS 38.212 7.3.1.2.1, TB size against a model of
// TS 38.214 5.1.3.2 in nr_tbs_model.py), the retransmission of a NACKed
// process, and the scheduler's rules on HARQ reuse, code rate and the
// timing-advance index.
#include "enb/nr_mac/nr_dl_sched.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "nr_mac_pcap.h"
#include "test_util.h"

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

int
ceil_log2(int n)
{
    int b = 0;
    while ((1 << b) < n)
        b++;
    return b;
}

struct Bits {
    const uint8_t *p;
    int pos = 0;
    uint32_t take(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, pos++)
            v = v << 1 | ((p[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

// RIV of TS 38.214 5.1.2.2.2 back to (start, length) over @p n RBs.
void
riv_decode(int riv, int n, int *start, int *len)
{
    int l = riv / n + 1, s = riv % n;
    if (l + s > n) {
        l = n - l + 2;
        s = n - 1 - s;
    }
    *start = s;
    *len = l;
}

using nr_mac_pcap::have_tshark;

// TB sizes of the TS 38.214 model for (N_RE, R x 2048, Qm, layers) groups.
std::vector<int>
model_tbs(const std::vector<int> &args)
{
    std::string cmd = "/usr/bin/python3 " NORVEX_SOURCE_DIR "/tests/enb/nr_mac/nr_tbs_model.py";
    for (int a : args)
        cmd += " " + std::to_string(a);
    std::istringstream in(norvex_test::run_command(cmd));
    std::vector<int> out;
    int v;
    while (in >> v)
        out.push_back(v);
    return out;
}

// What the slot descriptor holds for the UE: its DCI 1_0 fields and PDSCH.
struct UeTx {
    bool dci = false, pdsch = false;
    int size = 0, cs_first = 0;
    uint32_t id, fdra, tdra, vrb, mcs, ndi, rv, harq, dai, tpc, pri, k1;
    int first_rb = 0, n_rb = 0, start_symb = 0, n_symb = 0, mod = 0;
    std::vector<uint8_t> tb;
};

class NrDlSched : public nr_cell_test::NrCellEnb
{
  protected:
    void SetUp() override
    {
        // A standalone cell: the common HARQ-ACK resources of the initial
        // UL BWP exist.
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_FALSE(HasFatalFailure());
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    // A UE whose RRC connection set-up is queued on SRB0 with its
    // contention-resolution identity.
    NrUeCtx *msg4_ue(int ccch_len)
    {
        NrUeCtx *ue = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        EXPECT_NE(ue, nullptr);
        if (!ue)
            return nullptr;
        enb_set_ue_state(&ue->c, UE_STATE_CONN_SETUP);
        ue->ra_ssb_index = 0;
        rbs_set_ue_cri(&ue->c.rbs, cri);
        std::vector<uint8_t> m(ccch_len);
        for (int i = 0; i < ccch_len; i++)
            m[i] = (uint8_t)(0x20 + i);
        ccch = m;
        EXPECT_EQ(rbs_ccch_queue(&ue->c.rbs, m.data(), ccch_len), 1);
        return ue;
    }
    // Runs slots until the UE's DL scheduling succeeds (at most 40), then
    // returns what the slot descriptor carries for it.
    UeTx schedule_once(NrUeCtx *ue, int *outcome)
    {
        NrCell *c = cell();
        RfPort *port = c->cell_common.rf_port;
        UeTx tx;
        const int uspf = 10 << c->ul_mu;
        for (int s = 0; s < 40; s++, step++) {
            const int ul = 5 * uspf + step;
            nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(step + 1) * 23040);
            nr_cell_slot_start(c);
            int r = NR_SCHED_OTR;
            if (nr_dl_can_sched_ue(c, ue->serv_cells[0]) == NR_SCHED_OK)
                r = nr_dl_schedule_ue(c, ue->serv_cells[0], 1000);
            sched_slot = c->cur_slot;
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            port->dl_list = nullptr;
            if (h) {
                rnti = ue->c.rnti;
                out = &tx;
                nr_dl_port_for_each_slot(&h->nr, visit, this);
                nr_dl_port_desc_free(&h->nr);
                tvk_free(h);
            }
            if (r == NR_SCHED_OK || r == NR_SCHED_OK_FULL) {
                *outcome = r;
                step++;
                return tx;
            }
        }
        *outcome = NR_SCHED_OTR;
        return tx;
    }
    static void visit(void *opaque, const NrCell *c, int, int, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrDlSched *>(opaque);
        UeTx &x = *self->out;
        for (int g = 0; g < d->n_pdcch; g++) {
            const NrPdcchGroup &gr = d->pdcch[g];
            for (int e = 0; e < gr.n_entries; e++) {
                const NrPdcchEntry &en = gr.entries[e];
                if (en.rnti != self->rnti)
                    continue;
                // TS 38.212 7.3.1.2.1, C-RNTI / TC-RNTI in the common search
                // space: the frequency field over CORESET#0.
                const int n = c->coreset0_prb_count;
                Bits b{en.payload};
                x.dci = true;
                x.size = en.payload_len;
                x.cs_first = gr.prb_reg[0].start;
                x.id = b.take(1);
                x.fdra = b.take(ceil_log2(n * (n + 1) / 2));
                x.tdra = b.take(4);
                x.vrb = b.take(1);
                x.mcs = b.take(5);
                x.ndi = b.take(1);
                x.rv = b.take(2);
                x.harq = b.take(4);
                x.dai = b.take(2);
                x.tpc = b.take(2);
                x.pri = b.take(3);
                x.k1 = b.take(3);
            }
        }
        for (int p = 0; p < d->n_pdsch; p++) {
            const NrPdschDesc &q = d->pdsch[p];
            if (q.rnti != self->rnti)
                continue;
            x.pdsch = true;
            x.first_rb = q.rb_alloc[0].start;
            x.n_rb = q.n_prb;
            x.start_symb = q.start_symb;
            x.n_symb = q.n_symb;
            x.mod = q.cw[0].mod;
            x.tb.assign(q.cw[0].tb, q.cw[0].tb + q.cw[0].tb_len);
        }
    }
    const uint8_t cri[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::vector<uint8_t> ccch;
    int step = 0;
    int rnti = 0;
    int64_t sched_slot = 0;
    UeTx *out = nullptr;
};

TEST_F(NrDlSched, Msg4CarriesContentionResolutionAndCcchWithMatchingDci)
{
    NrUeCtx *ue = msg4_ue(40);
    ASSERT_NE(ue, nullptr);
    int r;
    const UeTx tx = schedule_once(ue, &r);
    ASSERT_EQ(r, NR_SCHED_OK);
    ASSERT_TRUE(tx.dci);
    ASSERT_TRUE(tx.pdsch);
    NrCell *c = cell();
    NrUeServCell *sc = ue->serv_cells[0];

    // The DCI: format 1_0 of the common-space size, the PDSCH's PRBs over
    // CORESET#0, its HARQ process, MCS and k1.
    EXPECT_EQ(tx.size, c->svc.dci_1_0_size);
    EXPECT_EQ(tx.id, 1u);
    int s0, len;
    riv_decode((int)tx.fdra, c->coreset0_prb_count, &s0, &len);
    EXPECT_EQ(s0 + tx.cs_first, tx.first_rb);
    EXPECT_EQ(len, tx.n_rb);
    EXPECT_EQ(tx.vrb, 0u);
    EXPECT_EQ(tx.rv, 0u);
    EXPECT_EQ(tx.ndi, 1u);
    EXPECT_EQ(tx.dai, 0u); // first PDSCH of its HARQ-ACK slot
    EXPECT_EQ(tx.tpc, 1u);
    const NrDlDataTransfer *d = &sc->dl_harq[tx.harq];
    EXPECT_EQ(d->state, (uint32_t)DL_DT_WAIT_ACK);
    EXPECT_EQ(tx.k1 + 1, d->k1);
    const NrPdschTdra &row = c->harq.pdsch_tdra[tx.tdra];
    EXPECT_EQ(row.start_symb, tx.start_symb);
    EXPECT_EQ(row.n_symb, tx.n_symb);
    // TS 38.214 5.1.3.1: DCI 1_0 with TC-RNTI uses the 64QAM table.
    const NrMcsTable &mt = nr_mcs_tables[NR_MCS_TABLE_64QAM];
    EXPECT_EQ(tx.mod, mt.qm[tx.mcs] / 2);

    // The HARQ-ACK frame: its common PUCCH resource is the DCI's indicator,
    // with the PDSCH in its occasion.
    const int pos = (int)(d->an_slot % ue->ue_an_alloc_idx_count);
    const NrAnSlotFrame *f = nr_ue_get_ansf(ue, pos);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pucch_pool, NR_AN_POOL_COMMON);
    EXPECT_EQ(f->pri, tx.pri);
    EXPECT_EQ(f->pucch_rsc, d->pucch_rsc);
    EXPECT_EQ(f->occ[0].n_pdsch, 1);
    EXPECT_EQ(f->occ[0].dl_harq[0], (int8_t)tx.harq);
    EXPECT_EQ(nr_ansf_convert_slot(c->mu, sched_slot, c->ul_mu) + d->k1, d->an_slot);

    // TB size after TS 38.214 5.1.3.2: DMRS on symbol 2 (and the additional
    // positions of mapping type A), one layer.
    const int n_re_prb =
            nr_get_n_re_per_prb(tx.start_symb, tx.n_symb, row.mapping_type, c->dmrs_type_a_pos,
                                d->dmrs_add_pos, 1, 0, d->dmrs_cdm_groups, 0, 0, 0);
    const std::vector<int> m = model_tbs({n_re_prb * tx.n_rb, mt.rate[tx.mcs], mt.qm[tx.mcs], 1});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ((int)tx.tb.size(), m[0]);
    EXPECT_GE((int)tx.tb.size(), 7 + 2 + 40);
    EXPECT_FALSE(rbs_ue_cri_pending(&ue->c.rbs, nullptr));

    // The MAC PDU: UE Contention Resolution Identity, the CCCH SDU, padding.
    if (!have_tshark())
        NORVEX_SKIP("tshark is missing");
    const std::string v = nr_mac_pcap::tshark_view(tx.tb, ue->c.rnti, 1);
    EXPECT_EQ(v.find("Malformed"), std::string::npos) << v;
    const size_t p_cri = v.find("UE Contention Resolution Identity");
    const size_t p_ccch = v.find("CCCH");
    const size_t p_pad = v.find("Padding");
    ASSERT_NE(p_cri, std::string::npos) << v;
    ASSERT_NE(p_ccch, std::string::npos) << v;
    EXPECT_LT(p_cri, p_ccch) << v;
    if (tx.tb.size() > 7 + 2 + 40) {
        EXPECT_NE(p_pad, std::string::npos) << v;
    }
    EXPECT_NE(v.find("UE Contention Resolution Identity: 112233445566"), std::string::npos) << v;
    // The SDU bytes follow their subheader (LCID 0, 8-bit L).
    ASSERT_EQ(tx.tb[7], 0);
    ASSERT_EQ(tx.tb[8], 40);
    EXPECT_EQ(std::vector<uint8_t>(tx.tb.begin() + 9, tx.tb.begin() + 49), ccch);
}

// A CCCH message too long for the CORESET#0 window at the access MCS goes
// whole at a higher MCS (TB size after the TS 38.214 model, the SDU with
// its 16-bit length after the contention-resolution identity); one that
// not even the highest MCS of the table fits in the window can never be
// sent: the UE is released at once instead of waiting for its timers.
TEST_F(NrDlSched, CcchTooLongForTheAccessMcs)
{
    NrCell *c = cell();
    int r;
    NrUeCtx *probe = msg4_ue(40);
    ASSERT_NE(probe, nullptr);
    const UeTx base = schedule_once(probe, &r);
    ASSERT_EQ(r, NR_SCHED_OK);
    const NrUeServCell *psc = probe->serv_cells[0];
    const NrDlDataTransfer *pd = &psc->dl_harq[base.harq];
    const NrPdschTdra &row = c->harq.pdsch_tdra[base.tdra];
    const int n_re_prb =
            nr_get_n_re_per_prb(base.start_symb, base.n_symb, row.mapping_type, c->dmrs_type_a_pos,
                                pd->dmrs_add_pos, 1, 0, pd->dmrs_cdm_groups, 0, 0, 0);
    const NrMcsTable &mt = nr_mcs_tables[NR_MCS_TABLE_64QAM];
    const int w = c->coreset0_prb_count;
    // Bytes the whole window carries at an MCS (TB bits less the CRC).
    auto window_bytes = [&](int mcs) {
        return (int)((int64_t)mt.qm[mcs] * mt.rate[mcs] * n_re_prb * w / 2048 - 24) / 8;
    };
    ASSERT_LT(base.mcs, (uint32_t)mt.last);
    const int long_len = window_bytes((int)base.mcs) + 16 - 7 - 3;
    ASSERT_LT(long_len + 7 + 3, window_bytes(mt.last) * 9 / 10);
    nr_ue_free(probe);

    NrUeCtx *ue = msg4_ue(long_len);
    ASSERT_NE(ue, nullptr);
    const UeTx tx = schedule_once(ue, &r);
    ASSERT_EQ(r, NR_SCHED_OK);
    ASSERT_TRUE(tx.pdsch);
    EXPECT_GT(tx.mcs, base.mcs);
    EXPECT_LE(tx.n_rb, w);
    const std::vector<int> m = model_tbs({n_re_prb * tx.n_rb, mt.rate[tx.mcs], mt.qm[tx.mcs], 1});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ((int)tx.tb.size(), m[0]);
    // TS 38.321 6.1.2: LCID 0 with F = 1, 16-bit L.
    ASSERT_GE(tx.tb.size(), (size_t)(10 + long_len));
    EXPECT_EQ(tx.tb[7], 0x40);
    EXPECT_EQ(tx.tb[8] << 8 | tx.tb[9], long_len);
    EXPECT_EQ(std::vector<uint8_t>(tx.tb.begin() + 10, tx.tb.begin() + 10 + long_len), ccch);
    EXPECT_FALSE(ue_is_being_removed(&ue->c));
    nr_ue_free(ue);

    const int too_long = window_bytes(mt.last) + 100;
    NrUeCtx *big = msg4_ue(too_long);
    ASSERT_NE(big, nullptr);
    const UeTx none = schedule_once(big, &r);
    EXPECT_NE(r, NR_SCHED_OK);
    EXPECT_FALSE(none.pdsch);
    EXPECT_TRUE(ue_is_being_removed(&big->c));
    EXPECT_TRUE(rbs_ccch_pending(&big->c.rbs));
}

TEST_F(NrDlSched, NackedProcessIsRetransmittedFirst)
{
    NrUeCtx *ue = msg4_ue(20);
    ASSERT_NE(ue, nullptr);
    int r;
    const UeTx first = schedule_once(ue, &r);
    ASSERT_EQ(r, NR_SCHED_OK);
    NrUeServCell *sc = ue->serv_cells[0];
    NrDlDataTransfer *d = &sc->dl_harq[first.harq];
    // A NACK: the process waits for its retransmission at RV 2, and new data
    // waits on SRB0.
    d->state = DL_DT_WAIT_RETX;
    d->cw[0].rv_idx = 2;
    nr_ue_release_ansf(ue, (int)(d->an_slot % ue->ue_an_alloc_idx_count));
    rbs_set_ue_cri(&ue->c.rbs, cri);
    const uint8_t more[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(rbs_ccch_queue(&ue->c.rbs, more, 10), 1);
    const UeTx again = schedule_once(ue, &r);
    ASSERT_EQ(r, NR_SCHED_OK);
    ASSERT_TRUE(again.pdsch);
    EXPECT_EQ(again.harq, first.harq);
    EXPECT_EQ(again.ndi, first.ndi);
    EXPECT_EQ(again.rv, 2u);
    EXPECT_EQ(again.mcs, first.mcs);
    EXPECT_EQ(again.tb, first.tb);
    EXPECT_EQ(d->cw[0].n_retx, 1);
    EXPECT_TRUE(rbs_ccch_pending(&ue->c.rbs));
}

TEST(NrDlSchedRules, HarqReuseGuardByNumerology)
{
    const int64_t wrap = 10240 << 1;
    // Numerology 1: one slot after the transmission is too early, two are not.
    EXPECT_FALSE(nr_dl_harq_reusable(1, 101, 100, wrap));
    EXPECT_TRUE(nr_dl_harq_reusable(1, 102, 100, wrap));
    // Across the counter's wrap.
    EXPECT_TRUE(nr_dl_harq_reusable(1, 1, wrap - 1, wrap));
    // Numerology 5 waits 6 slots, 6 waits 13.
    EXPECT_FALSE(nr_dl_harq_reusable(5, 106, 100, 10240 << 5));
    EXPECT_TRUE(nr_dl_harq_reusable(5, 107, 100, 10240 << 5));
    EXPECT_FALSE(nr_dl_harq_reusable(6, 113, 100, 10240 << 6));
    EXPECT_TRUE(nr_dl_harq_reusable(6, 114, 100, 10240 << 6));
}

TEST(NrDlSchedRules, CodeRateAbove1944LowersTheMcs)
{
    // QPSK (MCS 9 of the 64QAM table), 4096 REs, one layer:
    // 8 x 972 x 2048 / (4096 x 2) = 1944 exactly.
    int tb = 972;
    EXPECT_EQ(nr_dl_limit_code_rate(NR_MCS_TABLE_64QAM, 9, 4096, 1, &tb), 9);
    EXPECT_EQ(tb, 972);
    tb = 973; // 1946 / 2048 > 1944
    const int mcs = nr_dl_limit_code_rate(NR_MCS_TABLE_64QAM, 9, 4096, 1, &tb);
    EXPECT_LT(mcs, 9);
    EXPECT_LE((int64_t)8 * tb * 2048, (int64_t)1944 * 4096 * 2);
    // Never across a modulation order: MCS 10 is the first 16QAM one.
    tb = 100000;
    EXPECT_EQ(nr_dl_limit_code_rate(NR_MCS_TABLE_64QAM, 10, 4096, 1, &tb), 10);
}

TEST(NrDlSchedRules, TimingAdvanceIndex)
{
    EXPECT_EQ(nr_dl_ta_command_index(0, 16), 31);
    EXPECT_EQ(nr_dl_ta_command_index(123, 0), 31);
    EXPECT_EQ(nr_dl_ta_command_index(24, 16), 33); // 1.5 rounds to 2
    EXPECT_EQ(nr_dl_ta_command_index(-24, 16), 29);
    EXPECT_EQ(nr_dl_ta_command_index(10000, 16), 63);
    EXPECT_EQ(nr_dl_ta_command_index(-10000, 16), 0);
}

TEST(NrDlSchedRules, TbSizeMatchesTheModel)
{
    // A spread of allocations over the three regimes of TS 38.214 5.1.3.2
    // (table, one segment, several code blocks) and code rates around 1/4.
    struct C {
        int table, mcs, n_re, layers;
    };
    const C cases[] = {{0, 0, 12 * 7, 1},     {0, 5, 132 * 10, 1},   {0, 9, 144 * 24, 1},
                       {0, 27, 156 * 273, 2}, {1, 27, 156 * 273, 4}, {2, 3, 132 * 51, 1},
                       {0, 4, 132 * 106, 1},  {1, 15, 120 * 66, 2}};
    std::vector<int> args;
    for (const C &c : cases) {
        const NrMcsTable &t = nr_mcs_tables[c.table];
        args.insert(args.end(), {c.n_re, t.rate[c.mcs], t.qm[c.mcs], c.layers});
    }
    const std::vector<int> m = model_tbs(args);
    ASSERT_EQ(m.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < m.size(); i++) {
        int bg2;
        EXPECT_EQ(nr_dl_tb_len(cases[i].table, cases[i].mcs, cases[i].n_re, cases[i].layers, &bg2),
                  m[i])
                << "case " << i;
    }
}

} // namespace
