/// UE route selection policy rules (TS 24.526 5.2): the records, their
/// configuration form and the encoder of a URSP UE policy part. Reentrant.
#pragma once

#include "common/proto_config.h"
#include "libcutils/list.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JSONValue JSONValue;

/// One traffic descriptor component; the value area is laid out by type
/// (network order), texts are owned.
typedef struct UrspTdComponent {
    ListHead link;
    uint32_t type;
    uint8_t value[40];
    char *text; ///< OS App Id, DNN, FQDN
} UrspTdComponent;

typedef struct UrspRsdComponent {
    ListHead link;
    uint32_t type;
    uint8_t octet;    ///< SSC mode, PDU session type
    LteSnssai snssai; ///< S-NSSAI
    char *dnn;        ///< owned
    uint32_t access_type;
} UrspRsdComponent;

typedef struct UrspRsd {
    ListHead link;
    uint8_t precedence;
    ListHead components; ///< UrspRsdComponent
} UrspRsd;

typedef struct UrspRule {
    ListHead link;
    uint8_t precedence;
    ListHead td_components; ///< UrspTdComponent
    ListHead rsd_list;      ///< UrspRsd
} UrspRule;

void nas_td_component_free(UrspTdComponent *c);
void nas_td_component_list_free(ListHead *list);
void nas_rsd_free(UrspRsd *r);
void nas_rsd_list_free(ListHead *list);
/// Unlinks (when linked) and frees a rule with everything it holds.
void nas_ursp_rule_free(UrspRule *r);

/// Reads "ursp_rules" of @p obj into @p out (emptied first). @return 0, or
/// -1 with the error recorded and @p out empty
int json_parse_ursp_rules(ListHead *out, const JSONValue *obj);
/// Encodes the rules (TS 24.526 5.2.1). @param[out] out the octets
/// (asn1_free; allocated also when empty) @return the length, or -1 (no
/// memory, or a text over 255 octets)
int ue_policy_build_ursp_rules(uint8_t **out, const ListHead *rules);

#ifdef __cplusplus
}
#endif
