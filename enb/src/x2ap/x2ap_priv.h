// Shared inside the base station's X2AP code.
#pragma once

#include "enb/x2ap/enb_x2ap.h"
#include "enb/x2ap/x2_icic.h"

/// The ICIC neighbour table of one LTE cell.
struct IcicCellTable {
    struct LteCell *cell;
    IcicNcell *entries;
    int32_t count;
    int32_t cell_edge_ue_count; ///< the cell's UEs whose ICIC neighbour mask is not empty
};

/// What the base station owns beside the host record.
struct EnbX2apHost {
    X2apHost host;
    X2apCell *cells;
    X2apNeighbour *ncells; ///< every cell's neighbours, one block
    IcicCellTable *icic;   ///< one per LTE cell, in cell-list order
    int32_t icic_count;
};

static inline EnbX2apHost *
enb_x2ap_of(X2apHost *h)
{
    return h ? container_of(h, EnbX2apHost, host) : nullptr;
}
