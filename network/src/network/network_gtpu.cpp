// The network's GTP-U instance: opened with the base station's settings,
// its receive context on the poll set and its two threads.
#include "network_priv.h"

#include <stdio.h>
#include <stdlib.h>

namespace
{

enum {
    GTP_PAYLOAD_MTU_DEFAULT = 1500,
    GTP_SOCKET_SIZE_DEFAULT = 5242880,
    GTP_RX_BUDGET_MIN = 25000,
    GTP_RX_HEADROOM = 0,
    GTP_RX_TAILROOM = 4,
};

constexpr int64_t GTP_IN_FLIGHT_DEFAULT = 100000000;

} // namespace

void
enb_network_gtp_open(EnbNetwork *net, const EnbNetworkConfig *cfg)
{
    GtpuConfig g = {};
    g.addr = cfg->gtp_addr;
    g.random_teid = 1;
    g.payload_mtu = cfg->gtp_payload_mtu > 0 ? cfg->gtp_payload_mtu : GTP_PAYLOAD_MTU_DEFAULT;
    g.ip_udp_overhead = cfg->gtp_ip_udp_overhead;
    g.socket_size = cfg->gtp_socket_size > 0 ? cfg->gtp_socket_size : GTP_SOCKET_SIZE_DEFAULT;
    g.use_gso = cfg->gtp_use_gso;
    g.use_bundling = cfg->gtp_use_packet_bundling;
    g.error_indication = 1;
    g.log = net->host.log;
    g.dry_run = net->host.dry_run;
    net->gtp = gtp_u_open(&g);
    if (!net->gtp) {
        fprintf(stderr, "Could not open GTP-U socket\n");
        exit(1);
    }
    net->gtp_use_send_recv_mmsg = cfg->gtp_use_send_recv_mmsg;

    GtpuRx rx = {};
    rx.inst = net->gtp;
    rx.pollset = net->pollset;
    rx.use_thread = 1;
    rx.timestamps = cfg->gtp_rx_timestamps;
    rx.use_mmsg = cfg->gtp_use_send_recv_mmsg;
    rx.track_budget = 1;
    rx.budget = cfg->gtp_rx_budget > GTP_RX_BUDGET_MIN ? cfg->gtp_rx_budget : GTP_RX_BUDGET_MIN;
    rx.headroom = GTP_RX_HEADROOM;
    rx.tailroom = GTP_RX_TAILROOM;
    rx.in_flight_threshold = net->in_flight_data_threshold > 0 ? net->in_flight_data_threshold
                                                               : GTP_IN_FLIGHT_DEFAULT;
    rx.in_flight = &net->in_flight_rx;
    gtp_u_rx_init(&net->gtp_rx, &rx);

    GtpuTx tx = {};
    tx.inst = net->gtp;
    tx.use_thread = 1;
    tx.batched = cfg->gtp_use_send_recv_mmsg;
    gtp_u_tx_init(&net->gtp_tx, &tx);
}

void
enb_network_gtp_close(EnbNetwork *net)
{
    if (!net->gtp)
        return;
    gtp_u_rx_end(&net->gtp_rx);
    gtp_u_tx_end(&net->gtp_tx, 0);
    gtp_u_close(net->gtp);
    net->gtp = nullptr;
}

void
enb_network_tti(EnbNetwork *net)
{
    if (net->gtp)
        gtp_u_rx_reset_budget(&net->gtp_rx);
}

void
enb_network_gtp_print(EnbNetwork *net, EnbNetPrintFn *print, void *opaque)
{
    GtpuInstance *s = net->gtp;
    if (!s)
        return;
    auto yes_no = [](int v) { return v ? "yes" : "no"; };
    print(opaque, "GTP RX burst size  :     %u\n", (unsigned)net->gtp_rx.budget);
    print(opaque, "In flight threshold:     %lu\n", (unsigned long)net->gtp_rx.in_flight_threshold);
    print(opaque, "In flight DL:            %lu\n",
          (unsigned long)__atomic_load_n(&net->in_flight_rx, __ATOMIC_RELAXED));
    print(opaque, "With send_recv_mmsg:     %s\n", yes_no(net->gtp_use_send_recv_mmsg));
    print(opaque, "With GSO:                %s\n", yes_no(__atomic_load_n(&s->gso, __ATOMIC_RELAXED)));
    print(opaque, "With TX packet bundling: %s\n", yes_no(s->bundling));
    print(opaque, "With RX packet bundling: %s\n",
          yes_no(__atomic_load_n(&s->large_rx, __ATOMIC_RELAXED)));
    print(opaque, "GTP-U interface MTU:     %d\n", s->if_mtu);
}
