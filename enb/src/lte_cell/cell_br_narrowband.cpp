// Narrowbands of a bandwidth-reduced (LTE-M) cell that an in-band NB-IoT
// carrier may take: those carrying common channels cannot be given up, the
// others are withdrawn from the LTE-M UEs' choice.
#include "enb/lte_cell/cell_br_narrowband.h"

#include <string.h>

namespace
{

void
append(char *buf, int size, const char *text)
{
    if (!buf || size <= 0)
        return;
    const size_t used = strnlen(buf, (size_t)size);
    if (used + 1 < (size_t)size)
        strncat(buf, text, (size_t)size - used - 1);
}

// Paging goes on the first paging-narrowBands narrowbands (TS 36.304 7.1:
// PNB = floor(UE_ID / (N x Ns)) mod Nn).
bool
carries_paging(const LteCell *cell, int nb)
{
    const LteRrc_SystemInformationBlockType2 *sib2 = cell->bcch.sib2;
    if (!sib2 || !sib2->radioResourceConfigCommon.pcch_Config_v1310_present)
        return false;
    int n = (int)sib2->radioResourceConfigCommon.pcch_Config_v1310.paging_narrowBands_r13;
    if (n < 1)
        n = 1;
    return nb < n;
}

// SIB1-BR hops over m narrowbands from the PCI's (TS 36.211 6.4.1): narrowband
// (N_ID + floor(i x N_NB / m)) mod N_NB, i = 0..m-1, m = 2 up to 50 PRBs, else 4.
bool
carries_sib1_br(const LteCell *cell, int nb, int n_nb)
{
    if (n_nb <= 0)
        return false;
    const int n_rb = cell->dl_mod_cfg.n_rb_dl;
    const int m = n_rb < 12 ? 1 : n_rb <= 50 ? 2 : 4;
    for (int i = 0; i < m; i++)
        if ((cell->dl_mod_cfg.n_id_cell + i * n_nb / m) % n_nb == nb)
            return true;
    return false;
}

bool
carries_si_br(const LteCell *cell, int nb)
{
    const BcchSched *b = &cell->bcch_br;
    for (int k = 0; k < b->n_sched_sibs; k++)
        if (b->sched_sibs && b->sched_sibs[k].si_narrowband == nb)
            return true;
    return false;
}

} // namespace

int
lte_cell_br_narrowband_check(LteCell *cell, int nb, char *buf, int size)
{
    const int n_nb = cell->dl_mod_cfg.n_rb_dl / 6;
    if (nb < 0 || nb >= n_nb)
        return 0;
    if (carries_paging(cell, nb)) {
        append(buf, size, "paging narrow band");
        return 1;
    }
    if (carries_sib1_br(cell, nb, n_nb)) {
        append(buf, size, "SIB1 BR narrow band");
        return 2;
    }
    if (carries_si_br(cell, nb)) {
        append(buf, size, "SI BR narrow band");
        return 3;
    }
    if (nb < 32)
        cell->res.br_nb_unusable |= 1u << nb;
    return 0;
}

int
lte_cell_br_narrowband_first_prb(int n_rb, int nb)
{
    const int n_nb = n_rb / 6;
    if (nb < 0 || nb >= n_nb)
        return -1;
    int first = (n_rb - 6 * n_nb) / 2 + 6 * nb;
    if ((n_rb & 1) && nb >= n_nb / 2)
        first++;
    return first;
}
