// Stand-in of the HARQ-ACK position search of the scheduler services for
// builds without it: every BR PUCCH resource is taken at offset 0. The
// services' own definition replaces it at link time.
#include "enb/lte_mac/br_dl.h"

__attribute__((weak)) int
br_pucch_an_position(LteCell *, int, int, int)
{
    return 0;
}
