// NR LDPC rate matching (TS 38.212 5.4.2): bit selection with filler bits
// skipped, bit interleaving, and the receiver's soft combining.
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/bits.h"
#include "libltephy/ldpc.h"

#include <immintrin.h>
#include <string.h>

namespace
{

// Runs of transmitted positions from k0: fn(pos, len) in order.
template <typename Fn>
void
rm_walk(const LdpcRmGeom *g, int e, Fn fn)
{
    // Nothing is visited for an empty output. Otherwise the run lengths add up to exactly e, and
    // positions come round again when e exceeds what one turn of the buffer offers.
    if (e <= 0)
        return;
    // Some position must be transmittable, else the walk never ends.
    TVK_ASSERT(g->f0 > 0 || g->f1 < g->ncb);
    // The start must lie below ncb, which the modulo in ldpc_rm_geometry ensures. With ncb = 100,
    // f0 = 20, f1 = 30, k0 = 90 and e = 50 the runs are (90, 10), (0, 20) and (30, 20).
    int pos = g->k0, left = e;
    while (left > 0) {
        int len;
        if (pos < g->f0) {
            len = g->f0 - pos < left ? g->f0 - pos : left;
            fn(pos, len);
            left -= len;
            pos += len;
        } else if (pos < g->f1) {
            // The filler gap moves the position without using up any of e. If the gap reaches the
            // end of the buffer, the wrap below applies at once.
            pos = g->f1;
        } else {
            len = g->ncb - pos < left ? g->ncb - pos : left;
            fn(pos, len);
            left -= len;
            pos += len;
        }
        if (pos >= g->ncb)
            pos -= g->ncb;
    }
}

// Symbol indices of plane p for symbols i0..n_sym-1, one per output unit.
template <int QM>
void
interleave_tail(void *out, int row, const uint8_t *in, int r, int i0, int n_sym, int p, int qm)
{
    // Row q of the input starts at q * r, and symbol i takes one bit from each row, row 0 ending
    // up most significant. For qm = 4 and row bits 1, 0, 1, 1 the symbol is 11.
    for (int i = i0; i < n_sym; i++) {
        unsigned v = 0;
        for (int q = 0; q < qm; q++)
            v |= (unsigned)((in[q * r + i] >> p) & 1) << (qm - 1 - q);
        // Symbols of more than eight bits need 16-bit units; row and i count units, not bytes.
        if (qm > 8)
            ((uint16_t *)out)[row + i] = (uint16_t)v;
        else
            ((uint8_t *)out)[row + i] = (uint8_t)v;
    }
}

// Bit p of 16 bytes of rows q0..q1-1 at symbol i, row q0 most significant.
static inline __m128i
plane_bits16(const uint8_t *in, int r, int i, int q0, int q1, int p)
{
    // Adding acc to itself shifts each byte left by one, so bits 1, 0, 1 build up as 1, 2, 5. A
    // byte has room for eight rows at most. The 16-bit shift drags in bits of the neighbouring
    // byte, and the mask with one removes them.
    const __m128i one = _mm_set1_epi8(1);
    __m128i acc = _mm_setzero_si128();
    for (int q = q0; q < q1; q++) {
        const __m128i x = _mm_loadu_si128((const __m128i *)(in + q * r + i));
        acc = _mm_or_si128(_mm_add_epi8(acc, acc), _mm_and_si128(_mm_srli_epi16(x, p), one));
    }
    return acc;
}

// QM fixes the row count at compile time for the vector loops. QM = 0 takes it from qm_rt and
// leaves the whole plane to interleave_tail.
template <int QM>
void
interleave_planes(void *out, int out_stride, const uint8_t *in, int r, int n_sym, int first,
                  int n_planes, int qm_rt)
{
    const int qm = QM ? QM : qm_rt;
    for (int p = first; p < first + n_planes; p++) {
        const int row = (p - first) * out_stride;
        int i = 0;
        if (QM == 10) {
            // Rows 0 and 1 in the high byte, rows 2..9 in the low byte.
            uint16_t *o = (uint16_t *)out + row;
            for (; i + 16 <= n_sym; i += 16) {
                const __m128i hi = plane_bits16(in, r, i, 0, 2, p);
                const __m128i lo = plane_bits16(in, r, i, 2, 10, p);
                // Unpacking puts lo in the low and hi in the high byte of each little-endian unit,
                // the same layout interleave_tail writes.
                _mm_storeu_si128((__m128i *)(o + i), _mm_unpacklo_epi8(lo, hi));
                _mm_storeu_si128((__m128i *)(o + i + 8), _mm_unpackhi_epi8(lo, hi));
            }
        } else if (QM != 0) {
            uint8_t *o = (uint8_t *)out + row;
#if defined(__AVX2__)
            const __m256i one = _mm256_set1_epi8(1);
            for (; i + 32 <= n_sym; i += 32) {
                __m256i acc = _mm256_setzero_si256();
                for (int q = 0; q < QM; q++) {
                    const __m256i x = _mm256_loadu_si256((const __m256i *)(in + q * r + i));
                    acc = _mm256_or_si256(_mm256_add_epi8(acc, acc),
                                          _mm256_and_si256(_mm256_srli_epi16(x, p), one));
                }
                _mm256_storeu_si256((__m256i *)(o + i), acc);
            }
#endif
            for (; i + 16 <= n_sym; i += 16)
                _mm_storeu_si128((__m128i *)(o + i), plane_bits16(in, r, i, 0, QM, p));
        }
        // Finishes the symbols that fill no vector: of 55 symbols with QM = 6 an AVX2 build does
        // 32, then 16, and leaves 7 here.
        interleave_tail<QM>(out, row, in, r, i, n_sym, p, qm);
    }
}

} // namespace

// Positions in the geometry count from the end of the two punctured columns, so codeword index =
// position + 2 zc. The encoder and the soft combiner both take their walk from here and must pass
// the same parameters to visit the same positions.
void
ldpc_rm_geometry(LdpcRmGeom *g, int cb_bytes, int bg, int ils, int j, int rv, uint32_t n_ref)
{
    const LdpcBaseGraph *bgd = ldpc_get_base_graph(bg);
    TVK_ASSERT(rv >= 0 && rv <= 3);
    const int zc = ldpc_lifting_base(ils) << j;
    const int n = (bgd->n_cols - 2) * zc;
    // n_ref limits the circular buffer; a value of n or more leaves it at full length.
    const int ncb = (uint32_t)n < n_ref ? n : (int)n_ref;
    TVK_ASSERT(ncb > 0);
    const uint32_t num = ldpc_k0_num[bg][rv];
    g->zc = zc;
    g->n = n;
    g->ncb = ncb;
    // The start is rounded down to a multiple of zc before the modulo. With zc = 384, n = 25344,
    // ncb = 20000 and num = 17 the quotient is 13 and k0 = 4992.
    g->k0 = (int)(((uint32_t)zc * ((num * (uint32_t)ncb) / (uint32_t)n)) % (uint32_t)ncb);
    const int k = (bgd->n_cols - bgd->n_rows) * zc, kp = 8 * cb_bytes;
    // Fillers occupy [f0, f1). For bg 0, zc = 384 and cb_bytes = 1000, data ends at 8000 and K is
    // 8448, which gives f0 = 7232 and f1 = 7680.
    int f0 = kp - 2 * zc > 0 ? kp - 2 * zc : 0;
    int f1 = k - 2 * zc > 0 ? k - 2 * zc : 0;
    // A buffer cut off before the fillers gets an empty gap at its end; one cut off inside them
    // has f1 pulled back to ncb.
    if (ncb <= f0)
        f0 = f1 = ncb;
    if (f1 > ncb)
        f1 = ncb;
    g->f0 = f0;
    g->f1 = f1;
}

// Encodes up to eight code blocks at once: each byte of cw carries one bit position, with one bit
// per block, and the byte-wise XORs of the encoder serve them together.
void
ldpc_encode_rm(uint8_t *out, int e, const uint8_t *data, int stride, int cb_bytes, int bg, int ils,
               int j, int rv, int n_cb, uint32_t n_ref)
{
    if (e <= 0)
        return;
    TVK_ASSERT(n_cb >= 1 && n_cb <= 8);
    const LdpcBaseGraph *bgd = ldpc_get_base_graph(bg);
    LdpcRmGeom g;
    ldpc_rm_geometry(&g, cb_bytes, bg, ils, j, rv, n_ref);
    const int zc = g.zc, k = (bgd->n_cols - bgd->n_rows) * zc, kp = 8 * cb_bytes;
    TVK_ASSERT(kp <= k);
    // A dry walk finds the highest position to be sent, so that no parity rows beyond it are
    // computed.
    int hi = 0;
    rm_walk(&g, e, [&](int pos, int len) {
        if (pos + len > hi)
            hi = pos + len;
    });
    uint8_t *cw = static_cast<uint8_t *>(tvk_malloc((size_t)(bgd->n_cols * zc)));
    TVK_ASSERT(cw != nullptr);
    lte_bit_transpose(cw, data, stride, cb_bytes, n_cb);
    memset(cw + kp, 0, (size_t)(k - kp));
    // With bg 1, zc = 96 and hi = 1500, reach is 1500 + 192 - 960 = 732 and 8 rows are needed.
    // Four is the least ldpc_encode accepts, since the core rows are solved together.
    const int reach = hi + 2 * zc - k;
    int n_par = reach > 0 ? (reach + zc - 1) / zc : 0;
    if (n_par < 4)
        n_par = 4;
    if (n_par > bgd->n_rows)
        n_par = bgd->n_rows;
    ldpc_encode(cw, bg, ils, j, n_par);
    int t = 0;
    // The same walk as above, so it stays below hi and does not touch the part of cw that was left
    // unencoded.
    rm_walk(&g, e, [&](int pos, int len) {
        memcpy(out + t, cw + 2 * zc + pos, (size_t)len);
        t += len;
    });
    tvk_free(cw);
}

void
ldpc_bit_interleave(void *out, int out_stride, const uint8_t *in, int r, int n_sym, int first_plane,
                    int n_planes, int qm)
{
    TVK_ASSERT(qm >= 1 && qm <= 16 && first_plane >= 0 && first_plane + n_planes <= 8);
    switch (qm) {
    case 1:
        // With one bit per symbol there is nothing to interleave, and the plane is extracted
        // directly.
        for (int p = first_plane; p < first_plane + n_planes; p++)
            lte_bit_slice_extract((uint8_t *)out + (p - first_plane) * out_stride, in, n_sym, p);
        break;
    case 2:
        interleave_planes<2>(out, out_stride, in, r, n_sym, first_plane, n_planes, qm);
        break;
    case 4:
        interleave_planes<4>(out, out_stride, in, r, n_sym, first_plane, n_planes, qm);
        break;
    case 6:
        interleave_planes<6>(out, out_stride, in, r, n_sym, first_plane, n_planes, qm);
        break;
    case 8:
        interleave_planes<8>(out, out_stride, in, r, n_sym, first_plane, n_planes, qm);
        break;
    case 10:
        interleave_planes<10>(out, out_stride, in, r, n_sym, first_plane, n_planes, qm);
        break;
    default:
        interleave_planes<0>(out, out_stride, in, r, n_sym, first_plane, n_planes, qm);
        break;
    }
}

// Undoes the interleaving and combines e soft values into buf. The first 2 zc values of buf belong
// to the punctured columns and are not written.
void
ldpc_rate_dematch(int cb_bytes, const LlrSegment *segs, int offset, int e, int8_t *buf,
                  LdpcRange *range, int bg, int ils, int j, int qm, int rv, uint32_t n_ref)
{
    if (e <= 0)
        return;
    TVK_ASSERT(qm >= 1 && e % qm == 0);
    // One allocation serves two buffers of e values: the deinterleaved values and, behind them,
    // the gathered input.
    int8_t *mem = static_cast<int8_t *>(tvk_malloc((size_t)(2 * e)));
    TVK_ASSERT(mem != nullptr);
    int8_t *s = mem, *gather = mem + e;
    const int8_t *in;
    if (segs[0].length - offset >= e) {
        in = segs[0].data + offset;
    } else {
        int got = 0, off = offset;
        // The offset applies to the first segment only. The loop ends when e values are found, so
        // the segments must hold that many.
        for (const LlrSegment *sg = segs; got < e; sg++, off = 0) {
            int n = sg->length - off;
            if (n > e - got)
                n = e - got;
            if (n > 0) {
                memcpy(gather + got, sg->data + off, (size_t)n);
                got += n;
            }
        }
        in = gather;
    }
    // Sorts symbol order back into rows: with qm = 2 and e = 6, inputs 0..5 come out as 0, 2, 4,
    // 1, 3, 5.
    const int rows = e / qm;
    for (int q = 0; q < qm; q++)
        for (int i = 0; i < rows; i++)
            s[q * rows + i] = in[i * qm + q];

    LdpcRmGeom g;
    ldpc_rm_geometry(&g, cb_bytes, bg, ils, j, rv, n_ref);
    int8_t *base = buf + 2 * g.zc;
    // The range only widens, so it spans earlier transmissions too and may enclose positions not
    // yet received. The caller has to start it out empty.
    int lo = range->lo, hi = range->hi, t = 0;
    rm_walk(&g, e, [&](int pos, int len) {
        llr_sub_sat(base + pos, s + t, len);
        t += len;
        if (pos < lo)
            lo = pos;
        if (pos + len > hi)
            hi = pos + len;
    });
    range->lo = lo;
    range->hi = hi;
    tvk_free(mem);
}
