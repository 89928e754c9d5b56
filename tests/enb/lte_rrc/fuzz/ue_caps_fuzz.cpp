// libFuzzer driver over the UE capability decoder (built with clang and
// -DNORVEX_FUZZ=ON; seeds in tests/enb/data/ue_caps_fuzz):
//   build-fuzz/bin/ue_caps_fuzz -max_total_time=60 CORPUS tests/enb/data/ue_caps_fuzz
// The first input byte chooses the path: UE-EUTRA-Capability, UE-MRDC-Capability,
// or a core-network container of an EPC or 5GC UE; the decoded items must
// keep every count within its array.
#include "common/cevent.h"
#include "common/log.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/ue_caps.h"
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
        cevent_init(&c->counters, CEVENT_TYPE_ENB_CELL);
        cell->dl_mod_cfg.n_rb_dl = 25;
        cell->ul_demod_cfg.n_rb_ul = 25;
        ra_preamble_table_init(&preambles, 12, 52);
        cell->ra_preambles = &preambles;
    }
};

void
check(const UeEutraCaps &c)
{
    if (c.band_count < 0 || (c.band_count && !c.bands) || (c.band_comb_count && !c.band_combs))
        abort();
    for (int i = 0; i < c.band_comb_count; i++)
        for (int j = 0; j < c.band_combs[i].count; j++) {
            const BandCombBand &b = c.band_combs[i].bands[j];
            for (int k = 0; k < b.n_dl; k++)
                if (b.dl[k].n_cc_dl > BAND_COMB_MAX_CC)
                    abort();
        }
    for (int i = 0; i < c.fs_dl_count; i++)
        if (c.fs_dl[i].n_cc > BAND_COMB_MAX_CC)
            abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Ctx ctx;
    if (size < 1)
        return 0;
    LteUeCtx *ue = ue_alloc(ctx.cell, -1);
    if (!ue)
        abort();
    const int len = (int)(size - 1);
    switch (data[0] & 3) {
    case 0:
        ue_decode_eutra_capability(&ue->c, data + 1, len);
        break;
    case 1:
        ue_decode_mrdc_capability(&ue->c, data + 1, len);
        break;
    default:
        ue->c.cn_5gc = (data[0] & 3) == 3;
        ue_decode_capability_container(&ue->c, data + 1, len);
        break;
    }
    check(ue->c.eutra_caps);
    ue->c.counted = 0;
    ue_free(ue);
    return 0;
}
