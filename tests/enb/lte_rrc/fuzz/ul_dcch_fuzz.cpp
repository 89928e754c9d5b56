// libFuzzer driver over the UL-DCCH entry of a connected LTE UE (built with
// clang and -DNORVEX_FUZZ=ON; seeds in tests/enb/data/ul_dcch_fuzz):
//   build-fuzz/bin/ul_dcch_fuzz -max_total_time=60 CORPUS tests/enb/data/ul_dcch_fuzz
// The input is a sequence of SDUs, each behind a one-byte length, handed to
// one UE in order (segments, transactions and the capability chain keep
// their state from one SDU to the next); the UE is freed at the end.
#include "common/cevent.h"
#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_security.h"
#include "libcutils/alloc.h"
#include "libcutils/hash_map.h"

#include <stdlib.h>
#include <string.h>

namespace
{

struct Ctx {
    EnbCtx *enb = nullptr;
    LteCell *cell = nullptr;
    RaPreambleTable preambles = {};
    Ctx()
    {
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        enb->log = lte_log_new(0);
        lte_log_open_file(enb->log, "/dev/null");
        lte_log_set_level(enb->log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
        lte_log_set_max_size(enb->log, LOG_LAYER_RRC, 64);
        lte_timer_wheel_init(&enb->wheel, 1024, 0);
        enb->ue_id_map = lte_hash_map_new(6);
        enb->erab_map = lte_hash_map_new(6);
        enb->fifteen_bearers = 1;
        cell = tvk_new<LteCell>();
        CellCommon *c = &cell->cell_common;
        c->type = CELL_TYPE_LTE;
        c->enb = enb;
        c->log = enb->log;
        init_list_head(&c->ue_list);
        c->rnti_map = lte_hash_map_new(6);
        c->ue_ctx_count_max = c->ue_count_max = c->erab_count_max = 1000;
        c->cell_id = 1;
        c->test_mode_rnti = CELL_NO_TEST_RNTI;
        c->band = 3;
        c->dl_earfcn = 1575;
        c->cipher_algo_count = 1;
        c->cipher_algo_pref[0] = 2;
        c->integ_algo_count = 1;
        c->integ_algo_pref[0] = 2;
        cevent_init(&c->counters, CEVENT_TYPE_ENB_CELL);
        cell->dl_mod_cfg.n_rb_dl = 25;
        cell->ul_demod_cfg.n_rb_ul = 25;
        cell->ueo.ue_cap_rat_types = 1;
        cell->ueo.cap_enquiry.requested_eutra_max_ccs_dl = -1;
        cell->ueo.cap_enquiry.requested_eutra_max_ccs_ul = -1;
        cell->meas.allow_pos_meas_gap = 1;
        ra_preamble_table_init(&preambles, 12, 52);
        cell->ra_preambles = &preambles;
    }
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Ctx ctx;
    LteUeCtx *ue = ue_alloc(ctx.cell, -1);
    if (!ue)
        abort();
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    // Open transactions of every kind the dispatcher matches.
    ue->c.rrc_trans[0].kind = RRC_TRANS_SECURITY_MODE;
    ue->c.rrc_trans[1].kind = RRC_TRANS_UE_CAP_ENQUIRY;
    ue->c.rrc_trans[2].kind = RRC_TRANS_SETUP;
    ue->cn_ctx = (uint8_t)(size & 1);
    size_t off = 0;
    while (off < size) {
        const size_t n = data[off++];
        const size_t len = n < size - off ? n : size - off;
        // A heap copy of exactly the SDU: reads beyond it are caught.
        uint8_t *sdu = static_cast<uint8_t *>(malloc(len ? len : 1));
        if (len)
            memcpy(sdu, data + off, len);
        enb_recv_ul_dcch(&ue->c, sdu, (int)len);
        free(sdu);
        off += len;
        if (lte_timer_is_active(&ue->c.removal_timer))
            break;
    }
    for (UeRrcTransaction &t : ue->c.rrc_trans) {
        ue_rrc_transaction_free(&ue->c, &t);
        t.kind = RRC_TRANS_NONE;
    }
    ue->c.counted = 0;
    ue_free(ue);
    return 0;
}
