// NR transport-block encoding: CRC, segmentation, code-block groups, LDPC
// encoding and rate matching eight code blocks at a time, bit interleaving.
#include "libltephy/nr_tb.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/job.h"
#include "libltephy/crc.h"
#include "libltephy/ldpc.h"

#include <pthread.h>

#include <string.h>

namespace
{

constexpr int GROUP = 8;

// TS 38.212 5.4.2.2 into one coded bit per byte: out[i Qm + q] =
// plane of in[q R + i].
void
interleave_bits(uint8_t *out, const uint8_t *in, int r, int qm, int plane)
{
    for (int q = 0; q < qm; q++)
        for (int i = 0; i < r; i++)
            out[i * qm + q] = (in[q * r + i] >> plane) & 1;
}

inline int
block_start(const NrTbEncCtx *c, int r)
{
    return c->e_base * r + (r > c->first_long ? r - c->first_long : 0);
}

inline int
block_e(const NrTbEncCtx *c, int r)
{
    return c->e_unit * (c->e_base + (r >= c->first_long ? 1 : 0));
}

// Output unit pointer: bytes for Qm <= 8, 16-bit words above.
inline void *
unit_ptr(void *out, int qm, int unit)
{
    return qm > 8 ? (void *)((uint16_t *)out + unit) : (void *)((uint8_t *)out + unit);
}

// One code-block job of a pool, with the count of jobs that left the
// calling thread.
struct PoolRun {
    const NrTbEncCtx *ctx;
    pthread_t caller;
    int32_t off_caller;
};

void
pool_job(DsuJob *job, void *opaque, int)
{
    PoolRun *run = static_cast<PoolRun *>(opaque);
    nr_tb_enc_job(job->instance, run->ctx);
    if (!pthread_equal(pthread_self(), run->caller))
        __atomic_fetch_add(&run->off_caller, 1, __ATOMIC_RELAXED);
}

// The code-block jobs: spread over the pool, or one after the other on the
// calling thread without one.
void
run_jobs(DsuThreadPool *pool, int n, const NrTbEncCtx *ctx, int32_t *worker_jobs)
{
    if (!pool) {
        for (int t = 0; t < n; t++)
            nr_tb_enc_job(t, ctx);
        if (worker_jobs)
            *worker_jobs = 0;
        return;
    }
    PoolRun run = {ctx, pthread_self(), 0};
    dsu_parallel_for(pool, n, pool_job, &run);
    if (worker_jobs)
        *worker_jobs = __atomic_load_n(&run.off_caller, __ATOMIC_RELAXED);
}

} // namespace

void
nr_tb_enc_job(int t, const NrTbEncCtx *c)
{
    const NrTbEncParams *p = c->p;
    const int d = GROUP * t, n = c->C1 - d < GROUP ? c->C1 - d : GROUP;
    const int cb_bytes = c->info->cb_bytes;
    const int slots = c->C1 < GROUP ? c->C1 : GROUP;
    uint8_t *data =
            static_cast<uint8_t *>(tvk_malloc((size_t)(slots * c->cb_stride + 2 * c->e_max)));
    TVK_ASSERT(data != nullptr);
    uint8_t *bits = data + slots * c->cb_stride;
    for (int k = 0; k < n; k++) {
        const int i = c->map ? c->map[d + k] : d + k;
        uint8_t *blk = data + k * c->cb_stride;
        memcpy(blk, c->tb + (size_t)i * c->payload, (size_t)c->payload);
        const uint32_t crc = lte_crc24b(blk, c->payload);
        blk[c->payload] = (uint8_t)(crc >> 16);
        blk[c->payload + 1] = (uint8_t)(crc >> 8);
        blk[c->payload + 2] = (uint8_t)crc;
    }
    ldpc_encode_rm(bits, c->e_max, data, c->cb_stride, cb_bytes, p->bg, c->info->ils, c->info->j,
                   p->rv, n, c->n_ref);
    if (!p->packed_symbols) {
        for (int k = 0; k < n; k++) {
            const int r = d + k, e = block_e(c, r);
            interleave_bits((uint8_t *)c->out + (size_t)c->e_unit * block_start(c, r), bits,
                            e / p->qm, p->qm, k);
        }
    } else {
        int n_small = c->first_long - d;
        n_small = n_small < 0 ? 0 : n_small > n ? n : n_small;
        const int short_syms = p->n_layers * c->e_base, long_syms = short_syms + p->n_layers;
        if (n_small > 0)
            ldpc_bit_interleave(unit_ptr(c->out, p->qm, p->n_layers * block_start(c, d)),
                                short_syms, bits, short_syms, short_syms, 0, n_small, p->qm);
        if (n > n_small)
            ldpc_bit_interleave(unit_ptr(c->out, p->qm, p->n_layers * block_start(c, d + n_small)),
                                long_syms, bits, long_syms, long_syms, n_small, n - n_small, p->qm);
    }
    tvk_free(data);
}

void
nr_tb_enc(void *out, int g, uint8_t *tb, int a, const NrTbEncParams *p)
{
    TVK_ASSERT(p->bg <= 1 && p->n_layers >= 1 && p->rv <= 3);
    TVK_ASSERT(p->qm == 1 || p->qm == 2 || p->qm == 4 || p->qm == 6 || p->qm == 8 || p->qm == 10);
    NrTbBlockInfo info;
    nr_tb_get_block_info(&info, a, p->bg);
    if (info.tb_crc16) {
        const uint32_t crc = lte_crc16(tb, 8 * a);
        tb[a] = (uint8_t)(crc >> 8);
        tb[a + 1] = (uint8_t)crc;
    } else {
        const uint32_t crc = lte_crc24a(tb, a);
        tb[a] = (uint8_t)(crc >> 16);
        tb[a + 1] = (uint8_t)(crc >> 8);
        tb[a + 2] = (uint8_t)crc;
    }
    const uint32_t n_ref =
            p->tbs_lbrm ? (3u * p->tbs_lbrm) / (2u * (uint32_t)info.C) : LDPC_NREF_UNLIMITED;

    if (info.C == 1) {
        if (g <= 0)
            return;
        uint8_t *bits = static_cast<uint8_t *>(tvk_malloc((size_t)g));
        TVK_ASSERT(bits != nullptr);
        ldpc_encode_rm(bits, g, tb, 0, info.cb_bytes, p->bg, info.ils, info.j, p->rv, 1, n_ref);
        const int r = g / p->qm;
        if (p->packed_symbols)
            ldpc_bit_interleave(out, r, bits, r, r, 0, 1, p->qm);
        else
            interleave_bits((uint8_t *)out, bits, r, p->qm, 0);
        tvk_free(bits);
        if (p->worker_jobs)
            *p->worker_jobs = 0;
        return;
    }

    int32_t *map = nullptr;
    int c1 = info.C;
    if (p->max_cbg) {
        // TS 38.214 5.1.7.1: M groups of consecutive code blocks, the first
        // C mod M of them one block longer.
        const int m = p->max_cbg < info.C ? p->max_cbg : info.C;
        map = static_cast<int32_t *>(tvk_malloc(sizeof(int32_t) * (size_t)info.C));
        TVK_ASSERT(map != nullptr);
        c1 = 0;
        int first = 0;
        for (int grp = 0; grp < m; grp++) {
            const int size = info.C / m + (grp < info.C % m ? 1 : 0);
            if ((p->cbg_bitmap >> (p->max_cbg - 1 - grp)) & 1)
                for (int i = first; i < first + size; i++)
                    map[c1++] = i;
            first += size;
        }
    }
    const int C1 = c1;
    TVK_ASSERT(C1 != 0);
    NrTbEncCtx ctx;
    ctx.C1 = c1;
    ctx.e_unit = p->n_layers * p->qm;
    const int gp = g / ctx.e_unit;
    ctx.e_base = gp / c1;
    ctx.e_max = ctx.e_unit * (ctx.e_base + (gp % c1 ? 1 : 0));
    ctx.first_long = c1 - gp % c1;
    ctx.cb_stride = (info.cb_bytes + 31) & ~31;
    ctx.payload = info.cb_bytes - 3;
    ctx.p = p;
    ctx.tb = tb;
    ctx.out = out;
    ctx.info = &info;
    ctx.map = map;
    ctx.n_ref = n_ref;
    run_jobs(p->pool, (c1 + GROUP - 1) / GROUP, &ctx, p->worker_jobs);
    tvk_free(map);
}
