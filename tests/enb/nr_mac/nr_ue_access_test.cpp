// An NR UE's connection set-up through the whole NR MAC of an in-process
// cell, slot after slot as the engine runs it (slot start, scheduler, DL
// preparation): a detected preamble, the random-access response, msg3
// with RRCSetupRequest, msg4 with the contention-resolution identity and
// RRCSetup (read by tshark), its HARQ-ACK on PUCCH, an SR on PUCCH, the UL
// grant it brings and the PUSCH carrying RRCSetupComplete on SRB1. The
// demodulator's part is played by the test: it returns the results the
// UE's transmissions would give in the records the cell prepared.
#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "nr_mac_pcap.h"
#include "test_util.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_pucch_grid.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_pucch_rx.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"
#include "libcutils/stack.h"
#include "libltephy/nr_ul_rx.h"
#include "libltephy/phy_lib.h"
#include "network/cn_select.h"
#include "network/network.h"

#include <gtest/gtest.h>
#include <regex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// UL MAC subheader LCIDs (TS 38.321 Table 6.2.1-2).
constexpr uint8_t kLcidCcch48 = 52;
constexpr uint8_t kLcidPadding = 63;

struct MemLog {
    MemLog()
    {
        log = lte_log_new(0);
        f = open_memstream(&buf, &size);
        log->file = f;
        for (int l : {LOG_LAYER_PHY, LOG_LAYER_MAC, LOG_LAYER_RRC})
            lte_log_set_level(log, l, LOG_LEVEL_DEBUG);
    }
    ~MemLog()
    {
        log->file = nullptr;
        fclose(f);
        free(buf);
        lte_log_free(log);
    }
    MemLog(const MemLog &) = delete;
    MemLog &operator=(const MemLog &) = delete;
    std::string text()
    {
        fflush(f);
        return std::string(buf, size);
    }
    LogCtx *log = nullptr;
    FILE *f = nullptr;
    char *buf = nullptr;
    size_t size = 0;
};

// UPER of a UL message given in its text form.
std::vector<uint8_t>
uper(const ASN1Type *type, const std::string &text)
{
    void *v = nullptr;
    ASN1Error err = {};
    EXPECT_GE(asn1_gser_decode(&v, type, text.c_str(), text.size(), &err), 0) << err.message;
    uint8_t *buf = nullptr;
    const int64_t n = v ? asn1_uper_encode(&buf, type, v) : -1;
    if (v)
        asn1_free_value(type, v);
    EXPECT_GT(n, 0);
    std::vector<uint8_t> out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

// The text form of a DL-CCCH PDU.
std::string
dl_ccch_text(const std::vector<uint8_t> &pdu)
{
    void *v = nullptr;
    ASN1Error err = {};
    if (asn1_uper_decode(&v, asn1_type_nr_rrc_DL_CCCH_Message, pdu.data(), pdu.size(), &err) < 0)
        return "undecodable: " + std::string(err.message);
    char *text = nullptr;
    const int64_t n = asn1_gser_encode_default(&text, asn1_type_nr_rrc_DL_CCCH_Message, v);
    asn1_free_value(asn1_type_nr_rrc_DL_CCCH_Message, v);
    std::string out(text, text + (n > 0 ? n : 0));
    asn1_free(text);
    return out;
}

// What the test UE has received and sent.
struct UeSide {
    std::vector<uint8_t> msg3_ccch; // the UL-CCCH SDU of msg3
    std::vector<uint8_t> msg4;      // the first DL MAC PDU of the UE
    int msg4_pdsch = 0;             // PDSCHs of the UE seen
    int harq_acks = 0;              // HARQ-ACK bits sent (all ACK)
    bool want_sr = false;           // signal an SR at the next occasion
    int srs_sent = 0;               // SRs signalled
    std::vector<uint8_t> ul_dcch;   // the UL-DCCH message to send on SRB1
    int ul_dcch_sent = 0;           // PUSCHs that carried it
    int ul_grants = 0;              // PUSCHs of the UE after msg3
};

class NrUeAccess : public NrCellEnb
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
    void TearDown() override
    {
        for (NrPuschDesc &d : pusch)
            nr_pusch_rx_free(&d);
        pusch.clear();
        // Unanswered PUCCH records go back unreceived.
        flush_pucch(true);
        if (enb) {
            cell()->cell_common.log = saved_log;
            if (saved_net) {
                enb->net = saved_net;
                free(net);
            }
        }
        NrCellEnb::TearDown();
    }
    void start()
    {
        // The test cell with an SR occasion every 10 slots.
        std::string keys = nr_cell_test::nr_cell_keys;
        const size_t at = keys.find("sr_period: 0");
        ASSERT_NE(at, std::string::npos);
        keys.replace(at, 12, "sr_period: 10");
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        saved_log = cell()->cell_common.log;
        cell()->cell_common.log = mlog.log;
        ASSERT_EQ(cell()->sa, 1);
        // An AMF association serving the cell's PLMN, set up.
        saved_net = enb->net;
        net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        init_list_head(&net->cn_list);
        node.type = CN_TYPE_AMF;
        memcpy(plmn.plmn, cell()->plmn_list[0].ids[0].plmn, 3);
        node.served.plmn_support = &plmn;
        node.served.plmn_support_count = 1;
        node.setup_done = 1;
        list_add_tail(&node.link, &net->cn_list);
        enb->net = net;
        // The receive side's start-up records.
        take_records();
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }

    // One slot as the engine runs it, announced UL slot @p u, with the
    // results of the UL slots already received handed back first.
    void run_slot(int64_t u)
    {
        NrCell *c = cell();
        const int uspf = 10 << c->ul_mu;
        nr_cell_slot_event(c, (int)((u / uspf) % 1024), (int)(u % uspf), (u + 1) * 30720);
        deliver_received();
        nr_cell_slot_start(c);
        nr_mac_scheduler(c);
        take_records();
        nr_prepare_dl_tx(c);
        RfPort *port = c->cell_common.rf_port;
        if (EnbDlPortList *h = port->dl_list) {
            port->dl_list = nullptr;
            nr_dl_port_for_each_slot(&h->nr, visit, this);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
    }
    // The work of the slots the cell prepared, kept until their slot has
    // been received.
    void take_records()
    {
        NrCell *c = cell();
        int idx = 0;
        while (dsu_ring_read_wait(c->demod_ring, &idx, 0) > 0) {
            NrUlRxSlot *r = &c->ul_rx_slots[idx];
            for (int i = 0; i < r->n_pusch; i++) {
                pusch.push_back(r->pusch[i]);
                pusch_slot.push_back(r->slot);
            }
            for (int i = 0; i < r->n_pucch; i++) {
                pucch.push_back(r->pucch[i]);
                pucch_slot.push_back(r->slot);
            }
            for (int i = 0; i < r->n_srs; i++)
                srs.push_back(r->srs[i]);
            tvk_free(r->pusch);
            tvk_free(r->pucch);
            tvk_free(r->srs);
            r->pusch = nullptr;
            r->pucch = nullptr;
            r->srs = nullptr;
            r->n_pusch = r->pusch_cap = r->n_pucch = r->pucch_cap = r->n_srs = r->srs_cap = 0;
            dsu_ring_read_done(c->demod_ring, 1);
        }
    }
    // The results of every reception whose slot is over, as the UE's
    // transmissions give them.
    void deliver_received()
    {
        NrCell *c = cell();
        std::vector<NrPuschDesc> pu;
        for (size_t i = 0; i < pusch.size();) {
            if (pusch_slot[i] >= c->ul_cur_slot) {
                i++;
                continue;
            }
            NrPuschDesc d = pusch[i];
            fill_pusch(&d);
            pu.push_back(d);
            pusch.erase(pusch.begin() + (long)i);
            pusch_slot.erase(pusch_slot.begin() + (long)i);
        }
        if (!pu.empty()) {
            EnbRxPayload p = {};
            p.sub_kind = NR_DEMOD_EV_PUSCH;
            p.count = (int32_t)pu.size();
            p.ptr = tvk_memdup(pu.data(), sizeof(NrPuschDesc) * pu.size());
            nr_handle_rx_event(c, &p, 0);
        }
        flush_pucch(false);
        if (!srs.empty()) {
            EnbRxPayload p = {};
            p.sub_kind = NR_DEMOD_EV_SRS;
            p.count = (int32_t)srs.size();
            p.ptr = tvk_memdup(srs.data(), sizeof(NrSrsRx) * srs.size());
            srs.clear();
            nr_handle_rx_event(c, &p, 0);
        }
    }
    // PUCCH results of the slots received (every kept record with @p all).
    void flush_pucch(bool all)
    {
        if (!enb)
            return;
        NrCell *c = cell();
        std::vector<NrPucchRx> v;
        for (size_t i = 0; i < pucch.size();) {
            if (!all && pucch_slot[i] >= c->ul_cur_slot) {
                i++;
                continue;
            }
            NrPucchRx r = pucch[i];
            fill_pucch(&r, all);
            v.push_back(r);
            pucch.erase(pucch.begin() + (long)i);
            pucch_slot.erase(pucch_slot.begin() + (long)i);
        }
        if (v.empty())
            return;
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PUCCH;
        p.count = (int32_t)v.size();
        p.ptr = tvk_memdup(v.data(), sizeof(NrPucchRx) * v.size());
        nr_handle_rx_event(c, &p, 0);
    }
    // The UE answers every HARQ-ACK with ACK and, when it wants a grant,
    // signals its SR; with @p dtx nothing was sent.
    void fill_pucch(NrPucchRx *r, bool dtx)
    {
        const NrUciReq *q = static_cast<const NrUciReq *>(r->owner_ref);
        const bool mine = q && ue && q->rnti == ue->c.rnti && !dtx;
        const bool sr = mine && q->sr && side.want_sr;
        r->signal_db = mine ? -80.0f : -200.0f;
        r->snr_db = mine && (q->n_ack_bits > 0 || sr) ? 20.0f : -20.0f;
        for (int i = 0; i < r->n_data_bits; i++)
            r->bits[i] = mine ? 0 : 2;
        if (mine) {
            for (int i = 0; i < q->n_ack_bits && i < r->n_data_bits; i++)
                r->bits[i] = 1;
            side.harq_acks += q->n_ack_bits;
            if (q->sr && q->n_ack_bits < r->n_data_bits)
                r->bits[q->n_ack_bits] = sr ? 1 : 0;
            if (sr) {
                side.srs_sent++;
                side.want_sr = false;
            }
        }
    }
    // The UE's PUSCH: msg3 while it waits for its answer, then the UL-DCCH
    // message on SRB1 once, then padding.
    void fill_pusch(NrPuschDesc *d)
    {
        const int len = d->cw[0].tb_len;
        std::vector<uint8_t> tb;
        if (ue && d->rnti == ue->c.rnti && ue->c.state == UE_STATE_RECV_MSG3) {
            tb.push_back(kLcidCcch48);
            tb.insert(tb.end(), side.msg3_ccch.begin(), side.msg3_ccch.end());
        } else if (ue && d->rnti == ue->c.rnti) {
            side.ul_grants++;
            if (!side.ul_dcch.empty() && side.ul_dcch_sent == 0) {
                // RLC AM data PDU of 12-bit SN 0, the PDCP PDU of SRB1 (12-bit
                // SN 0, no integrity yet: MAC-I of zeros).
                std::vector<uint8_t> sdu = {0x80, 0x00, 0x00, 0x00};
                sdu.insert(sdu.end(), side.ul_dcch.begin(), side.ul_dcch.end());
                sdu.insert(sdu.end(), 4, 0);
                if ((int)sdu.size() + 2 <= len) {
                    tb.push_back(1); // LCID 1, 8-bit L
                    tb.push_back((uint8_t)sdu.size());
                    tb.insert(tb.end(), sdu.begin(), sdu.end());
                    side.ul_dcch_sent++;
                }
            }
        }
        EXPECT_LE((int)tb.size(), len);
        if ((int)tb.size() < len)
            tb.push_back(kLcidPadding);
        tb.resize((size_t)len, 0);
        // The receiver writes the decoded block into the buffer the cell
        // gave it.
        ASSERT_NE(d->cw[0].data, nullptr);
        memcpy(d->cw[0].data, tb.data(), tb.size());
        d->cw[0].dec_status = 1;
        d->snr_db = 20;
        d->signal_db = -90;
    }
    static void visit(void *opaque, const NrCell *, int, int, const NrSlotDesc *d)
    {
        auto *self = static_cast<NrUeAccess *>(opaque);
        if (!self->ue)
            return;
        for (int p = 0; p < d->n_pdsch; p++) {
            const NrPdschDesc &q = d->pdsch[p];
            if (q.rnti != self->ue->c.rnti)
                continue;
            if (self->side.msg4_pdsch++ == 0)
                self->side.msg4.assign(q.cw[0].tb, q.cw[0].tb + q.cw[0].tb_len);
        }
    }
    // msg1: a preamble in the PRACH occasion of UL slot 19 of frame 5
    // (format B4 in the UL slot of the DDDSU pattern) creates the UE, whose
    // msg3 will carry an RRCSetupRequest.
    void preamble()
    {
        NrCell *c = cell();
        const int uspf = 10 << c->ul_mu;
        ul = 5 * uspf + 19;
        run_slot(ul++);
        NrPrachOccasion *occ = nullptr;
        const int n_occ = nr_ul_prach_occasions(c, 5 * uspf + 19, &occ);
        ASSERT_GT(n_occ, 0);
        occ[0].res.first_prb = occ[0].first_rb;
        PrachDetection &det = occ[0].res.det[occ[0].res.n_det++];
        det.preamble = 4;
        det.ta = 12;
        det.peak_to_mean = 20;
        det.power = -80;
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_PRACH;
        p.ptr = occ;
        p.count = n_occ;
        nr_handle_rx_event(c, &p, 0);
        ASSERT_FALSE(list_empty(&c->ra_wait_list));
        ue = list_first_entry(&c->ra_wait_list, NrUeCtx, ra_link);
        ue->c.log = mlog.log;
        side.msg3_ccch = uper(asn1_type_nr_rrc_UL_CCCH_Message,
                              "{ message c1: rrcSetupRequest: { rrcSetupRequest { ue-Identity"
                              " randomValue: '001010101011110000110011010101010100101'B,"
                              " establishmentCause mo-Signalling, spare '0'B } } }");
        ASSERT_EQ(side.msg3_ccch.size(), 6u);
    }
    // Slots from the current one until @p done holds (at most @p n).
    template <typename F> bool run_until(F done, int n)
    {
        for (int i = 0; i < n; i++) {
            if (done())
                return true;
            run_slot(ul++);
        }
        return done();
    }

    MemLog mlog;
    LogCtx *saved_log = nullptr;
    EnbNetwork *saved_net = nullptr;
    EnbNetwork *net = nullptr;
    CnNode node = {};
    CnPlmnSupport plmn = {};
    std::vector<NrPuschDesc> pusch;
    std::vector<int64_t> pusch_slot;
    std::vector<NrPucchRx> pucch;
    std::vector<int64_t> pucch_slot;
    std::vector<NrSrsRx> srs;
    NrUeCtx *ue = nullptr;
    UeSide side;
    int64_t ul = 0; // the next UL slot to announce
};

} // namespace

TEST_F(NrUeAccess, ConnectionSetupThroughTheMac)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    preamble();
    ASSERT_FALSE(HasFatalFailure());
    const uint16_t rnti = ue->c.rnti;

    // msg2 and msg3: the response's grant brings the PUSCH of msg3, which
    // carries RRCSetupRequest; the answer is queued with the
    // contention-resolution identity.
    ASSERT_TRUE(run_until([&] { return ue->c.state == UE_STATE_CONN_SETUP; }, 80)) << mlog.text();
    EXPECT_EQ(memcmp(ue->ue_cri, side.msg3_ccch.data(), 6), 0);

    // msg4: one PDSCH of the TC-RNTI: the UE Contention Resolution Identity
    // (the msg3 SDU's first 6 bytes), then the CCCH SDU with RRCSetup.
    ASSERT_TRUE(run_until([&] { return side.msg4_pdsch > 0; }, 40)) << mlog.text();
    const std::vector<uint8_t> &m4 = side.msg4;
    ASSERT_GE(m4.size(), 10u);
    EXPECT_EQ(m4[0] & 0x3f, 62);
    EXPECT_TRUE(std::equal(side.msg3_ccch.begin(), side.msg3_ccch.end(), m4.begin() + 1));
    // The CCCH subheader: LCID 0 with an 8- or 16-bit length.
    ASSERT_EQ(m4[7] & 0x3f, 0);
    size_t at = 8, sdu_len = m4[at++];
    if (m4[7] & 0x40)
        sdu_len = sdu_len << 8 | m4[at++];
    ASSERT_LE(at + sdu_len, m4.size());
    const std::vector<uint8_t> setup(m4.begin() + (long)at, m4.begin() + (long)(at + sdu_len));
    const std::string setup_text = dl_ccch_text(setup);
    EXPECT_NE(setup_text.find("rrcSetup"), std::string::npos) << setup_text;
    std::smatch tr;
    ASSERT_TRUE(std::regex_search(setup_text, tr, std::regex("rrc-TransactionIdentifier ([0-3])")))
            << setup_text;
    if (nr_mac_pcap::have_tshark()) {
        const std::string v = nr_mac_pcap::tshark_view(m4, rnti, 1);
        nr_rrc_pcap::expect_in_order(v, {"UE Contention Resolution Identity", "CCCH",
                                         "c1: rrcSetup", "masterCellGroup", "srb-Identity: 1"});
        EXPECT_EQ(v.find("Malformed"), std::string::npos) << v;
    }

    // Its HARQ-ACK on PUCCH connects the UE.
    ASSERT_TRUE(run_until([&] { return ue->c.state == UE_STATE_CONNECTED; }, 40)) << mlog.text();
    EXPECT_GE(side.harq_acks, 1);
    EXPECT_EQ(side.msg4_pdsch, 1);

    // An SR at the UE's SR occasion brings a UL grant, whose PUSCH carries
    // RRCSetupComplete on SRB1.
    side.ul_dcch =
            uper(asn1_type_nr_rrc_UL_DCCH_Message,
                 "{ message c1: rrcSetupComplete: { rrc-TransactionIdentifier " + tr[1].str() +
                         ", criticalExtensions rrcSetupComplete: { selectedPLMN-Identity 1,"
                         " dedicatedNAS-Message '7E004179000D0100F110000000000000000000'H"
                         " } } }");
    side.want_sr = true;
    ASSERT_TRUE(run_until([&] { return side.srs_sent > 0; }, 80)) << mlog.text();
    ASSERT_TRUE(run_until([&] { return side.ul_dcch_sent > 0; }, 40)) << mlog.text();
    // The PDU reaches the RRC of the UE.
    run_slot(ul++);
    run_slot(ul++);
    EXPECT_NE(mlog.text().find("RRC setup complete"), std::string::npos) << mlog.text();
}

// A connected UE with a steady DL flow on SRB1 keeps getting PDSCHs, each
// with its HARQ-ACK on a dedicated PUCCH resource, for many cycles of the
// UL allocation ring (the resources of a HARQ-ACK slot come back with it).
TEST_F(NrUeAccess, ConnectedUeKeepsItsDlFlowing)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    preamble();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(run_until([&] { return ue->c.state == UE_STATE_CONNECTED; }, 120)) << mlog.text();
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(srb1, nullptr);
    const std::vector<uint8_t> sdu(20, 0x5a);
    const int start_pdsch = side.msg4_pdsch;
    int late = -1;
    // Each UL slot of DDDSU comes back on the same ring entry every fifth
    // cycle (64 = 4 mod 5), and a UE has 8 short resources: 48 cycles use
    // every entry's resources several times over.
    const int cycles = 48;
    for (int i = 0; i < cycles * NR_UL_ALLOC_SLOT_COUNT; i++) {
        // One SDU every other slot: fewer than the RLC AM window of SRB1
        // (2048) in all, since the test UE sends no RLC status.
        if (i % 2 == 0) {
            ASSERT_EQ(rb_send_sdu(srb1, pdcp_packet_new(sdu.data(), (int)sdu.size()), true, 0), 1);
        }
        if (i == (cycles - 1) * NR_UL_ALLOC_SLOT_COUNT)
            late = side.msg4_pdsch;
        run_slot(ul++);
    }
    const int n_late = side.msg4_pdsch - late;
    // An SDU every other slot, each in its own PDSCH.
    EXPECT_GE(n_late, NR_UL_ALLOC_SLOT_COUNT / 2 - 2) << "PDSCHs in the last ring cycle";
    EXPECT_GE(side.msg4_pdsch - start_pdsch, cycles * NR_UL_ALLOC_SLOT_COUNT / 2 - 2);
    EXPECT_EQ(ue->c.state, UE_STATE_CONNECTED);
}

// A PDSCH refused after its dedicated HARQ-ACK resource was taken gives the
// resource back: with every HARQ-ACK frame of the UE out of PDCCH
// monitoring occasions, each DL attempt takes a short resource and is then
// refused; the cell's usage tables end with no more marks than before.
TEST_F(NrUeAccess, RefusedPdschGivesItsHarqAckResourceBack)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    preamble();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(run_until([&] { return ue->c.state == UE_STATE_CONNECTED; }, 120)) << mlog.text();
    NrCell *c = cell();
    auto marks = [&] {
        int n = 0;
        for (int b = 0; b < c->ul_bwp_count; b++) {
            const NrPucchPool *pool = &c->pucch_pool[b];
            for (int i = 0; pool->usage && i < NR_PUCCH_USAGE_SLOTS * pool->n_rsc; i++)
                n += pool->usage[i] != 0;
        }
        return n;
    };
    // Frames without a PDSCH and without room for another occasion (their
    // occasions lie far from the slots run here).
    auto fill_frames = [&] {
        for (int pos = 0; pos < ue->ue_an_alloc_idx_count; pos++) {
            NrAnSlotFrame *f = nr_ue_find_or_create_ansf(ue, pos);
            if (f->pdcch_mon_count == NR_ANSF_MAX_OCCASIONS)
                continue;
            ASSERT_EQ(f->pdcch_mon_count, 0);
            for (int k = 0; k < NR_ANSF_MAX_OCCASIONS; k++) {
                NrAnOccasion *o = &f->occ[k];
                o->n_pdsch = 0;
                o->slot = (uint8_t)((c->cur_slot + 100 + k) & 0xff);
                for (int8_t &x : o->dl_harq)
                    x = -1;
            }
            f->pdcch_mon_count = NR_ANSF_MAX_OCCASIONS;
        }
    };
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(srb1, nullptr);
    const std::vector<uint8_t> sdu(20, 0x5a);
    ASSERT_EQ(rb_send_sdu(srb1, pdcp_packet_new(sdu.data(), (int)sdu.size()), true, 0), 1);
    fill_frames();
    ASSERT_FALSE(HasFatalFailure());
    const int before = marks(), pdsch0 = side.msg4_pdsch;
    for (int i = 0; i < 16; i++) {
        run_slot(ul++);
        fill_frames();
        ASSERT_FALSE(HasFatalFailure());
    }
    // Nothing was sent, and nothing is held for it.
    EXPECT_EQ(side.msg4_pdsch, pdsch0);
    EXPECT_TRUE(rb_has_data(srb1, false));
    EXPECT_LE(marks(), before);
    for (int pos = 0; pos < ue->ue_an_alloc_idx_count; pos++) {
        const NrAnSlotFrame *f = nr_ue_get_ansf(ue, pos);
        if (f) {
            EXPECT_EQ(f->pucch_rsc, -1) << pos;
            EXPECT_EQ(f->pucch_rsc_long, -1) << pos;
        }
    }
}

// A connected UE that never completed its set-up with the AMF is released
// when its inactivity timer runs out: RRCRelease goes out on SRB1 in a
// PDSCH of the UE.
TEST_F(NrUeAccess, InactiveUeWithoutAmfContextIsReleased)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    preamble();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(run_until([&] { return ue->c.state == UE_STATE_CONNECTED; }, 120)) << mlog.text();
    ASSERT_EQ(mlog.text().find("DCCH-NR: RRC release"), std::string::npos) << mlog.text();
    const int before = side.msg4_pdsch;
    ue_inactivity_timer_cb(&ue->c, &ue->c.inactivity_timer);
    EXPECT_NE(mlog.text().find("DCCH-NR: RRC release"), std::string::npos) << mlog.text();
    EXPECT_TRUE(run_until([&] { return side.msg4_pdsch > before; }, 40)) << mlog.text();
}
