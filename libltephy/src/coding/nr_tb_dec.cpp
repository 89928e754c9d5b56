// NR transport-block decoding: layout of the HARQ soft storage, soft
// combining by de-rate-matching, one decode job per code block, code-block
// and transport-block CRCs, code-block-group results.
#include "harq/nr_harq_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/crc.h"
#include "libltephy/ldpc_dec.h"

#include <string.h>

namespace
{

constexpr int32_t EMPTY_LO = 0x7FFFFFFF;

inline int
stride_of(const NrHarqBuf *h)
{
    const LdpcBaseGraph *g = ldpc_get_base_graph(h->bg);
    const int z = ldpc_lifting_base(h->info.ils) << h->info.j;
    return (g->n_cols * z + 15) & ~15;
}

inline void
clear_range(LdpcRange *r)
{
    r->lo = EMPTY_LO;
    r->hi = 0;
}

// New layout for a block of tb_bytes on base graph bg. @return 0, or -1
// when no storage could be had (the buffer is then left without storage).
int
lay_out(NrHarqBuf *h, int tb_bytes, int bg)
{
    nr_tb_get_block_info(&h->info, tb_bytes, bg);
    h->bg = bg;
    const int c = h->info.C;
    if (h->n_cb > 0)
        nr_harq_buf_release(h);
    h->ranges = static_cast<LdpcRange *>(tvk_malloc(sizeof(LdpcRange) * (size_t)c));
    int n_cb = 0;
    if (h->ranges) {
        if (h->use_accel) {
            void *op;
            const NrAccelOps *ops = nr_accel_ops(&op);
            if (ops && h->accel)
                n_cb = ops->alloc_dec_op_group(op, h->accel, c) == c ? c : 0;
        } else {
            h->soft = static_cast<int8_t *>(tvk_malloc((size_t)c * (size_t)stride_of(h)));
            n_cb = h->soft ? c : 0;
        }
    }
    h->tb_bytes = tb_bytes;
    h->done = 0;
    if (n_cb == 0) {
        tvk_free(h->ranges);
        h->ranges = nullptr;
        h->n_cb = 0;
        return -1;
    }
    h->n_cb = n_cb;
    for (int r = 0; r < c; r++)
        clear_range(&h->ranges[r]);
    return 0;
}

inline uint8_t
all_groups(int max_cbg, int m)
{
    return (uint8_t)(((1u << m) - 1) << (max_cbg - m));
}

int
dec_single(NrHarqBuf *h, uint8_t *out, const LlrSegment *segs, int g, const NrTbDecParams *p,
           LteHarqResult *stats, uint8_t *cbg_result, int clear_soft, uint32_t n_ref)
{
    const NrTbBlockInfo *in = &h->info;
    const LdpcBaseGraph *bgd = ldpc_get_base_graph(p->bg);
    const int z = ldpc_lifting_base(in->ils) << in->j;
    const int kind = in->tb_crc16 ? LDPC_CHECK_CRC16_CORE : LDPC_CHECK_CRC24A;
    int ret;
    if (h->use_accel) {
        void *op;
        const NrAccelOps *ops = nr_accel_ops(&op);
        const int n = (bgd->n_cols - 2) * z;
        const int n_cb = (uint32_t)n < n_ref ? n : (int)n_ref;
        const int kb = bgd->n_cols - bgd->n_rows;
        ret = ops->dec_cb(op, segs, 0, g, out, in->cb_bytes, p->bg, z, p->qm,
                          kb * z - 8 * in->cb_bytes, n_cb, p->max_its, p->rv, h->accel, stats,
                          kind);
    } else {
        if (clear_soft)
            memset(h->soft, 0, (size_t)stride_of(h));
        if (!p->max_cbg || ((p->cbg_bitmap >> (p->max_cbg - 1)) & 1))
            ldpc_rate_dematch(in->cb_bytes, segs, 0, g, h->soft, &h->ranges[0], p->bg, in->ils,
                              in->j, p->qm, p->rv, n_ref);
        if (!out) {
            if (p->max_cbg && cbg_result)
                *cbg_result = 0;
            return -1;
        }
        const LdpcDecConfig cfg = {p->bg,      in->ils,       in->j,   kind,
                                   p->max_its, p->n_fast_its, p->flags};
        ret = ldpc_decode_cb(out, in->cb_bytes, h->soft, h->ranges[0].lo, h->ranges[0].hi, &cfg,
                             stats);
    }
    if (p->max_cbg && cbg_result)
        *cbg_result = ret == 0 ? (uint8_t)(1u << (p->max_cbg - 1)) : 0;
    return ret;
}

} // namespace

void
nr_tb_dec_job(DsuJob *job, void *opaque, int worker)
{
    NrTbDecCtx *ctx = static_cast<NrTbDecCtx *>(opaque);
    const int i = job->instance;
    NrHarqBuf *h = ctx->harq;
    const NrTbDecParams *p = ctx->params;
    NrTbDecCb *cb = &ctx->cbs[i];
    int8_t *soft = h->soft + (size_t)i * (size_t)ctx->stride;
    LdpcRange *range = &h->ranges[i];
    uint8_t *scratch = static_cast<uint8_t *>(dsu_stack_malloc((size_t)ctx->cb_bytes));
    if (ctx->clear_soft)
        memset(soft, 0, (size_t)ctx->stride);
    if (cb->r >= 0) {
        if (p->cbg_flush) {
            memset(soft, 0, (size_t)ctx->stride);
            clear_range(range);
        }
        const int e = (ctx->e_base + (cb->r > ctx->e_threshold ? 1 : 0)) * ctx->e_unit;
        ldpc_rate_dematch(ctx->cb_bytes, cb->seg, cb->offset, e, soft, range, p->bg, h->info.ils,
                          h->info.j, p->qm, p->rv, (uint32_t)ctx->n_ref);
    }
    cb->crc_ok = 0;
    if (ctx->out) {
        TVK_ASSERT(worker >= 0 && worker < NR_TB_DEC_STATS);
        const LdpcDecConfig cfg = {p->bg,      h->info.ils,   h->info.j, LDPC_CHECK_CRC24B,
                                   p->max_its, p->n_fast_its, p->flags};
        const int ret = ldpc_decode_cb(scratch, ctx->cb_bytes, soft, range->lo, range->hi, &cfg,
                                       &ctx->stats[worker]);
        memcpy(ctx->out + (size_t)i * (size_t)ctx->out_cb_bytes, scratch,
               (size_t)ctx->out_cb_bytes);
        cb->crc_ok = ret == 0;
    }
    dsu_stack_free(scratch);
}

int
nr_tb_dec(NrHarqBuf *h, uint8_t *out, int tb_bytes, const LlrSegment *segs, int g,
          const NrTbDecParams *p, LteHarqResult *stats, uint8_t *cbg_result)
{
    TVK_ASSERT(p->bg <= 1 && p->rv <= 3 && p->n_layers >= 1 && p->qm >= 1);
    TVK_ASSERT(p->max_cbg <= 8 && tb_bytes > 0 && g >= 0);
    const bool received = h->free_when_done && h->done;
    const bool relay =
            p->new_data || tb_bytes != h->tb_bytes || p->bg != h->bg || (h->n_cb == 0 && !received);
    int clear_soft = 0;
    if (!relay) {
        if (p->max_cbg && cbg_result) {
            const int m = p->max_cbg < h->info.C ? p->max_cbg : h->info.C;
            *cbg_result = all_groups(p->max_cbg, m);
        }
        if (received)
            return 1;
    } else {
        if (lay_out(h, tb_bytes, p->bg) < 0)
            return -1;
        clear_soft = 1;
    }
    const NrTbBlockInfo *in = &h->info;
    const int c = in->C;
    const uint32_t n_ref =
            p->tbs_lbrm ? (3u * (uint32_t)p->tbs_lbrm) / (2u * (uint32_t)c) : LDPC_NREF_UNLIMITED;
    if (c == 1)
        return dec_single(h, out, segs, g, p, stats, cbg_result, clear_soft, n_ref);

    NrTbDecCtx *ctx = static_cast<NrTbDecCtx *>(
            dsu_stack_malloc(sizeof(NrTbDecCtx) + sizeof(NrTbDecCb) * (size_t)c));
    ctx->cbs = reinterpret_cast<NrTbDecCb *>(ctx + 1);
    // Carried code blocks: every one, or those of the groups in the bitmap.
    const int m = p->max_cbg ? (p->max_cbg < c ? p->max_cbg : c) : 0;
    int c1 = 0;
    if (!p->max_cbg) {
        for (int i = 0; i < c; i++)
            ctx->cbs[i].r = c1++;
    } else {
        int first = 0;
        for (int grp = 0; grp < m; grp++) {
            const int size = c / m + (grp < c % m ? 1 : 0);
            const bool on = (p->cbg_bitmap >> (p->max_cbg - 1 - grp)) & 1;
            for (int i = first; i < first + size; i++)
                ctx->cbs[i].r = on ? c1++ : -1;
            first += size;
        }
    }
    ctx->e_unit = p->n_layers * p->qm;
    const int q = g / ctx->e_unit;
    ctx->e_base = c1 ? q / c1 : 0;
    ctx->e_threshold = c1 ? c1 - 1 - q % c1 : 0;
    // Where each carried block's soft bits start; never steps past the last.
    const LlrSegment *sg = segs;
    int off = 0, seen = 0;
    for (int i = 0; i < c; i++) {
        NrTbDecCb *cb = &ctx->cbs[i];
        cb->seg = nullptr;
        cb->offset = 0;
        cb->crc_ok = 0;
        if (cb->r < 0)
            continue;
        cb->seg = sg;
        cb->offset = off;
        if (++seen == c1)
            continue;
        off += (ctx->e_base + (cb->r > ctx->e_threshold ? 1 : 0)) * ctx->e_unit;
        while (off > 0 && off >= sg->length) {
            off -= sg->length;
            sg++;
        }
    }
    const LdpcBaseGraph *bgd = ldpc_get_base_graph(p->bg);
    const int z = ldpc_lifting_base(in->ils) << in->j;
    ctx->cb_bytes = in->cb_bytes;
    ctx->out_cb_bytes = in->cb_bytes - 3;
    ctx->stride = stride_of(h);
    ctx->out = out;
    ctx->n_ref = (int32_t)n_ref;
    ctx->harq = h;
    ctx->params = p;
    ctx->clear_soft = clear_soft;
    ctx->n_filler = (bgd->n_cols - bgd->n_rows) * z - 8 * in->cb_bytes;
    ctx->n_circ = (bgd->n_cols - 2) * z;
    if (h->use_accel) {
        void *op;
        const NrAccelOps *ops = nr_accel_ops(&op);
        ops->dec_cb_group(op, ctx, c, stats);
    } else {
        // Every record is cleared and merged: a worker index is below the
        // pool's largest size whatever its current thread count.
        for (int w = 0; w < NR_TB_DEC_STATS; w++)
            lte_harq_result_clear(&ctx->stats[w]);
        dsu_parallel_for(p->pool, c, nr_tb_dec_job, ctx);
        for (int w = 0; w < NR_TB_DEC_STATS; w++)
            lte_harq_result_merge(stats, &ctx->stats[w]);
    }
    int failed = 0;
    for (int i = 0; i < c; i++)
        failed += ctx->cbs[i].crc_ok ? 0 : 1;
    int ret;
    if (failed == 0) {
        ret = lte_crc24a(out, tb_bytes + 3) == 0 ? 0 : -1;
        if (p->max_cbg && cbg_result)
            *cbg_result = ret == 0 ? all_groups(p->max_cbg, m) : 0;
    } else {
        ret = -failed;
        if (p->max_cbg && cbg_result) {
            uint8_t res = 0;
            int first = 0;
            for (int grp = 0; grp < m; grp++) {
                const int size = c / m + (grp < c % m ? 1 : 0);
                bool ok = true;
                for (int i = first; i < first + size; i++)
                    ok = ok && ctx->cbs[i].crc_ok;
                if (ok)
                    res |= (uint8_t)(1u << (p->max_cbg - 1 - grp));
                first += size;
            }
            *cbg_result = res;
        }
    }
    dsu_stack_free(ctx);
    return ret;
}
