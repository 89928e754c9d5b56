// Internals of the LTE downlink receiver for synchronisation: the object
// shared by the intake, the search and the tracking.
#pragma once

#include "libcutils/tvk_array.h"
#include "libcutils/list.h"
#include "libcutils/msg_list.h"
#include "libltephy/lte_dl_common.h"
#include "libltephy/lte_dl_demod.h"
#include "razovi/dec_filter.h"
#include "razovi/fft2.h"
#include "razovi/resampler.h"

#include <stdint.h>

enum {
    DLD_RING = 1760,           // search ring, 1.92 MHz samples
    DLD_SEARCH_RESET = 769920, // stored samples between search resets (401 ms)
    DLD_RS_CHUNK = 1024,       // resampler input chunk
    DLD_RS_OUT = 2560,         // resampler output buffer per antenna
    DLD_MAX_RX = 8,            // receive antennas
    DLD_CMD_TDD = 1,
    DLD_CMD_SKIP = 3,
    DLD_CMD_RESTART = 5,
};

// A queued command.
struct DldCmd {
    ListHead link;
    int kind;
    int v0, v1;
};

// Work record of one subframe in flight.
struct DldWork {
    ListHead link;
    TvkArray<CFloat> re;     // n_rx x S x n_sc received REs
    TvkArray<CFloat> pilots; // n_rx x ports x S x 2 N_RB pilot estimates
    TvkArray<CFloat> chan;   // n_rx x ports x S x n_sc channel estimates
    TvkArray<uint8_t> mask;  // S x n_sc reservation mask
};

struct LteDlDemod {
    LteDlDemodConfig cfg;
    int rate;        // R, Hz
    double in_per_r; // sample_rate / R
    Resampler *rs;   // only when sample_rate != R
    int rs_chunk;    // input samples per resampler call
    TvkArray<CFloat> rs_out[DLD_MAX_RX];
    DecFilter *dec;
    int d_dec; // decimation chain delay, R-rate samples
    int t_max; // largest timing step per subframe, samples

    /* search tables */
    CFloat pss[3][62];
    int8_t sss_s[31], sss_c[31], sss_z[31];
    int m0m1[168][2];

    /* search state */
    TvkArray<CFloat> ring_x, ring_p;
    TvkArray<float> ring_e;
    int64_t n_stored; // 1.92 MHz samples stored since the restart
    CFloat cwin_c[32];
    float cwin_e[32];
    int cwin_pos;
    double win_c_re, win_c_im, win_e;
    int period;
    float best_metric;
    int64_t t_best;
    CFloat c_best;
    int countdown;
    int cp_hyp;
    int selected_pci;
    int cp_len, sym_len, corr_depth, d_pss;
    Fft2Plan *fft128;
    TvkArray<uint8_t> pbch_scr;
    int crs_pci, crs_cp; // cell of the CRS sequences held (-1: none)
    uint8_t *crs[140];

    /* cell state */
    int locked;
    int pci, cp, n_rb, n_ports, phich_dur, phich_res, sfn, sf;
    int uldl_cfg, ssf_cfg;
    double freq; // cycles per sample (search: at 1.92 MHz; tracking: at R)
    int int_shift;
    int64_t t_pss; // R-rate samples since the restart

    /* counters */
    int64_t n_r_restart; // R-rate samples since the restart
    int64_t n_r_total;   // R-rate samples since creation
    int tick;

    /* commands and subframe flags */
    DsuMsgList *cmds;
    DsuMsgList *works;
    uint8_t sf_skip[10], sf_measure[10], sf_first[10];

    /* tracking */
    int tracking;
    Fft2Plan *fft_n;
    int fft_size, n_sc, n_slot, cp_n;
    TvkArray<CFloat> sf_buf[DLD_MAX_RX];
    int sf_len;
    int fill;         // F
    int64_t sf_start; // index (since creation) of the buffered subframe's first sample
    double phase;
    uint32_t tl_p, tl_w;
    float noise[DLD_MAX_RX], energy[DLD_MAX_RX], power[DLD_MAX_RX];
    int reset_noise, reset_power;
    int n_group;
    TvkArray<CFloat> scratch, scratch2;
    TvkArray<float> profile;

    LteInput *input;
};

// Search (lte_dl_search.cpp).
void lte_dl_demod_search(void *opaque, const void *samples, int length, int count);
void lte_dl_demod_search_reset(LteDlDemod *s);
int lte_dl_demod_crs_prepare(LteDlDemod *s, int pci, int cp);
void lte_dl_demod_crs_free(LteDlDemod *s);
int sss_detect(LteDlDemod *s, const CFloat *sss, const CFloat *pss, int u, int *sf);
int sss_best_shift(const LteDlDemod *s, const float *a);

// Tracking (lte_dl_track.cpp).
int lte_dl_demod_track_start(LteDlDemod *s);
void lte_dl_demod_track(LteDlDemod *s, const CFloat *const *x, int n);
void lte_dl_demod_track_free(LteDlDemod *s);

// Events.
void lte_dl_demod_send(LteDlDemod *s, LteDlDemodEvent *ev);
