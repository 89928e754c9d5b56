// One slot of an NR cell's MAC with its UEs connected: the slot start (the
// UL reception preparation among its steps), the per-slot scheduler and
// the DL preparation, for 1, 8 and 32 UEs with a full DL buffer on SRB1 on
// a 106-RB 30 kHz DDDSU cell. The UE side (every HARQ-ACK acknowledged,
// PUSCHs of padding) is outside the measured region. Reports the time of a
// slot (mean as the benchmark's time, p99 and max as counters) and the
// PDSCHs per slot.
#include "nr_test_enb.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/log.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_mac/nr_pucch_rx.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_rrc_ccch.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/stack.h"
#include "libltephy/nr_ul_rx.h"
#include "libltephy/phy_lib.h"
#include "network/cn_select.h"
#include "network/network.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <string.h>
#include <vector>

namespace
{

using nr_cell_test::NrTestEnb;

// The UL-CCCH RRCSetupRequest of a UE with a random identity.
std::vector<uint8_t>
setup_request()
{
    const std::string text = "{ message c1: rrcSetupRequest: { rrcSetupRequest { ue-Identity"
                             " randomValue: '001010101011110000110011010101010100101'B,"
                             " establishmentCause mo-Data, spare '0'B } } }";
    void *v = nullptr;
    ASN1Error err = {};
    if (asn1_gser_decode(&v, asn1_type_nr_rrc_UL_CCCH_Message, text.c_str(), text.size(), &err) < 0)
        return {};
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_UL_CCCH_Message, v);
    asn1_free_value(asn1_type_nr_rrc_UL_CCCH_Message, v);
    std::vector<uint8_t> out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

struct SlotBench {
    NrTestEnb t;
    NrCell *c = nullptr;
    EnbNetwork *saved_net = nullptr;
    EnbNetwork net = {};
    CnNode node = {};
    CnPlmnSupport plmn = {};
    std::vector<NrUeCtx *> ues;
    LogCtx *log = nullptr;
    int64_t ul = 0;
    long pdsch = 0;

    std::string start(int n_ue)
    {
        std::string keys = nr_cell_test::nr_cell_keys;
        const size_t at = keys.find("sr_period: 0");
        if (at == std::string::npos)
            return "no sr_period key";
        keys.replace(at, 12, "sr_period: 10");
        const std::string err =
                t.build_enb("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
                            keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        if (!err.empty())
            return err;
        c = t.nr_cell(0);
        // A log that writes nothing (the program's log of the base station,
        // its cells and UEs).
        log = lte_log_new(0);
        t.enb->log = log;
        c->cell_common.log = log;
        // An AMF association serving the cell, set up.
        saved_net = t.enb->net;
        init_list_head(&net.cn_list);
        node.type = CN_TYPE_AMF;
        memcpy(plmn.plmn, c->plmn_list[0].ids[0].plmn, 3);
        node.served.plmn_support = &plmn;
        node.served.plmn_support_count = 1;
        node.setup_done = 1;
        list_add_tail(&node.link, &net.cn_list);
        t.enb->net = &net;
        take_records(false);
        // The UEs through the setup path, as msg3 brings it, then connected
        // with RRCSetup taken as delivered.
        const std::vector<uint8_t> req = setup_request();
        if (req.size() != 6)
            return "no RRCSetupRequest";
        for (int i = 0; i < n_ue; i++) {
            NrUeCtx *u = nr_ue_alloc1(c, -1, nullptr, 0, 0);
            if (!u)
                return "no UE context";
            enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
            enb_recv_ccch_nr(u, req.data(), (int)req.size());
            if (u->c.state != UE_STATE_CONN_SETUP)
                return "no RRCSetup";
            uint8_t m[4096];
            while (rbs_ccch_pop(&u->c.rbs, m, (int)sizeof(m)) >= 0) {
            }
            rbs_clear_ue_cri(&u->c.rbs);
            u->uecri_pending = 0;
            enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
            ues.push_back(u);
        }
        ul = 5 * (10 << c->ul_mu);
        return "";
    }
    void end()
    {
        if (c)
            take_records(true);
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        ues.clear();
        if (t.enb) {
            t.enb->net = saved_net;
            t.enb->log = nullptr;
        }
        if (c)
            c->cell_common.log = nullptr;
        t.end_enb();
        lte_log_free(log);
    }
    // Full DL buffers: an SDU of 8000 bytes spans several PDSCHs on one
    // RLC sequence number.
    void fill_dl()
    {
        static const std::vector<uint8_t> sdu(8000, 0x5a);
        for (NrUeCtx *u : ues)
            if (rbs_get_tx_buffer_size(&u->c.rbs, 0) < 16000)
                if (Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1))
                    rb_send_sdu(rb, pdcp_packet_new(sdu.data(), (int)sdu.size()), true, 0);
    }
    // The results of the slots prepared: HARQ-ACKs acknowledged, SRs not
    // sent, PUSCHs of padding decoded. With @p drop they are only freed.
    void take_records(bool drop)
    {
        int idx = 0;
        while (dsu_ring_read_wait(c->demod_ring, &idx, 0) > 0) {
            NrUlRxSlot *r = &c->ul_rx_slots[idx];
            if (r->n_pusch) {
                for (int i = 0; i < r->n_pusch; i++) {
                    NrPuschDesc &d = r->pusch[i];
                    if (d.cw[0].data && d.cw[0].tb_len > 0) {
                        memset(d.cw[0].data, 0, (size_t)d.cw[0].tb_len);
                        d.cw[0].data[0] = 63; // padding
                    }
                    d.cw[0].dec_status = 1;
                    d.snr_db = 20;
                    d.signal_db = -90;
                }
                post(NR_DEMOD_EV_PUSCH, r->pusch, r->n_pusch, drop);
                r->pusch = nullptr;
            }
            if (r->n_pucch) {
                for (int i = 0; i < r->n_pucch; i++) {
                    NrPucchRx &p = r->pucch[i];
                    const NrUciReq *q = static_cast<const NrUciReq *>(p.owner_ref);
                    for (int k = 0; k < p.n_data_bits; k++)
                        p.bits[k] = q && k < q->n_ack_bits ? 1 : 0;
                    p.signal_db = -80;
                    p.snr_db = q && q->n_ack_bits ? 20.0f : -20.0f;
                }
                post(NR_DEMOD_EV_PUCCH, r->pucch, r->n_pucch, drop);
                r->pucch = nullptr;
            }
            if (r->n_srs) {
                post(NR_DEMOD_EV_SRS, r->srs, r->n_srs, drop);
                r->srs = nullptr;
            }
            r->n_pusch = r->pusch_cap = r->n_pucch = r->pucch_cap = r->n_srs = r->srs_cap = 0;
            dsu_ring_read_done(c->demod_ring, 1);
        }
    }
    void post(int kind, void *list, int n, bool drop)
    {
        EnbRxPayload p = {};
        p.sub_kind = (uint8_t)kind;
        p.count = n;
        p.ptr = list;
        nr_handle_rx_event(c, &p, drop ? 1 : 0);
    }
    static void visit(void *opaque, const NrCell *, int, int, const NrSlotDesc *d)
    {
        static_cast<SlotBench *>(opaque)->pdsch += d->n_pdsch;
    }
};

void
BM_nr_slot(benchmark::State &st)
{
    phy_lib_init();
    if (!dsu_stack_state())
        dsu_stack_init();
    SlotBench b;
    const std::string err = b.start((int)st.range(0));
    if (!err.empty()) {
        st.SkipWithError(err.c_str());
        b.end();
        phy_lib_end();
        return;
    }
    NrCell *c = b.c;
    RfPort *port = c->cell_common.rf_port;
    const int uspf = 10 << c->ul_mu;
    std::vector<double> us;
    long slots = 0;
    for (auto _ : st) {
        const int64_t u = b.ul++;
        nr_cell_slot_event(c, (int)((u / uspf) % 1024), (int)(u % uspf), (u + 1) * 30720);
        b.fill_dl();
        const auto t0 = std::chrono::steady_clock::now();
        nr_cell_slot_start(c);
        nr_mac_scheduler(c);
        nr_prepare_dl_tx(c);
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        st.SetIterationTime(s);
        us.push_back(s * 1e6);
        slots++;
        if (EnbDlPortList *h = port->dl_list) {
            port->dl_list = nullptr;
            nr_dl_port_for_each_slot(&h->nr, SlotBench::visit, &b);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
        b.take_records(false);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p99_us"] = us[std::min(us.size() - 1, (size_t)(0.99 * (double)us.size()))];
        st.counters["max_us"] = us.back();
    }
    st.counters["pdsch_per_slot"] = (double)b.pdsch / (double)(slots ? slots : 1);
    b.end();
    phy_lib_end();
}
BENCHMARK(BM_nr_slot)
        ->Arg(1)
        ->Arg(8)
        ->Arg(32)
        ->Iterations(2000)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

} // namespace
