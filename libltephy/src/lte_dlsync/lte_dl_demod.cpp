// LTE downlink receiver for synchronisation: creation, restart, commands and
// the sample intake that feeds the search or the tracking.
#include "lte_dlsync/lte_dl_demod_priv.h"

#include "radio/lte_input.h"
#include "razovi/filter_design.h"
#include "razovi/sigutil.h"

#include <math.h>
#include <string.h>

namespace
{

const float DLD_DEC_GAIN = 0.142578125f;

// Search state back to its start; the tracking buffers dropped.
int
restart(LteDlDemod *s)
{
    s->uldl_cfg = -1;
    s->ssf_cfg = -1;
    s->ring_x.assign(DLD_RING, CFloat{0, 0});
    s->ring_p.assign(DLD_RING, CFloat{0, 0});
    s->ring_e.assign(DLD_RING, 0.0f);
    s->n_stored = 0;
    s->locked = 0;
    s->tick = 0;
    s->n_r_restart = 0;
    s->cp_hyp = s->cfg.cp_mode == 0 || s->cfg.cp_mode == 1 ? s->cfg.cp_mode : 0;
    if (s->dec)
        dec_filter_end(s->dec);
    s->dec = dec_filter_init(s->cfg.rate_factor, lte_dl_demod_search, s, DLD_DEC_GAIN);
    lte_dl_demod_search_reset(s);
    lte_dl_demod_track_free(s);
    lte_dl_demod_crs_free(s);
    if (s->input)
        lte_input_reset_time(s->input);
    return s->dec ? 0 : -1;
}

void
free_cmd(void *, ListHead *m)
{
    tvk_free(container_of(m, DldCmd, link));
}

void
free_work(void *, ListHead *m)
{
    DldWork *w = container_of(m, DldWork, link);
    w->re.release();
    w->pilots.release();
    w->chan.release();
    w->mask.release();
    tvk_free(w);
}

int
post(LteDlDemod *s, int kind, int v0, int v1)
{
    DldCmd *c = tvk_new<DldCmd>();
    if (!c)
        return -1;
    c->kind = kind;
    c->v0 = v0;
    c->v1 = v1;
    if (dsu_msg_list_post(s->cmds, &c->link, 1) < 0) {
        tvk_free(c);
        return -1;
    }
    return 0;
}

void
apply_commands(LteDlDemod *s)
{
    ListHead q;
    init_list_head(&q);
    dsu_msg_list_get(s->cmds, &q, 0);
    while (!list_empty(&q)) {
        ListHead *m = q.next;
        list_del(m);
        DldCmd *c = container_of(m, DldCmd, link);
        switch (c->kind) {
        case DLD_CMD_TDD:
            s->uldl_cfg = c->v0;
            s->ssf_cfg = c->v1;
            break;
        case DLD_CMD_SKIP:
            s->sf_skip[c->v0] = 1;
            break;
        case DLD_CMD_RESTART:
            restart(s);
            break;
        default:
            break;
        }
        tvk_free(c);
    }
}

// One block at rate R, every antenna.
void
intake(LteDlDemod *s, const CFloat *const *x, int n)
{
    if (n <= 0)
        return;
    if (s->tracking) {
        lte_dl_demod_track(s, x, n);
        return;
    }
    if (!s->dec) // a restart could not rebuild the chain
        return;
    dec_filter_process(s->dec, x[0], n);
    s->n_r_restart += n;
    s->n_r_total += n;
    if (s->locked) {
        lte_dl_demod_track_start(s);
        return;
    }
    int ms = s->rate / 1000;
    s->tick += n;
    if (s->tick >= ms) {
        s->tick -= ms;
        LteDlDemodEvent ev{};
        ev.kind = LTE_DL_DEMOD_EV_TICK;
        lte_dl_demod_send(s, &ev);
    }
}

} // namespace

void
lte_dl_demod_send(LteDlDemod *s, LteDlDemodEvent *ev)
{
    if (s->cfg.event_cb)
        s->cfg.event_cb(s->cfg.opaque, ev);
}

void
lte_dl_demod_config_init(LteDlDemodConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->cp_mode = -1;
}

LteDlDemod *
lte_dl_demod_init(const LteDlDemodConfig *cfg)
{
    if (!cfg || cfg->rate_factor < 1 || cfg->n_rx < 1 || cfg->n_rx > DLD_MAX_RX ||
        cfg->sample_rate <= 0 || !cfg->event_cb)
        return nullptr;
    LteDlDemod *s = tvk_new<LteDlDemod>();
    if (!s)
        return nullptr;
    s->cfg = *cfg;
    s->rate = cfg->rate_factor * 1920000;
    s->in_per_r = (double)cfg->sample_rate / s->rate;
    s->crs_pci = -1;
    s->fft128 = fft2_init(128, FFT2_SELF_SORTING);
    // The tracking transform is made at the lock; refuse now a size it
    // cannot have.
    Fft2Plan *probe = fft2_init(128 * cfg->rate_factor, FFT2_SELF_SORTING);
    bool ok = s->fft128 && probe;
    if (probe)
        fft2_end(probe);
    if (ok && cfg->sample_rate != s->rate) {
        int g = gcd(cfg->sample_rate, s->rate);
        float cutoff = fminf(0.5f, 0.5f * (float)s->rate / (float)cfg->sample_rate);
        s->rs = resampler_init(RESAMPLER_FILTER_SINC, 10, cfg->sample_rate / g, s->rate / g, 0,
                               cfg->n_rx, cutoff, 0.0f, kaiser_beta(57.64f), 1.0f);
        // Chunks of at most 1024 input samples whose output (plus one
        // batch) fits the 2560-sample buffers, also when upsampling.
        double fit = (double)(DLD_RS_OUT - 64) * (double)cfg->sample_rate / s->rate;
        s->rs_chunk = fit < (double)DLD_RS_CHUNK ? (int)fit : (int)DLD_RS_CHUNK;
        ok = s->rs != nullptr && s->rs_chunk >= 1;
        for (int a = 0; ok && a < cfg->n_rx; a++)
            s->rs_out[a].assign(DLD_RS_OUT, CFloat{0, 0});
    }
    s->t_max = (int)fmax(1.0, ceil(0.192 * cfg->rate_factor));
    for (int u = 0; u < 3; u++)
        lte_pss_gen(s->pss[u], u);
    lte_sss_gen_s(s->sss_s);
    lte_sss_gen_c(s->sss_c);
    lte_sss_gen_z(s->sss_z);
    for (int n = 0; n < 168; n++)
        lte_sss_get_m0_m1(&s->m0m1[n][0], &s->m0m1[n][1], n);
    if (ok) {
        s->d_dec = dec_filter_measure_delay(cfg->rate_factor, DLD_DEC_GAIN);
        ok = s->d_dec != INT32_MIN;
    }
    if (ok)
        ok = restart(s) == 0;
    if (ok) {
        s->works = dsu_msg_list_new();
        s->cmds = dsu_msg_list_new();
        ok = s->works && s->cmds;
        for (int i = 0; ok && i < 2; i++) {
            DldWork *w = tvk_new<DldWork>();
            ok = w != nullptr;
            if (w)
                dsu_msg_list_post(s->works, &w->link, 1);
        }
    }
    if (!ok) {
        lte_dl_demod_end(s);
        return nullptr;
    }
    if (cfg->no_sf0_timing == 0)
        s->sf_measure[0] = 1;
    return s;
}

void
lte_dl_demod_end(LteDlDemod *s)
{
    if (!s)
        return;
    lte_dl_demod_crs_free(s);
    lte_dl_demod_track_free(s);
    if (s->dec)
        dec_filter_end(s->dec);
    if (s->rs)
        resampler_end(s->rs);
    if (s->fft128)
        fft2_end(s->fft128);
    if (s->works)
        dsu_msg_list_drain_destroy(s->works, free_work, nullptr);
    if (s->cmds)
        dsu_msg_list_drain_destroy(s->cmds, free_cmd, nullptr);
    s->ring_x.release();
    s->ring_p.release();
    s->scratch.release();
    s->scratch2.release();
    for (int a = 0; a < DLD_MAX_RX; a++) {
        s->rs_out[a].release();
        s->sf_buf[a].release();
    }
    s->ring_e.release();
    s->profile.release();
    s->pbch_scr.release();
    tvk_free(s);
}

void
lte_dl_demod_set_input(LteDlDemod *s, LteInput *in)
{
    s->input = in;
}

void
lte_dl_demod_process(LteDlDemod *s, const CFloat *const *samples, int count)
{
    if (!s->rs) {
        intake(s, samples, count);
    } else {
        CFloat *out[DLD_MAX_RX];
        for (int a = 0; a < s->cfg.n_rx; a++)
            out[a] = s->rs_out[a].data();
        for (int off = 0; off < count; off += s->rs_chunk) {
            int n = count - off < s->rs_chunk ? count - off : s->rs_chunk;
            int m = resampler_process(s->rs, out, samples, off, n);
            intake(s, out, m);
        }
    }
    apply_commands(s);
}

void
lte_dl_demod_restart(LteDlDemod *s)
{
    post(s, DLD_CMD_RESTART, 0, 0);
}

int
lte_dl_demod_set_tdd_config(LteDlDemod *s, int uldl_config, int ssf_config)
{
    if (uldl_config < -1 || uldl_config > 6 || ssf_config < -1 || ssf_config > 9 ||
        (ssf_config == -1 && uldl_config != -1))
        return -1;
    return post(s, DLD_CMD_TDD, uldl_config, ssf_config);
}

int
lte_dl_demod_skip_subframe(LteDlDemod *s, int sf)
{
    if (sf < 0 || sf > 9)
        return -1;
    return post(s, DLD_CMD_SKIP, sf, 0);
}

void
lte_dl_demod_set_subframe_mode(LteDlDemod *s, int sf, int measure, int first_symbol)
{
    if (sf < 0 || sf > 9 || first_symbol < 0 || first_symbol > 13)
        return;
    s->sf_measure[sf] = measure ? 1 : 0;
    s->sf_first[sf] = (uint8_t)first_symbol;
}

void
lte_dl_demod_reset_averages(LteDlDemod *s)
{
    s->reset_noise = 1;
}

int
lte_dl_demod_get_lock(const LteDlDemod *s, int *pci, int *cp)
{
    if (pci)
        *pci = s->locked ? s->pci : -1;
    if (cp)
        *cp = s->locked ? s->cp : -1;
    return s->locked;
}
