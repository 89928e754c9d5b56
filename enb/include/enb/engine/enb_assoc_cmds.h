/// Operator commands for the base station's associations: list, connect and
/// switch off the S1, NG, X2, Xn and M2 associations from the console and
/// the remote API, add and delete core-network associations at run time,
/// S1 Reset, eNB Configuration Update and the PWS restart and failure
/// indications of S1AP and NGAP. Main thread only; the console handlers take
/// the base-station record as their opaque, the remote ones as the request's.
#pragma once

#include "api/com.h"
#include "api/mon.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CnNode;
struct EnbCtx;

/* ---- Console ---- */

int enb_mon_cnconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_s1(MonCtx *mon, int argc, char **argv);
int enb_mon_s1connect(MonCtx *mon, int argc, char **argv);
int enb_mon_s1disconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_ng(MonCtx *mon, int argc, char **argv);
int enb_mon_ngconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_ngdisconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_x2(MonCtx *mon, int argc, char **argv);
int enb_mon_x2connect(MonCtx *mon, int argc, char **argv);
int enb_mon_x2disconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_xn(MonCtx *mon, int argc, char **argv);
int enb_mon_xnconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_xndisconnect(MonCtx *mon, int argc, char **argv);
int enb_mon_m2(MonCtx *mon, int argc, char **argv);
int enb_mon_m2connect(MonCtx *mon, int argc, char **argv);
int enb_mon_m2disconnect(MonCtx *mon, int argc, char **argv);

/* ---- Remote API ---- */

void enb_com_s1(ComRequest *req, int type);
void enb_com_s1connect(ComRequest *req, int type);
void enb_com_s1disconnect(ComRequest *req, int type);
void enb_com_s1add(ComRequest *req, int type);
void enb_com_s1delete(ComRequest *req, int type);
void enb_com_s1_reset(ComRequest *req, int type);
void enb_com_s1_enb_config_upd(ComRequest *req, int type);
void enb_com_enb_pws_restart(ComRequest *req, int type);
void enb_com_enb_pws_failure(ComRequest *req, int type);
void enb_com_ng(ComRequest *req, int type);
void enb_com_ngconnect(ComRequest *req, int type);
void enb_com_ngdisconnect(ComRequest *req, int type);
void enb_com_ngadd(ComRequest *req, int type);
void enb_com_ngdelete(ComRequest *req, int type);
void enb_com_gnb_pws_restart(ComRequest *req, int type);
void enb_com_gnb_pws_failure(ComRequest *req, int type);
void enb_com_x2(ComRequest *req, int type);
void enb_com_x2connect(ComRequest *req, int type);
void enb_com_x2disconnect(ComRequest *req, int type);
void enb_com_xn(ComRequest *req, int type);
void enb_com_xnconnect(ComRequest *req, int type);
void enb_com_xndisconnect(ComRequest *req, int type);
void enb_com_m2(ComRequest *req, int type);
void enb_com_m2connect(ComRequest *req, int type);
void enb_com_m2disconnect(ComRequest *req, int type);

/// One entry of a PWS cell or TAI list: PLMN and cell identity (28 bits
/// E-UTRA, 36 bits NR) or tracking area code.
typedef struct EnbPwsItem {
    uint8_t plmn[3];
    uint64_t id;
} EnbPwsItem;

/// The S1AP PWS Restart Indication (@p restart: ECGI list, Global eNB ID, TAI
/// list and, with @p n_em >= 0, emergency area list) or PWS Failure
/// Indication (failed ECGI list, Global eNB ID). @return the PDU (the caller
/// frees it), or null when it cannot be built
struct S1ap_S1AP_PDU *enb_s1ap_pws_pdu(int restart, const struct ApGlobalEnbId *enb_id,
                                       const EnbPwsItem *cells, int n_cells, const EnbPwsItem *tais,
                                       int n_tais, const uint32_t *em, int n_em);
/// The NGAP twins with NR CGIs, the Global gNB ID and 24-bit TACs.
struct Ngap_NGAP_PDU *enb_ngap_pws_pdu(int restart, const struct LteGlobalNodeId *gnb,
                                       const EnbPwsItem *cells, int n_cells, const EnbPwsItem *tais,
                                       int n_tais, const uint32_t *em, int n_em);

/// Largest number of UE-associated items of a partial S1 Reset.
#define ENB_S1_RESET_MAX_ITEMS 256

/// Sends an S1 Reset with cause misc om-intervention on @p node (stream 0).
/// @p all: the whole interface, every UE of the association forgets its MME
/// UE S1AP ID and is released. Otherwise one item per UE of the association
/// (LTE cells in order, at most ENB_S1_RESET_MAX_ITEMS; later UEs are left
/// as they are), each UE listed forgets its MME UE S1AP ID and is released;
/// nothing is sent without an item. @return the items listed (0 for all),
/// or -1 when nothing was sent.
int enb_s1_reset_send(struct EnbCtx *enb, struct CnNode *node, int all);

#ifdef __cplusplus
}
#endif
