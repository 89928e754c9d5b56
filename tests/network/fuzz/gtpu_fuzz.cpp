// libFuzzer driver over the GTP-U header parser, the datagram splitter, the
// receive dispatch and the packet printer (built with clang and
// -DNORVEX_FUZZ=ON; seeds in tests/network/data/gtpu_fuzz):
//   build-fuzz/bin/gtpu_fuzz -max_total_time=60 CORPUS tests/network/data/gtpu_fuzz
// Every parsed header is encoded again and parsed once more: the fields
// must come back unchanged.
#include "common/log.h"
#include "libcutils/alloc.h"
#include "network/gtpu.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace
{

void
take(void *, PacketBuf *p, int, int, int)
{
    tvk_free(p);
}

void
end_marker(void *, PacketBuf *)
{
}

void
err_ind(void *, const GtpEndpoint *ep)
{
    if (ep->addr_len != 16 && ep->addr_len != 28)
        abort();
}

struct Ctx {
    GtpuInstance *s = nullptr;
    GtpuRx rx = {};
    LogCtx *log = nullptr;
    Ctx()
    {
        log = lte_log_new(0);
        lte_log_open_file(log, "/dev/null");
        lte_log_set_level(log, LOG_LAYER_GTPU, LOG_LEVEL_DEBUG);
        GtpuConfig c = {};
        auto *a = (struct sockaddr_in *)&c.addr;
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.payload_mtu = 1500;
        c.ip_udp_overhead = -1;
        c.socket_size = 65536;
        c.error_indication = 1;
        c.err_ind_cb = err_ind;
        c.log = log;
        c.dry_run = 1; // nothing leaves
        s = gtp_u_open(&c);
        if (!s)
            abort();
        for (uint32_t teid = 1; teid <= 4; teid++)
            gtp_u_tunnel_new(s, nullptr, take, end_marker, (int)teid % 3, 1, teid);
        rx.inst = s;
        rx.tailroom = 4;
        init_list_head(&rx.pending);
    }
};

void
roundtrip(Ctx &c, const uint8_t *data, int len)
{
    GtpuHeaderInfo hi;
    const uint8_t *pl;
    const int n = gtp_u_parse_header(&hi, &pl, data, len);
    if (n < 0)
        return;
    if (pl < data + 8 || pl + n > data + len)
        abort();
    if (hi.msg_type == GTP_U_MSG_ERROR_INDICATION || hi.msg_type == GTP_U_MSG_ECHO_REQUEST ||
        hi.msg_type == GTP_U_MSG_ECHO_RESPONSE)
        return; // built from fixed templates
    uint8_t buf[GTP_U_HDR_LEN];
    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    const int hl = build_gtp_u_header(c.s, buf, 0, &hi, (const struct sockaddr *)&peer);
    GtpuHeaderInfo again;
    if (hl > GTP_U_HDR_LEN || gtp_u_parse_header(&again, &pl, buf, hl) != 0)
        abort();
    if (again.teid != hi.teid || again.msg_type != hi.msg_type || again.seq_num != hi.seq_num ||
        again.pdcp_sn != hi.pdcp_sn || again.long_pdcp != hi.long_pdcp ||
        again.cont.type != hi.cont.type || again.cont.qfi != hi.cont.qfi)
        abort();
    if (hi.cont.type == GTP_U_CONT_DL &&
        (again.cont.flags != hi.cont.flags || again.cont.ppi != hi.cont.ppi ||
         ((hi.cont.flags & GTP_U_CONT_MBS_SN) && again.cont.mbs_qfi_sn != hi.cont.mbs_qfi_sn)))
        abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Ctx c;
    if (size > 65535)
        return 0;
    roundtrip(c, data, (int)size);
    // The datagram through the splitter into the dispatch.
    GtpuRxPacket *p = gtp_u_rx_packet_new(0, (int)size, 4);
    memcpy(p->pb.data, data, size);
    p->pb.len = (int)size;
    auto *from = (struct sockaddr_in *)p->addr;
    from->sin_family = AF_INET;
    from->sin_port = htons(2152);
    from->sin_addr.s_addr = htonl(0x7f000002);
    p->addr_len = sizeof(struct sockaddr_in);
    gtp_u_rx_split(&c.rx, &p->pb, nullptr);
    lte_log_flush(c.log);
    return 0;
}
