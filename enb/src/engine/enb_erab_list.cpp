// E-RAB and QoS-flow records for `erab_get`, `qos_flow_get` and `ue_get`.
#include "enb/engine/enb_erab_list.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <math.h>
#include <string.h>

namespace
{

// Copies bearer state out of the live UE lists into flat record arrays, then turns those arrays
// into JSON. The two request handlers run in phases: the main call walks cells and UEs and appends
// records, the reply call builds the JSON and empties the array, and the release call frees
// whatever is left. The records hold values rather than pointers, so building the reply does not
// touch a UE or bearer again. The list's short_form flag must be the same while collecting and
// while printing, since it decides which fields are filled and which are shown.
#define FOR_LIST(p, head) for (ListHead *p = (head)->next; p && p != (head); p = p->next)

// Appends a zeroed record and returns it, or returns null with the count unchanged if the array
// cannot grow. A later append can move the array, so the pointer must not be kept across calls.
template <typename L, typename R>
R *
list_add_record(L *l)
{
    if (l->count >= l->capacity && tvk_array_grow(reinterpret_cast<void **>(&l->rec), sizeof(R),
                                                  &l->capacity, l->count + 1, 1) < 0)
        return nullptr;
    R *r = &l->rec[l->count++];
    // Callers fill only the fields that apply, so the zeros stand for "not set" in the rest.
    memset(r, 0, sizeof(*r));
    return r;
}

// Other states are left out of the reports, the same rule the console's "erab" command uses.
bool
ue_listed(const UECommon *ue)
{
    return ue->state == UE_STATE_CONNECTED || ue->state == UE_STATE_STOPPED;
}

CellCommon *
cell_of_kind_link(ListHead *p)
{
    return reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                          offsetof(CellCommon, kind_link));
}

} // namespace

// Appends one record per E-RAB, skipping PDU sessions on the same list. If memory runs out it
// stops, and the records gathered so far remain valid.
void
ue_collect_erabs(UECommon *ue, ErabRecordList *l)
{
    FOR_LIST(p, &ue->erab_list)
    {
        Erab *e = list_entry(p, Erab, link);
        if (e->type != CN_BEARER_MME)
            continue;
        ErabRecord *r = list_add_record<ErabRecordList, ErabRecord>(l);
        if (!r)
            return;
        r->erab_id = e->erab_id;
        r->qci = e->qci;
        // A bearer without a DRB keeps byte counts of 0.
        if (e->drb) {
            r->dl_total_bytes = (uint64_t)rb_get_tx_bytes(e->drb);
            r->ul_total_bytes = (uint64_t)rb_get_rx_bytes(e->drb);
        }
        // The short form ends here, so the UE id, the GBR flag and the rates stay zero.
        if (l->short_form)
            continue;
        r->ue_id = (uint32_t)ue->enb_ue_id;
        r->gbr = e->gbr;
        if (!e->gbr)
            continue;
        r->dl_gbr = (uint64_t)e->dl_gbr;
        r->ul_gbr = (uint64_t)e->ul_gbr;
        r->dl_mbr = e->dl_mbr;
        r->ul_mbr = e->ul_mbr;
        // The factors come from the first serving cell's current bits per RE, while the console's
        // "erab" command uses the cell's initial estimate, so the two RE figures can differ. For
        // other UEs the factor stays 0, which json_erab_list takes as unknown.
        if (ue->type == UE_TYPE_LTE && ue->serv_cell_count > 0 && ue->serv_cells[0]) {
            r->dl_re_factor = ue->serv_cells[0]->dl_bits_per_re;
            r->ul_re_factor = ue->serv_cells[0]->ul_bits_per_re;
        }
    }
}

// UEs served by a 5G core are skipped, as their bearers are PDU sessions and are reported by
// enb_com_qos_flow_get.
void
cell_collect_erabs(CellCommon *cell, ErabRecordList *l)
{
    FOR_LIST(p, &cell->ue_list)
    {
        // The plain cast relies on link being the first member of UECommon.
        UECommon *ue = reinterpret_cast<UECommon *>(p);
        if (ue_listed(ue) && !ue->cn_5gc)
            ue_collect_erabs(ue, l);
    }
}

// Appends one record per QoS flow, so a session with two flows gives two records that repeat the
// session id and slice.
void
ue_collect_qos_flows(UECommon *ue, QosFlowRecordList *l)
{
    // The entry type is read through Erab before it is known which structure the entry is, so Erab
    // and PduSession must keep their type field at the same distance from the list node.
    FOR_LIST(p, &ue->erab_list)
    {
        // The UE's bearer list holds its PDU sessions when it is served by a 5G core.
        if (reinterpret_cast<const Erab *>(p)->type != CN_BEARER_AMF)
            continue;
        PduSession *ps = list_entry(p, PduSession, link);
        FOR_LIST(q, &ps->flow_list)
        {
            QosFlow *f = list_entry(q, QosFlow, link);
            QosFlowRecord *r = list_add_record<QosFlowRecordList, QosFlowRecord>(l);
            if (!r)
                return;
            r->sst = ps->snssai.sst;
            r->sd_present = ps->snssai.sd_present;
            // The slice differentiator has 24 bits; anything above them is cut off, so 0xFF123456
            // becomes 0x123456.
            r->sd = ps->snssai.sd & 0xFFFFFFu;
            r->pdu_session_id = ps->id;
            // Bytes are counted per DRB, so flows mapped to the same DRB each report that DRB's
            // full totals and must not be summed.
            if (f->drb) {
                r->dl_total_bytes = (uint64_t)rb_get_tx_bytes(f->drb);
                r->ul_total_bytes = (uint64_t)rb_get_rx_bytes(f->drb);
            }
            if (l->short_form)
                continue;
            r->ue_id = (uint32_t)ue->enb_ue_id;
            r->qfi = f->qfi;
            r->five_qi = f->five_qi;
            r->gbr = f->gbr;
            if (!f->gbr)
                continue;
            r->dl_mbr = f->mfbr_dl;
            r->dl_gbr = f->gfbr_dl;
            r->ul_mbr = f->mfbr_ul;
            r->ul_gbr = f->gfbr_ul;
        }
    }
}

// Builds the array and empties the list on the way out, so it can be called only once per
// collection. The caller owns the returned value.
JSONValue *
json_erab_list(ErabRecordList *l)
{
    JSONValue *arr = json_new_array();
    for (int i = 0; i < l->count; i++) {
        const ErabRecord *r = &l->rec[i];
        JSONValue *o = json_new_object();
        json_object_set(o, "erab_id", json_new_uint(r->erab_id));
        json_object_set(o, "qci", json_new_uint(r->qci));
        json_object_set(o, "dl_total_bytes", json_new_uint64(r->dl_total_bytes));
        json_object_set(o, "ul_total_bytes", json_new_uint64(r->ul_total_bytes));
        if (!l->short_form) {
            json_object_set(o, "enb_ue_id", json_new_uint(r->ue_id));
            if (r->gbr) {
                // Without a conversion factor (not an LTE UE) the RE members are left out.
                json_object_set(o, "dl_mbr", json_new_uint64(r->dl_mbr));
                json_object_set(o, "dl_gbr", json_new_uint64(r->dl_gbr));
                // Dividing by the bits per RE turns the rate into RE per second: 1000000 bit/s
                // with a factor of 4 gives 250000.
                if (r->dl_re_factor > 0)
                    json_object_set(
                            o, "dl_gbr_re",
                            json_new_int64(llround((double)r->dl_gbr * (1.0 / r->dl_re_factor))));
                json_object_set(o, "ul_mbr", json_new_uint64(r->ul_mbr));
                json_object_set(o, "ul_gbr", json_new_uint64(r->ul_gbr));
                if (r->ul_re_factor > 0)
                    json_object_set(
                            o, "ul_gbr_re",
                            json_new_int64(llround((double)r->ul_gbr * (1.0 / r->ul_re_factor))));
            }
        }
        json_array_push(arr, o);
    }
    // Clearing the pointer with the counts leaves a valid empty list, and a later release call
    // cannot free the same array twice.
    tvk_free(l->rec);
    l->rec = nullptr;
    l->count = l->capacity = 0;
    return arr;
}

// Same contract as json_erab_list: the list is empty afterwards.
JSONValue *
json_qos_flow_list(QosFlowRecordList *l)
{
    JSONValue *arr = json_new_array();
    for (int i = 0; i < l->count; i++) {
        const QosFlowRecord *r = &l->rec[i];
        JSONValue *o = json_new_object();
        json_object_set(o, "pdu_session_id", json_new_uint(r->pdu_session_id));
        json_object_set(o, "dl_total_bytes", json_new_uint64(r->dl_total_bytes));
        json_object_set(o, "ul_total_bytes", json_new_uint64(r->ul_total_bytes));
        json_object_set(o, "sst", json_new_uint(r->sst));
        // Left out when absent, so that a missing differentiator cannot be mistaken for the value
        // 0.
        if (r->sd_present)
            json_object_set(o, "sd", json_new_uint(r->sd));
        if (!l->short_form) {
            json_object_set(o, "ran_ue_id", json_new_uint(r->ue_id));
            // The array holds exactly one flow because each record describes one flow; flows of
            // the same session are not merged.
            JSONValue *q = json_new_array();
            JSONValue *f = json_new_object();
            json_object_set(f, "qfi", json_new_uint(r->qfi));
            json_object_set(f, "5qi", json_new_uint(r->five_qi));
            if (r->gbr) {
                json_object_set(f, "dl_mbr", json_new_uint64(r->dl_mbr));
                json_object_set(f, "dl_gbr", json_new_uint64(r->dl_gbr));
                json_object_set(f, "ul_mbr", json_new_uint64(r->ul_mbr));
                json_object_set(f, "ul_gbr", json_new_uint64(r->ul_gbr));
            }
            json_array_push(q, f);
            json_object_set(o, "qfi_list", q);
        }
        json_array_push(arr, o);
    }
    tvk_free(l->rec);
    l->rec = nullptr;
    l->count = l->capacity = 0;
    return arr;
}

// Collects from LTE and NB-IoT cells. The phases share the record list in req->priv, and without
// it the call does nothing.
void
enb_com_erab_get(ComRequest *req, int type)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    ErabRecordList *l = static_cast<ErabRecordList *>(req->priv);
    if (!enb || !l)
        return;
    if (type == COM_CALL_MAIN) {
        FOR_LIST(p, &enb->lte_cell_list)
        cell_collect_erabs(cell_of_kind_link(p), l);
        FOR_LIST(p, &enb->nb_cell_list)
        cell_collect_erabs(cell_of_kind_link(p), l);
        // Taken together with the counters, so it dates the data and not the moment the reply is
        // built.
        l->timestamp = enb->tti;
    } else if (type == COM_CALL_REPLY) {
        json_object_set(req->reply, "erab_list", json_erab_list(l));
        json_object_set(req->reply, "timestamp", json_new_int64(l->timestamp));
    } else if (type == COM_CALL_RELEASE) {
        // After a reply the pointer is already null; otherwise this frees the collected records.
        tvk_free(l->rec);
        l->rec = nullptr;
        l->count = 0;
    }
}

// Same phases as enb_com_erab_get, but for UEs on a 5G core. The cn_5gc tests are opposite, so a
// UE is collected by one command or the other, not both.
void
enb_com_qos_flow_get(ComRequest *req, int type)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    QosFlowRecordList *l = static_cast<QosFlowRecordList *>(req->priv);
    if (!enb || !l)
        return;
    if (type == COM_CALL_MAIN) {
        // Walks the list of mixed cell types, because LTE cells can also have 5G core UEs. The
        // cast below therefore relies on link, not kind_link, being the first member of
        // CellCommon.
        FOR_LIST(p, &enb->cell_list)
        {
            CellCommon *cell = reinterpret_cast<CellCommon *>(p);
            // A cell that is not NR and has no 5G core PLMN is skipped without walking its UEs.
            if (cell->type != CELL_TYPE_NR && !cell->plmn_5gc_count)
                continue;
            FOR_LIST(q, &cell->ue_list)
            {
                UECommon *ue = reinterpret_cast<UECommon *>(q);
                if (ue_listed(ue) && ue->cn_5gc)
                    ue_collect_qos_flows(ue, l);
            }
        }
        l->timestamp = enb->tti;
    } else if (type == COM_CALL_REPLY) {
        json_object_set(req->reply, "qos_flow_list", json_qos_flow_list(l));
        json_object_set(req->reply, "timestamp", json_new_int64(l->timestamp));
    } else if (type == COM_CALL_RELEASE) {
        tvk_free(l->rec);
        l->rec = nullptr;
        l->count = 0;
    }
}
