// NB-IoT carrier on the engine thread and on the DL worker: µs of one
// subframe of a standalone anchor with SIB1-NB and three SI messages
// (nb_cell_subframe_process and nb_cell_time_advance), and of the RF port's
// DL job per descriptor (nb_dl_port_modulate and nb_dl_port_desc_free) for
// an SI transmission start, a continuation and an NPBCH subframe.
#include "common/json.h"
#include "common/json_parse.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_ra.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/nb_cell/nb_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_output.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>
#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string.h>
#include <string>

namespace
{

// The standalone anchor of the shipped configuration with a third SI
// message (SIB14-NB).
struct Anchor {
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    NbCell *cell = nullptr;
    NbCell *nac = nullptr;

    bool build()
    {
        std::ifstream in(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
        std::stringstream ss;
        ss << in.rdbuf();
        std::string text = ss.str();
        const std::string at = "    sib22: {";
        const size_t p = text.find(at);
        if (p == std::string::npos)
            return false;
        text.insert(p, "    sib14: {si_periodicity: 128, si_repetition_pattern: 2, "
                       "enabled: true, config: {category: 'a', barring_bitmap: '1010101010', "
                       "barring_for_special_ac: '00000'}},\n");
        const std::string path = "/tmp/bench_nbiot.cfg";
        std::ofstream(path) << text;
        ctx = json_parse_ctx_new(1);
        json_parse_ctx_define(ctx, "NB_MODE=2");
        root = json_read_file(ctx, path.c_str());
        remove(path.c_str());
        if (!root)
            return false;
        JSONValue *nb = json_array_get(json_object_get(root, "nb_cell_list"), 0);
        json_merge_linked(nb, json_object_get(root, "nb_cell_default"));
        JSONValue *cells = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), json_object_get(root, "cell_default"));
        cfg = enb_parse_config(root);
        if (!cfg)
            return false;
        cell = lte_nbcell_init(nullptr, cfg, &cfg->nb_cells[0]);
        nac = lte_nbcell_nac_init(cell, &cfg->nb_cells[0], &cfg->nb_cells[0].non_anchors[0]);
        nb_build_sib1(cell);
        return cell->n_sched_sibs == 3;
    }
    ~Anchor()
    {
        if (nac)
            lte_nbcell_end(nac);
        if (cell)
            lte_nbcell_end(cell);
        if (cfg)
            enb_config_free(cfg);
        if (root)
            json_free(root);
        if (ctx)
            json_parse_ctx_free(ctx);
    }
};

void
nb_subframe(benchmark::State &st)
{
    if (!dsu_stack_state())
        dsu_stack_init();
    Anchor a;
    if (!a.build()) {
        st.SkipWithError("anchor");
        return;
    }
    int64_t npdsch = 0;
    for (auto _ : st) {
        nb_cell_subframe_process(a.cell);
        npdsch += a.cell->cur_desc->sf_type == LTE_NB_SF_NPDSCH_START ||
                  a.cell->cur_desc->sf_type == LTE_NB_SF_NPDSCH_CONT;
        nb_cell_time_advance(a.cell);
    }
    st.counters["npdsch_share"] = (double)npdsch / (double)st.iterations();
}
BENCHMARK(nb_subframe)->Unit(benchmark::kMicrosecond);

void
null_write(void *, const CFloat *const *, int, int64_t, int)
{
}

// 0: SI start (coding), 1: continuation, 2: NPBCH.
void
nb_dl_port_job(benchmark::State &st)
{
    phy_lib_init();
    DsuThreadPoolParams pp{};
    pp.nb_threads = 1;
    snprintf(pp.name, sizeof(pp.name), "nbbench");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    LteOutputConfig oc{};
    oc.rate_mult = 1;
    oc.sample_rate = 1920000;
    oc.n_ant = 1;
    oc.n_subband = 1;
    oc.pool = pool;
    oc.write = null_write;
    LteOutput *out = lte_output_init1(&oc);
    LteNbDlModConfig cfg;
    lte_nbdl_mod_config_init(&cfg);
    cfg.n_id_ncell = 7;
    cfg.mode = LTE_NB_MODE_STANDALONE;
    cfg.rel13_5 = 1;
    LteNbDlMod *mod = out ? lte_nbdl_mod_init(out, &cfg) : nullptr;
    if (!mod) {
        st.SkipWithError("modulator");
        return;
    }
    const int kind = (int)st.range(0);
    NbNpdschDesc *si = lte_nbdl_mod_npdsch_alloc();
    uint8_t msg[41];
    for (size_t i = 0; i < sizeof(msg); i++)
        msg[i] = (uint8_t)(i * 29 + 1);
    int n = 0;
    ListHead list;
    init_list_head(&list);
    for (auto _ : st) {
        auto *d = static_cast<NbDlSubframeDesc *>(tvk_mallocz(sizeof(NbDlSubframeDesc)));
        d->modulator = mod;
        d->frame = (uint16_t)(n / 10 % 1024);
        d->subframe = (uint8_t)(kind == 2 ? 0 : 1);
        d->usable = 1;
        if (kind == 2) {
            d->sf_type = LTE_NB_SF_NPBCH;
            memset(d->u.mib_nb, 0x5a, 5);
        } else if (kind == 0 || n == 0) {
            d->sf_type = LTE_NB_SF_NPDSCH_START;
            d->u.npdsch_start.tb_len = 41;
            d->u.npdsch_start.data = static_cast<uint8_t *>(tvk_mallocz(41 + 3));
            memcpy(d->u.npdsch_start.data, msg, sizeof(msg));
            d->u.npdsch_start.rnti = NB_RNTI_SI;
            d->u.npdsch_start.n_sf = 8;
            d->u.npdsch_start.rep_block = 1;
            d->u.npdsch_start.bcch = 1;
            lte_nbdl_mod_npdsch_incref(si);
            d->u.npdsch_start.npdsch = si;
        } else {
            d->sf_type = LTE_NB_SF_NPDSCH_CONT;
            lte_nbdl_mod_npdsch_incref(si);
            d->u.npdsch_cont.npdsch = si;
        }
        list_add_tail(&d->link, &list);
        nb_dl_port_modulate(&list);
        nb_dl_port_desc_free(&list);
        n++;
    }
    lte_nbdl_mod_npdsch_decref(si);
    lte_nbdl_mod_end(mod);
    lte_output_end(out);
    dsu_thread_pool_free(pool);
}
BENCHMARK(nb_dl_port_job)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The UE scheduler of one carrier (nb_build_ue_sched_list) with 1, 16 and
// 128 connected UEs that always have DL and UL data; the HARQ processes are
// released once their times have passed, as no HARQ results come back here.
void
nb_ue_sched(benchmark::State &state)
{
    Anchor a;
    if (!a.build()) {
        state.SkipWithError("carrier set-up");
        return;
    }
    NbCell *c = a.cell;
    c->sched->force_dl_schedule = 1;
    c->sched->force_full_bsr = 1;
    std::vector<NbUeCtx *> ues;
    for (int i = 0; i < state.range(0); i++) {
        NbUeCtx *u = static_cast<NbUeCtx *>(tvk_mallocz(sizeof(NbUeCtx)));
        u->c.rnti = (uint16_t)(100 + i);
        u->c.state = UE_STATE_CONNECTED;
        nb_ue_sched_init(u, c, 0);
        u->dl_snr = 5;
        u->ul_snr_filt = 5;
        u->multi_tone = 1;
        nbue_adapt_dl(c, u, -1);
        nbue_adapt_ul(c, u, -1, 0, 0);
        ue_nb_sched_on_carrier_and_ss(u, c);
        ues.push_back(u);
    }
    for (auto _ : state) {
        nb_cell_subframe_process(c);
        const auto t0 = std::chrono::steady_clock::now();
        nb_build_ue_sched_list(c);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        nb_cell_time_advance(c);
        for (NbUeCtx *u : ues) {
            if (u->dldt[0].state == NB_DL_DT_HARQ_ACK && nb_pos_diff(c->sf_pos, u->dldt[0].time) >= 0) {
                nbue_dl_transfer_done(u, &u->dldt[0]);
                u->dldt[0].state = NB_DT_IDLE;
            }
            if (u->uldt[0].state == NB_DT_SENT && nb_pos_diff(c->sf_pos, u->uldt[0].time) >= 0)
                u->uldt[0].state = NB_DT_IDLE;
        }
    }
    for (NbUeCtx *u : ues) {
        ue_nb_unsched_from_carrier_and_ss(u, c);
        if (u->active_link.next && !list_empty(&u->active_link))
            list_del_init(&u->active_link);
        nb_ue_sched_free(u);
        tvk_free(u);
    }
}
BENCHMARK(nb_ue_sched)->Arg(1)->Arg(16)->Arg(128)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Every NB-IoT step of one TTI, as the engine runs them, for an anchor and
// two non-anchor carriers with 128 test UEs of the "load" mode (64 on the
// anchor, 32 on each non-anchor carrier): the per-subframe driver, the UL
// reception set-up, the UL results (written here as the demodulator would:
// every HARQ-ACK and every block received), the UE schedulers and the time
// advance. µs per TTI on one thread.
void
nb_tti_all_steps(benchmark::State &state)
{
    if (!dsu_stack_state())
        dsu_stack_init();
    std::ifstream in(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const std::string at = "          paging_support: true,\n        },\n";
    const size_t p = text.find(at);
    if (p == std::string::npos) {
        state.SkipWithError("configuration");
        return;
    }
    text.insert(p + at.size(), "        { cell_id: 0x04, operation_mode: \"standalone\", "
                               "dl_earfcn: 3512, nprach_support: false, paging_support: false },\n");
    const std::string path = "/tmp/bench_nbiot_all.cfg";
    std::ofstream(path) << text;
    JSONParseContext *ctx = json_parse_ctx_new(1);
    json_parse_ctx_define(ctx, "NB_MODE=2");
    JSONValue *root = json_read_file(ctx, path.c_str());
    remove(path.c_str());
    if (!root) {
        state.SkipWithError("configuration");
        json_parse_ctx_free(ctx);
        return;
    }
    json_merge_linked(json_array_get(json_object_get(root, "nb_cell_list"), 0),
                      json_object_get(root, "nb_cell_default"));
    JSONValue *cells = json_object_get(root, "cell_list");
    for (int i = 0; i < json_array_length(cells); i++)
        json_merge_linked(json_array_get(cells, i), json_object_get(root, "cell_default"));
    EnbConfig *cfg = enb_parse_config(root);
    if (!cfg || cfg->nb_cells[0].non_anchor_count < 2) {
        state.SkipWithError("two non-anchor carriers");
        return;
    }
    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    init_list_head(&enb->nb_cell_list);
    NbCell *car[3];
    car[0] = lte_nbcell_init(nullptr, cfg, &cfg->nb_cells[0]);
    for (int i = 1; i < 3; i++)
        car[i] = lte_nbcell_nac_init(car[0], &cfg->nb_cells[0],
                                     &cfg->nb_cells[0].non_anchors[i - 1]);
    nb_build_sib1(car[0]);
    for (NbCell *c : car) {
        list_add_tail(&c->cell_common.kind_link, &enb->nb_cell_list);
        c->test_dl = c->test_ul = 1;
        c->npusch_fer = 0;
        c->npdsch_fer = 0;
    }
    std::vector<NbUeCtx *> ues;
    for (int i = 0; i < 128; i++) {
        NbCell *c = car[i < 64 ? 0 : i < 96 ? 1 : 2];
        NbUeCtx *u = static_cast<NbUeCtx *>(tvk_mallocz(sizeof(NbUeCtx)));
        u->c.rnti = (uint16_t)(1000 + i);
        u->c.state = UE_STATE_CONNECTED;
        u->c.cell_common = &c->cell_common;
        u->test_ue = 1;
        u->multi_tone = 1;
        nb_ue_sched_init(u, c, 0);
        ue_nb_sched_on_carrier_and_ss(u, c);
        ues.push_back(u);
    }
    int64_t results = 0;
    for (auto _ : state) {
        for (NbCell *c : car)
            nb_cell_subframe_process(c);
        nb_ul_subframe_prepare(enb);
        for (NbCell *c : car) {
            NbUlResultSlot *s = &c->ul_result_slots[c->res_sf % NB_UL_RESULT_SLOTS];
            for (int k = 0; k < s->n_npusch; k++) {
                s->npusch[k].ack = 1;
                s->npusch[k].crc_ok = 1;
                results += s->npusch[k].result_ctx != nullptr;
            }
            nb_cell_process_ul_results(c);
        }
        for (NbCell *c : car)
            nb_build_ue_sched_list(c);
        for (NbCell *c : car)
            nb_cell_time_advance(c);
    }
    state.counters["results_per_tti"] = (double)results / (double)state.iterations();
    for (NbUeCtx *u : ues) {
        nbue_ul_results_detach(u);
        if (u->nb_carrier_state)
            ue_nb_unsched_from_carrier_and_ss(u, u->nb_carrier_state);
        if (u->active_link.next && !list_empty(&u->active_link))
            list_del_init(&u->active_link);
        nb_ue_sched_free(u);
        tvk_free(u);
    }
    for (int i = 2; i >= 0; i--) {
        list_del_init(&car[i]->cell_common.kind_link);
        lte_nbcell_end(car[i]);
    }
    tvk_free(enb);
    enb_config_free(cfg);
    json_free(root);
    json_parse_ctx_free(ctx);
}
BENCHMARK(nb_tti_all_steps)->Unit(benchmark::kMicrosecond);

} // namespace
