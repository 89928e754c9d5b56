// libFuzzer driver over the NB-IoT UL-CCCH and UL-DCCH receivers (built with
// clang and -DNORVEX_FUZZ=ON; seeds in tests/enb/data/nb_rrc_fuzz):
//   build-fuzz/bin/nb_rrc_fuzz -max_total_time=60 CORPUS tests/enb/data/nb_rrc_fuzz
// The anchor carrier comes from config/enb-nbiot.cfg, without a core
// network. Input: one option octet (bit 0: early data enabled), then SDUs
// each behind a one-byte length. The first SDU is a Msg3 (report octet and
// UL-CCCH-Message-NB) of a new UE; the others are UL-DCCH messages of a
// second UE that was sent RRCConnectionSetup-NB. Both UEs are freed at the
// end.
#include "common/cevent.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "common/log.h"
#include "common/rnd.h"
#include "common/timer.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/nb_cell/nb_ue.h"
#include "libcutils/hash_map.h"
#include "network/network.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

struct Ctx {
    EnbCtx *enb = nullptr;
    NbCell *cell = nullptr;
    // Kept for the whole run: the cell points into the configuration.
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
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
        enb->rnd = rnd_init(4321);
        auto *net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        init_list_head(&net->cn_list);
        net->rnd = rnd_init(99);
        enb->net = net;
        init_list_head(&enb->nb_cell_list);

        ctx = json_parse_ctx_new(1);
        json_parse_ctx_define(ctx, "NB_MODE=2");
        root = json_read_file(ctx, NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
        if (!root) {
            fprintf(stderr, "%s\n", json_parse_ctx_get_error(ctx));
            abort();
        }
        JSONValue *cl = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cl); i++)
            json_merge_linked(json_array_get(cl, i), json_object_get(root, "cell_default"));
        JSONValue *n = json_array_get(json_object_get(root, "nb_cell_list"), 0);
        json_merge_linked(n, json_object_get(root, "nb_cell_default"));
        cfg = enb_parse_config(root);
        if (!cfg)
            abort();
        cell = lte_nbcell_init(enb, cfg, &cfg->nb_cells[0]);
        if (!cell)
            abort();
        nb_build_sib1(cell);
        list_add_tail(&cell->cell_common.kind_link, &enb->nb_cell_list);
    }
};

// A heap copy of exactly the SDU: reads beyond it are caught.
uint8_t *
copy(const uint8_t *data, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (len)
        memcpy(p, data, len);
    return p;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Ctx ctx;
    if (size < 1)
        return 0;
    ctx.cell->cp_edt_support = data[0] & 1;
    size_t off = 1;
    auto next_sdu = [&](size_t *len) -> const uint8_t * {
        if (off >= size)
            return nullptr;
        const size_t n = data[off++];
        *len = n < size - off ? n : size - off;
        const uint8_t *p = data + off;
        off += *len;
        return p;
    };

    NbUeCtx *req_ue = nb_ue_alloc(ctx.cell, -1, 0);
    NbUeCtx *dcch_ue = nb_ue_alloc(ctx.cell, -1, 0);
    if (!req_ue || !dcch_ue)
        abort();
    enb_set_ue_state(&req_ue->c, UE_STATE_RECV_MSG3);
    size_t len = 0;
    if (const uint8_t *p = next_sdu(&len)) {
        uint8_t *sdu = copy(p, len);
        enb_recv_rrc_connection_request_nb(req_ue, sdu, (int)len);
        free(sdu);
    }

    enb_set_ue_state(&dcch_ue->c, UE_STATE_RECV_MSG3);
    enb_send_rrc_connection_setup_nb(dcch_ue);
    // Open transactions of the other kinds the dispatcher matches.
    enb_send_ue_capability_enquiry_nb(dcch_ue);
    const uint8_t *p;
    while ((p = next_sdu(&len))) {
        uint8_t *sdu = copy(p, len);
        nb_recv_ul_dcch(dcch_ue, sdu, (int)len);
        free(sdu);
    }
    enb_nbue_free(req_ue);
    enb_nbue_free(dcch_ue);
    return 0;
}
