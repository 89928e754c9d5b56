// LTE uplink HARQ process: per-code-block soft buffers combined across
// transmissions (TS 36.212 5.1.4.1) and decoded one job per code block.
#include "libltephy/lte_harq.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/crc.h"
#include "libltephy/lte_tb.h"
#include "libltephy/turbo.h"
#include "libltephy/turbo_dec.h"
#include "libltephy/turbo_rm.h"

#include <atomic>
#include <string.h>
#include <type_traits>

static_assert(std::is_standard_layout_v<LteHarqProcess>);
static_assert(std::is_standard_layout_v<LteHarqCodeBlock>);

namespace
{

constexpr int DEC_BUF = LTE_TURBO_MAX_K / 8; // decision bytes of the largest block

// Combines the block's LLRs into its circular buffer and, when the call has
// an output, decodes the block into its byte range of the output.
void
lte_harq_cb_job(DsuJob *, void *opaque, int)
{
    LteHarqCodeBlock *cb = static_cast<LteHarqCodeBlock *>(opaque);
    const LteHarqProcess *h = cb->h;
    const int rows = cb->k_pi / 32, kw = 3 * cb->k_pi;
    int ncb = kw;
    if (h->n_ir != 0 && h->n_ir / h->c < kw)
        ncb = h->n_ir / h->c;
    TVK_ASSERT(ncb > 0);
    const int k0 = lte_turbo_rm_k0(rows, ncb, h->rv_idx);
    lte_turbo_rm_combine(cb->soft_buf, cb->llr, cb->e, rows, k0, cb->n_d, ncb);
    if (!h->output)
        return;

    int8_t *streams = static_cast<int8_t *>(dsu_stack_malloc((size_t)kw + 128));
    uint8_t *dec = static_cast<uint8_t *>(dsu_stack_malloc(DEC_BUF));
    uint8_t *y0 = reinterpret_cast<uint8_t *>(streams), *y1 = y0 + cb->k_pi, *y2 = y1 + cb->k_pi;
    const uint8_t *w = reinterpret_cast<const uint8_t *>(cb->soft_buf);
    lte_subblock_deinterleave(y0, w, rows);
    // The third stream is interleaved one position late (TS 36.212
    // 5.1.4.1.1): de-interleaving into y2 + 1 leaves its element 0 at the end.
    lte_subblock_deinterleave_pair(y1, y2 + 1, w + cb->k_pi, rows);
    y2[0] = y2[cb->k_pi];
    int8_t *d0 = reinterpret_cast<int8_t *>(y0) + cb->n_d;
    int8_t *d1 = reinterpret_cast<int8_t *>(y1) + cb->n_d;
    int8_t *d2 = reinterpret_cast<int8_t *>(y2) + cb->n_d;
    const int n = cb->k + 4;
    llr_clamp(d0, d0, n, -LTE_TURBO_DEC_LLR_MAX, LTE_TURBO_DEC_LLR_MAX);
    llr_clamp(d1, d1, n, -LTE_TURBO_DEC_LLR_MAX, LTE_TURBO_DEC_LLR_MAX);
    llr_clamp(d2, d2, n, -LTE_TURBO_DEC_LLR_MAX, LTE_TURBO_DEC_LLR_MAX);
    int its = 0;
    cb->result = lte_turbo_dec_par(dec, &its, d0, d1, d2, cb->k_idx,
                                   h->c > 1 ? LTE_TURBO_CRC24B : LTE_TURBO_CRC24A, h->max_half_its);
    cb->nb_half_its = its;
    // The decided bits go out whether or not the CRC matched.
    memcpy(h->output + cb->bit_offset / 8, dec, (size_t)cb->block_len / 8);
    dsu_stack_free(dec);
    dsu_stack_free(streams);
}

void
grow_records(LteHarqProcess *h, int c)
{
    if (c <= h->cb_capacity)
        return;
    LteHarqCodeBlock *cbs =
            static_cast<LteHarqCodeBlock *>(tvk_realloc(h->cbs, sizeof(LteHarqCodeBlock) * c));
    TVK_ASSERT(cbs != nullptr);
    for (int i = h->cb_capacity; i < c; i++) {
        LteHarqCodeBlock *cb = &cbs[i];
        memset(cb, 0, sizeof(*cb));
        cb->soft_buf = static_cast<int8_t *>(tvk_malloc(LTE_HARQ_SOFT_BUF_SIZE));
        TVK_ASSERT(cb->soft_buf != nullptr);
    }
    h->cbs = cbs;
    h->cb_capacity = c;
}

// Segmentation of TS 36.212 5.1.2 and the per-block layout; clears the soft
// buffers.
void
build_layout(LteHarqProcess *h, int a)
{
    LteBlockSeg seg;
    lte_block_segment(&seg, a);
    const int C = seg.c;
    const int K_idx = seg.k_idx;
    TVK_ASSERT(K_idx >= 0);
    if (C > 1)
        TVK_ASSERT(K_idx >= 1);
    h->c = C;
    h->f = seg.f;
    grow_records(h, C);
    int offset = 0;
    for (int r = 0; r < C; r++) {
        LteHarqCodeBlock *cb = &h->cbs[r];
        const int idx = r < seg.c_minus ? K_idx - 1 : K_idx;
        cb->h = h;
        cb->k_idx = idx;
        cb->k = lte_turbo_k[idx];
        cb->k_pi = 32 * lte_turbo_rm_rows(cb->k);
        cb->n_d = cb->k_pi - cb->k - 4;
        memset(cb->soft_buf, 0, (size_t)3 * cb->k_pi);
        cb->r = r;
        cb->block_start = r == 0 ? seg.f : 0;
        cb->block_len = cb->k - cb->block_start - (C > 1 ? 24 : 0);
        cb->bit_offset = offset;
        offset += cb->block_len;
        TVK_ASSERT(cb->block_start == 0);
        TVK_ASSERT((cb->block_len & 7) == 0);
    }
}

} // namespace

LteHarqProcess *
lte_harq_process_new(DsuThreadPool *pool)
{
    LteHarqProcess *h = static_cast<LteHarqProcess *>(tvk_mallocz(sizeof(LteHarqProcess)));
    if (!h)
        return nullptr;
    h->ref_count = 1;
    dsu_job_list_init(&h->job_list, pool, 0);
    return h;
}

LteHarqProcess *
lte_harq_process_ref(LteHarqProcess *h)
{
    std::atomic_ref<int32_t>(h->ref_count).fetch_add(1, std::memory_order_relaxed);
    return h;
}

void
lte_harq_process_unref(LteHarqProcess *h)
{
    const int32_t old =
            std::atomic_ref<int32_t>(h->ref_count).fetch_sub(1, std::memory_order_acq_rel);
    TVK_ASSERT(old > 0);
    if (old != 1)
        return;
    dsu_job_list_wait_all(&h->job_list);
    for (int i = 0; i < h->cb_capacity; i++)
        tvk_free(h->cbs[i].soft_buf);
    tvk_free(h->cbs);
    tvk_free(h);
}

void
lte_harq_process_init(LteHarqProcess *h, uint8_t *output, const int8_t *llr, const LteHarqParams *p)
{
    TVK_ASSERT(p->a >= 0 && (p->a & 7) == 0);
    TVK_ASSERT(p->g >= 0 && p->nl_qm > 0 && p->n_ir >= 0);
    TVK_ASSERT(p->rv_idx >= 0 && p->rv_idx <= 3);
    const int b = p->a + 24;
    if (b != h->b || p->new_data) {
        h->b = b;
        build_layout(h, p->a);
    }
    h->output = output;
    h->n_ir = p->n_ir;
    h->nl_qm = p->nl_qm;
    h->rv_idx = p->rv_idx;
    h->max_half_its = p->max_half_its;

    // TS 36.212 5.1.4.1.2: the first C - gamma blocks get the short E.
    const int C = h->c;
    const int g_prime = p->g / p->nl_qm, gamma = g_prime % C;
    const int e_short = p->nl_qm * (g_prime / C);
    const int e_long = p->nl_qm * ((g_prime + C - 1) / C);
    int pos = 0;
    for (int r = 0; r < C; r++) {
        LteHarqCodeBlock *cb = &h->cbs[r];
        cb->llr = llr + pos;
        cb->e = r <= C - gamma - 1 ? e_short : e_long;
        pos += cb->e;
        cb->result = -1;
        cb->nb_half_its = 0;
        if (output) {
            dsu_job_init(&cb->job, lte_harq_cb_job, cb, DSU_JOB_PRIO_NORMAL);
            dsu_job_list_add1(&h->job_list, &cb->job, nullptr, nullptr, DSU_JOB_PRIO_NORMAL);
        } else {
            lte_harq_cb_job(&cb->job, cb, 0);
        }
    }
}

void
lte_harq_process_start(LteHarqProcess *h, const int8_t *llr, const LteHarqParams *p)
{
    lte_harq_process_init(h, nullptr, llr, p);
}

int
lte_harq_process_wait(LteHarqProcess *h, LteHarqResult *result)
{
    dsu_job_list_wait_all(&h->job_list);
    LteHarqResult res;
    lte_harq_result_clear(&res);
    int verdict = 0;
    for (int r = 0; r < h->c; r++) {
        lte_harq_result_add(&res, h->cbs[r].nb_half_its);
        if (h->cbs[r].result != 0)
            verdict = -1;
    }
    if (result)
        *result = res;
    if (verdict == 0 && h->c > 1 && (!h->output || lte_crc24a(h->output, h->b / 8) != 0))
        verdict = -1;
    return verdict;
}

int
lte_harq_process_decode(LteHarqProcess *h, uint8_t *output, const int8_t *llr,
                        const LteHarqParams *p)
{
    lte_harq_process_init(h, output, llr, p);
    return lte_harq_process_wait(h, nullptr);
}
