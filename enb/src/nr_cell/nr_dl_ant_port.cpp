// DL DMRS antenna ports of DCI format 1_1 (TS 38.212 Tables 7.3.1.2.2-1 to
// 7.3.1.2.2-4), the identity precoding filler and the UL Tx switching times.
#include "enb/nr_cell/nr_pdsch_cfg.h"

#include <string.h>

namespace
{

// clang-format off
// {CDM groups without data, front-loaded symbols, ports, {DMRS ports}};
// a reserved value has 0 CDM groups.
#define R(c, f, n, ...) {c, f, n, {__VA_ARGS__}}
#define RESERVED        {0, 0, 0, {0}}

// Table 7.3.1.2.2-1: type 1, maxLength 1 (one codeword).
constexpr NrDlAntPortRow t1_cw1[16] = {
        R(1, 1, 1, 0),       R(1, 1, 1, 1),    R(1, 1, 2, 0, 1), R(2, 1, 1, 0),
        R(2, 1, 1, 1),       R(2, 1, 1, 2),    R(2, 1, 1, 3),    R(2, 1, 2, 0, 1),
        R(2, 1, 2, 2, 3),    R(2, 1, 3, 0, 1, 2), R(2, 1, 4, 0, 1, 2, 3), R(2, 1, 2, 0, 2),
        RESERVED,            RESERVED,         RESERVED,         RESERVED,
};

// Table 7.3.1.2.2-2: type 1, maxLength 2.
constexpr NrDlAntPortRow t2_cw1[32] = {
        R(1, 1, 1, 0),          R(1, 1, 1, 1),          R(1, 1, 2, 0, 1),
        R(2, 1, 1, 0),          R(2, 1, 1, 1),          R(2, 1, 1, 2),
        R(2, 1, 1, 3),          R(2, 1, 2, 0, 1),       R(2, 1, 2, 2, 3),
        R(2, 1, 3, 0, 1, 2),    R(2, 1, 4, 0, 1, 2, 3), R(2, 1, 2, 0, 2),
        R(2, 2, 1, 0),          R(2, 2, 1, 1),          R(2, 2, 1, 2),
        R(2, 2, 1, 3),          R(2, 2, 1, 4),          R(2, 2, 1, 5),
        R(2, 2, 1, 6),          R(2, 2, 1, 7),          R(2, 2, 2, 0, 1),
        R(2, 2, 2, 2, 3),       R(2, 2, 2, 4, 5),       R(2, 2, 2, 6, 7),
        R(2, 2, 2, 0, 4),       R(2, 2, 2, 2, 6),       R(2, 2, 3, 0, 1, 4),
        R(2, 2, 3, 2, 3, 6),    R(2, 2, 4, 0, 1, 4, 5), R(2, 2, 4, 2, 3, 6, 7),
        R(2, 2, 4, 0, 2, 4, 6), RESERVED,
};
constexpr NrDlAntPortRow t2_cw2[4] = {
        R(2, 2, 5, 0, 1, 2, 3, 4),
        R(2, 2, 6, 0, 1, 2, 3, 4, 6),
        R(2, 2, 7, 0, 1, 2, 3, 4, 5, 6),
        R(2, 2, 8, 0, 1, 2, 3, 4, 5, 6, 7),
};

// Table 7.3.1.2.2-3: type 2, maxLength 1.
constexpr NrDlAntPortRow t3_cw1[24] = {
        R(1, 1, 1, 0),       R(1, 1, 1, 1),       R(1, 1, 2, 0, 1),       R(2, 1, 1, 0),
        R(2, 1, 1, 1),       R(2, 1, 1, 2),       R(2, 1, 1, 3),          R(2, 1, 2, 0, 1),
        R(2, 1, 2, 2, 3),    R(2, 1, 3, 0, 1, 2), R(2, 1, 4, 0, 1, 2, 3), R(3, 1, 1, 0),
        R(3, 1, 1, 1),       R(3, 1, 1, 2),       R(3, 1, 1, 3),          R(3, 1, 1, 4),
        R(3, 1, 1, 5),       R(3, 1, 2, 0, 1),    R(3, 1, 2, 2, 3),       R(3, 1, 2, 4, 5),
        R(3, 1, 3, 0, 1, 2), R(3, 1, 3, 3, 4, 5), R(3, 1, 4, 0, 1, 2, 3), R(2, 1, 2, 0, 2),
};
constexpr NrDlAntPortRow t3_cw2[2] = {
        R(3, 1, 5, 0, 1, 2, 3, 4),
        R(3, 1, 6, 0, 1, 2, 3, 4, 5),
};

// Table 7.3.1.2.2-4: type 2, maxLength 2.
constexpr NrDlAntPortRow t4_cw1[58] = {
        R(1, 1, 1, 0),          R(1, 1, 1, 1),          R(1, 1, 2, 0, 1),
        R(2, 1, 1, 0),          R(2, 1, 1, 1),          R(2, 1, 1, 2),
        R(2, 1, 1, 3),          R(2, 1, 2, 0, 1),       R(2, 1, 2, 2, 3),
        R(2, 1, 3, 0, 1, 2),    R(2, 1, 4, 0, 1, 2, 3), R(3, 1, 1, 0),
        R(3, 1, 1, 1),          R(3, 1, 1, 2),          R(3, 1, 1, 3),
        R(3, 1, 1, 4),          R(3, 1, 1, 5),          R(3, 1, 2, 0, 1),
        R(3, 1, 2, 2, 3),       R(3, 1, 2, 4, 5),       R(3, 1, 3, 0, 1, 2),
        R(3, 1, 3, 3, 4, 5),    R(3, 1, 4, 0, 1, 2, 3), R(2, 1, 2, 0, 2),
        R(3, 2, 1, 0),          R(3, 2, 1, 1),          R(3, 2, 1, 2),
        R(3, 2, 1, 3),          R(3, 2, 1, 4),          R(3, 2, 1, 5),
        R(3, 2, 1, 6),          R(3, 2, 1, 7),          R(3, 2, 1, 8),
        R(3, 2, 1, 9),          R(3, 2, 1, 10),         R(3, 2, 1, 11),
        R(3, 2, 2, 0, 1),       R(3, 2, 2, 2, 3),       R(3, 2, 2, 4, 5),
        R(3, 2, 2, 6, 7),       R(3, 2, 2, 8, 9),       R(3, 2, 2, 10, 11),
        R(3, 2, 3, 0, 1, 6),    R(3, 2, 3, 2, 3, 8),    R(3, 2, 3, 4, 5, 10),
        R(3, 2, 4, 0, 1, 6, 7), R(3, 2, 4, 2, 3, 8, 9), R(3, 2, 4, 4, 5, 10, 11),
        R(1, 2, 1, 0),          R(1, 2, 1, 1),          R(1, 2, 1, 6),
        R(1, 2, 1, 7),          R(1, 2, 2, 0, 1),       R(1, 2, 2, 6, 7),
        R(2, 2, 2, 0, 1),       R(2, 2, 2, 2, 3),       R(2, 2, 2, 6, 7),
        R(2, 2, 2, 8, 9),
};
constexpr NrDlAntPortRow t4_cw2[6] = {
        R(3, 1, 5, 0, 1, 2, 3, 4),          R(3, 1, 6, 0, 1, 2, 3, 4, 5),
        R(2, 2, 5, 0, 1, 2, 3, 6),          R(2, 2, 6, 0, 1, 2, 3, 6, 8),
        R(2, 2, 7, 0, 1, 2, 3, 6, 7, 8),    R(2, 2, 8, 0, 1, 2, 3, 6, 7, 8, 9),
};

#undef R
#undef RESERVED
// clang-format on

// Switching time in symbols, by numerology and period (35, 140, 210 us).
constexpr int8_t ul_tx_switch_symb[4][3] = {{1, 2, 3}, {1, 4, 6}, {2, 8, 12}, {4, 16, 24}};

} // namespace

const NrDlAntPortRow *
nr_dl_ant_port_table(int dmrs_type, int max_len, int two_cw, int *n_rows)
{
    static const NrDlAntPortRow *const tab[2][4] = {{t1_cw1, t2_cw1, t3_cw1, t4_cw1},
                                                    {nullptr, t2_cw2, t3_cw2, t4_cw2}};
    static const int len[2][4] = {{16, 32, 24, 58}, {0, 4, 2, 6}};
    const NrDlAntPortRow *t = nullptr;
    int n = 0;
    if ((dmrs_type == 0 || dmrs_type == 1) && (max_len == 1 || max_len == 2)) {
        const int sel = 2 * dmrs_type + max_len - 1;
        const int h = two_cw ? 1 : 0;
        t = tab[h][sel];
        n = len[h][sel];
    }
    if (n_rows)
        *n_rows = n;
    return t;
}

int
find_dl_dci_ant_port(int dmrs_type, int max_len, int dmrs_len, int n_cdm_groups, int n_layer,
                     const uint8_t *ports)
{
    if (n_layer < 1 || n_layer > 8 || !ports)
        return -1;
    int n;
    const NrDlAntPortRow *t = nr_dl_ant_port_table(dmrs_type, max_len, n_layer > 4, &n);
    for (int v = 0; v < n; v++) {
        const NrDlAntPortRow *r = &t[v];
        if (r->n_cdm_groups == 0 || r->n_ports != n_layer || r->n_cdm_groups != n_cdm_groups ||
            r->n_front_load != dmrs_len)
            continue;
        if (memcmp(r->ports, ports, (size_t)n_layer) == 0)
            return v;
    }
    return -1;
}

void
nr_set_identity_precoding(float *w, int stride, int count, int n)
{
    for (int i = 0; i < count; i++) {
        float *row = w + 2 * (size_t)i * (size_t)stride;
        memset(row, 0, sizeof(float) * 2 * (size_t)n);
        row[2 * (i % n)] = 1.0f;
    }
}

int
nr_ul_tx_switch_symbols(int mu, int period_idx)
{
    if (mu < 0 || mu > 3 || period_idx < 0 || period_idx > 2)
        return -1;
    return ul_tx_switch_symb[mu][period_idx];
}
