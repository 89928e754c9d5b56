// LTE transport block size tables and lookups (TS 36.213 7.1.7.2) and the
// resource indication value (TS 36.213 7.1.6.3, 8.1.1).
#include "libltephy/lte_tbs.h"

#include "lte_tbs_data.h"

#include "libcutils/assert.h"

namespace
{
struct TbsTable {
    uint16_t v[110][LTE_TBS_COUNT]; // bytes, [n_prb - 1][tbs_index]
};

constexpr int direct_max_prb[4] = {110, 55, 36, 27};

// The n-layer table: the one-layer entry at n x N_PRB up to the direct
// bound; above it the layer-translation tables of TS 36.213 are not held
// and the entry keeps the bound's value.
constexpr TbsTable
make_table(int n_layer)
{
    TbsTable t{};
    for (int prb = 1; prb <= 110; prb++) {
        int eff = prb <= direct_max_prb[n_layer - 1] ? prb : direct_max_prb[n_layer - 1];
        for (int c = 0; c < LTE_TBS_COUNT; c++)
            t.v[prb - 1][c] = lte_tbs_rows[c][n_layer * eff - 1];
    }
    return t;
}

constexpr TbsTable tbs_l1 = make_table(1);
constexpr TbsTable tbs_l2 = make_table(2);
constexpr TbsTable tbs_l3 = make_table(3);
constexpr TbsTable tbs_l4 = make_table(4);

constexpr const TbsTable *tbs_tables[4] = {&tbs_l1, &tbs_l2, &tbs_l3, &tbs_l4};

// TS 36.213 prints 328 bits at N_PRB 1, I_TBS 6; the stored 9 bytes keep the
// one-layer rows monotonic over I_TBS.
constexpr int TBS_PRB1_ITBS6 = 41;

static_assert(tbs_l1.v[0][6] == 9 && tbs_l1.v[109][26] == 9422 && tbs_l2.v[0][6] == 22);

void
check_args(int n_prb, int tbs_index)
{
    TVK_ASSERT(1 <= n_prb && n_prb <= 110);
    TVK_ASSERT(0 <= tbs_index && tbs_index < LTE_TBS_COUNT);
}
} // namespace

int
lte_tbs_direct_max_prb(int n_layer)
{
    TVK_ASSERT(1 <= n_layer && n_layer <= 4);
    return direct_max_prb[n_layer - 1];
}

int
get_transport_block_size_reg_nl(int n_prb, int tbs_index, int n_layer)
{
    check_args(n_prb, tbs_index);
    TVK_ASSERT(1 <= n_layer && n_layer <= 4);
    return tbs_tables[n_layer - 1]->v[n_prb - 1][tbs_index];
}

int
get_transport_block_size_nl(int n_prb, int tbs_index, int n_layer)
{
    if (n_layer == 1 && n_prb == 1 && tbs_index == 6)
        return TBS_PRB1_ITBS6;
    return get_transport_block_size_reg_nl(n_prb, tbs_index, n_layer);
}

int
get_transport_block_size_reg(int n_prb, int tbs_index)
{
    return get_transport_block_size_reg_nl(n_prb, tbs_index, 1);
}

int
get_transport_block_size(int n_prb, int tbs_index)
{
    return get_transport_block_size_nl(n_prb, tbs_index, 1);
}

int
lte_tbs_nl_is_exact(int n_prb, int n_layer)
{
    TVK_ASSERT(1 <= n_prb && n_prb <= 110);
    return n_prb <= lte_tbs_direct_max_prb(n_layer);
}

int
lte_riv_encode(int start, int len, int n)
{
    if (len - 1 <= n / 2)
        return n * (len - 1) + start;
    return n * (n - len + 1) + (n - 1 - start);
}

int
lte_riv_max_len(int n, int n_bits)
{
    long long lim = 1LL << n_bits;
    if (static_cast<long long>(n) * (n + 1) / 2 <= lim)
        return n;
    return static_cast<int>(lim / n);
}
