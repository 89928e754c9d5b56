// GTP-U packets: header codec, tunnels, receive dispatch, single and list
// sending, and the packet printer.
#include "gtpu_priv.h"

#include "common/lte_util.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libcutils/stack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <type_traits>
#include <unistd.h>

#ifndef UDP_SEGMENT
// Defined here for system headers that lack the name. send_gso_batch uses it as the control
// message type that tells the kernel where to cut one large buffer into datagrams.
#define UDP_SEGMENT 103
#endif

// Standard layout keeps offsetof, and the casts between a record and a member inside it, well
// defined. The packet casts here and container_of in gtp_u_tunnel_find depend on that.
static_assert(std::is_standard_layout_v<GtpuRxPacket>);
static_assert(std::is_standard_layout_v<GtpuTxPacket>);
static_assert(std::is_standard_layout_v<GtpuTunnel>);
// The packet buffer has to be the first member: tx_entry casts a PacketBuf straight to a
// GtpuTxPacket, and gtp_u_packet_list_free hands the PacketBuf address to tvk_free, which needs
// the start of the allocation.
static_assert(offsetof(GtpuRxPacket, pb) == 0 && offsetof(GtpuTxPacket, pb) == 0);
// Pins the sizes of two shared structs, so a new field or a change of padding stops the build
// instead of passing unnoticed.
static_assert(sizeof(GtpuContainerInfo) == 8);
static_assert(sizeof(GtpEndpoint) == 136);

namespace
{

// Reads big-endian byte by byte, so p needs no alignment and the host byte order does not matter:
// bytes 12 34 give 0x1234.
inline uint16_t
rd16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint32_t
rd32(const uint8_t *p)
{
    // The casts come before the shifts because a uint8_t promotes to int, and a byte of 0x80 or
    // more shifted left by 24 does not fit a signed int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Stores the low 16 bits and drops the rest, so the caller has to keep the value in range: 0x12345
// would be stored as 23 45.
inline void
wr16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

inline void
wr32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Size of a packet record rounded so that the payload stays 16-byte aligned.
constexpr size_t
head_size(size_t s)
{
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 100 becomes 112, and
    // 112 stays 112.
    return (s + 15) & ~(size_t)15;
}

// A PDU Session Container's content (@p c, @p n bytes): 0 or -1.
int
parse_container(GtpuHeaderInfo *hi, const uint8_t *c, int n)
{
    // Both container types start with a byte of PDU type and flag bits, then a byte that holds the
    // QFI. The content passed in leaves out the extension's length and next-type bytes but
    // includes its padding, so n may be larger than the fields need.
    if (n < 2)
        return -1;
    const int type = c[0] >> 4;
    int pos;
    if (type == GTP_U_CONT_DL) {
        hi->cont.type = GTP_U_CONT_DL;
        hi->cont.qfi = c[1] & 0x3f;
        if (c[1] & 0x40)
            hi->cont.flags |= GTP_U_CONT_RQI;
        // From here pos counts the bytes the flags account for. Each optional field moves it on in
        // wire order, so a field that is not kept still has to be counted or the ones after it
        // would be read at the wrong place.
        pos = 2;
        if (c[1] & 0x80) {
            if (n < 3)
                return -1;
            hi->cont.ppi = (int8_t)(c[2] >> 5);
            pos = 3;
        }
        // Skipped fields are not read, so their length is left to the final comparison of pos with
        // n.
        if (c[0] & 0x08) // QMP: DL sending time stamp
            pos += 8;
        if (c[0] & 0x04) // SNP: DL QFI sequence number
            pos += 3;
        if (c[0] & 0x02) { // MSNP: MBS QFI sequence number
            // This field is read, so its bounds are checked first, with pos already moved past the
            // optional fields before it.
            if (pos + 4 > n)
                return -1;
            hi->cont.mbs_qfi_sn = rd32(c + pos);
            hi->cont.flags |= GTP_U_CONT_MBS_SN;
            pos += 4;
        }
        // Bytes left over are padding and are accepted. Content 00 89 60 00 00 00 gives QFI 9 and
        // PPI 3, with pos 3 against n = 6.
        return pos <= n ? 0 : -1;
    }
    if (type == GTP_U_CONT_UL) {
        hi->cont.type = GTP_U_CONT_UL;
        hi->cont.qfi = c[1] & 0x3f;
        // Of an uplink container only the type and the QFI are kept; the optional fields are just
        // measured. A first byte of 0x18 announces three time stamps, so pos becomes 26 and
        // shorter content is refused.
        pos = 2;
        if (c[0] & 0x08) // QMP: three time stamps
            pos += 24;
        if (c[0] & 0x04) // DL delay result
            pos += 4;
        if (c[0] & 0x02) // UL delay result
            pos += 4;
        if (c[0] & 0x01) // SNP: UL QFI sequence number
            pos += 3;
        if (c[1] & 0x80) // N3/N9 delay result
            pos += 4;
        if (c[1] & 0x40) // new IE flag: one more flags byte
            pos += 1;
        return pos <= n ? 0 : -1;
    }
    return -1;
}

} // namespace

/* ---- Header codec ---- */

int
gtp_u_parse_header(GtpuHeaderInfo *hi, const uint8_t **payload, const uint8_t *buf, int len)
{
    // The fixed header is 8 bytes. The top three bits must hold version 1 and bit 0x10 the
    // protocol type GTP, which is the 0x30 that build_gtp_u_header starts from.
    if (len < 8 || (buf[0] >> 5) != 1 || !(buf[0] & 0x10))
        return -1;
    // The length field counts what follows the first 8 bytes. A value beyond the received bytes is
    // refused; a smaller one is accepted, and the bytes after it do not count as payload.
    const int n = rd16(buf + 2);
    if (n > len - 8)
        return -1;
    memset(hi, 0, sizeof(*hi));
    hi->teid = rd32(buf + 4);
    hi->msg_type = buf[1];
    // Zero is a valid sequence number, so -1 means absent. The same convention tells
    // build_gtp_u_header which fields to write.
    hi->pdcp_sn = -1;
    hi->seq_num = -1;
    hi->long_pdcp = 0;
    hi->cont.type = GTP_U_CONT_NONE;
    hi->cont.ppi = -1;
    // The E, S and PN bits. If one of them is set, the four optional bytes at offsets 8 to 11 are
    // present together, and a field whose own bit is clear has to be ignored.
    const int flags = buf[0] & 0x07;
    if (!flags) {
        *payload = buf + 8;
        return n;
    }
    if (n < 4)
        return -1;
    if (flags & 0x02)
        hi->seq_num = rd16(buf + 8);
    // Byte 11 names the first extension, but it has a meaning only with the E bit. Without it the
    // payload starts at offset 12 whatever the byte holds.
    int next = (flags & 0x04) ? buf[11] : 0;
    if (!next) {
        *payload = buf + 12;
        return n - 4;
    }
    // With an extension, the length covers at least the four optional bytes and one extension of
    // four bytes.
    if (n < 8)
        return -1;
    // Both end and off are offsets from the start of buf, hence the 8 added to the length field.
    const int end = 8 + n;
    int off = 12;
    while (next) {
        if (off >= end)
            return -1;
        // An extension gives its own size in units of 4 bytes. Zero has to be refused, as off
        // would then stand still and the loop would not end.
        const int elen = buf[off] * 4;
        if (elen == 0 || off + elen > end)
            return -1;
        // The content lies between the length byte in front and the next-type byte at the end, so
        // it is two bytes shorter than the extension.
        const uint8_t *c = buf + off + 1;
        const int clen = elen - 2;
        switch (next) {
        case 0x85:
            if (parse_container(hi, c, clen) < 0)
                return -1;
            break;
        case 0xC0:
            if (elen != 4)
                return -1;
            hi->pdcp_sn = rd16(c) & 0x7fff;
            break;
        case 0x82:
            if (elen != 8)
                return -1;
            // The long PDCP number has 18 bits: two from the first byte, then two full bytes.
            // Content 01 02 03 gives 0x10203.
            hi->pdcp_sn = (c[0] & 0x03) << 16 | c[1] << 8 | c[2];
            hi->long_pdcp = 1;
            break;
        // Other extension types are stepped over by their length, and the packet is still
        // accepted.
        default:
            break;
        }
        // The last byte of an extension names the one after it, and 0 ends the chain. With length
        // field 108 and one 4-byte container at offset 12, byte 15 is 0, off becomes 16, end is
        // 116 and the payload is 100 bytes.
        next = buf[off + elen - 1];
        off += elen;
    }
    *payload = buf + off;
    return end - off;
}

// Writes the header to buf and returns its length. The payload is not copied here, payload_len
// just goes into the length field. The caller provides GTP_U_HDR_LEN bytes; s and peer are read
// for an Error Indication alone.
int
build_gtp_u_header(GtpuInstance *s, uint8_t *buf, int payload_len, const GtpuHeaderInfo *hi,
                   const struct sockaddr *peer)
{
    int hlen;
    buf[0] = 0x30;
    buf[1] = hi->msg_type;
    wr32(buf + 4, hi->teid);
    // With no sequence number, PDCP number or container, the short 8-byte form is used. A message
    // type that needs the longer form therefore has to be given a sequence number of 0 or more, or
    // the switch below is not reached.
    if (hi->pdcp_sn < 0 && hi->cont.type == GTP_U_CONT_NONE && hi->seq_num < 0) {
        hlen = 8;
    } else {
        // The optional bytes are written together. When another field forces them in, the S bit
        // stays clear and the sequence bytes are zeroed, as buf may hold an earlier packet.
        if (hi->seq_num >= 0) {
            buf[0] = 0x32;
            wr16(buf + 8, (uint32_t)hi->seq_num);
        } else {
            buf[8] = buf[9] = 0;
        }
        buf[10] = 0;
        buf[11] = 0;
        switch (hi->msg_type) {
        case GTP_U_MSG_ERROR_INDICATION: {
            const int fam = s->addr.ss_family;
            TVK_ASSERT(fam == AF_INET || fam == AF_INET6);
            TVK_ASSERT(peer->sa_family == AF_INET || peer->sa_family == AF_INET6);
            buf[0] |= 0x04;
            // The header TEID is 0 for this message, replacing the one written above. The TEID
            // that was not found goes into the element at offset 16.
            wr32(buf + 4, 0);
            // A UDP Port extension of one 4-byte unit, carrying the port of the peer being
            // answered. The information elements follow it at offset 16.
            buf[11] = 0x40;
            buf[12] = 1;
            const uint16_t port = peer->sa_family == AF_INET
                                          ? ((const struct sockaddr_in *)peer)->sin_port
                                          : ((const struct sockaddr_in6 *)peer)->sin6_port;
            memcpy(buf + 13, &port, 2); // already in network order
            buf[15] = 0;
            buf[16] = 16;
            wr32(buf + 17, hi->teid);
            // The peer address element takes the instance's own address, and its length follows
            // the family: 3 + 4 bytes make a header of 28, 3 + 16 bytes one of 40.
            // gtp_u_recv_packet reads the two elements in this order.
            buf[21] = 133;
            if (fam == AF_INET) {
                wr16(buf + 22, 4);
                memcpy(buf + 24, &((const struct sockaddr_in *)&s->addr)->sin_addr, 4);
                hlen = 28;
            } else {
                wr16(buf + 22, 16);
                memcpy(buf + 24, &((const struct sockaddr_in6 *)&s->addr)->sin6_addr, 16);
                hlen = 40;
            }
            break;
        }
        case GTP_U_MSG_ECHO_REQUEST:
            hlen = 12;
            break;
        case GTP_U_MSG_ECHO_RESPONSE:
            // A Recovery element (type 14) with counter 0. It is counted as part of the header, so
            // the caller passes a payload length of 0.
            buf[12] = 14;
            buf[13] = 0;
            hlen = 14;
            break;
        default: {
            // Extensions are chained by filling the byte next points to with their type, then
            // moving next to their own last byte. The final write of 0 closes the chain, and with
            // no extension it lands on buf[11].
            uint8_t *next = buf + 11; // the next-extension-type byte to fill
            hlen = 12;
            if (hi->cont.type != GTP_U_CONT_NONE) {
                buf[0] |= 0x04;
                *next = 0x85;
                uint8_t *e = buf + hlen;
                if (hi->cont.type == GTP_U_CONT_UL) {
                    e[0] = 1;
                    // The high four bits are the PDU type, 1 for uplink. Both flag nibbles are
                    // zero, so parse_container expects no optional field.
                    e[1] = 0x10;
                    e[2] = hi->cont.qfi & 0x3f;
                    next = e + 3;
                    hlen += 4;
                } else {
                    TVK_ASSERT(hi->cont.type == GTP_U_CONT_DL);
                    int k = 1;
                    // Byte 0 is left for the length, which is known only after the optional
                    // fields. Their order and flag bits have to match what parse_container reads.
                    e[k++] = (hi->cont.flags & GTP_U_CONT_MBS_SN) ? 0x02 : 0x00;
                    e[k++] = (uint8_t)((hi->cont.qfi & 0x3f) |
                                       ((hi->cont.flags & GTP_U_CONT_RQI) ? 0x40 : 0) |
                                       (hi->cont.ppi >= 0 ? 0x80 : 0));
                    if (hi->cont.ppi >= 0)
                        e[k++] = (uint8_t)((hi->cont.ppi & 7) << 5);
                    if (hi->cont.flags & GTP_U_CONT_MBS_SN) {
                        wr32(e + k, hi->cont.mbs_qfi_sn);
                        k += 4;
                    }
                    // Rounds the length up to a multiple of 4, with one byte kept for the next
                    // type. QFI 9 with PPI 3 gives k = 4, so total is 8, bytes 4 to 6 are zeroed,
                    // e[0] becomes 2 and next points to e[7]. Without PPI, k is 3 and total is 4.
                    const int total = (k + 1 + 3) & ~3;
                    while (k < total - 1)
                        e[k++] = 0;
                    e[0] = (uint8_t)(total / 4);
                    next = e + total - 1;
                    hlen += total;
                }
            }
            // The PDCP extension comes after the container when both are present, and next then
            // points into the container. The long form takes 8 bytes for an 18-bit number, the
            // short one 4.
            if (hi->pdcp_sn >= 0) {
                buf[0] |= 0x04;
                *next = hi->long_pdcp ? 0x82 : 0xC0;
                uint8_t *e = buf + hlen;
                if (hi->long_pdcp) {
                    e[0] = 2;
                    e[1] = (uint8_t)(hi->pdcp_sn >> 16);
                    e[2] = (uint8_t)(hi->pdcp_sn >> 8);
                    e[3] = (uint8_t)hi->pdcp_sn;
                    e[4] = e[5] = e[6] = 0;
                    next = e + 7;
                    hlen += 8;
                } else {
                    e[0] = 1;
                    wr16(e + 1, (uint32_t)hi->pdcp_sn);
                    next = e + 3;
                    hlen += 4;
                }
            }
            *next = 0;
            break;
        }
        }
    }
    // The length excludes the first 8 bytes: a 16-byte header with 100 bytes of payload gives 108.
    // It is written last because hlen is known only now.
    wr16(buf + 2, (uint32_t)(hlen - 8 + payload_len));
    return hlen;
}

/* ---- Tunnels ---- */

GtpuTunnel *
gtp_u_tunnel_find(GtpuInstance *s, uint32_t teid)
{
    // The map links the entry embedded in the tunnel, and container_of steps back from it to the
    // tunnel. An unknown TEID gives null.
    LteHashEntry *e = lte_hash_map_find(s->teid_map, &teid, 4);
    return e ? container_of(e, GtpuTunnel, entry) : nullptr;
}

// Proposes a TEID without checking that it is free or not zero, and without storing it;
// gtp_u_tunnel_new does both. If getrandom fails or returns too few bytes, the value after
// last_teid is used.
uint32_t
gtp_u_draw_teid(GtpuInstance *s)
{
    uint32_t v = s->last_teid + 1;
    if (s->random_teid) {
        uint32_t r;
        ssize_t got;
        do
            got = getrandom(&r, sizeof(r), 0);
        while (got < 0 && errno == EINTR);
        if (got == (ssize_t)sizeof(r))
            v = r;
    }
    return v;
}

GtpuTunnel *
gtp_u_tunnel_new(GtpuInstance *s, void *opaque, GtpuRecvFn *recv_cb, GtpuEndMarkerFn *end_marker_cb,
                 int payload_kind, int fixed_teid, uint32_t teid)
{
    // A fixed TEID that is already in use is refused with null, so that one TEID does not lead to
    // two tunnels. In the other branch the teid argument is overwritten.
    if (fixed_teid) {
        if (gtp_u_tunnel_find(s, teid))
            return nullptr;
    } else {
        do {
            teid = gtp_u_draw_teid(s);
            // TEID 0 is not handed out, since it marks messages that belong to no tunnel. After
            // 0xffffffff the counter wraps to 0 and goes on from 1.
            if (teid == 0)
                teid = 1;
            // Stored before the test, so that a value already taken moves the counter on and the
            // next turn tries another one.
            s->last_teid = teid;
        } while (gtp_u_tunnel_find(s, teid));
    }
    GtpuTunnel *t = tvk_new<GtpuTunnel>();
    t->teid = teid;
    t->payload_kind = (uint8_t)payload_kind;
    t->opaque = opaque;
    t->recv_cb = recv_cb;
    t->end_marker_cb = end_marker_cb;
    // The key is the tunnel's own teid member, so it has to be set before the tunnel is added and
    // left alone while the tunnel is in the map.
    lte_hash_map_add(s->teid_map, &t->entry, &t->teid, 4);
    return t;
}

void
gtp_u_tunnel_free(GtpuInstance *s, GtpuTunnel *t)
{
    if (!t)
        return;
    // The tunnel leaves the map before its memory goes, as the map entry is part of it.
    lte_hash_map_del(s->teid_map, &t->entry);
    tvk_free(t);
}

/* ---- Packets ---- */

GtpuRxPacket *
gtp_u_rx_packet_new(int headroom, int len, int tailroom)
{
    // Record and bytes share one allocation, so a single tvk_free releases both. The layout is the
    // record, the headroom, len bytes of data, then the tailroom.
    const size_t head = head_size(sizeof(GtpuRxPacket));
    uint8_t *m = static_cast<uint8_t *>(
            tvk_malloc(head + (size_t)headroom + (size_t)len + (size_t)tailroom));
    GtpuRxPacket *p = reinterpret_cast<GtpuRxPacket *>(m);
    memset(p, 0, sizeof(*p));
    init_list_head(&p->pb.link);
    // data starts behind the headroom, which leaves room to put bytes in front of it. The memset
    // has left the length at 0, and capacity covers neither headroom nor tailroom.
    p->pb.data = m + head + headroom;
    p->pb.capacity = len;
    p->cont.type = GTP_U_CONT_NONE;
    p->cont.ppi = -1;
    return p;
}

GtpuTxPacket *
gtp_u_tx_packet_new(const uint8_t *data, int len, const struct sockaddr *peer, int peer_len,
                    uint32_t teid)
{
    // The peer address is copied into a fixed array in the record, so its length has to fit there.
    TVK_ASSERT(len >= 0 && peer_len > 0 && peer_len <= GTP_U_ADDR_MAX);
    const size_t head = head_size(sizeof(GtpuTxPacket));
    uint8_t *m = static_cast<uint8_t *>(tvk_malloc(head + (size_t)len));
    GtpuTxPacket *p = reinterpret_cast<GtpuTxPacket *>(m);
    memset(p, 0, sizeof(*p));
    init_list_head(&p->pb.link);
    p->pb.data = m + head;
    p->pb.capacity = len;
    p->pb.len = len;
    if (len)
        memcpy(p->pb.data, data, (size_t)len);
    // Here -1 means not set: no TOS control message and no PDCP extension. The end marker flag
    // stays 0, so the packet goes out as a G-PDU unless the caller changes it.
    p->tos = -1;
    p->pdcp_sn = -1;
    p->addr_len = peer_len;
    memcpy(p->addr, peer, (size_t)peer_len);
    p->teid = teid;
    p->cont.type = GTP_U_CONT_NONE;
    p->cont.ppi = -1;
    return p;
}

void
gtp_u_packet_list_free(ListHead *list)
{
    while (!list_empty(list)) {
        // The element is unlinked before it is freed, because its link lies inside the memory
        // being released. The list head stays valid and ends up empty.
        ListHead *e = list->next;
        list_del(e);
        tvk_free(list_entry(e, PacketBuf, link));
    }
}

/* ---- Logs ---- */

void
gtp_u_log(GtpuInstance *s, int level, const char *format, ...)
{
    LogCtx *log = s->log;
    // Returns before the arguments are formatted, so a message above the configured level costs
    // little.
    if (!log || log->level[LOG_LAYER_GTPU] < level)
        return;
    va_list ap;
    va_start(ap, format);
    lte_log_start(log, LOG_LAYER_GTPU, level);
    lte_vlog(log, format, ap);
    lte_log_stop(log);
    va_end(ap);
}

// Prints one packet at debug level. dir is 0 for the receive path and 1 for the send paths, and
// kind selects how the payload is summarised.
static void
log_packet(GtpuInstance *s, int dir, const struct sockaddr *peer, const uint8_t *buf, int len,
           int kind)
{
    LogCtx *log = s->log;
    if (!log || log->level[LOG_LAYER_GTPU] < LOG_LEVEL_DEBUG)
        return;
    lte_log_start(log, LOG_LAYER_GTPU, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, -1, dir, -1);
    gtp_u_print_packet(log, dir, peer, buf, len, kind);
    lte_log_stop(log);
}

void
gtp_u_print_packet(LogCtx *log, int, const struct sockaddr *peer, const uint8_t *buf, int len,
                   int payload_kind)
{
    char a[80] = "?";
    if (peer && (peer->sa_family == AF_INET || peer->sa_family == AF_INET6)) {
        // The printer takes a full sockaddr_storage, while peer may point to something smaller.
        // Copying just the size of its family avoids reading past it.
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        memcpy(&ss, peer,
               peer->sa_family == AF_INET ? sizeof(struct sockaddr_in)
                                          : sizeof(struct sockaddr_in6));
        lte_sockaddr_to_str(a, sizeof(a), &ss);
    }
    lte_log_printf(log, "%s ", a);
    GtpuHeaderInfo hi;
    const uint8_t *pl = nullptr;
    const int plen = gtp_u_parse_header(&hi, &pl, buf, len);
    // A packet that does not parse is still dumped in hex, so the log shows what arrived. Nothing
    // in hi may be used then, as the parser may have stopped before filling it.
    if (plen < 0) {
        lte_log_printf(log, "Invalid PDU\n");
        lte_log_add_hexdump(log, buf, len);
        return;
    }
    switch (hi.msg_type) {
    case GTP_U_MSG_ECHO_REQUEST:
        lte_log_printf(log, "Echo Request ");
        break;
    case GTP_U_MSG_ECHO_RESPONSE:
        lte_log_printf(log, "Echo Response ");
        break;
    case GTP_U_MSG_ERROR_INDICATION:
        lte_log_printf(log, "Error Indication ");
        break;
    case GTP_U_MSG_END_MARKER:
        lte_log_printf(log, "End Marker ");
        break;
    case GTP_U_MSG_G_PDU:
        lte_log_printf(log, "G-PDU ");
        break;
    default:
        lte_log_printf(log, "msg_type=%d ", hi.msg_type);
        break;
    }
    lte_log_printf(log, "TEID=0x%08x ", hi.teid);
    if (hi.cont.type == GTP_U_CONT_DL) {
        if (hi.cont.flags & GTP_U_CONT_RQI)
            lte_log_printf(log, "RQI=1 ");
        lte_log_printf(log, "QFI=%d ", hi.cont.qfi);
        if (hi.cont.ppi >= 0)
            lte_log_printf(log, "PPI=%d ", hi.cont.ppi);
        if (hi.cont.flags & GTP_U_CONT_MBS_SN)
            lte_log_printf(log, "MBS_QFI_sn=%u ", hi.cont.mbs_qfi_sn);
    } else if (hi.cont.type == GTP_U_CONT_UL) {
        lte_log_printf(log, "QFI=%d ", hi.cont.qfi);
    }
    if (hi.seq_num >= 0)
        lte_log_printf(log, "seq=%d ", hi.seq_num);
    if (hi.pdcp_sn >= 0)
        lte_log_printf(log, "PDCP_sn=%d ", hi.pdcp_sn);
    lte_log_printf(log, "SDU_len=%d: ", plen);
    if (hi.msg_type == GTP_U_MSG_ERROR_INDICATION) {
        if (plen >= 5 && pl[0] == 16)
            lte_log_printf(log, "TEID_I=0x%08x ", rd32(pl + 1));
        if (plen >= 8 && pl[5] == 133) {
            const int alen = rd16(pl + 6);
            const uint8_t *x = pl + 8;
            if (alen == 4 && plen >= 12)
                lte_log_printf(log, "GTP_peer=%u.%u.%u.%u ", x[0], x[1], x[2], x[3]);
            else if (alen == 16 && plen >= 24)
                lte_log_printf(log, "GTP_peer=%x:%x:%x:%x:%x:%x:%x:%x ", rd16(x), rd16(x + 2),
                               rd16(x + 4), rd16(x + 6), rd16(x + 8), rd16(x + 10), rd16(x + 12),
                               rd16(x + 14));
        }
    } else if (hi.msg_type == GTP_U_MSG_G_PDU && plen > 0) {
        if (payload_kind == GTP_U_PAYLOAD_IP) {
            // An IP packet has 4 or 6 in its first four bits, so a first byte of 0x00, 0x10 or
            // 0x30 can be told apart as a SYNC header. Each type is accepted only if its own
            // header length fits.
            int sync_type = -1;
            if (pl[0] == 0x10 && plen > 10)
                sync_type = 1;
            else if (pl[0] == 0x00 && plen > 17)
                sync_type = 0;
            else if (pl[0] == 0x30 && plen > 18)
                sync_type = 3;
            if (sync_type >= 0) {
                // The time stamp is printed in units of 10 ms: a field value of 250 shows as 2500
                // ms.
                lte_log_printf(log, "SYNC [type=%d timestamp=%u ms packet_num=%u byte_count=%u] ",
                               sync_type, (unsigned)rd16(pl + 1) * 10, (unsigned)rd16(pl + 3),
                               rd32(pl + 5));
                // The type 1 header is 11 bytes long and user data follows it. For the other two
                // types no IP summary is printed.
                if (sync_type == 1)
                    lte_log_ip_summary(log, pl + 11, plen - 11);
            } else {
                lte_log_ip_summary(log, pl, plen);
            }
        } else if (payload_kind == GTP_U_PAYLOAD_ETH) {
            lte_log_eth_summary(log, pl, plen);
        }
    }
    lte_log_printf(log, "\n");
    lte_log_add_hexdump(log, buf, len);
}

/* ---- Receiving ---- */

static void
send_error_indication(GtpuInstance *s, const GtpuRxPacket *rp, uint32_t teid)
{
    // A forged sender must not make a reflector of the base station: at most
    // GTP_U_ERR_IND_PER_SEC answers a second, the excess counted.
    const int64_t sec = tvk_get_time_ms() / 1000;
    // The window is a whole second of the clock: 5999 ms falls in second 5 and 6000 ms in second
    // 6, which clears the count.
    if (sec != s->err_ind_sec) {
        s->err_ind_sec = sec;
        s->err_ind_count = 0;
    }
    if (s->err_ind_count >= GTP_U_ERR_IND_PER_SEC) {
        s->err_ind_dropped++;
        return;
    }
    s->err_ind_count++;
    GtpuHeaderInfo hi;
    memset(&hi, 0, sizeof(hi));
    hi.teid = teid;
    hi.msg_type = GTP_U_MSG_ERROR_INDICATION;
    hi.pdcp_sn = -1;
    // A sequence number of 0 instead of -1 is what selects the long header form. With -1 the
    // 8-byte form would be built and both information elements would be lost.
    hi.seq_num = 0;
    hi.cont.type = GTP_U_CONT_NONE;
    hi.cont.ppi = -1;
    // No payload is passed, because build_gtp_u_header writes the elements as part of the header.
    // The answer goes to the address the packet came from.
    gtp_u_send_sdu_internal(s, s->tx_buf, nullptr, 0, &hi, (const struct sockaddr *)rp->addr,
                            rp->addr_len, -1, GTP_U_PAYLOAD_NONE);
}

// Parses one received datagram and acts on its type. A result above 0 means that the tunnel's
// receive callback has taken p; 0 means that it was not handed over and stays with the caller.
int
gtp_u_recv_packet(GtpuInstance *s, PacketBuf *p)
{
    GtpuRxPacket *rp = gtp_u_rx_packet(p);
    const struct sockaddr *from = (const struct sockaddr *)rp->addr;
    GtpuHeaderInfo hi;
    const uint8_t *pl = nullptr;
    const int plen = gtp_u_parse_header(&hi, &pl, p->data, p->len);
    if (plen < 0) {
        log_packet(s, 0, from, p->data, p->len, GTP_U_PAYLOAD_NONE);
        return 0;
    }
    GtpuTunnel *t = nullptr;
    // The other message types are not looked up by TEID. Without a tunnel, the log treats the
    // payload as IP.
    if (hi.msg_type == GTP_U_MSG_G_PDU || hi.msg_type == GTP_U_MSG_END_MARKER)
        t = gtp_u_tunnel_find(s, hi.teid);
    log_packet(s, 0, from, p->data, p->len, t ? (int)t->payload_kind : (int)GTP_U_PAYLOAD_IP);
    switch (hi.msg_type) {
    case GTP_U_MSG_G_PDU:
        if (t) {
            // data moves past the GTP-U header within the same allocation, so the callback sees
            // the payload without a copy, and the removed header becomes extra headroom.
            p->data = const_cast<uint8_t *>(pl);
            p->len = plen;
            rp->cont = hi.cont;
            // The packet belongs to the callback from here on, so the code after the call uses the
            // local plen and leaves p alone. An empty payload returns 1, as 0 would tell the
            // caller that it still owns p.
            t->recv_cb(t->opaque, p, hi.pdcp_sn, hi.long_pdcp, GTP_U_MSG_G_PDU);
            // Taken even when empty.
            return plen > 0 ? plen : 1;
        }
        // TEID 0 names no tunnel and gets no answer. For other unknown TEIDs the answer depends on
        // err_ind and then on the rate limit.
        if (hi.teid != 0 && s->err_ind)
            send_error_indication(s, rp, hi.teid);
        return 0;
    case GTP_U_MSG_END_MARKER:
        // The callback selects by the received container (QoS flow).
        rp->cont = hi.cont;
        if (t && t->end_marker_cb)
            t->end_marker_cb(t->opaque, p);
        return 0;
    case GTP_U_MSG_ECHO_REQUEST:
        // An Echo Request has to carry a sequence number, which the response repeats so that the
        // sender can match the two. One with a tunnel TEID or a PDCP number is ignored.
        if (hi.teid == 0 && hi.pdcp_sn < 0 && hi.seq_num >= 0) {
            GtpuHeaderInfo r;
            memset(&r, 0, sizeof(r));
            r.msg_type = GTP_U_MSG_ECHO_RESPONSE;
            r.pdcp_sn = -1;
            r.seq_num = hi.seq_num;
            r.cont.type = GTP_U_CONT_NONE;
            r.cont.ppi = -1;
            gtp_u_send_sdu_internal(s, s->tx_buf, nullptr, 0, &r, from, rp->addr_len, -1,
                                    GTP_U_PAYLOAD_NONE);
        }
        return 0;
    case GTP_U_MSG_ERROR_INDICATION:
        // TEID Data I (type 16, 4 bytes), then GTP-U Peer Address (type 133,
        // 2-byte length, 4 or 16 address bytes). The family comes from the
        // element's own length.
        if (s->err_ind_cb && plen > 11 && pl[0] == 16 && pl[5] == 133) {
            const int alen = rd16(pl + 6);
            if ((alen != 4 && alen != 16) || plen < 8 + alen) {
                gtp_u_log(s, LOG_LEVEL_DEBUG, "Invalid Error Indication (peer address length %d)\n",
                          alen);
                return 0;
            }
            GtpEndpoint ep;
            memset(&ep, 0, sizeof(ep));
            ep.teid = rd32(pl + 1);
            if (alen == 4) {
                struct sockaddr_in *a = (struct sockaddr_in *)&ep.addr;
                a->sin_family = AF_INET;
                // The element carries no port, so the standard GTP-U port is filled in. The
                // endpoint lives on this stack frame, so the callback has to copy what it wants to
                // keep.
                a->sin_port = htons(2152);
                memcpy(&a->sin_addr, pl + 8, 4);
                ep.addr_len = sizeof(struct sockaddr_in);
            } else {
                struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ep.addr;
                a->sin6_family = AF_INET6;
                a->sin6_port = htons(2152);
                memcpy(&a->sin6_addr, pl + 8, 16);
                ep.addr_len = sizeof(struct sockaddr_in6);
            }
            s->err_ind_cb(s->err_ind_opaque, &ep);
        }
        return 0;
    default:
        return 0;
    }
}

/* ---- Sending ---- */

// A control message with the TOS (IPv4) or the traffic class (IPv6) into
// @p cbuf; @return the bytes used.
size_t
gtp_u_cmsg_tos(uint8_t *cbuf, int family, int tos)
{
    struct cmsghdr *c = (struct cmsghdr *)cbuf;
    // cmsg_len covers the header and the value without trailing padding. The returned size
    // includes the padding, so that another control message can follow at an aligned place.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    if (family == AF_INET6) {
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_TCLASS;
    } else {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_TOS;
    }
    memcpy(CMSG_DATA(c), &tos, sizeof(int));
    return CMSG_SPACE(sizeof(int));
}

// Waits at most @p us microseconds for room to send.
static void
wait_writable_us(int fd, int us)
{
    struct pollfd pfd = {fd, POLLOUT, 0};
    // Splits the time into seconds and nanoseconds: 100 us gives 0 s and 100000 ns. The result of
    // ppoll is not used, because the callers simply try to send again.
    const struct timespec ts = {us / 1000000, (long)(us % 1000000) * 1000};
    ppoll(&pfd, 1, &ts, nullptr);
}

// Waits at most @p ms for room to send.
static void
wait_writable(int fd, int ms)
{
    wait_writable_us(fd, ms * 1000);
}

// Sends one message as one datagram, and returns the payload length or -1. An end marker has no
// payload, so 0 is a success here. The header and the payload are put together in tx_buf, which
// has to hold s->tx_buf_size bytes.
int
gtp_u_send_sdu_internal(GtpuInstance *s, uint8_t *tx_buf, const uint8_t *data, int len,
                        const GtpuHeaderInfo *hi, const struct sockaddr *peer, int peer_len,
                        int tos, int payload_kind)
{
    const int hlen = build_gtp_u_header(s, tx_buf, len, hi, peer);
    TVK_ASSERT(hlen <= GTP_U_HDR_LEN);
    const int total = hlen + len;
    // The size is checked after the header is built, since its length depends on the fields, but
    // before the payload is copied.
    if (total > s->tx_buf_size) {
        gtp_u_log(s, LOG_LEVEL_ERROR, "Drop packet greater than Tx buffer (%d > %d)\n", total,
                  s->tx_buf_size);
        return -1;
    }
    if (len)
        memcpy(tx_buf + hlen, data, (size_t)len);
    // Logged before the test for dry run and for a missing socket, so the log also shows packets
    // that are not sent.
    log_packet(s, 1, peer, tx_buf, total, payload_kind);
    if (s->dry_run || s->fd < 0)
        return -1;
    struct iovec iov = {tx_buf, (size_t)total};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = const_cast<struct sockaddr *>(peer);
    mh.msg_namelen = (socklen_t)peer_len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) uint8_t cbuf[CMSG_SPACE(sizeof(int))];
    // A negative tos leaves the socket's own setting in force. cbuf has to live until sendmsg
    // returns, as the message header points to it.
    if (tos >= 0) {
        mh.msg_control = cbuf;
        mh.msg_controllen = gtp_u_cmsg_tos(cbuf, peer->sa_family, tos);
    }
    // The main thread sends here too: a full socket is waited for at most
    // GTP_U_SEND_RETRIES times 100 us, then the datagram is given up.
    for (int attempt = 0; attempt < GTP_U_SEND_RETRIES; attempt++) {
        // sent_bytes counts payload without headers. It is changed atomically, and gtp_u_tx_bytes
        // reads it the same way.
        if (sendmsg(s->fd, &mh, 0) >= 0) {
            __atomic_fetch_add(&s->sent_bytes, (int64_t)len, __ATOMIC_RELAXED);
            return len;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_writable_us(s->fd, 100);
        else if (errno != EINTR)
            return -1;
    }
    __atomic_fetch_add(&s->send_given_up, 1, __ATOMIC_RELAXED);
    return -1;
}

static void
fill_sdu_info(GtpuHeaderInfo *hi, int msg_type, uint32_t teid, int pdcp_sn, int long_pdcp,
              const GtpuContainerInfo *cont)
{
    memset(hi, 0, sizeof(*hi));
    hi->teid = teid;
    hi->msg_type = (uint8_t)msg_type;
    hi->pdcp_sn = pdcp_sn;
    hi->long_pdcp = (uint8_t)long_pdcp;
    hi->seq_num = -1;
    // Without a container, ppi still has to be -1, because the zero left by the memset would be a
    // valid PPI.
    if (cont) {
        hi->cont = *cont;
    } else {
        hi->cont.type = GTP_U_CONT_NONE;
        hi->cont.ppi = -1;
    }
}

void
gtp_u_send_sdu(GtpuTx *tx, GtpuInstance *s, const uint8_t *data, int len,
               const struct sockaddr *peer, int peer_len, uint32_t teid, int pdcp_sn, int long_pdcp,
               int tos, int payload_kind, const GtpuContainerInfo *cont)
{
    GtpuHeaderInfo hi;
    fill_sdu_info(&hi, GTP_U_MSG_G_PDU, teid, pdcp_sn, long_pdcp, cont);
    // A caller with its own GtpuTx buffer uses that one, the others share s->tx_buf. Two sends at
    // the same time must therefore not use the same buffer.
    gtp_u_send_sdu_internal(s, tx && tx->tx_buf ? tx->tx_buf : s->tx_buf, data, len, &hi, peer,
                            peer_len, tos, payload_kind);
}

void
gtp_u_send_sdu_direct(GtpuInstance *s, const uint8_t *data, int len, const struct sockaddr *peer,
                      int peer_len, uint32_t teid, int pdcp_sn, int long_pdcp, int tos,
                      int payload_kind, const GtpuContainerInfo *cont)
{
    gtp_u_send_sdu(nullptr, s, data, len, peer, peer_len, teid, pdcp_sn, long_pdcp, tos,
                   payload_kind, cont);
}

void
gtp_u_send_end_marker(GtpuTx *tx, GtpuInstance *s, const struct sockaddr *peer, int peer_len,
                      uint32_t teid, int tos, const GtpuContainerInfo *cont)
{
    GtpuHeaderInfo hi;
    // An end marker carries no PDCP number, but it may carry a container, which tells the receiver
    // the QoS flow it closes.
    fill_sdu_info(&hi, GTP_U_MSG_END_MARKER, teid, -1, 0, cont);
    gtp_u_send_sdu_internal(s, tx && tx->tx_buf ? tx->tx_buf : s->tx_buf, nullptr, 0, &hi, peer,
                            peer_len, tos, GTP_U_PAYLOAD_NONE);
}

void
gtp_u_send_end_marker_direct(GtpuInstance *s, const struct sockaddr *peer, int peer_len,
                             uint32_t teid, int tos, const GtpuContainerInfo *cont)
{
    gtp_u_send_end_marker(nullptr, s, peer, peer_len, teid, tos, cont);
}

// sendmmsg() until every header is sent or given up. A full socket is
// waited for at most *@p waits_left times 10 ms in all (the budget of the
// whole list): once it is spent, a datagram that finds the socket full is
// given up at once.
static int
sendmmsg_bounded(GtpuInstance *s, struct mmsghdr *msgs, int count, int *waits_left)
{
    int sent = 0;
    int i = 0;
    // In a dry run or without a socket nothing is sent, and msg_len keeps the value the caller
    // gave it.
    if (s->dry_run || s->fd < 0)
        i = count;
    while (i < count) {
        const int r = sendmmsg(s->fd, msgs + i, (unsigned)(count - i), 0);
        if (r > 0) {
            // sendmmsg may take only the first part of the array. With 128 headers and a result of
            // 50, the next call starts at index 50.
            i += r;
            sent += r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && *waits_left > 0) {
            (*waits_left)--;
            wait_writable(s->fd, 10);
        } else {
            // After another error, a result of 0 or a spent budget, the datagram in front is
            // skipped, so that the loop moves on and the ones behind it are still tried. A msg_len
            // of 0 tells the caller that this one was not sent.
            msgs[i].msg_len = 0;
            i++;
            __atomic_fetch_add(&s->send_given_up, 1, __ATOMIC_RELAXED);
        }
    }
    return sent;
}

int
gtp_u_sendmmsg_all(GtpuInstance *s, struct mmsghdr *msgs, int count, ListHead *to_free)
{
    int waits = GTP_U_SEND_RETRIES;
    const int sent = sendmmsg_bounded(s, msgs, count, &waits);
    // The packets are freed after the sending, since the message headers may point into them. They
    // are freed whether or not they were sent.
    if (to_free)
        gtp_u_packet_list_free(to_free);
    return sent;
}

namespace
{

GtpuTxPacket *
tx_entry(ListHead *e)
{
    return reinterpret_cast<GtpuTxPacket *>(list_entry(e, PacketBuf, link));
}

void
tx_header_info(GtpuHeaderInfo *hi, const GtpuTxPacket *p)
{
    fill_sdu_info(hi, p->end_marker ? GTP_U_MSG_END_MARKER : GTP_U_MSG_G_PDU, p->teid, p->pdcp_sn,
                  p->long_pdcp, &p->cont);
}

// Same peer: address and UDP port. Batches never mix ports, or a packet
// would reach another port of the same host.
bool
same_peer(const GtpuTxPacket *a, const GtpuTxPacket *b)
{
    const struct sockaddr *x = (const struct sockaddr *)a->addr;
    const struct sockaddr *y = (const struct sockaddr *)b->addr;
    // Differing length or family settles it at once, and what follows may then read both addresses
    // as the same structure.
    if (a->addr_len != b->addr_len || x->sa_family != y->sa_family)
        return false;
    if (x->sa_family == AF_INET) {
        const auto *p = (const struct sockaddr_in *)a->addr;
        const auto *q = (const struct sockaddr_in *)b->addr;
        return p->sin_port == q->sin_port && p->sin_addr.s_addr == q->sin_addr.s_addr;
    }
    if (x->sa_family == AF_INET6) {
        const auto *p = (const struct sockaddr_in6 *)a->addr;
        const auto *q = (const struct sockaddr_in6 *)b->addr;
        return p->sin6_port == q->sin6_port && !memcmp(&p->sin6_addr, &q->sin6_addr, 16);
    }
    return !memcmp(a->addr, b->addr, (size_t)a->addr_len);
}

// Header length of a queued packet (without building it).
int
tx_header_len(GtpuInstance *s, const GtpuTxPacket *p, uint8_t *scratch)
{
    // The length is found by building the header into scratch, which needs room for GTP_U_HDR_LEN
    // bytes. The real header goes through the same two functions, so both lengths agree.
    GtpuHeaderInfo hi;
    tx_header_info(&hi, p);
    return build_gtp_u_header(s, scratch, p->pb.len, &hi, (const struct sockaddr *)p->addr);
}

// One GSO batch starting at @p first: up to 64 datagrams of equal size to
// one peer in one sendmsg. The packets sent (or dropped) are moved to
// @p done. @return the payload bytes sent, or -1 when the batch must go by
// the next path (GSO stopped: the packets stay on the list).
int64_t
send_gso_batch(GtpuInstance *s, ListHead *list, ListHead *done, uint8_t *buf, int *waits_left)
{
    uint8_t hdr[GTP_U_HDR_LEN];
    GtpuTxPacket *first = tx_entry(list->next);
    const int dsize = tx_header_len(s, first, hdr) + first->pb.len;
    // A datagram too large for the interface MTU does not go by this path. The caller then leaves
    // its loop, and the rest of the list goes by sendmmsg.
    if (dsize + s->ip_udp_overhead > s->if_mtu)
        return -1;
    int n = 0;
    int64_t bytes = 0;
    int used = 0;
    ListHead batch;
    init_list_head(&batch);
    while (!list_empty(list) && n < GTP_U_GSO_MAX_SEGS) {
        GtpuTxPacket *p = tx_entry(list->next);
        GtpuHeaderInfo hi;
        tx_header_info(&hi, p);
        const int hl =
                build_gtp_u_header(s, buf + used, p->pb.len, &hi, (const struct sockaddr *)p->addr);
        // The kernel cuts the buffer at a fixed size, and one address and one TOS apply to the
        // whole call, so the first packet that differs ends the batch. Its header has already been
        // written behind used, but it is not counted, and the packet stays on the list.
        if (hl + p->pb.len != dsize || p->teid != first->teid || p->tos != first->tos ||
            !same_peer(p, first) ||
            (int64_t)(n + 1) * (dsize + s->ip_udp_overhead) > GTP_U_GSO_MAX_BYTES)
            break;
        memcpy(buf + used + hl, p->pb.data, (size_t)p->pb.len);
        log_packet(s, 1, (const struct sockaddr *)p->addr, buf + used, dsize, p->payload_kind);
        used += dsize;
        bytes += p->pb.len;
        n++;
        list_move_tail(&p->pb.link, &batch);
    }
    if (s->dry_run || s->fd < 0) {
        // Moved to done so that the caller frees them, with no bytes counted.
        list_splice_tail_init(&batch, done);
        return 0;
    }
    struct iovec iov = {buf, (size_t)used};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    // This points into the first packet, which is why the batch may not be freed before the
    // sending is over.
    mh.msg_name = first->addr;
    mh.msg_namelen = (socklen_t)first->addr_len;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) uint8_t cbuf[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int))];
    memset(cbuf, 0, sizeof(cbuf));
    size_t clen = 0;
    // A single datagram needs no segment size. Three of 1440 bytes make one buffer of 4320, which
    // the kernel cuts every 1440 bytes.
    if (n > 1) {
        struct cmsghdr *c = (struct cmsghdr *)cbuf;
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t seg = (uint16_t)dsize;
        memcpy(CMSG_DATA(c), &seg, sizeof(seg));
        clen += CMSG_SPACE(sizeof(uint16_t));
    }
    if (first->tos >= 0)
        clen += gtp_u_cmsg_tos(cbuf + clen, ((const struct sockaddr *)first->addr)->sa_family,
                               first->tos);
    if (clen) {
        mh.msg_control = cbuf;
        mh.msg_controllen = clen;
    }
    for (;;) {
        if (sendmsg(s->fd, &mh, 0) >= 0)
            break;
        if (errno == EIO && n > 1) {
            // The device cannot segment: no GSO from now on; this batch goes
            // again one datagram at a time.
            __atomic_store_n(&s->gso, 0, __ATOMIC_RELAXED);
            while (!list_empty(&batch)) {
                // Taking from the tail and adding at the head puts the packets back in their old
                // order, in front of those not yet handled.
                ListHead *e = batch.prev;
                list_del(e);
                list_add(e, list);
            }
            return -1;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && *waits_left > 0) {
            (*waits_left)--;
            wait_writable(s->fd, 10);
            continue;
        }
        // A failure loses the whole batch, as the datagrams went in one call. It is counted as n,
        // and the packets are still moved to done.
        __atomic_fetch_add(&s->send_given_up, (int64_t)n, __ATOMIC_RELAXED);
        bytes = 0;
        break;
    }
    list_splice_tail_init(&batch, done);
    return bytes;
}

} // namespace

// Takes over the packets on the list: when it returns, the list is empty and they have been freed,
// sent or not. They collect on done until the end. The result is the number of payload bytes sent.
int64_t
gtp_u_send_sdu_list_internal(GtpuTx *, GtpuInstance *s, ListHead *list)
{
    int64_t bytes = 0;
    ListHead done;
    init_list_head(&done);
    const int bsize = s->tx_buf_size;
    // A full socket is waited for at most this many times for the whole list.
    int waits = GTP_U_SEND_RETRIES;
    uint8_t hdr[GTP_U_HDR_LEN];

    // Packets that do not fit a Tx buffer leave the list first; the others
    // need at most this many bytes of datagrams.
    int64_t list_bytes = 0;
    {
        ListHead *e = list->next;
        while (e != list) {
            // Saved first, because moving e to done rewrites its links.
            ListHead *next = e->next;
            GtpuTxPacket *p = tx_entry(e);
            const int total = tx_header_len(s, p, hdr) + p->pb.len;
            if (total > bsize) {
                gtp_u_log(s, LOG_LEVEL_ERROR, "Drop packet greater than Tx buffer (%d > %d)\n",
                          total, bsize);
                list_move_tail(e, &done);
            } else {
                list_bytes += GTP_U_HDR_LEN + p->pb.len;
            }
            e = next;
        }
    }

    // 1. Segmentation offload while the datagrams fit the interface MTU.
    if (__atomic_load_n(&s->gso, __ATOMIC_RELAXED) && !list_empty(list)) {
        uint8_t *buf =
                static_cast<uint8_t *>(dsu_stack_malloc(GTP_U_GSO_MAX_BYTES + GTP_U_HDR_LEN));
        // The flag is read again on each turn, since a batch that meets EIO clears it.
        while (!list_empty(list) && __atomic_load_n(&s->gso, __ATOMIC_RELAXED)) {
            const int64_t r = send_gso_batch(s, list, &done, buf, &waits);
            if (r < 0)
                break;
            bytes += r;
        }
        dsu_stack_free(buf);
    }

    // 2. sendmmsg, 128 datagrams at a time, bundled when asked for.
    if (!list_empty(list)) {
        // The datagrams of one call lie one after the other: no more room
        // than the list's packets take, nor than 128 full Tx buffers.
        const int64_t room = std::min(list_bytes, (int64_t)GTP_U_MMSG_MAX * bsize);
        uint8_t *bufs = static_cast<uint8_t *>(dsu_stack_malloc((size_t)room));
        struct mmsghdr *msgs = static_cast<struct mmsghdr *>(
                dsu_stack_mallocz(sizeof(struct mmsghdr) * GTP_U_MMSG_MAX));
        struct iovec *iovs = static_cast<struct iovec *>(
                dsu_stack_malloc(sizeof(struct iovec) * GTP_U_MMSG_MAX));
        constexpr size_t CSZ = CMSG_SPACE(sizeof(int));
        uint8_t *cbufs = static_cast<uint8_t *>(dsu_stack_mallocz(CSZ * GTP_U_MMSG_MAX));
        int64_t payload[GTP_U_MMSG_MAX];
        while (!list_empty(list)) {
            int n = 0;
            size_t off = 0;
            while (!list_empty(list) && n < GTP_U_MMSG_MAX) {
                GtpuTxPacket *first = tx_entry(list->next);
                uint8_t *b = bufs + off;
                int used = 0;
                int pkts = 0;
                // Bytes are kept per datagram, because some of one call may be sent and others
                // given up.
                payload[n] = 0;
                while (!list_empty(list)) {
                    GtpuTxPacket *p = tx_entry(list->next);
                    // The first packet of a datagram is taken without these tests, as the first
                    // pass has shown that it fits. Later ones join only with bundling on and with
                    // the same peer and TOS. The TEID may differ, since each packet keeps its own
                    // GTP-U header.
                    if (pkts > 0 &&
                        (!s->bundling || pkts >= GTP_U_BUNDLE_MAX_PKTS || !same_peer(p, first) ||
                         p->tos != first->tos || used + p->pb.len + GTP_U_BUNDLE_MARGIN > bsize))
                        break;
                    GtpuHeaderInfo hi;
                    tx_header_info(&hi, p);
                    const int hl = build_gtp_u_header(s, b + used, p->pb.len, &hi,
                                                      (const struct sockaddr *)p->addr);
                    memcpy(b + used + hl, p->pb.data, (size_t)p->pb.len);
                    log_packet(s, 1, (const struct sockaddr *)p->addr, b + used, hl + p->pb.len,
                               p->payload_kind);
                    used += hl + p->pb.len;
                    payload[n] += p->pb.len;
                    pkts++;
                    list_move_tail(&p->pb.link, &done);
                }
                struct mmsghdr *m = &msgs[n];
                // The array is used again for each group of up to 128, so the old msg_len and
                // control pointers have to be cleared. A dry run also relies on this zero to count
                // nothing.
                memset(m, 0, sizeof(*m));
                iovs[n].iov_base = b;
                iovs[n].iov_len = (size_t)used;
                off += (size_t)used;
                // first has moved to done by now but is not freed yet, so its address stays valid
                // during the call.
                m->msg_hdr.msg_name = first->addr;
                m->msg_hdr.msg_namelen = (socklen_t)first->addr_len;
                m->msg_hdr.msg_iov = &iovs[n];
                m->msg_hdr.msg_iovlen = 1;
                if (first->tos >= 0) {
                    // Each datagram has its own slot, because the kernel reads the control
                    // messages of the whole array in one call.
                    uint8_t *c = cbufs + CSZ * n;
                    m->msg_hdr.msg_control = c;
                    m->msg_hdr.msg_controllen = gtp_u_cmsg_tos(
                            c, ((const struct sockaddr *)first->addr)->sa_family, first->tos);
                }
                n++;
            }
            sendmmsg_bounded(s, msgs, n, &waits);
            for (int i = 0; i < n; i++)
                if (msgs[i].msg_len > 0)
                    bytes += payload[i];
        }
        dsu_stack_free(cbufs);
        dsu_stack_free(iovs);
        dsu_stack_free(msgs);
        dsu_stack_free(bufs);
    }
    // This comes after the last send, because the message headers point to addresses inside these
    // packets.
    gtp_u_packet_list_free(&done);
    __atomic_fetch_add(&s->sent_bytes, bytes, __ATOMIC_RELAXED);
    return bytes;
}

int64_t
gtp_u_tx_bytes(const GtpuInstance *s)
{
    // A relaxed load gives an untorn value of the counter but no ordering with other data, which
    // is enough for a statistic.
    return __atomic_load_n(&s->sent_bytes, __ATOMIC_RELAXED);
}

int64_t
gtp_u_send_sdu_list(GtpuInstance *s, ListHead *list)
{
    return gtp_u_send_sdu_list_internal(nullptr, s, list);
}
