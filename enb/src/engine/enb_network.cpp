// The core-network and neighbour links. This version of the base station has
// no S1, NG, X2, Xn or M2 association yet: there is nothing to start or end.
#include "enb/engine/enb_network.h"

void
enb_network_start(EnbCtx *)
{
}

void
enb_network_end(EnbCtx *)
{
}
