// Polar decoding driver (rate recovery, method choice) and the CRC-aided
// successive-cancellation list decoder in its per-path form: one value,
// partial-sum and bit memory per path slot, slots copied on a split. The
// decoder in use keeps the paths in vector lanes (polar_scl_lanes.cpp); this
// one is its reference.
#include "kernels_ref.h"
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

// A NODE_INFO or NODE_PC node is one position, while NODE_FROZEN and NODE_REP can span a whole
// power-of-two block. A NODE_REP block is frozen except for its last position.
enum NodeType {
    NODE_FROZEN,
    NODE_INFO,
    NODE_PC,
    NODE_REP,
};

// Values of level i of a path slot (the channel values for level n).
inline int16_t *
slot_level(PolarSclDecoder *d, int slot, int i)
{
    // Level n is shared by all slots, so a split never copies it. The levels below are packed per
    // slot: with n_len = 32, level 4 starts at offset 0, level 3 at 16 and level 0 at 30.
    if (i == d->n)
        return d->chan;
    return d->vals + (size_t)slot * d->n_len + d->n_len - (2 << i);
}

// Inserts a candidate into the bank in ascending metric order, behind every
// entry of equal metric; a full bank takes it only when it is strictly better
// than the last entry, which then drops out.
void
list_insert(PolarListEntry *bank, int *count, PolarListEntry c)
{
    int i = *count;
    if (i == POLAR_L_MAX) {
        if (c.metric >= bank[POLAR_L_MAX - 1].metric)
            return;
        // The last entry is overwritten by the shift below and the count stays at POLAR_L_MAX.
        i = POLAR_L_MAX - 1;
    } else {
        (*count)++;
    }
    while (i > 0 && bank[i - 1].metric > c.metric) {
        bank[i] = bank[i - 1];
        i--;
    }
    bank[i] = c;
}

// Classifies the node that starts at position e; returns its log2 size.
int
classify(const PolarSclDecoder *d, int e, NodeType *type)
{
    // The selection table holds 0 for a frozen position, 1 for a parity-check position and 0xff
    // for an information position. The caller must have written the 1 marks before the first call.
    const uint8_t s = d->sel[e];
    if (s == 0xff) {
        *type = NODE_INFO;
        return 0;
    }
    if (s == 1) {
        *type = NODE_PC;
        return 0;
    }
    *type = NODE_FROZEN;
    // The largest block that may start at e is set by the alignment of e: 4 positions at e = 12,
    // the whole code at e = 0. This also keeps the scan below inside the table.
    const int f = e ? (1 << std::countr_zero((unsigned)e)) : d->n_len;
    if (f == 1)
        return 0;
    int j = 0;
    while (j < f && d->sel[e + j] == 0)
        j++;
    if (j == f)
        return std::countr_zero((unsigned)f);
    // A frozen run of 2^m - 1 positions followed by an information position forms one repetition
    // node. With j = 3 and 0xff at e + 3, the node has 4 positions and the result is 2. A
    // parity-check mark there does not qualify.
    if (std::has_single_bit((unsigned)(j + 1)) && d->sel[e + j] == 0xff) {
        *type = NODE_REP;
        return std::countr_zero((unsigned)(j + 1));
    }
    // Otherwise only the largest power of two that fits in the frozen run is taken, and the next
    // call goes on from there. A run of j = 5 gives a node of 4 positions, so the result is 2.
    return std::bit_width((unsigned)j) - 1;
}

// Brings a path's values down to the node of level m at position e.
void
descend(PolarSclDecoder *d, int slot, int e, int m)
{
    // The trailing zeros of e give the level at which the path turns into a right child. At e = 12
    // that is level 2: g combines the level 3 values with the partial sums of positions 8 to 11,
    // then f steps lead down to level m. Those sums must already be complete, which the end of the
    // decoder's main loop ensures. At e = 0 there is no left sibling, so only f steps run.
    const int i = e ? std::countr_zero((unsigned)e) : d->n;
    if (e > 0) {
        const int16_t *ps = d->psum + (size_t)slot * d->n_len + e - (1 << i);
        g_level(slot_level(d, slot, i), slot_level(d, slot, i + 1), ps, 1 << i);
    }
    for (int lv = i - 1; lv >= m; lv--)
        f_level(slot_level(d, slot, lv), slot_level(d, slot, lv + 1), 1 << lv);
}

// Sum of |v| over the values that decide 1 (negative), and over those that
// decide 0 (positive).
void
node_penalties(const int16_t *v, int s, uint32_t *neg, uint32_t *pos)
{
    uint32_t a = 0, b = 0;
    int k = 0;
    if (s >= 8) {
        // |v| <= 32767: sums of pairs fit 32-bit lanes (madd by 1).
        __m128i sn = _mm_setzero_si128(), sp = _mm_setzero_si128();
        const __m128i one = _mm_set1_epi16(1), zero = _mm_setzero_si128();
        for (; k + 8 <= s; k += 8) {
            const __m128i x = _mm_loadu_si128((const __m128i *)(v + k));
            const __m128i n = _mm_min_epi16(x, zero), q = _mm_max_epi16(x, zero);
            // The negative parts are subtracted so that both sums collect magnitudes; a value of 0
            // adds to neither.
            sn = _mm_sub_epi32(sn, _mm_madd_epi16(n, one));
            sp = _mm_add_epi32(sp, _mm_madd_epi16(q, one));
        }
        sn = _mm_add_epi32(sn, _mm_shuffle_epi32(sn, 0x4E));
        sn = _mm_add_epi32(sn, _mm_shuffle_epi32(sn, 0xB1));
        sp = _mm_add_epi32(sp, _mm_shuffle_epi32(sp, 0x4E));
        sp = _mm_add_epi32(sp, _mm_shuffle_epi32(sp, 0xB1));
        a = (uint32_t)_mm_cvtsi128_si32(sn);
        b = (uint32_t)_mm_cvtsi128_si32(sp);
    }
    for (; k < s; k++) {
        if (v[k] < 0)
            a += (uint32_t)(-v[k]);
        else
            b += (uint32_t)v[k];
    }
    *neg = a;
    *pos = b;
}

} // namespace

// Takes the first free slot, marks it used and fills it with the state of path src as it stood
// before the node at e. Slots still needed by surviving paths must be nonzero in slot_state
// beforehand, or they would be overwritten.
int
clone_buf(PolarSclDecoder *d, uint8_t *slot_state, int src, int e)
{
    int i = 0;
    while (i < POLAR_L_MAX && slot_state[i] != 0)
        i++;
    TVK_ASSERT(i < POLAR_L_MAX);
    slot_state[i] = 1;
    const size_t len = (size_t)d->n_len;
    // Node values: only the levels a later node still reads, those whose node
    // at position e has its right child ahead (bit lv - 1 of e clear); the
    // others are rewritten before they are read.
    int16_t *dst_v = d->vals + i * len;
    const int16_t *src_v = d->vals + src * len;
    for (int lv = d->n - 1; lv >= 0; lv--)
        if (lv == 0 || !((e >> (lv - 1)) & 1)) {
            const size_t off = len - ((size_t)2 << lv);
            memcpy(dst_v + off, src_v + off, sizeof(int16_t) << lv);
        }
    // Only positions before e are decided; the caller writes the node's own bits and partial sums
    // after the copy.
    memcpy(d->psum + i * len, d->psum + src * len, sizeof(int16_t) * (size_t)e);
    memcpy(d->bits + i * len, d->bits + src * len, (size_t)e);
    return i;
}

// Walks the code word node by node, keeping up to POLAR_L_MAX paths, each a slot, its latest bit
// and a metric where lower is better. Every path descends to the node, the decision updates or
// splits the paths, and finished partial sums are merged upwards for the next descent. The result
// is that of the best path passing the CRC, or -1, in which case out still receives the path of
// lowest metric.
int32_t
polar_scl_decode_ref(uint8_t *out, int k, const int8_t *values, int n, uint8_t *sel,
                     const int32_t *pc_pos, int n_pc, int i_il, int crc_type)
{
    TVK_ASSERT(n >= POLAR_N_LOG_MIN && n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    const size_t lenz = (size_t)len;
    DsuStackGuard gc(sizeof(int16_t) * lenz), gb(POLAR_L_MAX * lenz),
            gv(2 * POLAR_L_MAX * sizeof(int16_t) * lenz), gt(lenz);
    PolarSclDecoder dec;
    PolarSclDecoder *d = &dec;
    d->n = n;
    d->n_len = len;
    d->sel = sel;
    d->chan = gc.as<int16_t>();
    d->bits = gb.as<uint8_t>();
    d->vals = gv.as<int16_t>();
    d->psum = d->vals + POLAR_L_MAX * lenz;
    d->bank = 0;
    d->n_paths = 1;
    d->list[0][0] = PolarListEntry{0, 0, 0};

    chan_load(d->chan, values, len, n);
    for (int i = 0; i < n_pc; i++)
        sel[pc_pos[i]] = 1;

    for (int e = 0; e < len;) {
        NodeType type;
        const int m = classify(d, e, &type);
        const int s = 1 << m;
        PolarListEntry *cur = d->list[d->bank];
        for (int p = 0; p < d->n_paths; p++)
            descend(d, cur[p].slot, e, m);

        switch (type) {
        case NODE_FROZEN:
            for (int p = 0; p < d->n_paths; p++) {
                const int slot = cur[p].slot;
                uint32_t neg, pos;
                // These bits are known to be 0, so each negative value contradicts them and adds
                // its magnitude to the metric. The update is in place and can leave the list out
                // of metric order.
                node_penalties(slot_level(d, slot, m), s, &neg, &pos);
                cur[p].metric += neg;
                memset(d->psum + slot * lenz + e, 0, sizeof(int16_t) * (size_t)s);
                memset(d->bits + slot * lenz + e, 0, (size_t)s);
            }
            break;
        case NODE_PC:
            for (int p = 0; p < d->n_paths; p++) {
                const int slot = cur[p].slot;
                const int16_t v = slot_level(d, slot, 0)[0];
                const uint8_t *b = d->bits + slot * lenz;
                int x = 0;
                // The expected bit is the parity of the bits 5, 10, 15 and so on positions back;
                // at e = 12 these are bits 7 and 2. The result goes into the partial sum, but
                // bits[e] is stored as 0 so that later checks do not count it again.
                for (int q = e - 5; q >= 0; q -= 5)
                    x ^= b[q];
                if (x != (v < 0))
                    cur[p].metric += (uint32_t)(v < 0 ? -v : v);
                d->psum[slot * lenz + e] = (int16_t)-x;
                d->bits[slot * lenz + e] = 0;
            }
            break;
        case NODE_INFO:
        case NODE_REP: {
            // Candidates go to the other bank because the current one is still being read.
            PolarListEntry *nb = d->list[1 - d->bank];
            int count = 0;
            for (int p = 0; p < d->n_paths; p++) {
                const int16_t slot = cur[p].slot;
                const int16_t *v = slot_level(d, slot, m);
                if (type == NODE_INFO) {
                    // Following the sign costs nothing and going against it costs the magnitude.
                    // With v = -7 and metric 10, the candidates are bit 1 at 10 and bit 0 at 17.
                    const int16_t h = v[0] < 0;
                    const uint32_t mag = (uint32_t)(v[0] < 0 ? -v[0] : v[0]);
                    list_insert(nb, &count, PolarListEntry{slot, h, cur[p].metric});
                    list_insert(nb, &count,
                                PolarListEntry{slot, (int16_t)(1 - h), cur[p].metric + mag});
                } else {
                    uint32_t neg, pos;
                    // The code word repeats the one free bit, so bit 0 pays for all negative
                    // values and bit 1 for all positive ones. Values 3, -5, 2, -1 add 6 for bit 0
                    // and 5 for bit 1.
                    node_penalties(v, s, &neg, &pos);
                    list_insert(nb, &count, PolarListEntry{slot, 0, cur[p].metric + neg});
                    list_insert(nb, &count, PolarListEntry{slot, 1, cur[p].metric + pos});
                }
            }
            d->bank = 1 - d->bank;
            d->n_paths = count;
            cur = nb;

            // Slot states are 0 for free, 1 for needed by a survivor and 2 for claimed. All
            // survivors are marked before the first clone, so only slots of dropped paths or
            // unused ones are handed out.
            uint8_t state[POLAR_L_MAX] = {};
            for (int p = 0; p < count; p++)
                state[cur[p].slot] = 1;
            for (int p = 0; p < count; p++) {
                const int src = cur[p].slot;
                // The first entry of a slot keeps it and a second one gets a copy. The copy is
                // still right after the first entry has written its decision, since that touches
                // only positions from e on.
                if (state[src] == 1)
                    state[src] = 2;
                else
                    cur[p].slot = (int16_t)clone_buf(d, state, src, e);
                const size_t off = (size_t)cur[p].slot * lenz + (size_t)e;
                const int16_t bit = cur[p].bit;
                if (s == 1) {
                    d->psum[off] = (int16_t)-bit;
                    d->bits[off] = (uint8_t)bit;
                    continue;
                }
                // The partial sums hold the repeated code word, whereas the decoded bits are zeros
                // with the free bit last.
                for (int q = 0; q < s; q++)
                    d->psum[off + q] = (int16_t)-bit;
                memset(d->bits + off, 0, (size_t)(s - 1));
                d->bits[off + s - 1] = (uint8_t)bit;
            }
            break;
        }
        }

        // The node's encoded bits complete every right child that ends with it.
        const int last = e + s - 1;
        for (int p = 0; p < d->n_paths; p++) {
            int16_t *ps = d->psum + cur[p].slot * lenz;
            // For last = 7 and m = 0, the widths 1, 2 and 4 are merged in turn. Narrow ones must
            // come first, as each step reads the sums the previous one completed.
            for (int lv = m; lv < n && ((last >> lv) & 1); lv++) {
                const int w = 1 << lv;
                xor_level(ps + last + 1 - 2 * w, ps + last + 1 - w, w);
            }
        }
        e += s;
    }

    clear_pc(sel, pc_pos, n_pc);
    const PolarListEntry *fin = d->list[d->bank];
    uint8_t *col = gt.as<uint8_t>();
    int best = -1, best_any = 0;
    int32_t best_res = -1;
    for (int p = 0; p < d->n_paths; p++) {
        // Each path has its own slot, so its bit memory can be reused for the packed result.
        uint8_t *b = d->bits + (size_t)fin[p].slot * lenz;
        int j = 0;
        for (int i = 0; i < len; i++)
            if (sel[i])
                col[j++] = b[i];
        TVK_ASSERT(j == k);
        if (i_il) {
            polar_deinterleave_bits(b, col, k);
            lte_pack_bits(b, b, k);
        } else {
            lte_pack_bits(b, col, k);
        }
        const int32_t r = polar_check_crc(b, k, crc_type);
        // The list may be unsorted, so the lowest metric is searched for, separately among passing
        // paths and among all.
        if (r >= 0 && (best < 0 || fin[p].metric < fin[best].metric)) {
            best = p;
            best_res = r;
        }
        if (fin[p].metric < fin[best_any].metric)
            best_any = p;
    }
    const int chosen = best >= 0 ? best : best_any;
    memcpy(out, d->bits + (size_t)fin[chosen].slot * lenz, (size_t)(k + 7) / 8);
    return best >= 0 ? best_res : -1;
}

int32_t
polar_decode(uint8_t *out, int k, const int8_t *soft, int e, int n_max, int i_il, int n_pc,
             int n_pc_wm, int i_bil, int crc_type, int mode)
{
    TVK_ASSERT(k >= 1 && e >= 1);
    if (i_il)
        TVK_ASSERT(k <= POLAR_K_IL_MAX);
    const int n = polar_get_n(k, e, n_max);
    TVK_ASSERT(n <= POLAR_N_LOG_MAX);
    const int len = 1 << n;
    // Rate recovery, de-interleaved values and selection table, then the
    // coded-bit de-interleaving's E bytes, in one block.
    DsuStackGuard g(3 * (size_t)len + (i_bil ? (size_t)e : 0));
    int8_t *a = g.as<int8_t>(), *b = a + len;
    uint8_t *sel = reinterpret_cast<uint8_t *>(b + len);

    {
        const int8_t *src = soft;
        if (i_bil) {
            polar_tri_deinterleave(sel + len, (const uint8_t *)soft, e);
            src = reinterpret_cast<const int8_t *>(sel + len);
        }
        // Above a rate of 7/16 the missing positions are the last ones, below it the first. For e
        // = 100, k = 50 is shortened (800 > 700) and k = 40 is not (640).
        if (e < len && 16 * k > 7 * e) {
            // Shortened positions are known zeros.
            memcpy(a, src, (size_t)e);
            // A negative soft value stands for bit 0, so this is the strongest vote for it.
            memset(a + e, -POLAR_RM_CLAMP, (size_t)(len - e));
        } else if (e < len) {
            // The leading positions were not received; 0 favours neither bit value.
            memset(a, 0, (size_t)(len - e));
            memcpy(a + len - e, src, (size_t)e);
        } else {
            memcpy(a, src, (size_t)len);
            if (e > len) {
                // Values past len repeat earlier positions and are added to them, then limited to
                // the clamp range.
                llr_add_circ(a, len, 0, src + len, e - len);
                llr_clamp(a, a, len, -POLAR_RM_CLAMP, POLAR_RM_CLAMP);
            }
        }
    }
    // This must precede build_select_table, which is handed a as working memory.
    polar_subblock_deinterleave((uint8_t *)b, (const uint8_t *)a, n);
    int32_t pc_pos[POLAR_N_PC_MAX];
    build_select_table(sel, pc_pos, (uint8_t *)a, n, k, n_pc, n_pc_wm, e);

    switch (mode) {
    case POLAR_DECODE_CA_SCL:
        return polar_scl_decode(out, k, b, n, sel, pc_pos, n_pc, i_il, crc_type);
    case POLAR_DECODE_ADAPTIVE: {
        // The list decoder runs only when the cheaper single-path attempt fails its CRC, and it
        // then writes out afresh.
        const int32_t r = polar_sc_decode(out, k, b, n, sel, pc_pos, n_pc, i_il, crc_type);
        if (r >= 0)
            return r;
        return polar_scl_decode(out, k, b, n, sel, pc_pos, n_pc, i_il, crc_type);
    }
    default:
        return polar_sc_decode(out, k, b, n, sel, pc_pos, n_pc, i_il, crc_type);
    }
}
