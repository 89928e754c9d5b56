// RF port helpers used while the base station is built: the latency rule and
// the receive buffers.
#include "enb/lte_cell/rf_port.h"

#include "libcutils/alloc.h"
#include "razovi/cfloat.h"

#include <stdio.h>

int
rf_port_adjust_latency(RfPort *port, int latency)
{
    if (port->latency == 0) {
        port->latency = latency;
    } else if (latency != port->latency) {
        if (latency > port->latency)
            port->latency = latency;
        printf("Warning: latency on rf port %d adjusted to %dus\n", port->index,
               port->latency * 1000 / (1 << port->dl_mu));
    }
    port->tx_sample_offset =
            (int32_t)((int64_t)(port->latency - 1) * (port->sample_rate / 1000) >> port->dl_mu);
    return port->latency - 1;
}

int
rf_port_prepare_rx(RfPort *port)
{
    if (port->s72 || port->rx_bufs_given || port->rx_bufs)
        return 0;
    const int n = port->n_ul_channels;
    port->rx_bufs = static_cast<CFloat **>(tvk_mallocz(sizeof(CFloat *) * (size_t)(n > 0 ? n : 1)));
    if (!port->rx_bufs)
        return -1;
    port->rx_buf_count = n;
    for (int i = 0; i < n; i++) {
        port->rx_bufs[i] =
                static_cast<CFloat *>(tvk_mallocz(sizeof(CFloat) * (size_t)port->rx_buf_len));
        if (!port->rx_bufs[i])
            return -1;
    }
    return 0;
}
