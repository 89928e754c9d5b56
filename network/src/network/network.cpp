// The base station's network context: core-network and neighbour
// associations, the M2 association, the listening servers and the life cycle.
#include "network/network.h"

#include "network_priv.h"

#include "common/asn1.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/lte_util.h"
#include "common/rnd.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Sets up, runs and tears down the SCTP associations of a base station. Configuration is parsed
// from JSON into CnConfig and EnbNetworkConfig, and enb_network_init turns it into core-network
// nodes, listening servers and the M2 client. enb_network_start then connects them, and
// enb_network_poll is to be called repeatedly. SCTP events reach a handler for each association,
// which passes them to a protocol hook if there is one. Descriptors to close share a queue with
// outgoing messages, which enb_network_flush hands to the SCTP_TX thread. enb_network_end stops
// that thread before anything else.
struct AddrText {
    char s[80];
};

// The text is returned by value, so addr_text(a).s is valid until the end of the full expression.
// That is enough for a printf or log argument, but the pointer must not be stored.
AddrText
addr_text(const struct sockaddr_storage *a)
{
    AddrText t;
    lte_sockaddr_to_str(t.s, sizeof(t.s), a);
    return t;
}

[[noreturn]] void net_start_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A start-up failure that is not a bad value: the message, then status 1.
void
net_start_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

/* ---- Configuration ---- */

struct CnKeys {
    // The JSON key names that differ between S1 and NG, so that one parser serves both.
    const char *addr;
    const char *backup;
    const char *bind;
    const char *dscp;
    const char *qos_id;
    // Used when the configured address names no port.
    int port;
};

const CnKeys s1_keys = {"mme_addr", "backup_mme_addr", "s1ap_bind_addr", "qci_dscp_mapping",
                        "qci",      S1AP_PORT};
const CnKeys ng_keys = {"amf_addr", "backup_amf_addr", "ngap_bind_addr", "5qi_dscp_mapping",
                        "5qi",      NGAP_PORT};

// When the key is absent this returns 0 and leaves the output untouched, so a default stored there
// beforehand stays in force.
int
opt_addr(const JSONValue *obj, const char *name, struct sockaddr_storage *out, int port)
{
    JSONValue *v = json_object_get(obj, name);
    if (!v)
        return 0;
    return json_get_ip_port_value(v, out, port);
}

int
cn_parse_dscp(CnConfig *cfg, const JSONValue *obj, const CnKeys &k)
{
    JSONValue *arr;
    if (json_get_array_opt(obj, k.dscp, &arr) < 0)
        return -1;
    if (!arr)
        return 0;
    int n;
    // The upper limit of 255 is what dscp_count, a uint8_t, can hold.
    if (json_get_array_len_range(arr, 0, 255, &n) < 0)
        return -1;
    // The map is built on the side and attached to the configuration only once every entry has
    // parsed. A bad entry frees it here and cn_config_parse has nothing to undo.
    CnDscpMap *map = n ? tvk_new_array<CnDscpMap>((size_t)n) : nullptr;
    for (int i = 0; i < n; i++) {
        JSONValue *e = json_array_get(arr, i);
        int id, dscp;
        if (json_get_int_range(e, k.qos_id, 1, 254, &id) < 0 ||
            json_get_int_range(e, "dscp", 0, 63, &dscp) < 0) {
            tvk_free(map);
            return -1;
        }
        map[i].qos_id = (uint8_t)id;
        map[i].dscp = (uint8_t)dscp;
    }
    cfg->dscp_map = map;
    cfg->dscp_count = (uint8_t)n;
    return 0;
}

int
cn_config_parse(CnConfig *cfg, const JSONValue *obj, const struct sockaddr_storage *gtp_addr,
                const CnKeys &k)
{
    // Clearing first matters beyond tidiness: a backup address family of 0 is how enb_network_init
    // sees that no backup was given.
    memset(cfg, 0, sizeof(*cfg));
    if (json_get_ip_port(obj, k.addr, &cfg->addr, k.port) < 0)
        return -1;
    JSONValue *b = json_object_get(obj, k.backup);
    if (b) {
        if (json_get_ip_port_value(b, &cfg->backup_addr, k.port) < 0)
            return -1;
        if (lte_sockaddr_cmp(&cfg->addr, &cfg->backup_addr, 1) == 0) {
            json_error(b, "%s and %s cannot be the same", k.addr, k.backup);
            return -1;
        }
    }
    // The GTP address is the default for both the advertised address and the local SCTP address.
    // For the SCTP address the port is set to 0, so the system picks a free one.
    cfg->gtp_ext_addr = *gtp_addr;
    if (opt_addr(obj, "gtp_ext_addr", &cfg->gtp_ext_addr, GTP_U_PORT) < 0)
        return -1;
    cfg->bind_addr = *gtp_addr;
    lte_sockaddr_set_port(&cfg->bind_addr, 0);
    if (opt_addr(obj, k.bind, &cfg->bind_addr, 0) < 0)
        return -1;
    if (cn_parse_dscp(cfg, obj, k) < 0)
        return -1;
    int prio, arp;
    if (json_get_int_range_opt(obj, "priority", 0, 1, 0, &prio) < 0 ||
        json_get_int_range_opt(obj, "emergency_bearer_arp_priority_level", 0, 15, 1, &arp) < 0) {
        // From this point the configuration owns the DSCP map, so a late failure has to free it.
        // The earlier returns happen before anything is allocated.
        cn_config_free(cfg);
        return -1;
    }
    cfg->priority = (uint8_t)prio;
    cfg->emergency_arp_priority = (uint8_t)arp;
    return 0;
}

// An optional array of addresses (ports are kept but not compared).
int
parse_addr_list(const JSONValue *root, const char *name, struct sockaddr_storage **out, int *count)
{
    JSONValue *arr;
    if (json_get_array_opt(root, name, &arr) < 0)
        return -1;
    *out = nullptr;
    *count = 0;
    if (!arr)
        return 0;
    const int n = json_array_length(arr);
    // An empty array counts as an absent one: no list and a count of 0. For the allowed peers this
    // means that any address is accepted.
    if (n <= 0)
        return 0;
    struct sockaddr_storage *list = tvk_new_array<struct sockaddr_storage>((size_t)n);
    for (int i = 0; i < n; i++) {
        // One bad entry discards the whole list, so an allow list is never applied in part.
        if (json_get_ip_port_value(json_array_get(arr, i), &list[i], 0) < 0) {
            tvk_free(list);
            return -1;
        }
    }
    *out = list;
    *count = n;
    return 0;
}

/* ---- Logs ---- */

void
net_vlog(EnbNetwork *net, int layer, int level, const char *format, va_list ap)
{
    enb_net_vlog(net, layer, level, format, ap);
}

// Both AMF association types log as NGAP; only the MME type logs as S1AP.
int
cn_layer(CnType type)
{
    return type == CN_TYPE_MME ? LOG_LAYER_S1AP : LOG_LAYER_NGAP;
}

int
x_layer(XType type)
{
    return type == X_TYPE_X2AP ? LOG_LAYER_X2AP : LOG_LAYER_XNAP;
}

void
cn_sctp_log(void *opaque, int level, const char *format, va_list ap)
{
    CnNode *n = static_cast<CnNode *>(opaque);
    net_vlog(n->net, cn_layer(n->type), level, format, ap);
}

void
x_sctp_log(void *opaque, int level, const char *format, va_list ap)
{
    XNode *x = static_cast<XNode *>(opaque);
    net_vlog(x->net, x_layer(x->type), level, format, ap);
}

void
x2_server_log(void *opaque, int level, const char *format, va_list ap)
{
    net_vlog(static_cast<EnbNetwork *>(opaque), LOG_LAYER_X2AP, level, format, ap);
}

void
xn_server_log(void *opaque, int level, const char *format, va_list ap)
{
    net_vlog(static_cast<EnbNetwork *>(opaque), LOG_LAYER_XNAP, level, format, ap);
}

/* ---- Events ---- */

void __attribute__((format(printf, 4, 5)))
call_log(SctpLogFn *log, void *opaque, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    log(opaque, level, format, ap);
    va_end(ap);
}

// What every association's handler does whatever its protocol: the stream
// pair is reset when the association comes up and set from COMM_UP.
void
net_default_event(SctpEvent *ev, uint16_t *out_streams, uint16_t *next_stream, uint8_t *setup_done,
                  SctpLogFn *log, void *opaque)
{
    // Data events are left to the caller, which logs them in its own way.
    switch (ev->kind) {
    case SCTP_EVENT_CONNECTED:
        *out_streams = 2;
        *next_stream = 1;
        break;
    // The return value is not needed here, because a refusal is also written into the event
    // itself.
    case SCTP_EVENT_NOTIF:
        sctp_comm_up_check(ev, out_streams, log, opaque);
        break;
    case SCTP_EVENT_CLOSED:
        *setup_done = 0;
        break;
    default:
        break;
    }
}

void
cn_sctp_event(void *opaque, SctpEvent *ev)
{
    CnNode *n = static_cast<CnNode *>(opaque);
    // An installed hook takes over the whole event, including the stream reset, the COMM_UP check
    // and clearing setup_done, since net_default_event is then not called.
    if (n->net->proto.cn_event) {
        n->net->proto.cn_event(n, ev);
        return;
    }
    net_default_event(ev, &n->out_streams, &n->next_stream, &n->setup_done, cn_sctp_log, n);
    if (ev->kind == SCTP_EVENT_DATA)
        cn_node_log(n, 4, "%d bytes on stream %d: no protocol handler\n", ev->u.data.len,
                    ev->u.data.stream);
}

// Differs from the core-network handler in what follows the hook: the ended event is still looked
// at here. A hook must therefore not free the node itself, or the code below would use freed
// memory.
void
x_sctp_event(void *opaque, SctpEvent *ev)
{
    XNode *x = static_cast<XNode *>(opaque);
    if (x->net->proto.x_event) {
        x->net->proto.x_event(x, ev);
    } else {
        net_default_event(ev, &x->out_streams, &x->next_stream, &x->setup_done, x_sctp_log, x);
        if (ev->kind == SCTP_EVENT_DATA)
            call_log(x_sctp_log, x, 4, "%d bytes on stream %d: no protocol handler\n",
                     ev->u.data.len, ev->u.data.stream);
    }
    // An accepted association that ended takes its record with it.
    if (ev->kind == SCTP_EVENT_ENDED) {
        x->sctp.event_cb = nullptr;
        // The node is gone after this call, so nothing may touch x below it.
        x_node_free(x);
    }
}

void
m2_sctp_event(void *opaque, SctpEvent *ev)
{
    EnbM2 *m2 = static_cast<EnbM2 *>(opaque);
    if (m2->net->proto.m2_event) {
        m2->net->proto.m2_event(m2, ev);
        return;
    }
    if (ev->kind == SCTP_EVENT_DATA)
        m2ap_log(m2->net, 4, "%d bytes on stream %d: no protocol handler\n", ev->u.data.len,
                 ev->u.data.stream);
}

// Every descriptor given up goes to "SCTP_TX" behind the messages queued
// for it; once the thread has stopped it is closed at once.
void
net_close_fd(void *opaque, int fd)
{
    EnbNetwork *net = static_cast<EnbNetwork *>(opaque);
    // Without a running sender nobody would take the packet from the queue, so the descriptor is
    // closed in place.
    if (net->sctp_tx_stopped || !net->sctp_tx_list) {
        sctp_close_fd(fd);
        return;
    }
    SctpTxPacket *p = tvk_new<SctpTxPacket>();
    p->close = 1;
    p->fd = fd;
    list_add_tail(&p->link, &net->sctp_tx_packet_list);
}

int
addr_in_list(const struct sockaddr_storage *a, const struct sockaddr_storage *list, int n)
{
    // The last argument is 0 here, as the list's ports do not take part; cn_node_find passes 1.
    for (int i = 0; i < n; i++)
        if (lte_sockaddr_cmp(a, &list[i], 0) == 0)
            return 1;
    return 0;
}

int
server_client_count(const SctpServer *srv)
{
    int n = 0;
    // The list is circular, so the walk ends on coming back to the head, which is not itself a
    // client.
    const ListHead *h = &srv->clients;
    for (const ListHead *e = h->next; e != h; e = e->next)
        n++;
    return n;
}

void
free_tx_packet(SctpTxPacket *p)
{
    // A close request carries a descriptor and no message, while a normal packet carries an ASN.1
    // buffer. The flag decides which of the two has to be released.
    if (p->close)
        sctp_close_fd(p->fd);
    else
        asn1_free(p->data);
    tvk_free(p);
}

void
drain_free(void *, ListHead *msg)
{
    free_tx_packet(container_of(msg, SctpTxPacket, link));
}

} // namespace

/* ---- Configuration ---- */

int
cn_config_parse_s1(CnConfig *cfg, const JSONValue *obj, const struct sockaddr_storage *gtp_addr)
{
    return cn_config_parse(cfg, obj, gtp_addr, s1_keys);
}

int
cn_config_parse_ng(CnConfig *cfg, const JSONValue *obj, const struct sockaddr_storage *gtp_addr)
{
    return cn_config_parse(cfg, obj, gtp_addr, ng_keys);
}

void
cn_config_free(CnConfig *cfg)
{
    tvk_free(cfg->dscp_map);
    // Pointer and count are cleared together, because cn_node_new trusts the count when it copies
    // the map.
    cfg->dscp_map = nullptr;
    cfg->dscp_count = 0;
}

// Errors in this part end the program through json_fatal or the fatal getters, so there is no
// return value to test.
void
enb_network_parse_transport(EnbNetworkConfig *cfg, const JSONValue *root)
{
    JSONValue *us = nullptr;
    if (json_get_object_opt(root, "sctp_usrsctp", nullptr, &us) < 0)
        json_fatal(root);
    // The presence of the object is the switch: an empty sctp_usrsctp object turns the user-space
    // stack on with default ports.
    cfg->use_usrsctp = us != nullptr;
    cfg->usrsctp_udp_port = ENB_USRSCTP_UDP_PORT_DEFAULT;
    cfg->usrsctp_remote_udp_port = ENB_USRSCTP_UDP_PORT_DEFAULT;
    if (us) {
        cfg->usrsctp_udp_port = json_get_int_range_opt_fatal(us, "udp_port", 0, 65535,
                                                             ENB_USRSCTP_UDP_PORT_DEFAULT);
        // The local port may be 0, but the remote one starts at 1, since datagrams cannot be sent
        // to port 0.
        cfg->usrsctp_remote_udp_port = json_get_int_range_opt_fatal(us, "remote_udp_port", 1, 65535,
                                                                    ENB_USRSCTP_UDP_PORT_DEFAULT);
    }
    cfg->sctp_max_accepted = json_get_int_range_opt_fatal(root, "sctp_max_accepted", 1, 65535,
                                                          ENB_SCTP_MAX_ACCEPTED_DEFAULT);
    if (parse_addr_list(root, "x2_allowed_peers", &cfg->x2_allowed, &cfg->x2_allowed_count) < 0 ||
        parse_addr_list(root, "xn_allowed_peers", &cfg->xn_allowed, &cfg->xn_allowed_count) < 0)
        json_fatal(root);
}

void
enb_network_config_free(EnbNetworkConfig *cfg)
{
    // The DSCP maps hang off the list entries, so they go before the arrays that hold them.
    for (int i = 0; i < cfg->mme_count; i++)
        cn_config_free(&cfg->mme_list[i]);
    for (int i = 0; i < cfg->amf_count; i++)
        cn_config_free(&cfg->amf_list[i]);
    tvk_free(cfg->mme_list);
    tvk_free(cfg->amf_list);
    tvk_free(cfg->x2_peers);
    tvk_free(cfg->xn_peers);
    tvk_free(cfg->x2_allowed);
    tvk_free(cfg->xn_allowed);
    // Clearing the struct removes the stale pointers and counts, which leaves it in an empty
    // state.
    memset(cfg, 0, sizeof(*cfg));
}

/* ---- Associations ---- */

void
cn_node_log(CnNode *node, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    net_vlog(node->net, cn_layer(node->type), level, format, ap);
    va_end(ap);
}

// Creates the node and links it into the network's list without connecting it, which is left to
// enb_network_start. What the node needs from the configuration is copied, so the configuration
// can be freed afterwards.
CnNode *
cn_node_new(EnbNetwork *net, const CnConfig *cfg, CnType type)
{
    CnNode *n = tvk_new<CnNode>();
    n->type = type;
    n->net = net;
    init_list_head(&n->pending);
    n->gtp_ext_addr = cfg->gtp_ext_addr;
    if (cfg->dscp_count) {
        // The node gets its own copy of the map, which cn_node_free releases independently of the
        // configuration.
        n->dscp_map = static_cast<CnDscpMap *>(
                tvk_memdup(cfg->dscp_map, sizeof(CnDscpMap) * cfg->dscp_count));
        n->dscp_count = cfg->dscp_count;
    }
    n->priority = cfg->priority;
    n->emergency_arp = cfg->emergency_arp_priority;
    // Chaining to the host's counters lets an event counted on this node also count for the whole
    // station. If the initialisation fails, the link is not made.
    if (cevent_init(&n->counters, CEVENT_TYPE_MME) == 0)
        n->counters.next = net->host.counters;
    list_add_tail(&n->link, &net->cn_list);
    sctp_client_init(&n->sctp, net->pollset, net->sctp_send_size, net->sctp_send_retries,
                     &cfg->addr, &cfg->bind_addr, net->host.wheel, net->cn_retry_delay,
                     type == CN_TYPE_MME ? "S1" : "NG", net->host.com, cn_sctp_log, cn_sctp_event,
                     n);
    // From here on the endpoint's descriptors go through the transmit queue.
    sctp_set_close_fd_cb(&n->sctp, net_close_fd, net);
    n->sctp.out_streams = (uint16_t)net->sctp_out_streams;
    return n;
}

// The type is part of the key, because one AMF address may appear once for each NG type.
CnNode *
cn_node_find(EnbNetwork *net, CnType type, const struct sockaddr_storage *addr)
{
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link)
    {
        if (n->type == type && lte_sockaddr_cmp(&n->sctp.remote_addr, addr, 1) == 0)
            return n;
    }
    return nullptr;
}

// Links a node to its backup. Both nodes must exist already, so this runs after the whole list has
// been created. Problems are only warned about and the node then stays without a backup.
void
cn_node_set_backup(EnbNetwork *net, const CnConfig *cfg, CnType type)
{
    CnNode *n = cn_node_find(net, type, &cfg->addr);
    if (!n)
        return;
    // A node that already serves as a backup may not be given one of its own: if A is backed by B,
    // a later backup entry on B is refused with this warning.
    if (n->is_backup) {
        fprintf(stderr, "Warning: %s is already defined as a core network backup\n",
                addr_text(&cfg->addr).s);
        return;
    }
    CnNode *b = cn_node_find(net, type, &cfg->backup_addr);
    if (!b) {
        fprintf(stderr, "Warning: no %s core network configured\n", addr_text(&cfg->backup_addr).s);
        return;
    }
    // A node can back up only one other, which is what lets cn_node_free clear the mark without
    // looking for a second user.
    if (b->is_backup) {
        fprintf(stderr, "Warning: %s is already defined as a core network backup\n",
                addr_text(&cfg->backup_addr).s);
        return;
    }
    n->backup = b;
    b->is_backup = 1;
}

// Removes the node and the links in both directions, so that no remaining node points to freed
// memory and a former backup can be assigned again.
void
cn_node_free(CnNode *n)
{
    // The association ends first, while the fields its callbacks use, such as net and type, are
    // still valid.
    sctp_end(&n->sctp, 0);
    if (n->backup) {
        n->backup->is_backup = 0;
        n->backup = nullptr;
    }
    // Nodes do not know whom they back up, so the list is searched for whoever points here.
    if (n->is_backup) {
        CnNode *o;
        list_for_each_entry(o, &n->net->cn_list, link)
        {
            if (o->backup == n)
                o->backup = nullptr;
        }
    }
    tvk_free(n->dscp_map);
    tvk_free(n->name);
    cn_served_clear(&n->served);
    cevent_free(&n->counters);
    list_del(&n->link);
    tvk_free(n);
}

// Makes the record shared by outgoing and accepted neighbours and links it into the list. The SCTP
// endpoint inside is not set up yet; x_node_connect or x_node_accept has to do that.
XNode *
x_node_new(EnbNetwork *net, XType type)
{
    XNode *x = tvk_new<XNode>();
    x->type = type;
    x->net = net;
    init_list_head(&x->ncells);
    x->ue_map = lte_hash_map_new(2);
    list_add_tail(&x->link, &net->x_list);
    return x;
}

XNode *
x_node_find(EnbNetwork *net, const struct sockaddr_storage *addr, XType type)
{
    XNode *x;
    list_for_each_entry(x, &net->x_list, link)
    {
        if (x->type == type && lte_sockaddr_cmp(&x->sctp.remote_addr, addr, 0) == 0)
            return x;
    }
    return nullptr;
}

// Starts an outgoing association. A return of 0 means that the attempt was begun, and its outcome
// arrives later through x_sctp_event.
int
x_node_connect(EnbNetwork *net, const struct sockaddr_storage *addr, XType type)
{
    XNode *x = x_node_new(net, type);
    if (!x)
        return -1;
    const int xn = type != X_TYPE_X2AP;
    SctpServer *srv = xn ? net->xn_server : net->x2_server;
    // The local address is taken from our own listening server, so the peer sees the same IP
    // either way. The port is reset to 0, as the listening port is already in use. Without a
    // server the address stays unset.
    struct sockaddr_storage local = {};
    if (srv) {
        local = srv->local_addr;
        lte_sockaddr_set_port(&local, 0);
    }
    sctp_client_init(&x->sctp, net->pollset, net->sctp_send_size, net->sctp_send_retries, addr,
                     &local, net->host.wheel, xn ? net->xn_retry_delay : net->x2_retry_delay,
                     xn ? "XnAP" : "X2AP", net->host.com, x_sctp_log, x_sctp_event, x);
    sctp_set_close_fd_cb(&x->sctp, net_close_fd, net);
    x->sctp.out_streams = (uint16_t)net->sctp_out_streams;
    sctp_connect(&x->sctp, nullptr);
    return 0;
}

// Called for each incoming association; returning nullptr refuses it. The returned endpoint is
// embedded in the new node, which lives until x_sctp_event sees the ended event or the network is
// torn down.
SctpEndpoint *
x_node_accept(void *opaque, SctpServer *server, const struct sockaddr_storage *peer)
{
    EnbNetwork *net = static_cast<EnbNetwork *>(opaque);
    // The same callback serves both servers, so the server that called decides the protocol, the
    // log and the allow list.
    const int xn = server == net->xn_server;
    void (*log)(EnbNetwork *, int, const char *, ...) = xn ? xnap_log : x2ap_log;
    // The limit applies to each server separately. With a maximum of 2, the third simultaneous X2
    // association is refused while Xn can still accept its own two.
    if (server_client_count(server) >= net->max_accepted) {
        log(net, 2, "Association from %s refused: %d associations already accepted\n",
            addr_text(peer).s, net->max_accepted);
        return nullptr;
    }
    const struct sockaddr_storage *allowed = xn ? net->xn_allowed : net->x2_allowed;
    const int nallowed = xn ? net->xn_allowed_count : net->x2_allowed_count;
    // A count of zero means that no restriction was configured, and the check is skipped.
    if (nallowed && !addr_in_list(peer, allowed, nallowed)) {
        log(net, 2, "Association from %s refused: not an allowed peer\n", addr_text(peer).s);
        return nullptr;
    }
    XNode *x = x_node_new(net, xn ? X_TYPE_XnAP : X_TYPE_X2AP);
    // Starting values for a fresh association, the same as the connected event sets; the real
    // number of streams comes with COMM_UP.
    x->out_streams = 2;
    x->next_stream = 1;
    sctp_server_client_init(&x->sctp, net->sctp_send_size, net->sctp_send_retries, x_sctp_log,
                            x_sctp_event, x);
    sctp_set_close_fd_cb(&x->sctp, net_close_fd, net);
    return &x->sctp;
}

void
x_node_free(XNode *x)
{
    // The record goes now: no event of its ending comes back to it.
    x->sctp.event_cb = nullptr;
    sctp_end(&x->sctp, 0);
    // The hook runs while the UE map and the list link still exist, so the protocol can release
    // what it keeps there.
    if (x->net->proto.x_free)
        x->net->proto.x_free(x);
    list_del(&x->link);
    lte_hash_map_free(x->ue_map);
    tvk_free(x);
}

// Takes the number of outgoing streams from the COMM_UP notification. Other events return 0 and
// change nothing. Returns -1 when there are fewer than two streams.
int
sctp_comm_up_check(SctpEvent *ev, uint16_t *out_streams, SctpLogFn *log, void *opaque)
{
    if (ev->kind != SCTP_EVENT_NOTIF)
        return 0;
    const NetstackSctpNotification *n = ev->u.notif.notif;
    if (n->type != NETSTACK_SN_ASSOC_CHANGE || n->state != NETSTACK_SAC_COMM_UP)
        return 0;
    *out_streams = n->out_streams;
    // Two are needed because enb_next_sctp_stream keeps stream 0 out of the rotation and hands out
    // numbers from 1 upwards.
    if (n->out_streams < 2) {
        if (log)
            call_log(log, opaque, 1, "SCTP_COMM_UP error (sac_outbound_streams=%d)\n",
                     n->out_streams);
        // The verdict is stored in the event so that the SCTP layer that raised it can read it,
        // even if the handler drops the return value.
        ev->u.notif.result = -1;
        return -1;
    }
    return 0;
}

// Hands out streams in turn, leaving out stream 0. With 4 outgoing streams and a start of 1 the
// calls give 1, 2, 3, 1; with 2 streams the answer stays 1.
uint16_t
enb_next_sctp_stream(uint16_t *out_streams, uint16_t *next_stream)
{
    uint16_t s = *next_stream;
    // The stored value can be out of range, for instance when the association came back with fewer
    // streams, so it is checked before use as well as after the step.
    if (s == 0 || s >= *out_streams)
        s = 1;
    uint16_t next = (uint16_t)(s + 1);
    if (next >= *out_streams)
        next = 1;
    *next_stream = next;
    return s;
}

uint16_t
enb_ue_next_sctp_stream(UeSctpStream *ue)
{
    // The UE holds pointers to its association's values, so UEs on one association advance the
    // same rotation.
    return enb_next_sctp_stream(ue->out_streams, ue->next_stream);
}

/* ---- Life cycle ---- */

void
enb_network_init(EnbNetwork *net, const EnbNetworkConfig *cfg, const EnbNetworkHost *host)
{
    // The struct is wiped first, so fields not set below start as zero or null, which
    // enb_network_end relies on when it tests pointers. Whatever the caller stored there earlier
    // is lost without being freed.
    memset(net, 0, sizeof(*net));
    net->host = *host;
    init_list_head(&net->cn_list);
    init_list_head(&net->x_list);
    init_list_head(&net->mbs_gtp_u_states);
    init_list_head(&net->sctp_tx_packet_list);
    sctp_set_dry_run(host->dry_run);
    net->rnd = rnd_init(host->rnd_seed);
    if (!net->rnd)
        net_start_error("Could not create the random-number generator");

    // 1. The poll set, on the user-space stack when configured.
    if (cfg->use_usrsctp) {
        // The stack has to exist before the poll set, which is created on top of it. A null stack
        // selects the default sockets.
        net->stack = sctp_usrsctp_start(cfg->usrsctp_udp_port, cfg->usrsctp_remote_udp_port);
        if (!net->stack)
            net_start_error("Could not start the user-space SCTP stack on UDP port %d",
                            cfg->usrsctp_udp_port);
    }
    net->pollset = lte_pollset_new(const_cast<NetstackOps *>(net->stack));
    if (!net->pollset)
        net_start_error("Could not create the poll set");
    if (host->mon)
        mon_attach_pollset(host->mon, net->pollset);
    net->sctp_send_size = cfg->sctp_send_size;
    net->sctp_send_retries = cfg->sctp_max_attempts;
    net->sctp_out_streams = cfg->sctp_cn_out_streams;
    net->cn_retry_delay = cfg->cn_timer;
    net->in_flight_data_threshold = cfg->in_flight_data_threshold;
    // A configuration that did not go through enb_network_parse_transport may hold 0 here, which
    // would refuse every incoming association.
    net->max_accepted =
            cfg->sctp_max_accepted > 0 ? cfg->sctp_max_accepted : ENB_SCTP_MAX_ACCEPTED_DEFAULT;
    if (cfg->x2_allowed_count) {
        // The lists are copied, so the network does not depend on the configuration staying alive.
        net->x2_allowed = static_cast<struct sockaddr_storage *>(
                tvk_memdup(cfg->x2_allowed, sizeof(*cfg->x2_allowed) * cfg->x2_allowed_count));
        net->x2_allowed_count = cfg->x2_allowed_count;
    }
    if (cfg->xn_allowed_count) {
        net->xn_allowed = static_cast<struct sockaddr_storage *>(
                tvk_memdup(cfg->xn_allowed, sizeof(*cfg->xn_allowed) * cfg->xn_allowed_count));
        net->xn_allowed_count = cfg->xn_allowed_count;
    }

    // 2. MMEs, then their backups.
    if (host->has_lte) {
        for (int i = 0; i < cfg->mme_count; i++) {
            // A repeated address is a fatal configuration error, because cn_node_find could not
            // tell the two nodes apart.
            if (cn_node_find(net, CN_TYPE_MME, &cfg->mme_list[i].addr))
                net_start_error("%s S1 connection already exists",
                                addr_text(&cfg->mme_list[i].addr).s);
            cn_node_new(net, &cfg->mme_list[i], CN_TYPE_MME);
        }
        // A second pass is needed since a backup may be listed after the node that names it.
        for (int i = 0; i < cfg->mme_count; i++)
            if (cfg->mme_list[i].backup_addr.ss_family)
                cn_node_set_backup(net, &cfg->mme_list[i], CN_TYPE_MME);
    }
    // 3. AMFs, once per NG type in use: one address may carry two associations.
    const CnType ng_types[2] = {CN_TYPE_AMF, CN_TYPE_AMF_NG_ENB};
    // The flags run parallel to ng_types. With both set, each configured AMF gets two nodes, one
    // per type, and its backup is looked up within the same type.
    const int ng_used[2] = {host->has_nr, host->has_lte_5gc};
    for (int t = 0; t < 2; t++) {
        if (!ng_used[t])
            continue;
        for (int i = 0; i < cfg->amf_count; i++) {
            if (cn_node_find(net, ng_types[t], &cfg->amf_list[i].addr))
                net_start_error("%s NG connection already exists",
                                addr_text(&cfg->amf_list[i].addr).s);
            cn_node_new(net, &cfg->amf_list[i], ng_types[t]);
        }
        for (int i = 0; i < cfg->amf_count; i++)
            if (cfg->amf_list[i].backup_addr.ss_family)
                cn_node_set_backup(net, &cfg->amf_list[i], ng_types[t]);
    }
    // 4.
    net->mbs_gtp_u_port = cfg->mbs_gtp_u_port;

    // 5. The GTP-U instance with its receive and transmit threads.
    enb_network_gtp_open(net, cfg);

    // 6. "SCTP_TX".
    net->sctp_tx_list = dsu_msg_list_new();
    DsuThreadAttr attr = {};
    snprintf(attr.name, sizeof(attr.name), "SCTP_TX");
    attr.flags = DSU_THREAD_SET_SYSNAME;
    // The thread is started before the servers are opened and before enb_network_start connects,
    // so the sender is in place when the first association comes up.
    if (!net->sctp_tx_list || dsu_thread_create(&net->sctp_tx, sctp_tx_thread, net, &attr) < 0)
        net_start_error("Could not start the SCTP transmit thread");

    // 7. X2.
    if (host->has_lte) {
        struct sockaddr_storage bind = cfg->x2ap_bind_addr;
        // A family of 0 means that no X2 address was configured; the server then listens on the
        // GTP address with the standard port.
        if (!bind.ss_family) {
            bind = cfg->gtp_addr;
            lte_sockaddr_set_port(&bind, X2AP_PORT);
        }
        net->x2_server = sctp_server_listen(net->pollset, &bind, net->sctp_out_streams,
                                            x2_server_log, x_node_accept, net);
        if (!net->x2_server)
            net_start_error("Could not open X2AP server");
        if (cfg->x2_peer_count) {
            // The peers are only remembered here. enb_network_start connects to them and then
            // drops the list.
            net->x2_peers = static_cast<struct sockaddr_storage *>(
                    tvk_memdup(cfg->x2_peers, sizeof(*cfg->x2_peers) * cfg->x2_peer_count));
            net->x2_peer_count = cfg->x2_peer_count;
        }
        net->x2_retry_delay = cfg->x2_timer;
    }
    // 8. Xn.
    if (host->has_nr || host->has_lte_5gc) {
        // The Xn server is needed for NR and for LTE on the 5G core, so either flag opens it, with
        // the same fallback for the bind address.
        struct sockaddr_storage bind = cfg->xnap_bind_addr;
        if (!bind.ss_family) {
            bind = cfg->gtp_addr;
            lte_sockaddr_set_port(&bind, XNAP_PORT);
        }
        net->xn_server = sctp_server_listen(net->pollset, &bind, net->sctp_out_streams,
                                            xn_server_log, x_node_accept, net);
        if (!net->xn_server)
            net_start_error("Could not open XnAP server");
        if (cfg->xn_peer_count) {
            net->xn_peers = static_cast<struct sockaddr_storage *>(
                    tvk_memdup(cfg->xn_peers, sizeof(*cfg->xn_peers) * cfg->xn_peer_count));
            net->xn_peer_count = cfg->xn_peer_count;
        }
        net->xn_retry_delay = cfg->xn_timer;
    }
    // 9. M2.
    EnbM2 *m2 = tvk_new<EnbM2>();
    // The M2 record is created whether or not LTE is in use, so net->m2 can be relied on after
    // this function. Only the connection depends on has_lte.
    m2->net = net;
    m2->mbms_gtp_u_port = cfg->mbms_gtp_u_port;
    init_list_head(&m2->areas);
    init_list_head(&m2->sessions);
    init_list_head(&m2->gtp_contexts);
    if (cevent_init(&m2->counters, CEVENT_TYPE_MBMSGW) == 0)
        m2->counters.next = net->host.counters;
    struct sockaddr_storage m2_local = cfg->m2ap_bind_addr;
    if (!m2_local.ss_family) {
        m2_local = cfg->gtp_addr;
        // This side is a client, so any local port will do.
        lte_sockaddr_set_port(&m2_local, 0);
    }
    sctp_client_init(&m2->sctp, net->pollset, net->sctp_send_size, net->sctp_send_retries,
                     &cfg->mbmsgw_addr, &m2_local, net->host.wheel, cfg->m2_timer, "M2",
                     net->host.com, m2_sctp_log, m2_sctp_event, m2);
    sctp_set_close_fd_cb(&m2->sctp, net_close_fd, net);
    net->m2 = m2;
}

// Begins the connections; call it once after enb_network_init. The X2 peer list is given up
// afterwards, as each peer now has its own node. Xn peers are not connected here and their list
// stays in place.
void
enb_network_start(EnbNetwork *net)
{
    CnNode *n;
    list_for_each_entry(n, &net->cn_list, link) sctp_connect(&n->sctp, nullptr);
    for (int i = 0; i < net->x2_peer_count; i++)
        x_node_connect(net, &net->x2_peers[i], X_TYPE_X2AP);
    tvk_free(net->x2_peers);
    net->x2_peers = nullptr;
    net->x2_peer_count = 0;
    if (net->host.has_lte)
        sctp_connect(&net->m2->sctp, nullptr);
}

// Takes everything down in dependency order: the sender thread, GTP-U, servers, nodes, M2, then
// the poll set and finally the stack beneath it.
void
enb_network_end(EnbNetwork *net)
{
    // 1. "SCTP_TX" stops; what it did not take is closed or freed.
    if (net->sctp_tx_list) {
        // Closing the list lets the thread finish and the join waits for it. Only then can the
        // remaining messages be freed without the thread still using them.
        dsu_msg_list_close(net->sctp_tx_list);
        if (net->sctp_tx)
            dsu_thread_join(net->sctp_tx, nullptr);
        net->sctp_tx = nullptr;
        // From now on net_close_fd closes descriptors directly. The steps below give up many of
        // them, and a queued request would no longer be served.
        net->sctp_tx_stopped = 1;
        dsu_msg_list_drain_destroy(net->sctp_tx_list, drain_free, nullptr);
        net->sctp_tx_list = nullptr;
    }
    net->sctp_tx_stopped = 1;
    // These packets were queued but not yet posted to the thread. Close requests among them still
    // have to close their descriptor, or it would leak.
    while (!list_empty(&net->sctp_tx_packet_list)) {
        SctpTxPacket *p = list_first_entry(&net->sctp_tx_packet_list, SctpTxPacket, link);
        list_del(&p->link);
        free_tx_packet(p);
    }
    // 2. GTP-U: what waits for "GTP_TX" is freed unsent.
    enb_network_gtp_close(net);
    // 3. Servers and the peers not yet connected.
    sctp_server_free(net->x2_server);
    net->x2_server = nullptr;
    tvk_free(net->x2_peers);
    net->x2_peers = nullptr;
    net->x2_peer_count = 0;
    sctp_server_free(net->xn_server);
    net->xn_server = nullptr;
    tvk_free(net->xn_peers);
    net->xn_peers = nullptr;
    net->xn_peer_count = 0;
    // 4. Neighbours, then the core network.
    while (!list_empty(&net->x_list))
        x_node_free(list_first_entry(&net->x_list, XNode, link));
    while (!list_empty(&net->cn_list))
        cn_node_free(list_first_entry(&net->cn_list, CnNode, link));
    // 5.
    TVK_ASSERT(list_empty(&net->mbs_gtp_u_states));
    // 6.
    if (net->m2) {
        sctp_end(&net->m2->sctp, 0);
        cevent_free(&net->m2->counters);
        tvk_free(net->m2);
        net->m2 = nullptr;
    }
    tvk_free(net->x2_allowed);
    tvk_free(net->xn_allowed);
    net->x2_allowed = net->xn_allowed = nullptr;
    // The endpoints were registered with the poll set, so it outlives them and is freed only now.
    lte_pollset_free(net->pollset);
    net->pollset = nullptr;
    rnd_end(net->rnd);
    net->rnd = nullptr;
    // The user-space stack is stopped after the poll set that was built on it, and only if it was
    // started.
    if (net->stack)
        sctp_usrsctp_stop();
    net->stack = nullptr;
}

// One turn of the main loop. It does not wait for events, and it flushes afterwards so that what
// the handlers have just queued leaves in the same turn.
void
enb_network_poll(EnbNetwork *net, int *stop)
{
    lte_pollset_poll_nowait(net->pollset, stop);
    enb_network_flush(net);
}

void
enb_network_flush(EnbNetwork *net)
{
    if (net->gtp)
        gtp_u_tx_flush(&net->gtp_tx);
    // The queue is private to this side until it is posted as a whole, which keeps close requests
    // behind the messages queued before them. After shutdown the thread's list is null and nothing
    // is posted.
    if (!list_empty(&net->sctp_tx_packet_list) && net->sctp_tx_list)
        dsu_msg_list_try_post_list(net->sctp_tx_list, &net->sctp_tx_packet_list);
}
