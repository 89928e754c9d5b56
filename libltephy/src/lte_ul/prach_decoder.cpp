// PRACH preamble detector: frequency-domain correlation against the root
// sequences, peak search per preamble window, timing, power and frequency
// offset.
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/lte_prach.h"
#include "libltephy/lte_seq.h"
#include "radio/lte_input.h"
#include "razovi/fft2.h"
#include "razovi/ltechannels.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

struct PrachDecoder {
    int format, prach_mu, carrier_mu, a;
    PrachFormatConfig cfg;
    int n_ant, freq_est, prach_fft_len;
    float norm;       // power normalisation
    int n_corr, g;    // correlation size N and oversampling G
    float freq_scale; // Hz per radian of phase between repetitions
    Fft2Plan *ifft;   // size N, inverse
    int n_symb_req;   // n_rep x antennas
    CFloat *twiddle;  // exp(-j 2 pi k / L)
    pthread_mutex_t lock;
    ListHead groups;
};

struct PrachSeqSet {
    PrachDecoder *d;
    float threshold; // linear power ratio
    PrachSeqList list;
    CFloat *roots[64]; // frequency-domain root sequence per root slot
};

namespace
{
struct PrachEntry {
    ListHead link;
    PrachSeqSet *set;
    PrachResult *res;
    int k_offset;
};
} // namespace

struct PrachTimeNode {
    ListHead link;
    PrachGroup *g;
    int64_t start;
    int sc_lo, sc_hi; // subcarrier range [sc_lo, sc_hi) relative to the centre
    ListHead entries;
};

struct PrachGroup {
    ListHead link;
    PrachDecoder *d;
    PrachGroupDoneFn *cb;
    void *arg;
    PrachResult *results;
    int n_results;
    int pending; // undecoded nodes, plus one until the symbols are registered
    ListHead nodes;
};

static float
db10(float x)
{
    if (!(x > 0.0f))
        return -200.0f;
    return fast_log2(x) * 3.0103f;
}

PrachDecoder *
prach_decoder_new(int format, int prach_mu, int prach_n_zc_index, int carrier_mu, int a,
                  int n_ant, int freq_est, int unnormalised)
{
    PrachDecoder *d = tvk_new<PrachDecoder>();
    if (!d)
        return nullptr;
    d->format = format;
    d->prach_mu = prach_mu;
    d->carrier_mu = carrier_mu;
    d->a = a;
    prach_init_config(&d->cfg, format, prach_mu, prach_n_zc_index, a, carrier_mu);
    d->n_ant = n_ant;
    d->freq_est = freq_est;
    d->prach_fft_len = d->cfg.prach_fft_len;
    d->norm = unnormalised ? 1.0f : 1.0f / ((float)d->prach_fft_len * (float)d->prach_fft_len);
    int n = 128 * d->cfg.up / d->cfg.down, g = 1;
    while (n < d->cfg.n_zc) {
        n *= 2;
        g *= 2;
    }
    d->n_corr = n;
    d->g = g;
    d->freq_scale = -(float)(a * 1.92e6) / (float)(2.0 * M_PI * d->prach_fft_len);
    d->n_symb_req = d->cfg.n_rep * n_ant;
    pthread_mutex_init(&d->lock, nullptr);
    init_list_head(&d->groups);
    d->ifft = fft2_init(n, FFT2_INVERSE | FFT2_SELF_SORTING);
    d->twiddle = tvk_new_array<CFloat>((size_t)d->cfg.n_zc);
    if (!d->ifft || !d->twiddle) {
        prach_decoder_free(d);
        return nullptr;
    }
    lte_twiddle_gen(d->twiddle, d->cfg.n_zc, d->cfg.n_zc, 1);
    return d;
}

int
prach_decoder_add_stream(PrachDecoder *d, LteInputDemod *reg)
{
    return lte_input_add_stream(reg, LTE_IST_PRACH, d->prach_fft_len, d->n_ant, d->cfg.n_rep, 1,
                                0.0f, 1);
}

const PrachFormatConfig *
prach_decoder_get_config(const PrachDecoder *d)
{
    return &d->cfg;
}

void
prach_decoder_get_corr_size(const PrachDecoder *d, int *n, int *g)
{
    *n = d->n_corr;
    *g = d->g;
}

PrachSeqSet *
prach_decode_seq_init(PrachDecoder *d, const PrachConf *pc, int threshold_given,
                      float threshold_db)
{
    TVK_ASSERT(pc->format == d->format);
    if (pc->format >= PRACH_FMT_A1)
        TVK_ASSERT(pc->prach_mu == d->prach_mu &&
                   lte_prach_n_zc_table[pc->prach_n_zc_index] == d->cfg.n_zc);
    PrachSeqSet *s = tvk_new<PrachSeqSet>();
    if (!s)
        return nullptr;
    s->d = d;
    prach_init_config_seq(&s->list, d->cfg.n_zc, pc);
    float t;
    if (threshold_given) {
        t = threshold_db;
    } else {
        float r = log2f((float)d->cfg.n_rep);
        if (r <= 0)
            t = 14.77f;
        else if (r <= 1)
            t = 14.77f - 2.57f * r;
        else if (r <= 2)
            t = 12.2f - 0.7f * (r - 1);
        else if (r <= 3.58f)
            t = 11.5f - 2.5f * (r - 2) / 1.58f;
        else
            t = 9.0f;
    }
    s->threshold = powf(10.0f, t / 10.0f);
    for (int j = 0; j < s->list.n_root; j++) {
        s->roots[j] = tvk_new_array<CFloat>((size_t)d->cfg.n_zc);
        if (!s->roots[j]) {
            prach_decode_seq_free(s);
            return nullptr;
        }
        prach_gen_freq_seq(s->roots[j], s->list.root[j].u, 0, d->cfg.n_zc, d->twiddle);
    }
    return s;
}

void
prach_decode_seq_free(PrachSeqSet *s)
{
    if (!s)
        return;
    for (int j = 0; j < 64; j++)
        tvk_free(s->roots[j]);
    tvk_free(s);
}

int
prach_decode_seq_get_root_count(const PrachSeqSet *s)
{
    return s->list.n_root;
}

float
prach_decode_seq_get_threshold(const PrachSeqSet *s)
{
    return s->threshold;
}

const PrachSeqList *
prach_decode_seq_get_list(const PrachSeqSet *s)
{
    return &s->list;
}

PrachGroup *
prach_group_new(PrachDecoder *d, PrachGroupDoneFn *cb, void *arg, PrachResult *results)
{
    PrachGroup *g = tvk_new<PrachGroup>();
    if (!g)
        return nullptr;
    g->d = d;
    g->cb = cb;
    g->arg = arg;
    g->results = results;
    g->pending = 1;
    init_list_head(&g->nodes);
    pthread_mutex_lock(&d->lock);
    list_add_tail(&g->link, &d->groups);
    pthread_mutex_unlock(&d->lock);
    return g;
}

int
prach_group_add(PrachGroup *g, PrachSeqSet *set, PrachResult *res, int k_offset, int64_t start,
                int k_bar)
{
    PrachDecoder *d = g->d;
    PrachTimeNode *node = nullptr, *it;
    ListHead *before = &g->nodes;
    list_for_each_entry(it, &g->nodes, link)
    {
        if (it->start == start) {
            node = it;
            break;
        }
        if (it->start > start) {
            before = &it->link;
            break;
        }
    }
    PrachEntry *e = tvk_new<PrachEntry>();
    if (!e)
        return -1;
    if (!node) {
        node = tvk_new<PrachTimeNode>();
        if (!node) {
            tvk_free(e);
            return -1;
        }
        node->g = g;
        node->start = start;
        node->sc_lo = k_offset - k_bar;
        node->sc_hi = k_offset + d->cfg.n_zc;
        init_list_head(&node->entries);
        list_add_tail(&node->link, before); // inserted before the first later node
        __atomic_add_fetch(&g->pending, 1, __ATOMIC_ACQ_REL);
    } else {
        if (k_offset - k_bar < node->sc_lo)
            node->sc_lo = k_offset - k_bar;
        if (k_offset + d->cfg.n_zc > node->sc_hi)
            node->sc_hi = k_offset + d->cfg.n_zc;
    }
    e->set = set;
    e->res = res;
    e->k_offset = k_offset;
    list_add_tail(&e->link, &node->entries);
    g->n_results++;
    return 0;
}

void
prach_group_add_symbols(PrachGroup *g, LteInputDemod *reg, int stream_index)
{
    PrachDecoder *d = g->d;
    if (reg) {
        PrachTimeNode *n;
        list_for_each_entry(n, &g->nodes, link)
        {
            lte_input_add_symbol(reg, stream_index, n->start, 0, d->cfg.n_rep,
                                 (int64_t)(intptr_t)n, n->sc_lo, n->sc_hi - n->sc_lo);
        }
    }
    // Registration done: the group may complete from now on.
    __atomic_sub_fetch(&g->pending, 1, __ATOMIC_ACQ_REL);
}

PrachTimeNode *
prach_group_first_node(PrachGroup *g)
{
    PrachTimeNode *n = nullptr;
    pthread_mutex_lock(&g->d->lock);
    if (!list_empty(&g->nodes))
        n = list_first_entry(&g->nodes, PrachTimeNode, link);
    pthread_mutex_unlock(&g->d->lock);
    return n;
}

int64_t
prach_time_node_start(const PrachTimeNode *n)
{
    return n->start;
}

// Frequency offset of one entry; returns the integer subcarrier shift.
static int
estimate_freq(const PrachDecoder *d, const CFloat *x, int row_len, int k_count, int l, int v,
              PrachDetection *proto)
{
    const int n_rep = d->cfg.n_rep;
    const float df = (float)(15000 << d->carrier_mu) * (float)d->cfg.down / (float)d->cfg.up;
    const int e = v / 2;
    int shift = 0;
    float c = 0;
    bool coarse = v > 6 && v - 8 >= 1;
    if (coarse) {
        float *f = static_cast<float *>(dsu_stack_mallocz(sizeof(float) * (size_t)(2 * v)));
        float *gv = f + v;
        for (int r = 0; r < k_count; r++) {
            const CFloat *row = x + (size_t)r * row_len;
            for (int k = 0; k < v; k++) {
                CFloat a = row[k], b = row[k + l];
                f[k] += a.re * a.re + a.im * a.im - b.re * b.re - b.im * b.im;
            }
        }
        int h = 0;
        for (int j = 0; j <= v - 7; j++) {
            gv[j] = -0.04f * f[j] - 0.25f * f[j + 1] - 0.2f * f[j + 2] + 0.2f * f[j + 3] +
                    0.25f * f[j + 4] + 0.05f * f[j + 5];
            if (gv[j] > gv[h])
                h = j;
        }
        if (!(gv[h] > 0))
            h = 1;
        int m = h < v - 8 ? h : v - 8;
        if (h == 0)
            m = 1;
        float den = 2 * gv[h] - gv[m - 1] - gv[m + 1];
        float frac = den != 0 ? 0.5f * (gv[m + 1] - gv[m - 1]) / den : 0.0f;
        c = frac + (float)m - (float)((v - 6) / 2);
        shift = (int)lrintf(c);
        dsu_stack_free(f);
    }
    // Fine step over consecutive repetition pairs, antennas summed.
    double zr = 0, zi = 0;
    for (int j = 0; j + 1 < n_rep; j++) {
        for (int ant = 0; ant < d->n_ant; ant++) {
            const CFloat *a = x + (size_t)(j * d->n_ant + ant) * row_len + e + shift;
            const CFloat *b = x + (size_t)((j + 1) * d->n_ant + ant) * row_len + e + shift;
            for (int k = 0; k < l; k++) {
                zr += a[k].re * b[k].re + a[k].im * b[k].im;
                zi += a[k].im * b[k].re - a[k].re * b[k].im;
            }
        }
    }
    float off = (float)atan2(zi, zr) * d->freq_scale;
    if (coarse && fabsf(off) > df / 4) {
        if (c - (float)shift > 0 && off < 0)
            off += df;
        else if (c - (float)shift < 0 && off > 0)
            off -= df;
    }
    proto->freq_offset = off + (float)shift * df;
    proto->freq_valid = 1;
    return shift;
}

static void
decode_entry(const PrachDecoder *d, PrachEntry *ent, const CFloat *fft, int stride, int order,
             const void *perm)
{
    const PrachSeqSet *set = ent->set;
    PrachResult *res = ent->res;
    const int l = d->cfg.n_zc, n = d->n_corr, g = d->g;
    const int k_count = d->n_symb_req;
    int v = res->search_width > 0 ? res->search_width : 0;
    const int e = v / 2;
    const int w = ent->k_offset;
    const int fl = d->prach_fft_len;
    TVK_ASSERT(w + l + e < fl / 2);
    TVK_ASSERT(w - e > -fl);
    const int row_len = l + v;
    CFloat *x = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)row_len * k_count));
    for (int r = 0; r < k_count; r++) {
        const CFloat *src = fft + (size_t)r * stride;
        CFloat *dst = x + (size_t)r * row_len;
        if (order == 0) {
            memcpy(dst, src + fl / 2 + w - e, sizeof(CFloat) * (size_t)row_len);
        } else {
            for (int i = 0; i < row_len; i++) {
                int b = ((w - e + i) % fl + fl) % fl;
                uint32_t pos = order == 1 ? static_cast<const uint16_t *>(perm)[b]
                                          : static_cast<const uint32_t *>(perm)[b];
                dst[i] = src[pos];
            }
        }
    }
    PrachDetection proto = {};
    int shift = 0;
    if (d->freq_est && d->cfg.n_rep > 1)
        shift = estimate_freq(d, x, row_len, k_count, l, v, &proto);
    const int base = e + shift;
    TVK_ASSERT(base >= 0 && base + l <= row_len);

    CFloat *y = static_cast<CFloat *>(dsu_stack_malloc(sizeof(CFloat) * (size_t)n * 2));
    CFloat *yt = y + n;
    float *p = static_cast<float *>(dsu_stack_malloc(sizeof(float) * (size_t)n));
    const PrachSeqList *list = &set->list;
    const int n_cs = list->n_cs;
    int width;
    if (n_cs > 0)
        width = (int)((float)n_cs * (float)n / (float)l * 0.95f);
    else
        width = d->carrier_mu <= 1 ? g * (1282 * (1 << d->carrier_mu) + 10) : g * 3856;
    if (width > n)
        width = n;
    const int early = l == 839 ? 5 * g : 2 * g;
    const int n_win = list->restricted_set == 0 ? 0 : list->restricted_set == 1 ? 1 : 2;
    int n_det = 0;
    for (int j = 0; j < list->n_root; j++) {
        memset(p, 0, sizeof(float) * (size_t)n);
        const CFloat *root = set->roots[j];
        for (int r = 0; r < k_count; r++) {
            const CFloat *xr = x + (size_t)r * row_len + base;
            for (int k = 0; k < l; k++) {
                CFloat a = xr[k], b = root[k];
                y[k].re = a.re * b.re + a.im * b.im;
                y[k].im = a.im * b.re - a.re * b.im;
            }
            memset(y + l, 0, sizeof(CFloat) * (size_t)(n - l));
            fft2_exec(d->ifft, yt, y, nullptr, 0);
            for (int k = 0; k < n; k++)
                p[k] += yt[k].re * yt[k].re + yt[k].im * yt[k].im;
        }
        double sum = 0;
        for (int k = 0; k < n; k++)
            sum += p[k];
        const float mean = (float)(sum / n);
        if (!(mean > 0))
            continue;
        const PrachRootSlot *rs = &list->root[j];
        for (int pi = rs->first_preamble; pi < rs->first_preamble + rs->n_preamble; pi++) {
            float best = -1.0f, q_best = 0;
            int x_best = 0, off_best = 0, start_best = 0;
            double win_power = 0;
            for (int m = -n_win; m <= n_win; m++) {
                double q = (double)m * rs->d_u * n / l + n - (double)list->c_v[pi] * n / l;
                int start = (((int)lrint(q) - early) % n + n) % n;
                for (int i = 0; i < width; i++) {
                    int idx = start + i;
                    if (idx >= n)
                        idx -= n;
                    win_power += p[idx];
                    if (p[idx] > best) {
                        best = p[idx];
                        x_best = idx;
                        off_best = i;
                        q_best = (float)q;
                        start_best = start;
                    }
                }
            }
            (void)start_best;
            if (!(best >= mean * set->threshold))
                continue;
            double t = (double)x_best - q_best;
            if (off_best > 0 && off_best < width - 1) {
                float pm = p[(x_best + n - 1) % n], pp = p[(x_best + 1) % n];
                float den = pp + pm - 2 * best;
                if (den != 0)
                    t += 0.5 * (pm - pp) / den;
            }
            t = fmod(t, (double)n);
            if (t < 0)
                t += n;
            if (t >= (n_cs > 0 ? n / 2.0 : (double)(n - early)))
                t -= n;
            t /= g;
            PrachDetection *det = &res->det[n_det++];
            *det = proto;
            det->preamble = (uint8_t)pi;
            long ti = lrint(t);
            det->ta = (int16_t)(ti < 0 ? 0 : ti);
            det->ta_frac = (float)t;
            det->peak_to_mean = db10(best / mean);
            det->power = db10((float)(win_power * d->norm / ((double)k_count * l * n)));
        }
    }
    res->n_det = n_det;
    dsu_stack_free(p);
    dsu_stack_free(y);
    dsu_stack_free(x);
}

void
prach_decode_symb(PrachTimeNode *node, const CFloat *fft, int stride, int order, const void *perm)
{
    PrachGroup *g = node->g;
    PrachDecoder *d = g->d;
    PrachEntry *e, *tmp;
    list_for_each_entry_safe(e, tmp, &node->entries, link)
    {
        if (fft)
            decode_entry(d, e, fft, stride, order, perm);
        else
            e->res->n_det = 0;
        list_del(&e->link);
        tvk_free(e);
    }
    pthread_mutex_lock(&d->lock);
    list_del(&node->link);
    pthread_mutex_unlock(&d->lock);
    tvk_free(node);
    __atomic_sub_fetch(&g->pending, 1, __ATOMIC_ACQ_REL);
}

static void
group_free(PrachGroup *g)
{
    PrachTimeNode *n, *nt;
    list_for_each_entry_safe(n, nt, &g->nodes, link)
    {
        PrachEntry *e, *et;
        list_for_each_entry_safe(e, et, &n->entries, link)
        {
            tvk_free(e);
        }
        tvk_free(n);
    }
    tvk_free(g);
}

static void
deliver(PrachDecoder *d, bool all)
{
    for (;;) {
        PrachGroup *found = nullptr, *g;
        pthread_mutex_lock(&d->lock);
        list_for_each_entry(g, &d->groups, link)
        {
            if (all || __atomic_load_n(&g->pending, __ATOMIC_ACQUIRE) == 0) {
                found = g;
                list_del(&g->link);
                break;
            }
        }
        pthread_mutex_unlock(&d->lock);
        if (!found)
            return;
        if (found->cb)
            found->cb(found->arg, found->results, found->n_results);
        group_free(found);
    }
}

void
prach_decoder_deliver(PrachDecoder *d)
{
    deliver(d, false);
}

void
prach_decoder_flush(PrachDecoder *d)
{
    deliver(d, true);
}

void
prach_decoder_free(PrachDecoder *d)
{
    if (!d)
        return;
    prach_decoder_flush(d);
    if (d->ifft)
        fft2_end(d->ifft);
    tvk_free(d->twiddle);
    pthread_mutex_destroy(&d->lock);
    tvk_free(d);
}
