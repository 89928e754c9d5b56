// Internals shared by the NR cell sources.
#pragma once

#include "enb/nr_cell/nr_cell.h"
#include "libltephy/nr_ul_rx.h"

/// Hands the results of a drained slot to their owners and frees the lists.
void nr_cell_handle_drain(NrCell *cell, NrDemodDrain *d);
