// A zero-filled LTE cell with the fields the RB and PDCCH allocators read,
// and its base station (random generator, DL code-rate limit, ICIC modes).
#pragma once

#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "libltephy/lte_dl_mod.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

struct MacCell {
    LteCell *cell = nullptr;
    EnbCtx *enb = nullptr;

    /// @param sf_type with @p tdd: 0 D, 1 U, 2 S per subframe index
    explicit MacCell(int n_rb, int n_rb_ul = -1, int n_ant = 1, bool tdd = false,
                     const char *sf_type = nullptr, int dwpts = 0)
    {
        enb = static_cast<EnbCtx *>(std::calloc(1, sizeof(EnbCtx)));
        cell = static_cast<LteCell *>(std::calloc(1, sizeof(LteCell)));
        enb->rnd = rnd_init(1234);
        enb->pdsch_max_coderate = 238;
        cell->cell_common.enb = enb;
        cell->dl_mod_cfg.n_rb_dl = n_rb;
        cell->dl_mod_cfg.n_antenna_pbch = n_ant;
        cell->dl_mod_cfg.cyclic_prefix = LTE_CP_NORMAL;
        cell->dl_mod_cfg.frame_structure = tdd ? LTE_FS_TYPE_2 : LTE_FS_TYPE_1;
        cell->is_tdd = tdd;
        if (tdd && sf_type)
            for (int k = 0; k < 10; k++)
                cell->sf_type[k] = (uint8_t)(sf_type[k] == 'U' ? 1 : sf_type[k] == 'S' ? 2 : 0);
        cell->dwpts_len = dwpts;
        cell->ul_demod_cfg.n_rb_ul = n_rb_ul < 0 ? n_rb : n_rb_ul;
        cell->pdcch_format = -1;
        mark_from(cell->dl_rb_mask, n_rb);
        mark_from(cell->ul_rb_mask, cell->ul_demod_cfg.n_rb_ul);
        cell_rb_masks_init(cell);
    }
    ~MacCell()
    {
        rnd_end(enb->rnd);
        std::free(cell);
        std::free(enb);
    }
    MacCell(const MacCell &) = delete;
    MacCell &operator=(const MacCell &) = delete;

    static void mark_from(uint64_t m[2], int first)
    {
        m[0] = m[1] = 0;
        for (int rb = first; rb < 128; rb++)
            m[rb >> 6] |= uint64_t(1) << (rb & 63);
    }
};

/// A 128-bit map with [first, last] (inclusive) used and RBs from @p n_rb up.
inline void
map_used(uint64_t m[2], int n_rb, const std::vector<std::pair<int, int>> &used)
{
    MacCell::mark_from(m, n_rb);
    for (auto [a, b] : used)
        for (int k = a; k <= b; k++)
            m[k >> 6] |= uint64_t(1) << (k & 63);
}
