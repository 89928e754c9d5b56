/// PDCCH allocation of the LTE MAC (see pdcch_alloc.h).
#include "enb/lte_mac/pdcch_alloc.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

/// Highest PDCCH code rate a UE decodes per CQI table and wideband CQI.
const float k_pdcch_rate[3][16] = {
        {0.026f, 0.026f, 0.031f, 0.052f, 0.088f, 0.138f, 0.198f, 0.267f, 0.381f, 0.528f, 0.636f,
         0.75f, 0.75f, 0.75f, 0.75f, 0.75f},
        {0.026f, 0.026f, 0.052f, 0.138f, 0.267f, 0.381f, 0.528f, 0.636f, 0.75f, 0.75f, 0.75f, 0.75f,
         0.75f, 0.75f, 0.75f, 0.75f},
        {0.026f, 0.026f, 0.052f, 0.138f, 0.267f, 0.528f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f, 0.75f,
         0.75f, 0.75f, 0.75f, 0.75f},
};

/// UE-specific candidates at levels 1, 2, 4, 8.
const int k_uss_candidates[4] = {6, 6, 2, 2};

inline bool
tm_two_tb(int tm)
{
    return tm == 3 || tm == 4 || tm == 8 || tm == 9 || tm == 10;
}

} // namespace

int
pdcch_find_cces(LteDlAllocState *da, uint32_t Y, int M, int L_log2)
{
    TVK_ASSERT(da->n_cce >= 0 && da->n_cce <= LTE_CCE_MAX);
    int L = 1 << L_log2;
    int N = da->n_cce / L;
    if (N == 0)
        return -1;
    if (da->n_cce < da->used_cce + L)
        return -1;
    int m = M < N ? M : N;
    if (m <= 0)
        return -1;
    int c = (int)(Y % (uint32_t)N);
    for (int k = 0; k < m; k++) {
        uint8_t *p = &da->cce_map[c * L];
        bool free = true;
        for (int j = 0; j < L; j++)
            free &= p[j] == 0;
        if (free) {
            memset(p, 1, (size_t)L);
            da->used_cce += L;
            return c * L;
        }
        if (++c == N)
            c = 0;
    }
    return -1;
}

int
pdcch_alloc_common(LteDlAllocState *da, int L_log2)
{
    TVK_ASSERT(L_log2 == 2 || L_log2 == 3);
    return pdcch_find_cces(da, 0, L_log2 == 2 ? 4 : 2, L_log2);
}

int
pdcch_auto_level(int dci_bits, int cqi_table, int wb_cqi, int l_max)
{
    if (cqi_table < 0 || cqi_table > 2)
        cqi_table = 0;
    if (wb_cqi < 0)
        wb_cqi = 0;
    if (wb_cqi > 15)
        wb_cqi = 15;
    float r = (float)(dci_bits + 16) / 72.0f;
    float h = k_pdcch_rate[cqi_table][wb_cqi];
    int l = 0;
    while (l < l_max && h < r / (float)(1 << l))
        l++;
    return l;
}

int
pdcch_alloc_ue(LteCell *cell, int *L_log2, int *dci_size, const PdcchUe *ue,
               const PdcchServCell *sc, int is_ul, int fmt)
{
    int l_max = cell->rb_map.n_rb <= 6 ? 2 : 3;
    int fixed = cell->pdcch_format < 0 ? -1 : cell->pdcch_format; // -1 automatic
    int L;
    if (ue->state == UE_STATE_RECV_MSG3 || ue->pucch_reconf) {
        *dci_size = cell->dci_1a_size;
        if (fixed >= 0) {
            L = fixed;
            TVK_ASSERT(L >= 0 && L <= 3);
        } else {
            L = pdcch_auto_level(*dci_size, sc->cqi_table, sc->wb_cqi, l_max);
        }
        if (L < 2)
            L = 2;
        *L_log2 = L;
        return pdcch_alloc_common(&cell->da, L);
    }
    *dci_size = (fmt == DCI_FMT_0 || fmt == DCI_FMT_1A) ? sc->dci_size_0_1a : sc->dci_size_tm;
    if (fixed >= 0) {
        L = fixed;
        TVK_ASSERT(L >= 0 && L <= 3);
    } else {
        L = pdcch_auto_level(*dci_size, sc->cqi_table, sc->wb_cqi, l_max);
    }
    if (!is_ul && L == 0 && ue->ack_nack_fmt == 2 && tm_two_tb(sc->tm) && ue->n_serv_cells == 2 &&
        (sc->serv_cell_index == 0 || sc->cross_carrier))
        L = 1;
    if (fmt == DCI_FMT_0 && L == 3 && ue->n_serv_cells > 1 && sc->serv_cell_index == 0)
        L = 2;
    *L_log2 = L;
    int sf_idx = cell->rb_params.cur_sf_idx;
    uint32_t Y = ue->y_k ? ue->y_k[sf_idx] : 0;
    int M = k_uss_candidates[L];
    if (sc->cross_carrier)
        Y += (uint32_t)((sc->serv_cell_index % 8) * M);
    return pdcch_find_cces(&cell->da, Y, M, L);
}

void
pdcch_free(LteDlAllocState *da, int cce_index, int L_log2)
{
    int L = 1 << L_log2;
    TVK_ASSERT(cce_index >= 0 && cce_index + L <= da->n_cce);
    memset(&da->cce_map[cce_index], 0, (size_t)L);
    da->used_cce -= L;
}
