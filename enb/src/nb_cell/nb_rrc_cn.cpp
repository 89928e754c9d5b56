// NB-IoT UEs and the core network: the S1AP answers that end the short
// waits of an establishment (early data, control-plane reestablishment, UE
// information), the release with redirection, and the hooks the S1AP UE
// signalling calls for NB-IoT UEs.
#include "common/asn1/lte_rrc.h"
#include "common/asn1/s1ap.h"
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

// S1AP radio-network causes used here.
enum {
    CAUSE_RN_RELEASE_EUTRAN_REASON = 3,
};

constexpr uint32_t kNoFurtherData = 0;

const void *
find_ie(const void *pdu, int id, const ASN1Type *type)
{
    return s1ap_find_ie(s1ap_pdu_ies(static_cast<const S1ap_S1AP_PDU *>(pdu)), id, type);
}

void
end_wait(NbUeCtx *ue)
{
    lte_timer_stop(&ue->cn_wait_timer);
    ue->cn_wait = NB_CN_WAIT_NONE;
}

uint32_t
octets_value(const ASN1OctetString *o)
{
    uint32_t v = 0;
    for (uint64_t i = 0; i < o->len && i < 4; i++)
        v = (v << 8) | o->buf[i];
    return v;
}

} // namespace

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

int
nb_edt_recv_s1ap_nas(NbUeCtx *ue, const void *s1ap_pdu, const uint8_t *nas, int nas_len,
                     int ack_request)
{
    if (ue->cn_wait != NB_CN_WAIT_EDT)
        return 0;
    end_wait(ue);
    const auto *end = static_cast<const uint32_t *>(
            find_ie(s1ap_pdu, IE_END_INDICATION, asn1_type_s1ap_EndIndication));
    if (end && *end == kNoFurtherData) {
        enb_send_rrc_early_data_complete_nb(ue, nas, nas_len);
        ue_schedule_free(&ue->c, NB_UE_FREE_DELAY_MS);
        return 1;
    }
    // Further data: the early data transmission falls back to a connection.
    enb_send_rrc_connection_setup_nb(ue);
    ue_defer_dl_dcch(&ue->c);
    if (nas && nas_len > 0)
        ue_queue_dl_dcch(&ue->c, nas, nas_len, (uint32_t)ack_request);
    return 1;
}

int
nb_cp_reest_recv_s1ap(NbUeCtx *ue, const void *s1ap_pdu)
{
    if (ue->cn_wait != NB_CN_WAIT_CP_REEST)
        return 0;
    end_wait(ue);
    const auto *sec = static_cast<const S1ap_DL_CP_SecurityInformation *>(find_ie(
            s1ap_pdu, IE_DL_CP_SECURITY_INFORMATION, asn1_type_s1ap_DL_CP_SecurityInformation));
    if (!sec || sec->dl_NAS_MAC.len < 16) {
        enb_send_rrc_connection_reestablishment_reject_nb(ue);
        return 1;
    }
    enb_send_rrc_connection_reestablishment_nb(ue, 0, sec->dl_NAS_MAC.buf);
    ue_defer_dl_dcch(&ue->c);
    return 1;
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

void
enb_recv_s1ap_ue_information_transfer(EnbCtx *enb, const void *s1ap_pdu)
{
    const auto *st =
            static_cast<const S1ap_S_TMSI *>(find_ie(s1ap_pdu, IE_S_TMSI, asn1_type_s1ap_S_TMSI));
    if (!st || st->mMEC.len != 1 || st->m_TMSI.len != 4 || !enb->nb_cell_list.next)
        return;
    uint8_t key[8] = {st->mMEC.buf[0], 0, 0, 0};
    const uint32_t m_tmsi = octets_value(&st->m_TMSI);
    memcpy(key + 4, st->m_TMSI.buf, 4);
    NbUeCtx *found = nullptr;
    for (ListHead *p = enb->nb_cell_list.next; p != &enb->nb_cell_list && !found; p = p->next) {
        NbCell *c = list_entry(p, NbCell, cell_common.kind_link);
        UECommon *u;
        list_for_each_entry(u, &c->cell_common.ue_list, link)
        {
            NbUeCtx *n = nb_ue(u);
            if (u->type == UE_TYPE_NBIOT && n->s_tmsi_map == 1 && !memcmp(n->s_tmsi_key, key, 8)) {
                found = n;
                break;
            }
        }
    }
    if (!found || found->cn_wait != NB_CN_WAIT_UE_INFO || found->l.m_tmsi != m_tmsi)
        return;
    end_wait(found);
    found->s_tmsi_map = 0;
    if (const auto *cap = static_cast<const ASN1OctetString *>(
                find_ie(s1ap_pdu, IE_UE_RADIO_CAPABILITY, asn1_type_s1ap_UERadioCapability)))
        nb_ue_set_radio_capability(found, cap->buf, (int)cap->len);
    if (const auto *m = find_ie(s1ap_pdu, IE_MASKED_IMEISV, asn1_type_s1ap_Masked_IMEISV))
        ue_set_masked_imeisv(&found->l, m);
    enb_send_rrc_connection_setup_nb(found);
}

int
nb_ue_release_with_redirect(NbUeCtx *ue, const NbRedirect *r, int index)
{
    if (!r) {
        const NbCell *cell = ue->rrc_cell;
        if (!cell || index < 0 || index >= cell->rrc_redirect_count)
            return -1;
        r = &cell->rrc_redirect[index];
    }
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
