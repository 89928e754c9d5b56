// SRS measurement (TS 36.211 5.5.3): per-subcarrier channel on the comb,
// delay profile by an inverse DFT, timing from the peak inside the UE's
// cyclic-shift window, SNR against the opposite window, power per RE.
#include "lte_ul_demod_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "razovi/fft2.h"
#include "razovi/ltechannels.h"

#include <float.h>
#include <string.h>

void
lte_ul_demod_srs(LteUlDemod *s, LteUlSubframeData *, LteUlSrsEntry *e)
{
    const int m_srs = e->n_rb;
    TVK_ASSERT(m_srs >= 4 && (m_srs % 4) == 0);
    TVK_ASSERT(e->first_rb + m_srs <= s->config.n_rb_ul);
    TVK_ASSERT(e->symb_from_end < 2 * s->n_symb);
    TVK_ASSERT(e->cyclic_shift < 8 && e->comb < 2);
    const int n_rb_seq = m_srs / 2;
    const int size_idx = lte_ul_size_index(n_rb_seq);
    TVK_ASSERT(size_idx >= 0 && s->dft_plan[size_idx] != NULL);
    const int mm = 6 * m_srs; // M: every second subcarrier
    const int l = 2 * s->n_symb - 1 - e->symb_from_end;
    const int n_ant = s->n_ant;
    const float fft_len = (float)s->fft_len;
    const int span = e->search_span > 0 ? e->search_span : 1;

    // Scratch: reference, channel, transform output and scratch, profile.
    const size_t bytes = sizeof(CFloat) * (size_t)mm * 4 + sizeof(float) * (size_t)mm;
    char *scratch = static_cast<char *>(dsu_stack_malloc(bytes));
    CFloat *r = reinterpret_cast<CFloat *>(scratch);
    CFloat *h = r + mm;
    CFloat *x = h + mm;
    CFloat *tmp = x + mm;
    float *prof = reinterpret_cast<float *>(tmp + mm);
    memset(prof, 0, sizeof(float) * (size_t)mm);

    int u, v;
    lte_ul_rs_get_uv(&s->rs, &u, &v, 2 * s->n_sf + 1, n_rb_seq, e->hopping, 0, e->delta_ss);
    gen_base_sequence_long(&s->rs, r, n_rb_seq, u, v);
    for (int a = 0; a < n_ant; a++) {
        const CFloat *y = s->buf + ((size_t)l * n_ant + a) * s->n_sc + 12 * e->first_rb + e->comb;
        for (int k = 0; k < mm; k++) {
            CFloat yk = y[2 * k], rk = r[k];
            h[k] = {yk.re * rk.re + yk.im * rk.im, yk.im * rk.re - yk.re * rk.im};
        }
        if (e->capture && e->capture_buf) {
            CFloat *c = e->capture_buf + (size_t)a * mm;
            for (int k = 0; k < mm; k++)
                c[k] = {h[k].re / fft_len, h[k].im / fft_len};
        }
        fft2_exec(s->dft_plan[size_idx], x, h, tmp, 0);
        for (int k = 0; k < mm; k++)
            prof[k] += x[k].re * x[k].re + x[k].im * x[k].im;
    }

    // Window of the UE's cyclic shift.
    const int w = (mm / 8) * span;
    const int n0 = (mm / 8) * ((8 - e->cyclic_shift) % 8);
    const int start = ((n0 - w / 2) % mm + mm) % mm;
    // Peak: in window order, the unwrapped part first; a later sample wins
    // only when strictly larger.
    int d = start;
    float pk = prof[start];
    double sig = 0, opp = 0;
    for (int i = 0; i < w; i++) {
        int k = (start + i) % mm;
        if (prof[k] > pk) {
            pk = prof[k];
            d = k;
        }
        sig += prof[k];
        opp += prof[(k + mm / 2) % mm];
    }
    const float pm = prof[(d + mm - 1) % mm], pp = prof[(d + 1) % mm];
    const float den = pp + pm - 2.0f * pk;
    const float delta = den != 0.0f ? 0.5f * (pm - pp) / den : 0.0f;
    int rr = ((d - n0) % mm + mm) % mm;
    if (rr >= mm / 2)
        rr -= mm;
    e->timing = ((float)rr + delta) * 64.0f / (float)mm;

    const double signal = opp < sig ? sig - opp : sig;
    const int q = 8 / span > 0 ? 8 / span : 1;
    if (signal <= 1e-10) {
        e->snr = -200.0f;
    } else {
        double ratio = opp > 0 ? signal / ((double)q * opp) : (double)FLT_MAX;
        if (ratio > FLT_MAX)
            ratio = FLT_MAX;
        e->snr = fast_log2((float)ratio) * 3.0103f;
    }
    double total = 0;
    for (int k = 0; k < mm; k++)
        total += prof[k];
    const double pw = total / ((double)mm * mm * n_ant * (double)fft_len * fft_len);
    e->power = pw > 0 ? fast_log2((float)pw) * 3.0103f : -200.0f;
    dsu_stack_free(scratch);
}
