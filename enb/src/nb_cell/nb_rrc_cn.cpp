// NB-IoT UEs and the core network: the S1AP and NGAP answers that end the
// short waits of an establishment (early data, control-plane
// reestablishment, UE information), the release with redirection, and the
// hooks the S1AP and NGAP UE signalling call for NB-IoT UEs.
#include "../ngap/ngap_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/s1ap_ue.h"
#include "libcutils/alloc.h"
#include "network/ngap.h"
#include "network/s1ap.h"

#include <string.h>

namespace
{

// S1AP IE identities read here.
enum {
    IE_S_TMSI = 96,
    IE_UE_RADIO_CAPABILITY = 74,
    IE_MASKED_IMEISV = 192,
    IE_DL_CP_SECURITY_INFORMATION = 253,
    IE_END_INDICATION = 280,
};

// NGAP IE identities read here.
enum {
    NG_IE_DL_CP_SECURITY_INFORMATION = 212,
    NG_IE_END_INDICATION = 226,
};

// S1AP radio-network causes used here.
enum {
    CAUSE_RN_RELEASE_EUTRAN_REASON = 3,
};

// The End Indication value that closes an early data transmission at once. Another value, or no
// End Indication at all, leads to a connection set-up in edt_end.
constexpr uint32_t kNoFurtherData = 0;

// The result is untyped: each caller casts it to the C structure that matches @p type, so the
// identity, the ASN.1 type and the cast have to be changed together. Callers treat null as an
// absent IE.
const void *
find_ie(const void *pdu, int id, const ASN1Type *type)
{
    return s1ap_find_ie(s1ap_pdu_ies(static_cast<const S1ap_S1AP_PDU *>(pdu)), id, type);
}

const void *
find_ng_ie(const void *pdu, int id, const ASN1Type *type)
{
    return ngap_find_ie(ngap_pdu_ies(static_cast<const Ngap_NGAP_PDU *>(pdu)), id, type);
}

// Runs before an answer is acted on. Once cn_wait is NB_CN_WAIT_NONE, a second answer from the
// core network no longer passes the tests on cn_wait and cannot answer the UE twice.
void
end_wait(NbUeCtx *ue)
{
    lte_timer_stop(&ue->cn_wait_timer);
    ue->cn_wait = NB_CN_WAIT_NONE;
}

// Reads the octets most significant first and stops after four: 12 34 56 78 gives 0x12345678, and
// an empty string gives 0.
uint32_t
octets_value(const ASN1OctetString *o)
{
    uint32_t v = 0;
    for (uint64_t i = 0; i < o->len && i < 4; i++)
        v = (v << 8) | o->buf[i];
    return v;
}

} // namespace

// Accepts null. Each carrier is released with the ASN.1 type it was duplicated with in
// nb_ue_release_with_redirect, before the structure that points to it.
void
nb_redirect_free(NbRedirect *r)
{
    if (!r)
        return;
    if (r->carrier)
        asn1_free_value(asn1_type_lte_rrc_CarrierFreq_NB_r13, r->carrier);
    if (r->carrier_v1430)
        asn1_free_value(asn1_type_lte_rrc_RedirectedCarrierInfo_NB_v1430, r->carrier_v1430);
    tvk_free(r);
}

namespace
{

// The end of an early data transmission, whatever the core network's form:
// @p end is its End Indication, or null.
void
edt_end(NbUeCtx *ue, const uint32_t *end, const uint8_t *nas, int nas_len, int ack_request)
{
    end_wait(ue);
    // Only an End Indication that is present and equal to 0 finishes here; the context is then
    // freed after NB_UE_FREE_DELAY_MS and not at once. A null @p end takes the fallback below.
    if (end && *end == kNoFurtherData) {
        enb_send_rrc_early_data_complete_nb(ue, nas, nas_len);
        ue_schedule_free(&ue->c, NB_UE_FREE_DELAY_MS);
        return;
    }
    // Further data: the early data transmission falls back to a connection.
    enb_send_rrc_connection_setup_nb(ue);
    // Deferral comes before queueing: the NAS PDU must wait until the UE has completed the set-up.
    // setup_complete flushes the queue when ue->edt is set.
    ue_defer_dl_dcch(&ue->c);
    if (nas && nas_len > 0)
        ue_queue_dl_dcch(&ue->c, nas, nas_len, (uint32_t)ack_request);
}

// The answer to a control-plane reestablishment: @p dl_nas_mac (16 bits) of
// its DL CP security information, or null.
void
cp_reest_end(NbUeCtx *ue, const ASN1BitString *dl_nas_mac)
{
    // The length test protects the read of the two MAC octets from dl_nas_mac->buf. A missing or
    // shorter MAC is answered with a reject.
    end_wait(ue);
    if (!dl_nas_mac || dl_nas_mac->len < 16) {
        enb_send_rrc_connection_reestablishment_reject_nb(ue);
        return;
    }
    enb_send_rrc_connection_reestablishment_nb(ue, 0, dl_nas_mac->buf);
    // Later DL-DCCH messages are held back until reest_complete matches the
    // NB_RRC_TRANS_REEST_NAS_MAC transaction and flushes them.
    ue_defer_dl_dcch(&ue->c);
}

// The UE of the NB-IoT carriers waiting for its UE information under @p key
// in map @p map (1 S1, 2 NG), or null.
NbUeCtx *
find_waiting(EnbCtx *enb, int map, const uint8_t key[8])
{
    // A null head means that the list was never set up; walking it would dereference null. A list
    // that is set up but empty points to itself and ends the loop at once.
    if (!enb->nb_cell_list.next)
        return nullptr;
    for (ListHead *p = enb->nb_cell_list.next; p != &enb->nb_cell_list; p = p->next) {
        NbCell *c = list_entry(p, NbCell, cell_common.kind_link);
        UECommon *u;
        list_for_each_entry(u, &c->cell_common.ue_list, link)
        {
            NbUeCtx *n = nb_ue(u);
            // The map is compared along with the key because S1 and NG lay out the same eight
            // octets differently. A UE whose wait has ended has map 0 and matches neither.
            if (u->type == UE_TYPE_NBIOT && n->s_tmsi_map == map && !memcmp(n->s_tmsi_key, key, 8))
                return n;
        }
    }
    return nullptr;
}

} // namespace

// Returns 1 when the message was consumed as the answer to an early data wait, and 0 when the UE
// was not waiting for one, so that the caller handles the message itself.
int
nb_edt_recv_s1ap_nas(NbUeCtx *ue, const void *s1ap_pdu, const uint8_t *nas, int nas_len,
                     int ack_request)
{
    if (ue->cn_wait != NB_CN_WAIT_EDT)
        return 0;
    edt_end(ue,
            static_cast<const uint32_t *>(
                    find_ie(s1ap_pdu, IE_END_INDICATION, asn1_type_s1ap_EndIndication)),
            nas, nas_len, ack_request);
    return 1;
}

// Same return convention as nb_edt_recv_s1ap_nas. A message without the security information still
// ends the wait: cp_reest_end gets null and rejects.
int
nb_cp_reest_recv_s1ap(NbUeCtx *ue, const void *s1ap_pdu)
{
    if (ue->cn_wait != NB_CN_WAIT_CP_REEST)
        return 0;
    const auto *sec = static_cast<const S1ap_DL_CP_SecurityInformation *>(find_ie(
            s1ap_pdu, IE_DL_CP_SECURITY_INFORMATION, asn1_type_s1ap_DL_CP_SecurityInformation));
    cp_reest_end(ue, sec ? &sec->dl_NAS_MAC : nullptr);
    return 1;
}

// The NG form passes 0 as the acknowledgement request, so a queued NAS PDU never asks for a
// delivery report on this path.
int
nb_edt_recv_ngap_nas(NbUeCtx *ue, const void *ngap_pdu, const uint8_t *nas, int nas_len)
{
    if (ue->cn_wait != NB_CN_WAIT_EDT)
        return 0;
    edt_end(ue,
            static_cast<const uint32_t *>(
                    find_ng_ie(ngap_pdu, NG_IE_END_INDICATION, asn1_type_ngap_EndIndication)),
            nas, nas_len, 0);
    return 1;
}

int
nb_cp_reest_recv_ngap(NbUeCtx *ue, const void *ngap_pdu)
{
    if (ue->cn_wait != NB_CN_WAIT_CP_REEST)
        return 0;
    const auto *sec = static_cast<const Ngap_DL_CP_SecurityInformation *>(find_ng_ie(
            ngap_pdu, NG_IE_DL_CP_SECURITY_INFORMATION, asn1_type_ngap_DL_CP_SecurityInformation));
    cp_reest_end(ue, sec ? &sec->dl_NAS_MAC : nullptr);
    return 1;
}

int
nb_ngap_dl_nas_hook(UECommon *ue, const void *ngap_pdu, const uint8_t *nas, int nas_len)
{
    if (ue->type != UE_TYPE_NBIOT)
        return 0;
    return nb_edt_recv_ngap_nas(nb_ue(ue), ngap_pdu, nas, nas_len);
}

// Tries both waits in turn. cn_wait holds a single value, so at most one of the two calls consumes
// the message. No NAS PDU is passed for this message, and with null and 0 edt_end queues nothing.
int
nb_ngap_conn_est_hook(UECommon *ue, const void *ngap_pdu)
{
    if (ue->type != UE_TYPE_NBIOT)
        return 0;
    NbUeCtx *nue = nb_ue(ue);
    if (nb_edt_recv_ngap_nas(nue, ngap_pdu, nullptr, 0))
        return 1;
    return nb_cp_reest_recv_ngap(nue, ngap_pdu);
}

int
nb_s1ap_dl_nas_hook(UECommon *ue, const void *s1ap_pdu, const uint8_t *nas, int nas_len,
                    int ack_request)
{
    if (ue->type != UE_TYPE_NBIOT)
        return 0;
    return nb_edt_recv_s1ap_nas(nb_ue(ue), s1ap_pdu, nas, nas_len, ack_request);
}

int
nb_s1ap_conn_est_hook(UECommon *ue, const void *s1ap_pdu)
{
    if (ue->type != UE_TYPE_NBIOT)
        return 0;
    NbUeCtx *nue = nb_ue(ue);
    if (nb_edt_recv_s1ap_nas(nue, s1ap_pdu, nullptr, 0, 0))
        return 1;
    return nb_cp_reest_recv_s1ap(nue, s1ap_pdu);
}

// Finds the waiting UE by its S-TMSI, stores what the core network knows about it and then sends
// the delayed connection set-up. A message that matches no waiting UE is dropped silently.
void
enb_recv_s1ap_ue_information_transfer(EnbCtx *enb, const void *s1ap_pdu)
{
    const auto *st =
            static_cast<const S1ap_S_TMSI *>(find_ie(s1ap_pdu, IE_S_TMSI, asn1_type_s1ap_S_TMSI));
    if (!st || st->mMEC.len != 1 || st->m_TMSI.len != 4 || !enb->nb_cell_list.next)
        return;
    // Key layout for S1: the MMEC, three zero octets, then the M-TMSI in network order. MMEC 0x12
    // with M-TMSI 0x11223344 gives 12 00 00 00 11 22 33 44.
    uint8_t key[8] = {st->mMEC.buf[0], 0, 0, 0};
    const uint32_t m_tmsi = octets_value(&st->m_TMSI);
    memcpy(key + 4, st->m_TMSI.buf, 4);
    NbUeCtx *found = find_waiting(enb, 1, key);
    if (!found || found->cn_wait != NB_CN_WAIT_UE_INFO || found->l.m_tmsi != m_tmsi)
        return;
    end_wait(found);
    // Takes the UE out of find_waiting, which is only asked for maps 1 and 2.
    found->s_tmsi_map = 0;
    // The capabilities are stored before the set-up goes out. The result is not tested: a
    // capability that does not decode does not hold up the connection.
    if (const auto *cap = static_cast<const ASN1OctetString *>(
                find_ie(s1ap_pdu, IE_UE_RADIO_CAPABILITY, asn1_type_s1ap_UERadioCapability)))
        nb_ue_set_radio_capability(found, cap->buf, (int)cap->len);
    if (const auto *m = find_ie(s1ap_pdu, IE_MASKED_IMEISV, asn1_type_s1ap_Masked_IMEISV))
        ue_set_masked_imeisv(&found->l, m);
    enb_send_rrc_connection_setup_nb(found);
}

void
enb_recv_ngap_ue_information_transfer(EnbCtx *enb, const void *ngap_pdu)
{
    const auto *st = static_cast<const Ngap_FiveG_S_TMSI *>(
            find_ng_ie(ngap_pdu, NG_IE_FIVE_G_S_TMSI, asn1_type_ngap_FiveG_S_TMSI));
    // The exact lengths are required because the key below is cut from these fields and reads four
    // TMSI octets directly.
    if (!st || st->aMFSetID.len != 10 || st->aMFPointer.len != 6 || st->fiveG_TMSI.len != 4)
        return;
    // Key layout for NG: the 10-bit AMF Set ID over two octets, the AMF Pointer, a zero, then the
    // 5G-TMSI. Set ID 0x2A5 gives 02 A5 as the first two octets.
    const uint32_t set_id = get_bit_string(&st->aMFSetID);
    const uint8_t key[8] = {(uint8_t)(set_id >> 8),
                            (uint8_t)set_id,
                            (uint8_t)get_bit_string(&st->aMFPointer),
                            0,
                            st->fiveG_TMSI.buf[0],
                            st->fiveG_TMSI.buf[1],
                            st->fiveG_TMSI.buf[2],
                            st->fiveG_TMSI.buf[3]};
    NbUeCtx *found = find_waiting(enb, 2, key);
    if (!found || found->cn_wait != NB_CN_WAIT_UE_INFO)
        return;
    end_wait(found);
    found->s_tmsi_map = 0;
    // Every allowed slice must be served in the UE's tracking area.
    if (const auto *l = static_cast<const Ngap_AllowedNSSAI *>(
                find_ng_ie(ngap_pdu, NG_IE_ALLOWED_NSSAI, asn1_type_ngap_AllowedNSSAI))) {
        if (!ue_cell_supports_allowed_nssai(&found->c, l)) {
            ue_ng_log(&found->l, LOG_LEVEL_WARN,
                      "unsupported allowed S-NSSAI, reject RRC connection request\n");
            enb_send_rrc_connection_reject_nb(found);
            return;
        }
    }
    if (const auto *cap = static_cast<const ASN1OctetString *>(
                find_ng_ie(ngap_pdu, NG_IE_UE_RADIO_CAPABILITY, asn1_type_ngap_UERadioCapability)))
        nb_ue_set_radio_capability(found, cap->buf, (int)cap->len);
    // The masked IMEISV is kept as a 64-bit integer, so another length is ignored and the present
    // flag stays as it was.
    if (const auto *m = static_cast<const ASN1BitString *>(
                find_ng_ie(ngap_pdu, NG_IE_MASKED_IMEISV, asn1_type_ngap_MaskedIMEISV));
        m && m->len == 64) {
        found->l.ng_masked_imeisv = asn1_bit_string_to_int(m);
        found->l.ng_imeisv_present = 1;
    }
    enb_send_rrc_connection_setup_nb(found);
}

// With a null @p r the target is entry @p index of the cell's own redirection list; otherwise @p
// index is not read. Returns -1, without starting a release, when that entry does not exist.
int
nb_ue_release_with_redirect(NbUeCtx *ue, const NbRedirect *r, int index)
{
    if (!r) {
        const NbCell *cell = ue->rrc_cell;
        if (!cell || index < 0 || index >= cell->rrc_redirect_count)
            return -1;
        r = &cell->rrc_redirect[index];
    }
    // The UE keeps its own deep copy, which enb_send_rrc_connection_release_nb reads later. When
    // @p r already is that copy it must not be freed and duplicated from itself. If the allocation
    // fails, the release goes on without a redirection.
    if (r != ue->redirect) {
        nb_redirect_free(ue->redirect);
        NbRedirect *n = static_cast<NbRedirect *>(tvk_mallocz(sizeof(NbRedirect)));
        if (n) {
            if (r->carrier)
                n->carrier = asn1_dup_value(asn1_type_lte_rrc_CarrierFreq_NB_r13, r->carrier);
            if (r->carrier_v1430)
                n->carrier_v1430 = asn1_dup_value(asn1_type_lte_rrc_RedirectedCarrierInfo_NB_v1430,
                                                  r->carrier_v1430);
        }
        ue->redirect = n;
    }
    if (ue->c.cn_5gc)
        enb_trig_connection_release_nr(&ue->c, NGAP_CAUSE_RADIO_NETWORK, NGAP_RN_REDIRECTION);
    else
        enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                    CAUSE_RN_RELEASE_EUTRAN_REASON);
    return 0;
}
