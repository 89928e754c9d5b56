// CRC-aided SC list decoder with the eight paths side by side: every node
// value and partial sum is a vector of eight 16-bit lanes, lane p belonging to
// path p, so one vector operation serves the whole list.
//
// A split reorders the paths (new path p continues old path src[p]). Nothing
// is copied for it: each stored level of values, and each stored left-child
// region of partial sums, keeps a lane map (a byte-shuffle control) that
// gives, for every current path, the lane it sits in; a split composes the
// maps, and the next read applies them. Decided bits are not stored per path
// either: each split records its position, sources and bits, and the bits of
// a final path are traced back through the records. The parity-check bits
// read five running parities per path (positions by residue mod 5).
//
// Node classification, metrics, list order and the final choice are those
// of polar_scl_decode_ref(), whose results this decoder reproduces exactly.
#include "polar_internal.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/polar.h"

#include <bit>
#include <string.h>

using namespace polar_detail;

namespace
{

constexpr int L = POLAR_L_MAX;
static_assert(L == 8, "one path per 16-bit lane of a 128-bit vector");

typedef __m128i Lv;

enum NodeType {
    NODE_FROZEN,
    NODE_INFO,
    NODE_PC,
    NODE_REP,
};

struct Split {
    int32_t pos;    // position of the decided bit
    uint8_t src[L]; // new path p continues old path src[p]
    uint8_t bit[L]; // its decided bit
};

struct Dec {
    int n, len;
    const uint8_t *sel;
    Lv *val; // level i (2^i vectors) at val + 2 len - 2^(i+1); level n = channel
    Lv *x;   // partial sums by position, lanes 0 or -1
    __m128i lmap[POLAR_N_LOG_MAX + 1]; // lane map of each stored level of values
    __m128i pmap[POLAR_N_LOG_MAX + 1]; // lane map of the pending left region of a level
    uint32_t metric[L];
    uint8_t par[5][L]; // parity of each path's decided bits at positions = r mod 5
    int n_paths;
    Split *splits;
    int n_splits;
};

inline __m128i
ident_map()
{
    return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Shuffle control under which lane p takes lane src[p].
inline __m128i
lane_map(const uint8_t *src)
{
    alignas(16) uint8_t c[16];
    for (int p = 0; p < L; p++) {
        c[2 * p] = (uint8_t)(2 * src[p]);
        c[2 * p + 1] = (uint8_t)(2 * src[p] + 1);
    }
    return _mm_load_si128((const __m128i *)c);
}

inline Lv *
level(const Dec &d, int i)
{
    return d.val + 2 * d.len - (2 << i);
}

inline Lv
vf(Lv a, Lv b)
{
    const Lv m = _mm_min_epi16(_mm_abs_epi16(a), _mm_abs_epi16(b));
    const Lv s = _mm_srai_epi16(_mm_xor_si128(a, b), 15);
    return _mm_sub_epi16(_mm_xor_si128(m, s), s);
}

inline Lv
vg(Lv a, Lv b, Lv s)
{
    return _mm_add_epi16(b, _mm_sub_epi16(_mm_xor_si128(a, s), s));
}

// Same classification as the per-path decoder.
int
classify(const Dec &d, int e, NodeType *type)
{
    const uint8_t s = d.sel[e];
    if (s == 0xff) {
        *type = NODE_INFO;
        return 0;
    }
    if (s == 1) {
        *type = NODE_PC;
        return 0;
    }
    *type = NODE_FROZEN;
    const int f = e ? (1 << std::countr_zero((unsigned)e)) : d.len;
    if (f == 1)
        return 0;
    int j = 0;
    while (j < f && d.sel[e + j] == 0)
        j++;
    if (j == f)
        return std::countr_zero((unsigned)f);
    if (std::has_single_bit((unsigned)(j + 1)) && d.sel[e + j] == 0xff) {
        *type = NODE_REP;
        return std::countr_zero((unsigned)(j + 1));
    }
    return std::bit_width((unsigned)j) - 1;
}

// Values of all paths down to the node of level m at position e.
void
descend(Dec &d, int e, int m)
{
    const int i = e ? std::countr_zero((unsigned)e) : d.n;
    if (e > 0) {
        const int w = 1 << i;
        Lv *dst = level(d, i);
        const Lv *src = level(d, i + 1), *ps = d.x + e - w;
        const __m128i lc = d.lmap[i + 1], pc = d.pmap[i];
        for (int k = 0; k < w; k++)
            dst[k] = vg(_mm_shuffle_epi8(src[k], lc), _mm_shuffle_epi8(src[k + w], lc),
                        _mm_shuffle_epi8(ps[k], pc));
        d.lmap[i] = ident_map();
    }
    for (int lv = i - 1; lv >= m; lv--) {
        const int w = 1 << lv;
        Lv *dst = level(d, lv);
        const Lv *src = level(d, lv + 1);
        for (int k = 0; k < w; k++)
            dst[k] = vf(src[k], src[k + w]);
        d.lmap[lv] = ident_map();
    }
}

// Per lane: the sum of -v over negative v and of v over positive v.
void
lane_penalties(const Lv *v, int s, uint32_t *neg, uint32_t *pos)
{
    __m128i nl = _mm_setzero_si128(), nh = nl, pl = nl, ph = nl;
    const __m128i z = _mm_setzero_si128();
    for (int k = 0; k < s; k++) {
        const __m128i a = _mm_min_epi16(v[k], z), b = _mm_max_epi16(v[k], z);
        nl = _mm_sub_epi32(nl, _mm_cvtepi16_epi32(a));
        nh = _mm_sub_epi32(nh, _mm_cvtepi16_epi32(_mm_srli_si128(a, 8)));
        pl = _mm_add_epi32(pl, _mm_cvtepi16_epi32(b));
        ph = _mm_add_epi32(ph, _mm_cvtepi16_epi32(_mm_srli_si128(b, 8)));
    }
    _mm_storeu_si128((__m128i *)neg, nl);
    _mm_storeu_si128((__m128i *)(neg + 4), nh);
    if (pos) {
        _mm_storeu_si128((__m128i *)pos, pl);
        _mm_storeu_si128((__m128i *)(pos + 4), ph);
    }
}

// Same ordering rule as the per-path decoder.
void
list_insert(PolarListEntry *bank, int *count, PolarListEntry c)
{
    int i = *count;
    if (i == L) {
        if (c.metric >= bank[L - 1].metric)
            return;
        i = L - 1;
    } else {
        (*count)++;
    }
    while (i > 0 && bank[i - 1].metric > c.metric) {
        bank[i] = bank[i - 1];
        i--;
    }
    bank[i] = c;
}

// The list after the candidates of a split: paths reordered, maps composed,
// parities carried, the split recorded.
void
apply_split(Dec &d, const PolarListEntry *nb, int count, int last)
{
    Split &sp = d.splits[d.n_splits++];
    sp.pos = last;
    for (int p = 0; p < L; p++) {
        sp.src[p] = p < count ? (uint8_t)nb[p].slot : 0;
        sp.bit[p] = p < count ? (uint8_t)nb[p].bit : 0;
    }
    const __m128i sm = lane_map(sp.src);
    for (int i = 0; i < d.n; i++) {
        d.lmap[i] = _mm_shuffle_epi8(d.lmap[i], sm);
        d.pmap[i] = _mm_shuffle_epi8(d.pmap[i], sm);
    }
    uint8_t par[5][L];
    for (int r = 0; r < 5; r++)
        for (int p = 0; p < L; p++)
            par[r][p] = d.par[r][sp.src[p]];
    memcpy(d.par, par, sizeof(par));
    for (int p = 0; p < count; p++) {
        d.metric[p] = nb[p].metric;
        d.par[last % 5][p] ^= sp.bit[p];
    }
    d.n_paths = count;
}

// Bits of all final paths at once, traced back through the splits: byte
// 8 pos + p is path p's bit at pos (8 N bytes).
void
trace_bits(const Dec &d, uint8_t *bits8)
{
    memset(bits8, 0, (size_t)8 * d.len);
    __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0);
    for (int k = d.n_splits - 1; k >= 0; k--) {
        const Split &sp = d.splits[k];
        const __m128i b = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *)sp.bit), lane);
        _mm_storel_epi64((__m128i *)(bits8 + 8 * sp.pos), b);
        lane = _mm_shuffle_epi8(_mm_loadl_epi64((const __m128i *)sp.src), lane);
    }
}

} // namespace

int32_t
polar_scl_decode(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                 const int32_t *pc_pos, int n_pc, int i_il, int crc_type)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    const size_t lenz = (size_t)len;
    DsuStackGuard gc(sizeof(int16_t) * lenz), gv(2 * sizeof(Lv) * lenz + 16),
            gx(sizeof(Lv) * lenz + 16), gs(sizeof(Split) * lenz), gb(9 * lenz), gt(lenz + 8),
            gp((size_t)L * 128);
    Dec d;
    d.n = n;
    d.len = len;
    d.sel = sel;
    // 16-byte alignment for the vectors.
    d.val = reinterpret_cast<Lv *>(((uintptr_t)gv.p + 15) & ~(uintptr_t)15);
    d.x = reinterpret_cast<Lv *>(((uintptr_t)gx.p + 15) & ~(uintptr_t)15);
    d.splits = gs.as<Split>();
    d.n_splits = 0;
    d.n_paths = 1;
    memset(d.metric, 0, sizeof(d.metric));
    memset(d.par, 0, sizeof(d.par));
    for (int i = 0; i <= POLAR_N_LOG_MAX; i++)
        d.lmap[i] = d.pmap[i] = ident_map();

    int16_t *chan = gc.as<int16_t>();
    chan_load(chan, values, len, n);
    Lv *top = level(d, n);
    for (int i = 0; i < len; i++)
        top[i] = _mm_set1_epi16(chan[i]);
    for (int i = 0; i < n_pc; i++)
        sel[pc_pos[i]] = 1;

    PolarListEntry nb[L];
    for (int e = 0; e < len;) {
        NodeType type;
        const int m = classify(d, e, &type);
        const int s = 1 << m;
        descend(d, e, m);
        const Lv *v = level(d, m);
        Lv *x = d.x + e;
        switch (type) {
        case NODE_FROZEN: {
            uint32_t neg[L];
            lane_penalties(v, s, neg, nullptr);
            for (int p = 0; p < d.n_paths; p++)
                d.metric[p] += neg[p];
            memset(x, 0, sizeof(Lv) * (size_t)s);
            break;
        }
        case NODE_PC: {
            alignas(16) int16_t vv[L], xs[L] = {};
            _mm_store_si128((__m128i *)vv, v[0]);
            const uint8_t *pr = d.par[e % 5];
            for (int p = 0; p < d.n_paths; p++) {
                if (pr[p] != (vv[p] < 0))
                    d.metric[p] += (uint32_t)(vv[p] < 0 ? -vv[p] : vv[p]);
                xs[p] = (int16_t)-pr[p];
            }
            x[0] = _mm_load_si128((const __m128i *)xs);
            break;
        }
        case NODE_INFO:
        case NODE_REP: {
            int count = 0;
            if (type == NODE_INFO) {
                // The kept candidates are the first eight of all candidates
                // ordered by metric, then by generation (path p yields 2p and
                // 2p + 1): the first and the second candidates are each
                // sorted (stable, by path), then merged.
                alignas(16) int16_t vv[L];
                _mm_store_si128((__m128i *)vv, v[0]);
                const int np = d.n_paths;
                PolarListEntry a[L], b[L];
                int na = 0, nbb = 0;
                for (int p = 0; p < np; p++) {
                    const int16_t h = vv[p] < 0;
                    const uint32_t mag = (uint32_t)(vv[p] < 0 ? -vv[p] : vv[p]);
                    list_insert(a, &na, PolarListEntry{(int16_t)p, h, d.metric[p]});
                    list_insert(b, &nbb,
                                PolarListEntry{(int16_t)p, (int16_t)(1 - h), d.metric[p] + mag});
                }
                int i = 0, j = 0;
                while (count < L && (i < np || j < np)) {
                    if (j == np ||
                        (i < np && (a[i].metric < b[j].metric ||
                                    (a[i].metric == b[j].metric && a[i].slot <= b[j].slot))))
                        nb[count++] = a[i++];
                    else
                        nb[count++] = b[j++];
                }
            } else {
                uint32_t neg[L], pos[L];
                lane_penalties(v, s, neg, pos);
                for (int p = 0; p < d.n_paths; p++) {
                    list_insert(nb, &count, PolarListEntry{(int16_t)p, 0, d.metric[p] + neg[p]});
                    list_insert(nb, &count, PolarListEntry{(int16_t)p, 1, d.metric[p] + pos[p]});
                }
            }
            apply_split(d, nb, count, e + s - 1);
            alignas(16) int16_t xs[L];
            for (int p = 0; p < L; p++)
                xs[p] = (int16_t)-d.splits[d.n_splits - 1].bit[p];
            const Lv xv = _mm_load_si128((const __m128i *)xs);
            for (int q = 0; q < s; q++)
                x[q] = xv;
            break;
        }
        }

        // The node's encoded bits complete every right child that ends with it.
        const int last = e + s - 1;
        int start = e, w = s, lv = m;
        for (; lv < n && ((last >> lv) & 1); lv++, start -= w, w *= 2) {
            Lv *l = d.x + start - w;
            const Lv *r = d.x + start;
            const __m128i pc = d.pmap[lv];
            for (int q = 0; q < w; q++)
                l[q] = _mm_xor_si128(_mm_shuffle_epi8(l[q], pc), r[q]);
        }
        if (lv < n)
            d.pmap[lv] = ident_map();
        e += s;
    }

    clear_pc(sel, pc_pos, n_pc);
    uint8_t *bits8 = gb.as<uint8_t>(), *col = gt.as<uint8_t>(), *packed = gp.as<uint8_t>();
    uint8_t *bits = bits8 + 8 * lenz;
    const int nbytes = (k + 7) / 8;
    int best = -1, best_any = 0;
    int32_t best_res = -1;
    trace_bits(d, bits8);
    // The K kept positions of all paths at once (8 bytes each), in place.
    int kept = 0;
    for (int i = 0; i < len; i++)
        if (sel[i]) {
            memmove(bits8 + 8 * kept, bits8 + 8 * i, 8);
            kept++;
        }
    TVK_ASSERT(kept == k);
    // The input interleaver's positions once for all paths.
    const uint8_t *il_pos = i_il ? polar_il_positions_of(k) : nullptr;
    for (int p = 0; p < d.n_paths; p++) {
        uint8_t *b = packed + 128 * p;
        if (i_il) {
            for (int j = 0; j < k; j++)
                bits[il_pos[j]] = bits8[8 * j + p];
            lte_pack_bits(b, bits, k);
        } else {
            for (int j = 0; j < k; j++)
                col[j] = bits8[8 * j + p];
            lte_pack_bits(b, col, k);
        }
        const int32_t r = polar_check_crc(b, k, crc_type);
        if (r >= 0 && (best < 0 || d.metric[p] < d.metric[best])) {
            best = p;
            best_res = r;
        }
        if (d.metric[p] < d.metric[best_any])
            best_any = p;
    }
    const int chosen = best >= 0 ? best : best_any;
    memcpy(out, packed + 128 * chosen, (size_t)nbytes);
    return best >= 0 ? best_res : -1;
}
