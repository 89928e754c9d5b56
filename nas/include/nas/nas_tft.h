/// Packet filters shared by EPS traffic flow templates (TS 24.008 10.5.6.12)
/// and 5GS QoS rules (TS 24.501 9.11.4.13): the records, their JSON form,
/// the TFT encoder, the difference encoder that turns an old and a new
/// filter list into TFT or QoS-rule operations, the TFT parser, and a
/// classifier matching IP packets and Ethernet frames. Reentrant.
#pragma once

#include "libcutils/list.h"
#include "nas/nas_encode.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JSONValue JSONValue;

/// Component type identifiers.
enum {
    NAS_PF_MATCH_ALL = 0x01,
    NAS_PF_IPV4_REMOTE = 0x10,
    NAS_PF_IPV4_LOCAL = 0x11,
    NAS_PF_IPV6_REMOTE = 0x20,
    NAS_PF_IPV6_REMOTE_PREFIX = 0x21,
    NAS_PF_IPV6_LOCAL_PREFIX = 0x23,
    NAS_PF_PROTO = 0x30,
    NAS_PF_LOCAL_PORT = 0x40,
    NAS_PF_LOCAL_PORT_RANGE = 0x41,
    NAS_PF_REMOTE_PORT = 0x50,
    NAS_PF_REMOTE_PORT_RANGE = 0x51,
    NAS_PF_SPI = 0x60,
    NAS_PF_TOS = 0x70,
    NAS_PF_FLOW_LABEL = 0x80,
    NAS_PF_DST_MAC = 0x81,
    NAS_PF_SRC_MAC = 0x82,
    NAS_PF_CTAG_VID = 0x83,
    NAS_PF_STAG_VID = 0x84,
    NAS_PF_CTAG_PCP_DEI = 0x85,
    NAS_PF_STAG_PCP_DEI = 0x86,
    NAS_PF_ETHERTYPE = 0x87,
    NAS_PF_DST_MAC_RANGE = 0x88,
    NAS_PF_SRC_MAC_RANGE = 0x89,
};

/// One component. The octets on the wire are the first N octets of the area
/// that `value` and `mask` form together (N: nas_pf_value_len()), all in
/// network order: an IPv4 address and its mask are value[0..7]; an IPv6
/// address is value[], its mask mask[]; a prefix component is the address
/// and the prefix length in mask[0], its 128-bit mask kept in prefix_mask.
typedef struct NasPacketFilterComponent {
    ListHead link;
    uint32_t type;
    uint8_t value[16];
    uint8_t mask[16];
    uint8_t prefix_mask[16];
} NasPacketFilterComponent;

typedef struct NasPacketFilter {
    ListHead link;
    uint32_t direction; ///< 1 downlink, 2 uplink, 3 both; 0 names a filter to delete
    uint8_t id;         ///< 0..15
    uint8_t precedence;
    ListHead components; ///< NasPacketFilterComponent, owned
    uint8_t tag;         ///< given to the parser, kept with the filter
    uint8_t reflective_qos;
} NasPacketFilter;

/// Value length of a component type, or -1 for a type outside the table.
int nas_pf_value_len(uint32_t type);

/// A zeroed filter with an empty component list (null without memory).
NasPacketFilter *nas_packet_filter_new(void);
/// Frees the components, unlinks the filter when linked, frees it.
void nas_packet_filter_free(NasPacketFilter *f);
/// Frees every filter of @p list (left empty).
void nas_packet_filter_list_free(ListHead *list);
/// Deep copy (null without memory).
NasPacketFilter *nas_packet_filter_copy(const NasPacketFilter *f);
/// Appends deep copies of @p src to @p dst. @return 0, or -1 without memory
int nas_packet_filter_list_copy(ListHead *dst, const ListHead *src);
/// The filter with identifier @p id, or null.
NasPacketFilter *nas_packet_filter_find(const ListHead *list, int id);

/// Reads the "filters" array of @p obj into @p out (appended). Errors are
/// recorded on the values. @return 0 or -1 (filters read before the error
/// stay in @p out for the caller to free)
int nf_api_filters_from_json(ListHead *out, const JSONValue *obj);
/// Sets the member "filters" of @p obj from @p list.
void nf_api_filters_to_json(JSONValue *obj, const ListHead *list);
/// The components of one filter as a JSON array.
JSONValue *nf_api_filter_components_to_json(const NasPacketFilter *f);

/// A TFT "create new TFT" with every filter. @return 1, or 0 (more than 15
/// filters, over 255 octets, a component type without a length) with the
/// buffer as it was
int nas_tft_build(DBuf *b, const ListHead *list);
/// The operations that turn @p old_list into @p new_list: a TFT (EPS) or the
/// packet filter list of a QoS rule (with @p is_5gs: no first octet, no
/// precedence). @p code gets the operation code (0 none, 3 add, 4 replace,
/// 5 delete), @p count the filters written. @return 1 (also when nothing is
/// to be written), or 0 with the buffer as it was
int nas_tft_build_delta(DBuf *b, const ListHead *old_list, const ListHead *new_list, int *code,
                        int *count, int is_5gs, int mac_range);
/// One packet filter as a TFT or a QoS rule carries it: identifier octet,
/// the precedence (with @p with_precedence), the contents length and the
/// components (@p is_5gs: an IPv6 address with its mask as address and
/// prefix length; MAC ranges kept only with @p mac_range). @return 0, or -1
/// (contents over 255 octets, a type without a length) with @p b's length
/// to be restored by the caller
int nas_packet_filter_encode(DBuf *b, const NasPacketFilter *f, int with_precedence, int is_5gs,
                             int mac_range);

/// Parses a TFT (or a QoS rule's operation octet and filter list with
/// @p is_5gs) into @p list; @p modify allows add, replace and delete.
/// @return EPS: 0; 5GS: the octets consumed; -1 on error (@p list then empty)
int nas_tft_parse(ListHead *list, const uint8_t *p, int len, int modify, int is_5gs, uint8_t tag);

/// Classifies a packet: @p is_ip an IP packet, else an Ethernet frame with
/// its 4-octet FCS; @p dl the direction. With @p match_all a match-all
/// component matches at once. @return the precedence of the first matching
/// filter (its reflective-QoS flag through @p rqos when not null), or 256
int nas_tft_match(const ListHead *list, const uint8_t *pkt, int len, int is_ip, int dl,
                  int match_all, uint8_t *rqos);

#ifdef __cplusplus
}
#endif
