// S1AP UE-associated signalling: UE lookup on the receiving association,
// the PDU helpers of a UE, the senders, the UE functions and the
// installation in the base station.
#include "enb/s1ap/s1ap_ue.h"

#include "s1ap_ue_priv.h"

#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/s1_ho.h"
#include "enb/s1ap/tunnel_cb.h"
#include "network/gtpu.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_ue.h"
#include "enb/pos/pos.h"
#include "libcutils/alloc.h"

#include <stdarg.h>
#include <string.h>

/* ---- Log ---- */

void
ue_s1ap_log(const LteUeCtx *ue, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The line is formatted only when ue_log_start accepts the layer and level for this UE; it
    // then holds the log open until lte_log_stop, so the stop call has to stay inside this branch.
    if (ue_log_start(ue->c.log, ue->c.enb_ue_id, LOG_LAYER_S1AP, level)) {
        lte_vlog(ue->c.log, format, ap);
        lte_log_stop(ue->c.log);
    }
    va_end(ap);
}

// Cell-wide counterpart of ue_s1ap_log. A message passes when its level is not above the
// configured one, so larger numbers mean more detail, and a base station without a log drops it
// silently.
void
enb_s1ap_log(const EnbCtx *enb, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    LogCtx *log = enb->log;
    if (log && log->level[LOG_LAYER_S1AP] >= level) {
        lte_log_start(log, LOG_LAYER_S1AP, level);
        lte_vlog(log, format, ap);
        lte_log_stop(log);
    }
    va_end(ap);
}

/* ---- Lookup ---- */

// An LTE or NB-IoT UE of the EPC (an NB-IoT context carries the LTE view;
// NR contexts are not served here).
static LteUeCtx *
epc_lte_ue(UECommon *c)
{
    // The null test lets callers pass a lookup result straight in. UEs on the 5G core are excluded
    // because the identities handled here are those exchanged with an MME.
    if (!c || (c->type != UE_TYPE_LTE && c->type != UE_TYPE_NBIOT) || c->cn_5gc)
        return nullptr;
    return lte_ue(c);
}

// Finds the UE that an eNB UE S1AP ID received on node refers to. Passing a null node skips the
// ownership check; otherwise a UE of a different association gives null, exactly as an unknown
// identity does.
LteUeCtx *
enb_s1ap_find_ue(EnbCtx *enb, const CnNode *node, uint32_t enb_ue_id)
{
    // Rejected before the cast to int below, so an oversized identity can neither turn negative
    // nor be cut down to match some other UE.
    if (enb_ue_id > ENB_UE_ID_MASK)
        return nullptr;
    LteUeCtx *ue = epc_lte_ue(enb_find_ue_by_id(enb, (int)enb_ue_id, true, false));
    // A UE bound to another MME (or to none) is not known to this one.
    if (ue && node && ue->cn_node != node)
        return nullptr;
    return ue;
}

// Adds one missing IE to the report and sets the abstract syntax error cause. The caller must have
// zeroed the report first, since entries are appended at ie_count. It reads the initiatingMessage
// alternative, so pdu must be an initiating message.
void
s1ap_ue_report_missing(S1apErrorReport *r, const S1ap_S1AP_PDU *pdu, uint32_t ie_id)
{
    r->cause_group = S1AP_CAUSE_GROUP_PROTOCOL;
    r->cause_value = S1AP_CAUSE_PROT_ABSTRACT_SYNTAX_ERROR_REJECT;
    r->diag_present = 1;
    r->diag.has_procedure_code = r->diag.has_triggering_message =
            r->diag.has_procedure_criticality = 1;
    r->diag.procedure_code = pdu->u.initiatingMessage.procedureCode;
    r->diag.triggering_message = 0;
    r->diag.procedure_criticality = pdu->u.initiatingMessage.criticality;
    // The report has room for eight entries; further missing IEs are dropped while the cause and
    // the procedure fields are still set.
    if (r->diag.ie_count < 8) {
        r->diag.ies[r->diag.ie_count].criticality = 0; // reject
        r->diag.ies[r->diag.ie_count].id = ie_id;
        r->diag.ies[r->diag.ie_count].type_of_error = 1; // missing
        r->diag.ie_count++;
    }
}

// Resolves the UE of a received PDU and prepares the error report in case that fails. The report
// keeps pointers into ids, so the caller's array must live as long as the report is used.
LteUeCtx *
s1ap_get_ue(EnbCtx *enb, CnNode *node, const S1ap_S1AP_PDU *pdu, uint32_t ids[2],
            S1apErrorReport *r)
{
    const ApIeList *ies = s1ap_pdu_ies(pdu);
    const auto *mme = static_cast<const uint32_t *>(
            s1ap_find_ie(ies, S1AP_IE_MME_UE_S1AP_ID, asn1_type_s1ap_MME_UE_S1AP_ID));
    const auto *enb_id = static_cast<const uint32_t *>(
            s1ap_find_ie(ies, S1AP_IE_ENB_UE_S1AP_ID, asn1_type_s1ap_ENB_UE_S1AP_ID));
    // Cleared before the identity pointers are set, so an identity absent from the PDU stays null
    // in the report and ie_count starts at zero.
    memset(r, 0, sizeof(*r));
    if (mme) {
        ids[0] = *mme;
        r->mme_ue_id = &ids[0];
    }
    if (enb_id) {
        ids[1] = *enb_id;
        r->enb_ue_id = &ids[1];
    }
    // Both identities are mandatory. When both are absent the helper runs twice, leaving ie_count
    // at 2 with the MME identity listed first.
    if (!mme || !enb_id) {
        if (!mme)
            s1ap_ue_report_missing(r, pdu, S1AP_IE_MME_UE_S1AP_ID);
        if (!enb_id)
            s1ap_ue_report_missing(r, pdu, S1AP_IE_ENB_UE_S1AP_ID);
        return nullptr;
    }
    // The lookup goes by the eNB identity alone; the received MME identity is handed back in
    // ids[0] for the caller.
    LteUeCtx *ue = enb_s1ap_find_ue(enb, node, ids[1]);
    if (!ue) {
        r->cause_group = S1AP_CAUSE_GROUP_RADIO_NETWORK;
        r->cause_value = S1AP_CAUSE_RN_UNKNOWN_ENB_UE_S1AP_ID;
    }
    return ue;
}

// Chooses the SCTP stream for the UE's signalling, clamped to what the association offers. With 4
// outgoing streams, a stored stream 6 becomes 3; a stored value of zero or below gives stream 0.
uint16_t
ue_s1ap_stream(const LteUeCtx *ue)
{
    const CnNode *n = ue->cn_node;
    const int s = ue->c.cn_stream;
    if (s <= 0)
        return 0;
    // An out_streams of zero, or no node at all, means there is no limit to apply, so the stored
    // stream is used as it is.
    return n && n->out_streams && s >= n->out_streams ? (uint16_t)(n->out_streams - 1)
                                                      : (uint16_t)s;
}

// Answers a UE message that can't be handled with an Error Indication. It uses the UE's own stream
// when the UE was found, otherwise the stream given by the caller.
void
s1ap_ue_refuse(CnNode *node, LteUeCtx *ue, uint16_t stream, const S1apErrorReport *r,
               const char *what)
{
    // The text goes through "%s" so that a percent sign in it is never read as a format directive.
    enb_s1ap_log_node(node, LOG_LEVEL_ERROR, "%s", what);
    uint16_t st = ue ? ue_s1ap_stream(ue) : stream;
    // Clamped here too, because the caller's stream has not been through ue_s1ap_stream and node
    // need not be the one the UE is bound to.
    if (node->out_streams && st >= node->out_streams)
        st = (uint16_t)(node->out_streams - 1);
    enb_send_s1ap_error_indication(node, st, r);
}

// Logs for an association when no UE or base station context is at hand, reaching the log through
// the node's network object. A node without one is silently skipped.
void
enb_s1ap_log_node(CnNode *node, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    LogCtx *log = node->net ? node->net->host.log : nullptr;
    if (log && log->level[LOG_LAYER_S1AP] >= level) {
        lte_log_start(log, LOG_LAYER_S1AP, level);
        lte_vlog(log, format, ap);
        lte_log_stop(log);
    }
    va_end(ap);
}

/* ---- PDU helpers ---- */

int
ue_s1ap_send(LteUeCtx *ue, S1ap_S1AP_PDU *pdu)
{
    // Takes ownership of the PDU: past this test it is freed on each path, sent or not. Callers
    // must not touch or free it afterwards, even when -1 comes back.
    if (!pdu)
        return -1;
    CnNode *n = ue->cn_node;
    int ret = -1;
    // The UE must be bound to an MME; with another core network type, or none, the PDU is
    // discarded and -1 returned. Zero means it was handed to the association, not that the MME
    // received it.
    if (n && n->type == CN_TYPE_MME) {
        enb_send_s1ap_pdu(n, pdu, ue_s1ap_stream(ue));
        ret = 0;
    }
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return ret;
}

// Adds the identity pair that opens most UE-associated messages. Until the MME has assigned its
// identity, 0 is sent in its place.
int
s1ap_add_ue_ids(ApIeList *ies, const LteUeCtx *ue, int crit)
{
    if (s1ap_add_mme_ue_s1ap_id(ies, ue->mme_ue_id_known ? ue->mme_ue_id : 0, crit) < 0)
        return -1;
    return s1ap_add_enb_ue_s1ap_id(ies, (uint32_t)ue->c.enb_ue_id & ENB_UE_ID_MASK, crit);
}

// The cell identity is cut to the 28 bits of an E-UTRAN cell identity. The PLMN is the base
// station's, whereas the tracking area below uses the PLMN stored in the UE.
int
s1ap_add_ue_cgi(ApIeList *ies, const LteUeCtx *ue, int crit)
{
    const CellCommon *cell = ue->c.cell_common;
    return s1ap_add_eutran_cgi(ies, ue->c.enb->plmn, cell->cell_identity & 0xFFFFFFF, crit);
}

int
s1ap_add_ue_tai(ApIeList *ies, const LteUeCtx *ue, int crit)
{
    return s1ap_add_tai(ies, ue->plmn, ue->c.cell_common->tac, crit);
}

// Fills a CGI nested in a larger structure, where s1ap_add_ue_cgi appends a separate IE. Both must
// use the same PLMN and mask so the MME sees one cell identity.
int
s1ap_set_ue_cgi(S1ap_EUTRAN_CGI *cgi, const LteUeCtx *ue)
{
    const CellCommon *cell = ue->c.cell_common;
    if (ap_set_plmn(&cgi->pLMNidentity, ue->c.enb->plmn) < 0)
        return -1;
    return set_bit_string(&cgi->cell_ID, 28, cell->cell_identity & 0xFFFFFFF);
}

// Nested form of s1ap_add_ue_tai; again the PLMN comes from the UE and the area code from its
// current cell.
int
s1ap_set_ue_tai(S1ap_TAI *tai, const LteUeCtx *ue)
{
    if (ap_set_plmn(&tai->pLMNidentity, ue->plmn) < 0)
        return -1;
    return ap_set_octet_string_u16(&tai->tAC, ue->c.cell_common->tac);
}

int
s1ap_add_user_location_information(ApIeList *ies, const LteUeCtx *ue, int crit)
{
    auto *uli = static_cast<S1ap_UserLocationInformation *>(s1ap_add_ie(
            ies, S1AP_IE_USER_LOCATION_INFORMATION, asn1_type_s1ap_UserLocationInformation, crit));
    if (!uli)
        return -1;
    // The IE already belongs to the list at this point, so a failure needs no local cleanup: the
    // caller frees the whole PDU.
    if (s1ap_set_ue_cgi(&uli->eutran_cgi, ue) < 0 || s1ap_set_ue_tai(&uli->tai, ue) < 0)
        return -1;
    return 0;
}

static int
add_cause(ApIeList *ies, int group, int value, int crit)
{
    auto *c = static_cast<S1ap_Cause *>(s1ap_add_ie(ies, S1AP_IE_CAUSE, asn1_type_s1ap_Cause, crit));
    if (!c)
        return -1;
    // The cause group doubles as the index of the CHOICE alternative, so group and value must come
    // from the same group; the value is not checked against it.
    c->choice = (uint32_t)group;
    c->u.radioNetwork = (uint32_t)value; // every alternative is an enumeration index
    return 0;
}

// Writes the M-TMSI most significant byte first, whatever the host byte order: 0x12345678 is sent
// as 12 34 56 78.
static int
add_s_tmsi(ApIeList *ies, uint8_t mmec, uint32_t m_tmsi, int crit)
{
    auto *s = static_cast<S1ap_S_TMSI *>(
            s1ap_add_ie(ies, S1AP_IE_S_TMSI, asn1_type_s1ap_S_TMSI, crit));
    if (!s)
        return -1;
    if (asn1_set_octet_string_bytes(&s->mMEC, &mmec, 1) < 0)
        return -1;
    const uint8_t t[4] = {(uint8_t)(m_tmsi >> 24), (uint8_t)(m_tmsi >> 16), (uint8_t)(m_tmsi >> 8),
                          (uint8_t)m_tmsi};
    return asn1_set_octet_string_bytes(&s->m_TMSI, t, 4);
}

static int
add_octets(ApIeList *ies, int id, const ASN1Type *type, const uint8_t *data, int len, int crit)
{
    auto *o = static_cast<ASN1OctetString *>(s1ap_add_ie(ies, id, type, crit));
    if (!o)
        return -1;
    // A negative length is treated as empty, since converting it to an unsigned size would ask for
    // an enormous copy.
    return asn1_set_octet_string_bytes(o, data, (uint64_t)(len > 0 ? len : 0));
}

// Also serves plain integer IEs such as the DCN ID, because their decoded form is a uint32_t as
// well.
static int
add_enum(ApIeList *ies, int id, const ASN1Type *type, uint32_t value, int crit)
{
    auto *v = static_cast<uint32_t *>(s1ap_add_ie(ies, id, type, crit));
    if (!v)
        return -1;
    *v = value;
    return 0;
}

// Builds failed: logs it, frees the PDU.
static int
build_failed(LteUeCtx *ue, S1ap_S1AP_PDU *pdu, const char *what)
{
    // Returning -1 lets senders write "return build_failed(...)" for a failed allocation as well
    // as a half-built PDU, which is why a null pdu is accepted.
    ue_s1ap_log(ue, LOG_LEVEL_ERROR, "can't build %s\n", what);
    if (pdu)
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return -1;
}

/* ---- Senders ---- */

int
enb_send_s1ap_initial_ue_message(LteUeCtx *ue, const uint8_t *nas, int len, int mme_group_id,
                                 int ue_usage_type, int dcn_id)
{
    // Tested before anything is built, because the message chooses its MME through cn_node and the
    // caller must have set it.
    if (!ue->cn_node)
        return -1;
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_INITIAL_UE_MESSAGE,
                                      asn1_type_s1ap_InitialUEMessage, 1);
    if (!pdu)
        return build_failed(ue, pdu, "initial UE message");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // The CSG and UE-information items belong to LTE cells.
    const LteCell *cell = ue->c.cell_common->type == CELL_TYPE_LTE
                                  ? reinterpret_cast<const LteCell *>(ue->c.cell_common)
                                  : nullptr;
    // Carries the eNB identity alone, as the MME has not assigned its own yet. The chain stops at
    // the first IE that fails, and the later steps test ok so none is added to a broken PDU.
    bool ok = s1ap_add_enb_ue_s1ap_id(ies, (uint32_t)ue->c.enb_ue_id & ENB_UE_ID_MASK, 0) == 0 &&
              s1ap_add_nas_pdu(ies, nas, len, 0) == 0 && s1ap_add_ue_tai(ies, ue, 0) == 0 &&
              s1ap_add_ue_cgi(ies, ue, 1) == 0 &&
              add_enum(ies, S1AP_IE_RRC_ESTABLISHMENT_CAUSE,
                       asn1_type_s1ap_RRC_Establishment_Cause, ue->est_cause, 1) == 0;
    if (ok && ue->s_tmsi_present)
        ok = add_s_tmsi(ies, ue->mmec, ue->m_tmsi, 0) == 0;
    // A negative csg_id means the cell has no CSG. A cell that has one but does not set
    // csg_indication is hybrid, and the access mode IE tells the MME so.
    if (ok && cell && cell->csg_id >= 0) {
        ok = s1ap_add_csg_id(ies, (uint32_t)cell->csg_id, 0) == 0;
        if (ok && !cell->csg_indication)
            ok = s1ap_add_cell_access_mode(ies, 0) == 0;
    }
    // Negative arguments mean "leave the IE out", for the group, the usage type and the DCN alike.
    // The group identity is sent high byte first, so 0x8001 becomes 80 01.
    if (ok && mme_group_id >= 0) {
        const uint8_t g[2] = {(uint8_t)(mme_group_id >> 8), (uint8_t)mme_group_id};
        ok = add_octets(ies, S1AP_IE_MME_GROUP_ID, asn1_type_s1ap_MME_Group_ID, g, 2, 1) == 0;
    }
    if (ok && ue_usage_type >= 0)
        ok = add_enum(ies, S1AP_IE_UE_USAGE_TYPE, asn1_type_s1ap_UE_Usage_Type,
                      (uint32_t)ue_usage_type, 1) == 0;
    if (ok && ue->ce_mode_b)
        ok = add_enum(ies, S1AP_IE_CE_MODE_B_SUPPORT_INDICATOR,
                      asn1_type_s1ap_CE_mode_B_SupportIndicator, 0, 1) == 0; // supported
    if (ok && dcn_id >= 0)
        ok = add_enum(ies, S1AP_IE_DCN_ID, asn1_type_s1ap_DCN_ID, (uint32_t)dcn_id, 1) == 0;
    // The early data transmission of an NB-IoT UE.
    if (ok && ue->c.type == UE_TYPE_NBIOT && nb_ue(&ue->c)->edt)
        ok = add_enum(ies, S1AP_IE_EDT_SESSION, asn1_type_s1ap_EDT_Session, 0, 1) == 0; // true
    if (ok && cell && cell->ueinfo_extension) {
        // Before a serving cell exists there is no measured uplink SNR, so a fixed low value is
        // converted instead.
        const UeServCell *sc = ue->c.serv_cell_count ? ue->c.serv_cells[0] : nullptr;
        const int snr = s1ap_snr_field(sc ? (double)sc->ul_snr : -63.5);
        ok = s1ap_add_ue_information_extension(ies, ue->ra_ta, snr) == 0;
    }
    if (!ok)
        return build_failed(ue, pdu, "initial UE message");
    // The PDU is gone after this call whatever the result, so the error path must not go through
    // build_failed, which would free it again.
    if (ue_s1ap_send(ue, pdu) < 0)
        return -1;
    // From now on the MME may hold a context for the UE (every E-UTRA UE,
    // NB-IoT ones too): its release goes through the MME.
    ue->cn_ctx = 1;
    return 0;
}

int
enb_send_s1ap_uplink_nas_transport(LteUeCtx *ue, const uint8_t *nas, int len)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_UPLINK_NAS_TRANSPORT,
                                      asn1_type_s1ap_UplinkNASTransport, 1);
    if (!pdu)
        return build_failed(ue, pdu, "uplink NAS transport");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // The cell and tracking area are read from the UE's current cell at each call, so the MME
    // learns of a cell change with the next NAS message.
    if (s1ap_add_ue_ids(ies, ue, 0) < 0 || s1ap_add_nas_pdu(ies, nas, len, 0) < 0 ||
        s1ap_add_ue_cgi(ies, ue, 1) < 0 || s1ap_add_ue_tai(ies, ue, 1) < 0)
        return build_failed(ue, pdu, "uplink NAS transport");
    return ue_s1ap_send(ue, pdu);
}

// Reports the outcome of each E-RAB and opens the tunnels of those admitted. It also changes
// state: bearers may be marked failed or freed, and a setup with no surviving bearer turns into a
// failure message with -1 returned.
int
enb_send_s1ap_initial_context_setup_response(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_SUCCESSFUL_OUTCOME, S1AP_PROC_INITIAL_CONTEXT_SETUP,
                                      asn1_type_s1ap_InitialContextSetupResponse, 0);
    if (!pdu)
        return build_failed(ue, pdu, "initial context setup response");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = s1ap_add_ue_ids(ies, ue, 1) == 0;
    // The setup list is attached while still empty, which places it ahead of the failed list; its
    // count decides further down whether the procedure succeeded.
    auto *setup = ok ? static_cast<S1ap_E_RABSetupListCtxtSURes *>(
                               s1ap_add_ie(ies, S1AP_IE_E_RAB_SETUP_LIST_CTXT_SU_RES,
                                           asn1_type_s1ap_E_RABSetupListCtxtSURes, 1))
                     : nullptr;
    ok = setup != nullptr;
    // Created with the first failed bearer, because the failed list must not be present without
    // entries.
    S1ap_E_RABList *failed = nullptr;
    const struct sockaddr_storage *local = erab_local_address(&ue->c, ue->cn_node);
    // Cause of the overall failure when no bearer arrives here already marked as failed. Otherwise
    // the last such bearer's cause replaces it.
    int last_cause = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
    Erab *e, *t;
    // The deletion-tolerant iteration is required because enb_erab_free can remove the current
    // entry.
    list_for_each_entry_safe(e, t, &ue->c.erab_list, link)
    {
        if (!ok)
            break;
        if (e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_FAILED)
            last_cause = e->release_cause;
        if (e->type != CN_BEARER_MME)
            continue;
        // Admitted: marked by this setup, or already established.
        const bool admitted =
                e->proc_state == ERAB_STATE_SETUP || e->proc_state == ERAB_STATE_IDLE;
        // The tunnel has to be open before its TEID is read below. Without a local address the
        // test short-circuits and each admitted bearer is failed.
        if (admitted && (!local || erab_open_tunnel(&ue->c, e) < 0)) {
            // Without a downlink tunnel the bearer cannot carry data.
            e->proc_state = ERAB_STATE_FAILED;
            e->release_cause = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
        }
        // The state is tested again instead of reusing admitted, since the block above may just
        // have moved the bearer to the failed state.
        if (e->proc_state == ERAB_STATE_SETUP || e->proc_state == ERAB_STATE_IDLE) {
            auto *it = static_cast<S1ap_E_RABSetupItemCtxtSURes *>(
                    tvk_mallocz(sizeof(S1ap_E_RABSetupItemCtxtSURes)));
            it->e_RAB_ID = e->erab_id;
            ok = s1ap_set_gtp_endpoint(&it->transportLayerAddress, &it->gTP_TEID,
                                       local,
                                       static_cast<const GtpuTunnel *>(e->tunnel[0])->teid) == 0;
            if (!ok) {
                // The item is not yet part of the list, so freeing the PDU would not release it.
                asn1_free_value(asn1_type_s1ap_E_RABSetupItemCtxtSURes, it);
                break;
            }
            ok = s1ap_ie_list_append(reinterpret_cast<ApIeList *>(setup), it,
                                     S1AP_IE_E_RAB_SETUP_ITEM_CTXT_SU_RES,
                                     asn1_type_s1ap_E_RABSetupItemCtxtSURes, 1) == 0;
        } else if (e->proc_state == ERAB_STATE_FAILED) {
            // Example: of bearers 5 and 6, if 6 gets no tunnel, 5 goes in the setup list and 6
            // here with its own cause, and the message is still a successful outcome.
            if (!failed)
                failed = static_cast<S1ap_E_RABList *>(
                        s1ap_add_ie(ies, S1AP_IE_E_RAB_FAILED_TO_SETUP_LIST_CTXT_SU_RES,
                                    asn1_type_s1ap_E_RABList, 1));
            ok = failed != nullptr;
            if (ok) {
                auto *it = static_cast<S1ap_E_RABItem *>(tvk_mallocz(sizeof(S1ap_E_RABItem)));
                it->e_RAB_ID = e->erab_id;
                it->cause.choice = S1AP_CAUSE_GROUP_RADIO_NETWORK;
                it->cause.u.radioNetwork = (uint32_t)e->release_cause;
                ok = s1ap_ie_list_append(reinterpret_cast<ApIeList *>(failed), it,
                                         S1AP_IE_E_RAB_ITEM, asn1_type_s1ap_E_RABItem, 1) == 0;
            }
            // Freed only after its identity and cause were copied to the item. A failed bearer
            // that still has a radio bearer stays in the list.
            if (!e->drb)
                enb_erab_free(&ue->c, e);
        }
    }
    // Run after the loop because the loop can remove bearers.
    ue_update_ambr(ue);
    // No E-RAB could be set up: the procedure fails as a whole (TS 36.413
    // 8.3.1.3); the response's list is SIZE (1..256).
    if (ok && !setup->count && ue->cn_node) {
        // The response is dropped before the failure is sent. The report points at the local
        // enb_id, which works because the failure is built and sent before this function returns.
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        S1apErrorReport r;
        memset(&r, 0, sizeof(r));
        const uint32_t enb_id = (uint32_t)ue->c.enb_ue_id;
        r.enb_ue_id = &enb_id;
        r.mme_ue_id = ue->mme_ue_id_known ? &ue->mme_ue_id : nullptr;
        r.cause_group = S1AP_CAUSE_GROUP_RADIO_NETWORK;
        r.cause_value = (uint32_t)last_cause;
        enb_send_s1ap_initial_context_setup_failure(ue->cn_node, ue_s1ap_stream(ue), &r);
        return -1;
    }
    // The order of the tests matters: setup can be null when ok is false, and is then not
    // dereferenced.
    if (!ok || !setup->count)
        return build_failed(ue, pdu, "initial context setup response");
    return ue_s1ap_send(ue, pdu);
}

// A failure message of @p code: both identities of the report (ignore),
// Cause, and diagnostics limited to the IE list when it has entries.
static void
send_failure(CnNode *node, uint16_t stream, int code, const ASN1Type *type,
             const S1apErrorReport *r)
{
    // Works from the node and report alone, so a request can be refused even when no UE was found.
    // An identity missing from the report is sent as 0.
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_UNSUCCESSFUL_OUTCOME, code, type, 0);
    if (!pdu)
        return;
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = s1ap_add_mme_ue_s1ap_id(ies, r->mme_ue_id ? *r->mme_ue_id : 0, 1) == 0 &&
              s1ap_add_enb_ue_s1ap_id(ies, r->enb_ue_id ? *r->enb_ue_id : 0, 1) == 0 &&
              add_cause(ies, (int)r->cause_group, (int)r->cause_value, 1) == 0;
    if (ok && r->diag_present && r->diag.ie_count > 0) {
        // Just the IE entries are copied; the procedure code, triggering message and criticality
        // flags stay zero and are therefore left out of the diagnostics.
        ApCritDiag d = {};
        d.ie_count = r->diag.ie_count;
        memcpy(d.ies, r->diag.ies, sizeof(d.ies));
        ok = s1ap_add_criticality_diagnostics(ies, &d) == 0;
    }
    if (!ok) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return;
    }
    // The stream comes from the caller and may exceed what this association offers.
    if (node->out_streams && stream >= node->out_streams)
        stream = (uint16_t)(node->out_streams - 1);
    enb_send_s1ap_pdu(node, pdu, stream);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
}

void
enb_send_s1ap_initial_context_setup_failure(CnNode *node, uint16_t stream,
                                            const S1apErrorReport *r)
{
    send_failure(node, stream, S1AP_PROC_INITIAL_CONTEXT_SETUP,
                 asn1_type_s1ap_InitialContextSetupFailure, r);
}

void
enb_send_s1ap_ue_context_modification_failure(CnNode *node, uint16_t stream,
                                              const S1apErrorReport *r)
{
    send_failure(node, stream, S1AP_PROC_UE_CONTEXT_MODIFICATION,
                 asn1_type_s1ap_UEContextModificationFailure, r);
}

// Asks the MME to release the UE; the UE itself is not released here. The cause group and value
// must belong together, as for add_cause.
int
enb_send_s1ap_ue_context_release_request(LteUeCtx *ue, int cause_group, int cause_value)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_UE_CONTEXT_RELEASE_REQUEST,
                                      asn1_type_s1ap_UEContextReleaseRequest, 1);
    if (!pdu)
        return build_failed(ue, pdu, "UE context release request");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    if (s1ap_add_ue_ids(ies, ue, 0) < 0 || add_cause(ies, cause_group, cause_value, 1) < 0)
        return build_failed(ue, pdu, "UE context release request");
    const int ret = ue_s1ap_send(ue, pdu);
    // The guard timer covers an MME that does not answer. It starts only if the request was handed
    // over, and milliseconds can be added to tti because an LTE TTI lasts 1 ms.
    if (ret == 0)
        lte_timer_start(&ue->c.release_timer, ue->c.enb->tti + UE_RELEASE_GUARD_MS);
    return ret;
}

int
enb_send_s1ap_ue_capability_info_indication(LteUeCtx *ue, const uint8_t *cap, int cap_len,
                                            const uint8_t *paging, int paging_len)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_UE_CAPABILITY_INFO_INDICATION,
                                      asn1_type_s1ap_UECapabilityInfoIndication, 1);
    if (!pdu)
        return build_failed(ue, pdu, "UE capability info indication");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = s1ap_add_ue_ids(ies, ue, 0) == 0 &&
              add_octets(ies, S1AP_IE_UE_RADIO_CAPABILITY, asn1_type_s1ap_UERadioCapability, cap,
                         cap_len, 1) == 0;
    // The paging capability is optional and left out when null or empty, whereas the radio
    // capability is added even with zero length.
    if (ok && paging && paging_len > 0)
        ok = add_octets(ies, S1AP_IE_UE_RADIO_CAPABILITY_FOR_PAGING,
                        asn1_type_s1ap_UERadioCapabilityForPaging, paging, paging_len, 1) == 0;
    // Either the UE's own indication or its bandwidth-reduced operation is enough; index 0 is the
    // indication's first value.
    if (ok && (ue->lte_m_ind || ue->br))
        ok = add_enum(ies, S1AP_IE_LTE_M_INDICATION, asn1_type_s1ap_LTE_M_Indication, 0, 1) == 0;
    if (!ok)
        return build_failed(ue, pdu, "UE capability info indication");
    return ue_s1ap_send(ue, pdu);
}

int
enb_send_s1ap_location_report(LteUeCtx *ue, int event_type)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_LOCATION_REPORT,
                                      asn1_type_s1ap_LocationReport, 1);
    if (!pdu)
        return build_failed(ue, pdu, "location report");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    bool ok = s1ap_add_ue_ids(ies, ue, 0) == 0 && s1ap_add_ue_cgi(ies, ue, 1) == 0 &&
              s1ap_add_ue_tai(ies, ue, 0) == 0;
    if (ok) {
        auto *rt = static_cast<S1ap_RequestType *>(
                s1ap_add_ie(ies, S1AP_IE_REQUEST_TYPE, asn1_type_s1ap_RequestType, 1));
        ok = rt != nullptr;
        if (rt) {
            // The caller passes the index of the S1AP event type directly; it is not translated or
            // range-checked.
            rt->eventType = (uint32_t)event_type;
            rt->reportArea = 0; // ecgi
        }
    }
    if (!ok)
        return build_failed(ue, pdu, "location report");
    // Kept in the same 28-bit form as the CGI just added, so a comparison with a cell identity
    // must apply the same mask. The value always fits the signed field.
    ue->loc_report_cell = (int32_t)(ue->c.cell_common->cell_identity & 0xFFFFFFF);
    return ue_s1ap_send(ue, pdu);
}

int
enb_send_s1ap_nas_delivery_indication(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_NAS_DELIVERY_INDICATION,
                                      asn1_type_s1ap_NASDeliveryIndication, 1);
    // The message consists of the two identities alone. The null test comes first, so s1ap_pdu_ies
    // is not called without a PDU.
    if (!pdu || s1ap_add_ue_ids(s1ap_pdu_ies(pdu), ue, 0) < 0)
        return build_failed(ue, pdu, "NAS delivery indication");
    return ue_s1ap_send(ue, pdu);
}

int
enb_send_s1ap_enb_cp_relocation_indication(LteUeCtx *ue, uint32_t ul_nas_mac,
                                           uint32_t ul_nas_count)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_ENB_CP_RELOCATION_INDICATION,
                                      asn1_type_s1ap_ENBCPRelocationIndication, 0);
    if (!pdu)
        return build_failed(ue, pdu, "eNB CP relocation indication");
    ApIeList *ies = s1ap_pdu_ies(pdu);
    // No MME identity is included: the S-TMSI is what identifies the UE to the MME here.
    bool ok = s1ap_add_enb_ue_s1ap_id(ies, (uint32_t)ue->c.enb_ue_id & ENB_UE_ID_MASK, 0) == 0 &&
              add_s_tmsi(ies, ue->mmec, ue->m_tmsi, 0) == 0 && s1ap_add_ue_cgi(ies, ue, 1) == 0 &&
              s1ap_add_ue_tai(ies, ue, 1) == 0;
    if (ok) {
        auto *sec = static_cast<S1ap_UL_CP_SecurityInformation *>(
                s1ap_add_ie(ies, S1AP_IE_UL_CP_SECURITY_INFORMATION,
                            asn1_type_s1ap_UL_CP_SecurityInformation, 0));
        // Only the low 16 bits of the MAC and the low 5 bits of the count are sent. A NAS count of
        // 37 goes out as 5, since 37 & 31 = 5.
        ok = sec && set_bit_string(&sec->ul_NAS_MAC, 16, ul_nas_mac & 0xFFFF) == 0 &&
             set_bit_string(&sec->ul_NAS_Count, 5, ul_nas_count & 0x1F) == 0;
    }
    if (!ok)
        return build_failed(ue, pdu, "eNB CP relocation indication");
    return ue_s1ap_send(ue, pdu);
}

int
enb_send_s1ap_retrieve_ue_information(LteUeCtx *ue)
{
    S1ap_S1AP_PDU *pdu = s1ap_new_pdu(AP_INITIATING_MESSAGE, S1AP_PROC_RETRIEVE_UE_INFORMATION,
                                      asn1_type_s1ap_RetrieveUEInformation, 0);
    if (!pdu || add_s_tmsi(s1ap_pdu_ies(pdu), ue->mmec, ue->m_tmsi, 0) < 0)
        return build_failed(ue, pdu, "retrieve UE information");
    // Sent directly on stream 0 instead of through ue_s1ap_send, which would pick the UE's stream.
    // This function therefore frees the PDU itself on both paths.
    if (!ue->cn_node) {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
        return -1;
    }
    enb_send_s1ap_pdu(ue->cn_node, pdu, 0);
    asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    return 0;
}

/* ---- UE functions ---- */

bool
ue_has_active_bearer(const UECommon *ue)
{
    if (list_empty(&ue->erab_list))
        return false;
    // The running procedure is read from LTE contexts only. Other UE types keep NONE, so for them
    // a non-empty bearer list is enough to return true.
    int proc = CN_BEARER_PROC_NONE;
    if (ue->type == UE_TYPE_LTE)
        proc = reinterpret_cast<const LteUeCtx *>(ue)->cn_bearer_proc_type;
    // During the initial context setup no bearer counts as active, whatever its state.
    if (proc == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP ||
        proc == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)
        return false;
    if (proc == CN_BEARER_PROC_NONE)
        return true;
    // The bearers being set up by the running procedure do not count yet; the
    // two NGAP session procedures that touch QoS flows count as adding.
    const bool adding = proc == CN_BEARER_PROC_ERAB_SETUP ||
                        proc == CN_BEARER_PROC_PDU_SESSION_SETUP ||
                        proc == CN_BEARER_PROC_PDU_SESSION_RELEASE;
    const Erab *e;
    list_for_each_entry(e, &ue->erab_list, link)
    {
        if (e->type != CN_BEARER_MME)
            return true; // PDU sessions keep their own states
        // Example: during an E-RAB setup, a lone bearer in the setup state gives false, but an
        // idle one beside it gives true. Under a procedure that does not add bearers, the setup
        // state counts as active too.
        if (e->proc_state == ERAB_STATE_IDLE ||
            (e->proc_state == ERAB_STATE_SETUP && !adding))
            return true;
    }
    return false;
}

int
ue_new_dl_dcch_queue(UECommon *ue)
{
    return ue_defer_dl_dcch(ue);
}

// Pointers and counts are reset together, so the function can be called repeatedly and readers see
// either a complete list or none.
void
ue_free_handover_restriction(LteUeCtx *ue)
{
    tvk_free(ue->ho_restriction);
    ue->ho_restriction = nullptr;
    ue->ho_restriction_len = 0;
    tvk_free(ue->forbidden_tas);
    ue->forbidden_tas = nullptr;
    ue->forbidden_ta_count = 0;
}

void
ue_s1ap_free(LteUeCtx *ue)
{
    ue_free_handover_restriction(ue);
    ue_s1_ho_free(ue);
}

// Keeps the list in two forms: re-encoded bytes, which outlive the decoded PDU, and a flat table
// of forbidden areas. The old list is dropped first, so if encoding fails the UE is left with
// none.
int
ue_set_handover_restriction_list(LteUeCtx *ue, const void *value)
{
    const auto *hrl = static_cast<const S1ap_HandoverRestrictionList *>(value);
    ue_free_handover_restriction(ue);
    uint8_t *bytes = nullptr;
    const int64_t n = asn1_aper_encode(&bytes, asn1_type_s1ap_HandoverRestrictionList, hrl);
    if (n < 0) {
        asn1_free(bytes);
        return -1;
    }
    // At least one byte is requested so that an empty encoding still yields a pointer distinct
    // from "no list".
    ue->ho_restriction = static_cast<uint8_t *>(tvk_malloc((size_t)(n ? n : 1)));
    memcpy(ue->ho_restriction, bytes, (size_t)n);
    ue->ho_restriction_len = (int32_t)n;
    asn1_free(bytes);
    if (hrl->forbiddenTAs_present) {
        // Upper bound for the table, summed over the PLMNs and then capped. Malformed entries are
        // counted as well, so the table may end up partly unused.
        uint64_t total = 0;
        for (uint64_t i = 0; i < hrl->forbiddenTAs.count; i++)
            total += hrl->forbiddenTAs.elems[i].forbiddenTACs.count;
        if (total > UE_FORBIDDEN_TA_MAX)
            total = UE_FORBIDDEN_TA_MAX;
        if (total) {
            ue->forbidden_tas =
                    static_cast<UeForbiddenTa *>(tvk_malloc(sizeof(UeForbiddenTa) * total));
            for (uint64_t i = 0; i < hrl->forbiddenTAs.count; i++) {
                const S1ap_ForbiddenTAs_Item *it = &hrl->forbiddenTAs.elems[i];
                if (it->pLMN_Identity.len != 3)
                    continue;
                // The count continues across PLMNs, so the bound holds for the whole table. With 3
                // and 2 area codes total is 5; if one code has a bad length, forbidden_ta_count
                // ends at 4.
                for (uint64_t k = 0; k < it->forbiddenTACs.count &&
                                     (uint64_t)ue->forbidden_ta_count < total;
                     k++) {
                    if (it->forbiddenTACs.elems[k].len != 2)
                        continue;
                    UeForbiddenTa *f = &ue->forbidden_tas[ue->forbidden_ta_count++];
                    ap_get_plmn(f->plmn, &it->pLMN_Identity);
                    f->tac = (uint16_t)get_octet_string(&it->forbiddenTACs.elems[k]);
                }
            }
        }
    }
    // The NR restrictions apply when the list's serving PLMN is the UE's.
    uint8_t serving[3] = {};
    if (hrl->servingPLMN.len == 3)
        ap_get_plmn(serving, &hrl->servingPLMN);
    if (hrl->servingPLMN.len == 3 && !memcmp(serving, ue->plmn, 3)) {
        const auto *ext = hrl->iE_Extensions_present
                                  ? reinterpret_cast<const ApIeList *>(&hrl->iE_Extensions)
                                  : nullptr;
        if (ext) {
            const auto *eps = static_cast<const uint32_t *>(
                    s1ap_find_ie(ext, S1AP_IE_NR_RESTRICTION_IN_EPS_AS_SECONDARY_RAT,
                                 asn1_type_s1ap_NRrestrictioninEPSasSecondaryRAT));
            const auto *fivegs = static_cast<const uint32_t *>(
                    s1ap_find_ie(ext, S1AP_IE_NR_RESTRICTION_IN_5GS,
                                 asn1_type_s1ap_NRrestrictionin5GS));
            // Presence of the IE sets the restriction and its value is not looked at; an extension
            // list without the IE clears it. ue_set_nr_security_capabilities depends on the EPS
            // flag.
            ue->nr_restricted_eps = eps ? 1 : 0;
            ue->nr_restricted_5gs = fivegs ? 1 : 0;
        }
    }
    return 0;
}

int
ue_set_masked_imeisv(LteUeCtx *ue, const void *value)
{
    const auto *b = static_cast<const ASN1BitString *>(value);
    // The length is in bits, so 64 guarantees the eight bytes read below. A rejected value leaves
    // the stored one untouched.
    if (b->len != 64 || !b->buf)
        return -1;
    uint64_t v = 0;
    // First byte ends up most significant: 01 02 03 04 05 06 07 08 becomes 0x0102030405060708.
    for (int i = 0; i < 8; i++)
        v = v << 8 | b->buf[i];
    ue->masked_imeisv = v;
    ue->masked_imeisv_present = 1;
    return 0;
}

// The 16-bit algorithm bitmap of a BIT STRING (the first bit is bit 15).
static uint16_t
algo_bits(const ASN1BitString *b)
{
    // A first byte of C0 gives 0xC000. Strings shorter than 16 bits leave the low bits zero, and
    // bits beyond the sixteenth are ignored.
    uint16_t v = 0;
    for (uint64_t i = 0; i < 16 && i < b->len; i++)
        if (b->buf[i / 8] & (0x80 >> (i % 8)))
            v |= (uint16_t)(0x8000 >> i);
    return v;
}

void
ue_set_nr_security_capabilities(LteUeCtx *ue, const void *value)
{
    const auto *c = static_cast<const S1ap_NRUESecurityCapabilities *>(value);
    // The restriction must already be up to date here, so when a message carries both, the
    // handover restriction list has to be applied before these capabilities.
    if (ue->nr_restricted_eps || !ue->c.enb->en_dc_support)
        return;
    ue->nr_sec_present = 1;
    ue->nr_sec_enc_algos = algo_bits(&c->nRencryptionAlgorithms);
    ue->nr_sec_int_algos = algo_bits(&c->nRintegrityProtectionAlgorithms);
    // The algorithms are copied to the linked peer so both contexts agree. Peers of another type
    // are skipped because they have no LTE view to write to.
    UECommon *peer = ue_get_nr_peer(&ue->c);
    if (peer && peer->type == UE_TYPE_LTE) {
        LteUeCtx *p = lte_ue(peer);
        p->nr_sec_present = 1;
        p->nr_sec_enc_algos = ue->nr_sec_enc_algos;
        p->nr_sec_int_algos = ue->nr_sec_int_algos;
    }
}

// Overwrites the previous set without condition, unlike the NR capabilities, which depend on EN-DC
// support and restrictions.
void
ue_store_security_capabilities(LteUeCtx *ue, const S1ap_UESecurityCapabilities *c)
{
    ue->sec_caps_present = 1;
    ue->sec_caps_eea = algo_bits(&c->encryptionAlgorithms);
    ue->sec_caps_eia = algo_bits(&c->integrityProtectionAlgorithms);
}

// Returns an index into the cell's redirect table, or -1 if the table is empty. An entry matching
// the UE's registered location area wins; otherwise the first entry is the default.
int
cell_find_csfb_target(const LteCell *cell, const LteUeCtx *ue)
{
    if (cell->rrc_redirect_count <= 0)
        return -1;
    if (ue->registered_lai_present) {
        for (int i = 0; i < cell->rrc_redirect_count; i++) {
            const LteRrcRedirect *r = &cell->rrc_redirect[i];
            // PLMN and LAC must both match, and the first match is taken. With LACs 7 and 9 at
            // indexes 1 and 2, a UE registered in 9 gets 2 and one registered in 5 falls back to
            // 0.
            if (r->has_plmn_lac && !memcmp(r->plmn, ue->registered_lai_plmn, 3) &&
                r->lac == ue->registered_lac)
                return i;
        }
    }
    return 0;
}

/* ---- Installation ---- */

static RrcInitialUeMessageFn rrc_initial_ue_message;
// Declared through the hook's function type, which ties the definition below to the signature the
// caller expects.
static UeCapSendFn s1ap_ue_cap_send;

// RRC's entry point for the first NAS message of an EPC UE. Contexts bound for the 5G core and
// nodes that are not an MME are declined with -1.
static int
rrc_initial_ue_message(LteUeCtx *ue, CnNode *cn, const uint8_t *nas, int nas_len)
{
    if (ue->c.cn_5gc || !cn || cn->type != CN_TYPE_MME)
        return -1;
    // The binding must precede the send, which reads cn_node. The MME identity is forgotten
    // because one from an earlier association has no meaning at this MME.
    ue->cn_node = cn;
    ue->mme_ue_id_known = 0;
    if (enb_send_s1ap_initial_ue_message(ue, nas, nas_len, -1, -1, ue->dcn_id) < 0)
        return -1;
    ue->cn_ctx = 1;
    return 0;
}

// Adapter between the capability hook and the sender. The opaque pointer is not needed, since the
// UE context leads to its MME.
static int
s1ap_ue_cap_send(void *, UECommon *c, const uint8_t *cap, int cap_len, const uint8_t *paging,
                 int paging_len)
{
    LteUeCtx *ue = epc_lte_ue(c);
    if (!ue || !ue->cn_node)
        return -1;
    return enb_send_s1ap_ue_capability_info_indication(ue, cap, cap_len, paging, paging_len);
}

// Releases every UE of the association after forgetting its MME UE S1AP ID.
static void
host_release_cn_ues(void *opaque, CnNode *node)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    auto release_in = [node](CellCommon *cell) {
        UECommon *c, *t;
        // Releasing a UE may take it off the cell's list, hence the iteration that fetches the
        // next entry in advance.
        list_for_each_entry_safe(c, t, &cell->ue_list, link)
        {
            LteUeCtx *ue = epc_lte_ue(c);
            if (!ue || ue->cn_node != node)
                continue;
            // Both fields are cleared before the release starts, because a UE with cn_ctx set is
            // released through the MME, and this association is being given up.
            ue->mme_ue_id_known = 0;
            ue->cn_ctx = 0;
            // A UE already on its way out still loses its MME state above but does not get a
            // second release.
            if (!ue_is_being_removed(c))
                enb_send_rrc_connection_release(c);
        }
    };
    for (int i = 0; i < enb->lte_cell_count; i++)
        release_in(&enb->lte_cells[i]->cell_common);
    // The UEs of the NB-IoT carriers the association serves as well.
    for (ListHead *p = enb->nb_cell_list.next; p && p != &enb->nb_cell_list; p = p->next)
        release_in(list_entry(p, CellCommon, kind_link));
}

// Resets one UE named by the MME. A negative identity means it was not supplied, which is why the
// arguments are 64-bit: the full unsigned 32-bit range stays usable. Returns 1 when a UE was
// found, otherwise 0.
static int
host_reset_ue(void *opaque, CnNode *node, int64_t enb_ue_id, int64_t mme_ue_id,
              int load_balancing)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    LteUeCtx *ue = nullptr;
    if (enb_ue_id >= 0)
        ue = enb_s1ap_find_ue(enb, node, (uint32_t)enb_ue_id);
    // The MME identity is also tried when an eNB identity was supplied but matched no UE of this
    // association.
    if (!ue && mme_ue_id >= 0)
        ue = enb_find_ue_by_cn_ue_id(enb, node, (uint32_t)mme_ue_id);
    if (!ue)
        return 0;
    ue->mme_ue_id_known = 0;
    ue->cn_ctx = 0;
    // Set before the release call so that the reason is in place when the release is prepared.
    if (load_balancing)
        ue->rel.reason = UE_RELEASE_CAUSE_LOAD_BALANCING;
    if (!ue_is_being_removed(&ue->c))
        enb_send_rrc_connection_release(&ue->c);
    return 1;
}

// Connects this code to the S1AP host, the positioning code, the capability hook and RRC. It must
// run before UE messages are expected, as these hooks are how they reach the functions here.
void
enb_s1ap_ue_install(S1apHost *host, EnbCtx *enb)
{
    // host_release_cn_ues and host_reset_ue cast this pointer back to EnbCtx, so it must not be
    // set to another type.
    host->opaque = enb;
    host->ops.ue_pdu = enb_recv_s1ap_ue_pdu;
    host->ops.release_cn_ues = host_release_cn_ues;
    host->ops.reset_ue = host_reset_ue;
    enb_pos_s1ap_install(host);
    enb->ue_cap_send = s1ap_ue_cap_send;
    enb->ue_cap_send_opaque = enb;
    enb_rrc_set_initial_ue_message_fn(rrc_initial_ue_message);
}
