/// 5GS QoS rules and QoS flow descriptions (TS 24.501 9.11.4.13,
/// 9.11.4.12): their JSON form, encoders for single rules and descriptions
/// and for the change between an old and a new set, and the parser of
/// received QoS flow descriptions. Reentrant.
#pragma once

#include "libcutils/list.h"
#include "nas/nas_encode.h"
#include "nas/nas_util.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct JSONValue JSONValue;

typedef struct NasQosRule {
    ListHead link;
    uint8_t id;
    uint8_t qfi;
    uint8_t precedence; ///< that of the first packet filter
    uint32_t is_default;
    ListHead filters; ///< NasPacketFilter, owned
} NasQosRule;

typedef struct NasQosFlowDesc {
    ListHead link;
    uint8_t qfi;
    uint8_t ebi; ///< EPS bearer identity, 0 for none
    uint8_t op;  ///< operation code (records collected in mode 2)
    NasQosParams qos; ///< `qci` holds the 5QI; the rates are GFBR and MFBR
    uint8_t avg_window_present;
    uint16_t avg_window; ///< ms
    uint32_t no_delta;   ///< left out of the change encoding
} NasQosFlowDesc;

/// Operation codes of a QoS rule.
enum {
    NAS_QOS_RULE_CREATE = 1,
    NAS_QOS_RULE_DELETE = 2,
    NAS_QOS_RULE_REPLACE_FILTERS = 4,
};

void nas_qos_rule_list_free(ListHead *list);
NasQosRule *nas_qos_rule_find(const ListHead *list, int id);
void nas_qos_flow_desc_list_free(ListHead *list);

/// "qos_rules" of @p obj into @p out. @return 0, or -1 (@p out freed)
int json_parse_qos_rules(ListHead *out, const JSONValue *obj);
/// "qos_flow" of @p obj into @p out. @return 0, or -1 (@p out freed)
int json_parse_qos_flow_list(ListHead *out, const JSONValue *obj);

/// Appends one QoS rule: create (@p op 1; without @p filters the default
/// rule, match-all with precedence 255), delete (2), or replace its filters
/// (4). An unknown operation, more than 15 filters or a filter over 255
/// octets are internal errors (abort).
void nas_build_qos_rule(DBuf *b, int id, int qfi, int op, const ListHead *filters, int segregation,
                        int mac_range);
/// Appends the modification of a rule from @p old_f to @p new_f (nothing
/// when they are the same). @return 1, or 0 when it cannot be expressed
int nas_qos_rule_build_modify(DBuf *b, int id, int qfi, const ListHead *old_f, const ListHead *new_f,
                              int mac_range);
/// The rules that turn @p old_list into @p new_list, in a new buffer @p out.
/// @return 1, or 0 with @p out freed
int nas_qos_rules_build_delta(DBuf *out, const ListHead *old_list, const ListHead *new_list,
                              int segregation, int mac_range);

/// Appends one QoS flow description: create (1), delete (2) or modify (3)
/// with the parameters whose bit of @p sel is set (bit 1 5QI, 2 GFBR UL,
/// 3 GFBR DL, 4 MFBR UL, 5 MFBR DL, 6 averaging window, 7 EPS bearer).
void nas_build_qos_flow_desc(DBuf *b, int op, const NasQosFlowDesc *d, unsigned sel);
/// The descriptions that turn @p old_list into @p new_list, in a new buffer.
/// @return 1, or 0 with @p out freed
int nas_qos_flow_descs_build_delta(DBuf *out, const ListHead *old_list, const ListHead *new_list,
                                   int request);
/// Reads @p count parameters into @p d. @return octets consumed, or -1
int nas_qos_flow_params_parse(NasQosFlowDesc *d, int op, int qfi, int count, const uint8_t *p,
                              int len, int flag_a, int flag_b);
/// Reads QoS flow descriptions: @p mode 0 a fresh list of creations, 1 an
/// update of @p list in place, 2 the operations collected as records.
/// Existing descriptions are looked up in @p ref when given, else in @p list.
/// @return 0 or -1
int nas_qos_flow_descs_parse(ListHead *list, const ListHead *ref, const uint8_t *p, int len, int mode,
                             int flag_a, int flag_b);

#ifdef __cplusplus
}
#endif
