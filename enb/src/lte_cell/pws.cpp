// Public warning system of the LTE cells: ETWS and CMAS notifications started
// and stopped by the core network's warning requests; the NGAP requests of
// the gNB association go to the NR cells.
#include "enb/lte_cell/pws.h"

#include "common/asn1/ngap.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nr_mac/nr_pws.h"
#include "network/ap.h"

#include <initializer_list>

namespace
{

enum {
    PWS_ETWS = 1,
    PWS_CMAS = 2
};

bool
eligible(const LteCell *cell, int cn_5gc)
{
    return !cn_5gc || cell->cell_common.plmn_5gc_count > 0;
}

// The cell broadcasts this very ETWS or CMAS message.
bool
on_air(const LteCell *cell, int kind, uint16_t id, uint16_t serial)
{
    if (!(cell->pws_active & kind) || !(cell->pws_ids_set & kind))
        return false;
    return kind == PWS_ETWS ? cell->pws_etws_id == id && cell->pws_etws_serial == serial
                            : cell->pws_cmas_id == id && cell->pws_cmas_serial == serial;
}

void
record_ids(LteCell *cell, int kind, uint16_t id, uint16_t serial)
{
    if (kind == PWS_ETWS) {
        cell->pws_etws_id = id;
        cell->pws_etws_serial = serial;
    } else {
        cell->pws_cmas_id = id;
        cell->pws_cmas_serial = serial;
    }
    cell->pws_ids_set |= (uint8_t)kind;
}

} // namespace

uint64_t
enb_pws_write_replace(EnbCtx *enb, const PwsRequest *r, int cn_5gc)
{
    // A concurrent warning repeated never, yet more than once: nothing.
    if (r->concurrent && r->repetition_period == 0 && r->n_broadcasts != 1)
        return 0;
    const bool etws = r->has_warning_type;
    const bool has_msg = r->contents && r->has_dcs;
    if (!etws && !has_msg)
        return 0;
    const int kind = etws ? PWS_ETWS : PWS_CMAS;
    // The secondary notification of a non-concurrent ETWS warning only when
    // it is broadcast at all.
    const bool secondary = etws && has_msg &&
                           (r->concurrent || (r->n_broadcasts != 0 &&
                                              (r->repetition_period != 0 || r->n_broadcasts == 1)));
    uint64_t mask = 0;
    for (int i = 0; i < enb->lte_cell_count && i < 64; i++) {
        LteCell *cell = enb->lte_cells[i];
        if (!eligible(cell, cn_5gc) || on_air(cell, kind, r->message_id, r->serial))
            continue;
        // A concurrent warning replaces only its own kind.
        bcch_pws_stop(cell, r->concurrent ? kind : PWS_ETWS | PWS_CMAS);
        if (!r->concurrent)
            cell->pws_ids_set = 0;
        record_ids(cell, kind, r->message_id, r->serial);
        int ret;
        if (etws) {
            ret = bcch_pws_etws_primary(cell, r->message_id, r->serial, r->warning_type,
                                        r->security, r->security_len);
            if (ret == 0 && secondary)
                ret = bcch_pws_etws_secondary(cell, r->message_id, r->serial, r->contents,
                                              r->contents_len, r->dcs) < 0
                              ? -1
                              : 0;
        } else {
            ret = bcch_pws_cmas(cell, r->message_id, r->serial, r->contents, r->contents_len,
                                r->dcs, r->coords, r->coords_len) < 0
                          ? -1
                          : 0;
        }
        if (ret == 0)
            mask |= 1ull << i;
    }
    return mask;
}

uint64_t
enb_pws_cancel(EnbCtx *enb, uint16_t message_id, uint16_t serial, int all, int cn_5gc)
{
    uint64_t mask = 0;
    for (int i = 0; i < enb->lte_cell_count && i < 64; i++) {
        LteCell *cell = enb->lte_cells[i];
        if (!eligible(cell, cn_5gc))
            continue;
        int kinds = 0;
        for (int kind : {PWS_ETWS, PWS_CMAS})
            if ((cell->pws_active & kind) && (all || on_air(cell, kind, message_id, serial)))
                kinds |= kind;
        if (!kinds)
            continue;
        bcch_pws_stop(cell, kinds);
        cell->pws_ids_set &= (uint8_t)~kinds;
        mask |= 1ull << i;
    }
    return mask;
}

uint64_t
enb_s1ap_warning(void *opaque, int kill, const S1ap_S1AP_PDU *request)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const ApIeList *ies = s1ap_pdu_ies(request);
    const auto *id = static_cast<const ASN1BitString *>(
            s1ap_find_ie(ies, 111, asn1_type_s1ap_MessageIdentifier));
    const auto *serial =
            static_cast<const ASN1BitString *>(s1ap_find_ie(ies, 112, asn1_type_s1ap_SerialNumber));
    if (!enb || !id || !serial || id->len != 16 || serial->len != 16)
        return 0;
    const uint16_t msg_id = (uint16_t)get_bit_string(id), sn = (uint16_t)get_bit_string(serial);
    if (kill)
        return enb_pws_cancel(
                enb, msg_id, sn,
                s1ap_find_ie(ies, 191, asn1_type_s1ap_KillAllWarningMessages) != nullptr, 0);
    PwsRequest r = {};
    r.message_id = msg_id;
    r.serial = sn;
    if (const auto *v = static_cast<const uint32_t *>(
                s1ap_find_ie(ies, 114, asn1_type_s1ap_RepetitionPeriod)))
        r.repetition_period = *v;
    if (const auto *v = static_cast<const uint32_t *>(
                s1ap_find_ie(ies, 115, asn1_type_s1ap_NumberofBroadcastRequest)))
        r.n_broadcasts = *v;
    r.concurrent =
            s1ap_find_ie(ies, 142, asn1_type_s1ap_ConcurrentWarningMessageIndicator) != nullptr;
    if (const auto *t = static_cast<const ASN1OctetString *>(
                s1ap_find_ie(ies, 116, asn1_type_s1ap_WarningType));
        t && t->len == 2) {
        r.has_warning_type = 1;
        r.warning_type[0] = t->buf[0];
        r.warning_type[1] = t->buf[1];
    }
    if (const auto *s = static_cast<const ASN1OctetString *>(
                s1ap_find_ie(ies, 117, asn1_type_s1ap_WarningSecurityInfo))) {
        r.security = s->buf;
        r.security_len = (int)s->len;
    }
    if (const auto *d = static_cast<const ASN1BitString *>(
                s1ap_find_ie(ies, 118, asn1_type_s1ap_DataCodingScheme));
        d && d->len == 8) {
        r.has_dcs = 1;
        r.dcs = (uint8_t)get_bit_string(d);
    }
    if (const auto *c = static_cast<const ASN1OctetString *>(
                s1ap_find_ie(ies, 119, asn1_type_s1ap_WarningMessageContents))) {
        r.contents = c->buf;
        r.contents_len = (int)c->len;
    }
    if (const auto *c = static_cast<const ASN1OctetString *>(
                s1ap_find_ie(ies, 286, asn1_type_s1ap_WarningAreaCoordinates))) {
        r.coords = c->buf;
        r.coords_len = (int)c->len;
    }
    return enb_pws_write_replace(enb, &r, 0);
}

namespace
{

// The identifiers of an NGAP warning request. @return false when malformed
bool
read_ngap_ids(const ApIeList *ies, uint16_t *msg_id, uint16_t *sn)
{
    const auto *id = static_cast<const ASN1BitString *>(
            ngap_find_ie(ies, 35, asn1_type_ngap_MessageIdentifier));
    const auto *serial =
            static_cast<const ASN1BitString *>(ngap_find_ie(ies, 95, asn1_type_ngap_SerialNumber));
    if (!id || !serial || id->len != 16 || serial->len != 16)
        return false;
    *msg_id = (uint16_t)get_bit_string(id);
    *sn = (uint16_t)get_bit_string(serial);
    return true;
}

// The rest of an NGAP Write-Replace Warning Request into @p r.
void
read_ngap_request(const ApIeList *ies, PwsRequest *r)
{
    if (const auto *v = static_cast<const uint32_t *>(
                ngap_find_ie(ies, 87, asn1_type_ngap_RepetitionPeriod)))
        r->repetition_period = *v;
    if (const auto *v = static_cast<const uint32_t *>(
                ngap_find_ie(ies, 47, asn1_type_ngap_NumberOfBroadcastsRequested)))
        r->n_broadcasts = *v;
    r->concurrent = ngap_find_ie(ies, 17, asn1_type_ngap_ConcurrentWarningMessageInd) != nullptr;
    if (const auto *t = static_cast<const ASN1OctetString *>(
                ngap_find_ie(ies, 125, asn1_type_ngap_WarningType));
        t && t->len == 2) {
        r->has_warning_type = 1;
        r->warning_type[0] = t->buf[0];
        r->warning_type[1] = t->buf[1];
    }
    if (const auto *d = static_cast<const ASN1BitString *>(
                ngap_find_ie(ies, 20, asn1_type_ngap_DataCodingScheme));
        d && d->len == 8) {
        r->has_dcs = 1;
        r->dcs = (uint8_t)get_bit_string(d);
    }
    if (const auto *c = static_cast<const ASN1OctetString *>(
                ngap_find_ie(ies, 123, asn1_type_ngap_WarningMessageContents))) {
        r->contents = c->buf;
        r->contents_len = (int)c->len;
    }
    if (const auto *c = static_cast<const ASN1OctetString *>(
                ngap_find_ie(ies, 141, asn1_type_ngap_WarningAreaCoordinates))) {
        r->coords = c->buf;
        r->coords_len = (int)c->len;
    }
}

} // namespace

uint64_t
enb_ngap_warning(void *opaque, int kill, const Ngap_NGAP_PDU *request)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const ApIeList *ies = ngap_pdu_ies(request);
    uint16_t msg_id, sn;
    if (!enb || !read_ngap_ids(ies, &msg_id, &sn))
        return 0;
    uint64_t cells;
    if (kill) {
        cells = enb_pws_cancel(
                enb, msg_id, sn,
                ngap_find_ie(ies, 14, asn1_type_ngap_CancelAllWarningMessages) != nullptr, 1);
    } else {
        PwsRequest r = {};
        r.message_id = msg_id;
        r.serial = sn;
        read_ngap_request(ies, &r);
        cells = enb_pws_write_replace(enb, &r, 1);
    }
    // LTE cell index to the NGAP host's order of the cells on the 5G core.
    uint64_t mask = 0;
    for (int i = 0, k = 0; i < enb->lte_cell_count && i < 64; i++) {
        if (enb->lte_cells[i]->cell_common.plmn_5gc_count <= 0)
            continue;
        if (cells >> i & 1)
            mask |= 1ull << k;
        k++;
    }
    return mask;
}

uint64_t
enb_ngap_nr_warning(void *opaque, int kill, const Ngap_NGAP_PDU *request)
{
    EnbCtx *enb = static_cast<EnbCtx *>(opaque);
    const ApIeList *ies = ngap_pdu_ies(request);
    uint16_t msg_id, sn;
    if (!enb || !read_ngap_ids(ies, &msg_id, &sn))
        return 0;
    if (kill)
        return nr_pws_cancel(enb, msg_id, sn,
                             ngap_find_ie(ies, 14, asn1_type_ngap_CancelAllWarningMessages) !=
                                     nullptr);
    PwsRequest r = {};
    r.message_id = msg_id;
    r.serial = sn;
    read_ngap_request(ies, &r);
    return nr_pws_write_replace(enb, &r);
}
