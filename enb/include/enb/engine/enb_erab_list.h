/// E-RAB and QoS-flow lists: plain records collected in a request's main
/// phase and turned into JSON in its end phase (`erab_get`, `qos_flow_get`,
/// and the short form inside `ue_get`).
///
/// Threads: main thread only.
#pragma once

#include "api/com.h"
#include "common/json.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct CellCommon CellCommon;

/// One E-RAB.
typedef struct ErabRecord {
    uint32_t ue_id;
    uint8_t erab_id, qci, gbr;
    uint64_t dl_mbr, dl_gbr, ul_mbr, ul_gbr; ///< bit/s
    float ul_re_factor, dl_re_factor;        ///< bits per resource element of the primary cell
    uint64_t dl_total_bytes, ul_total_bytes;
} ErabRecord;

/// One QoS flow.
typedef struct QosFlowRecord {
    uint32_t ue_id;
    uint8_t sst, sd_present;
    uint32_t sd;
    uint8_t pdu_session_id, qfi, five_qi, gbr;
    uint64_t dl_mbr, dl_gbr, ul_mbr, ul_gbr;
    uint64_t dl_total_bytes, ul_total_bytes;
} QosFlowRecord;

typedef struct ErabRecordList {
    ErabRecord *rec;
    int32_t capacity, count;
    int64_t timestamp;
    int32_t short_form;
} ErabRecordList;

typedef struct QosFlowRecordList {
    QosFlowRecord *rec;
    int32_t capacity, count;
    int64_t timestamp;
    int32_t short_form;
} QosFlowRecordList;

/// One record per EPC E-RAB of the UE, in list order.
void ue_collect_erabs(UECommon *ue, ErabRecordList *l);
/// ue_collect_erabs() for every UE of the cell in state 4 or 5.
void cell_collect_erabs(CellCommon *cell, ErabRecordList *l);
/// One record per QoS flow of every PDU session of the UE.
void ue_collect_qos_flows(UECommon *ue, QosFlowRecordList *l);
/// The JSON array of the records; frees the records.
JSONValue *json_erab_list(ErabRecordList *l);
JSONValue *json_qos_flow_list(QosFlowRecordList *l);
/// "erab_get" and "qos_flow_get".
void enb_com_erab_get(ComRequest *req, int type);
void enb_com_qos_flow_get(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
