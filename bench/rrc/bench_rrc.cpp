// Building and encoding an RRCConnectionReconfiguration: the first one
// after security (SRB2, the full dedicated configuration, 8 DRBs with their
// NAS PDUs, the measurement configuration of the cell's description: the
// serving carrier with A1/A2 and a neighbour carrier with A3) and an E-RAB
// set-up one (one DRB and its NAS PDU), µs each. The
// message is queued on SRB1 as in service; the DRBs it creates are freed
// outside the measured region.
#include "rrc_ue_harness.h"

#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "libcutils/alloc.h"

#include <benchmark/benchmark.h>

namespace
{

LteDrbConfig
am_template(int qci)
{
    LteDrbConfig d = {};
    d.qci = (uint8_t)qci;
    d.status_report_required = 1;
    d.discard_timer_present = 1;
    d.discard_timer = 7;
    d.t_poll_retransmit = 8;
    d.poll_pdu = 7;
    d.poll_byte = 14;
    d.max_retx_threshold = 7;
    d.t_reordering = 7;
    d.priority = 11;
    d.prioritised_bit_rate = 7;
    d.bucket_size_duration = 5;
    d.logical_channel_group_present = 1;
    d.logical_channel_group = 3;
    d.tx_fifo_size = 1 << 20;
    return d;
}

struct Bench : rrc_test::RrcUeHarness {
    void TestBody() override {}
    LteDrbConfig tmpl[1] = {am_template(9)};
    LteUeCtx *ue = nullptr;
    std::vector<Erab *> erabs;
    LteMeasDesc desc = {};
    LteNcell ncell = {};

    void start()
    {
        SetUp();
        for (LteCell *c : cells) {
            init_list_head(&c->cell_common.ncell_list);
            c->bw_index = 2;
            c->csi.n_antenna_dl = 2;
        }
        desc.a1 = {1, 0, 60, 2, 4};
        desc.a2 = {1, 0, 50, 2, 4};
        for (LteMeasEvent *e : {&desc.ho_intra, &desc.ho_inter}) {
            e->present = 1;
            e->event = 2; // A3
            e->threshold1 = 6;
            e->hysteresis = 2;
            e->time_to_trigger = 8;
        }
        desc.rsrp_filter_coeff = 4;
        desc.rsrq_filter_coeff = 4;
        desc.s_measure = LTE_MEAS_ABSENT;
        cells[0]->meas.desc = &desc;
        cells[0]->meas.meas_gap_period = 40;
        ncell.type = NCELL_TYPE_EUTRA;
        ncell.dl_earfcn = 1575;
        ncell.n_id_cell = 77;
        ncell.allowed_meas_bandwidth = 2;
        ncell.antenna_port_1 = 1;
        ncell.neigh_cell_config = 1;
        ncell.tac_5gc = -1;
        list_add_tail(&ncell.link, &cells[0]->cell_common.ncell_list);
        lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_ERROR);
        enb->data_hook = nullptr;
        cells[0]->drb_config = tmpl;
        cells[0]->drb_config_count = 1;
    }
    void stop()
    {
        free_all_ues();
        list_del(&ncell.link);
        cells[0]->meas.desc = nullptr;
        cells[0]->drb_config = nullptr;
        cells[0]->drb_config_count = 0;
        TearDown();
    }
    void new_ue(int n_erabs)
    {
        if (ue)
            free_all_ues();
        ue = msg3_ue();
        send_ccch(ue, rrc_test::encode_text(asn1_type_lte_rrc_UL_CCCH_Message,
                                            rrc_test::conn_request_text(3)));
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        ue->c.rrc_trans[0].kind = RRC_TRANS_NONE;
        for (int i = 0; i < 32; i++)
            ue->k_enb[i] = (uint8_t)i;
        rbs_set_security(&ue->c.rbs, 2, 2, ue->k_enb);
        ue->security_active = 1;
        // Bands 7 (the cell) and 3 (the neighbour), periodic reports.
        UeEutraCaps *k = &ue->c.eutra_caps;
        k->as_release = RRC_REL_10;
        k->fgi16_periodic_meas = 1;
        tvk_free(k->bands);
        k->bands = static_cast<UeBandCaps *>(tvk_mallocz(2 * sizeof(UeBandCaps)));
        k->bands[0].band = 7;
        k->bands[1].band = 3;
        k->band_count = 2;
        erabs.clear();
        for (int i = 0; i < n_erabs; i++) {
            Erab *e = enb_erab_alloc(&ue->c, 5 + i);
            e->qci = 9;
            erabs.push_back(e);
        }
    }
    // The E-RABs admitted again, without DRBs, each with a NAS PDU.
    void reset(int first)
    {
        for (UeRrcTransaction &t : ue->c.rrc_trans) {
            ue_rrc_transaction_free(&ue->c, &t);
            t.kind = RRC_TRANS_NONE;
        }
        for (size_t i = 0; i < erabs.size(); i++) {
            Erab *e = erabs[i];
            if (e->drb && (int)i >= first) {
                rb_free(e->drb, true);
                e->drb = nullptr;
            }
            e->proc_state = (int)i >= first ? ERAB_STATE_SETUP : ERAB_STATE_IDLE;
            if ((int)i >= first && !e->nas_pdu) {
                e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(40));
                memset(e->nas_pdu, 0x27, 40);
                e->nas_pdu_len = 40;
            }
        }
        // SRB2 goes again for the first reconfiguration.
        if (first == 0)
            if (Rb *srb2 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2))
                rb_free(srb2, true);
    }
};

void
run(benchmark::State &st, int n_erabs, int first, int proc, int reason)
{
    Bench b;
    b.start();
    int64_t n = 0;
    for (auto _ : st) {
        st.PauseTiming();
        // A fresh UE now and then: SRB1 keeps every message queued.
        if (n++ % 512 == 0) {
            b.new_ue(n_erabs);
            if (first > 0) {
                b.reset(0);
                b.ue->cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
                enb_send_rrc_reconfiguration(&b.ue->c, RRC_RECONF_INITIAL);
            }
        }
        b.reset(first);
        b.ue->cn_bearer_proc_type = proc;
        st.ResumeTiming();
        enb_send_rrc_reconfiguration(&b.ue->c, reason);
        if (n == 1 && reason == RRC_RECONF_INITIAL) {
            // The first message must carry what is measured: the pending
            // measurement configuration waits in its transaction.
            bool meas = false;
            for (const UeRrcTransaction &t : b.ue->c.rrc_trans)
                meas |= t.kind == RRC_TRANS_RECONFIGURATION && t.pending.value;
            if (!meas) {
                st.SkipWithError("no measurement configuration in the first reconfiguration");
                break;
            }
        }
    }
    b.stop();
}

void
BM_reconf_initial_8drb(benchmark::State &st)
{
    run(st, 8, 0, CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP, RRC_RECONF_INITIAL);
}

void
BM_reconf_erab_setup(benchmark::State &st)
{
    run(st, 2, 1, CN_BEARER_PROC_ERAB_SETUP, RRC_RECONF_CN_BEARERS);
}

} // namespace

BENCHMARK(BM_reconf_initial_8drb)->Name("rrc/reconf_initial/8")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_reconf_erab_setup)->Name("rrc/reconf_erab_setup/1")->Unit(benchmark::kMicrosecond);
