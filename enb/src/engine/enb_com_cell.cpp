// Run-time cell commands of the remote API (gain, uplink switch, SIB14,
// neighbour lists, `config_set`) and the per-cell JSON builders of the
// configuration report.
#include "enb/engine/enb_com_cell.h"

#include "common/json_field.h"
#include "common/lte_util.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/sib_update.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_mac_config.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/nr_cell/nr_ncell.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"
#include "radio/lte_input.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

EnbCtx *
enb_of(ComRequest *req)
{
    return static_cast<EnbCtx *>(req->opaque);
}

// Cells are matched on the low 16 bits of the requested id.
CellCommon *
find_cell_all(EnbCtx *enb, long id)
{
    CellCommon *cm;
    list_for_each_entry(cm, &enb->cell_list, link)
    {
        if (cm->cell_id == (uint16_t)id)
            return cm;
    }
    return nullptr;
}

CellCommon *
find_cell_kind(ListHead *head, long id)
{
    CellCommon *cm;
    list_for_each_entry(cm, head, kind_link)
    {
        if (cm->cell_id == (uint16_t)id)
            return cm;
    }
    return nullptr;
}

// The reader's text becomes the reply's error.
void
reader_failed(ComRequest *req)
{
    com_msg_set_error(req, nullptr);
}

} // namespace

/* ---- Snapshots and JSON builders ---- */

int
cell_plmn_snapshot(CellPlmnSnapshot *out, const CellCommon *cell)
{
    memset(out, 0, sizeof(*out));
    out->tac = cell->tac;
    out->plmn_5gc_count = cell->plmn_5gc_count;
    if (cell->plmn_count <= 0)
        return 0;
    out->plmns = static_cast<CellPlmnItem *>(
            tvk_mallocz(sizeof(CellPlmnItem) * (size_t)cell->plmn_count));
    if (!out->plmns)
        return -1;
    for (int i = 0; i < cell->plmn_count; i++) {
        memcpy(out->plmns[i].plmn, cell->plmn_list[i].plmn, 3);
        out->plmns[i].reserved = cell->plmn_list[i].reserved;
    }
    out->plmn_count = cell->plmn_count;
    return 0;
}

void
cell_plmn_snapshot_free(CellPlmnSnapshot *s)
{
    tvk_free(s->plmns);
    memset(s, 0, sizeof(*s));
}

JSONValue *
json_cell_rf_info(JSONValue *parent, const CellRfInfo *info)
{
    JSONValue *o = json_new_object();
    char name[16];
    snprintf(name, sizeof(name), "%u", (unsigned)info->cell_id);
    json_object_set(parent, name, o);
    json_object_set(o, "n_antenna_dl", json_new_int(info->n_antenna_dl));
    json_object_set(o, "n_antenna_ul", json_new_int(info->n_antenna_ul));
    json_object_set(o, "n_layer_dl", json_new_int(info->n_layer_dl));
    json_object_set(o, "n_layer_ul", json_new_int(info->n_layer_ul));
    json_object_set(o, "gain", json_new_number(info->gain));
    json_object_set(o, "ul_disabled", json_new_bool(info->ul_disabled));
    json_object_set(o, "rf_port", json_new_int(info->rf_port));
    json_object_set(o, "dl_qam", json_new_int(info->dl_qam));
    json_object_set(o, "ul_qam", json_new_int(info->ul_qam));
    if (info->label)
        json_object_set(o, "label", json_new_string(info->label));
    return o;
}

void
json_add_plmn_list(JSONValue *obj, const CellPlmnSnapshot *plmns, int mode)
{
    (void)mode; // 5GC PLMN lists are not reported by this version
    json_object_set(obj, "tac", json_new_int(plmns->tac));
    JSONValue *arr = json_new_array();
    for (int i = 0; i < plmns->plmn_count; i++) {
        char text[8];
        JSONValue *e = json_new_object();
        json_object_set(e, "plmn", json_new_string(lte_plmn_to_str(text, plmns->plmns[i].plmn)));
        json_object_set(e, "reserved", json_new_bool(plmns->plmns[i].reserved));
        json_array_push(arr, e);
    }
    json_object_set(obj, "plmn_list", arr);
}

void
json_ncell_list(JSONValue *obj, int count, const NcellSnapshot *entries)
{
    JSONValue *arr = json_new_array();
    for (int i = 0; i < count; i++) {
        const NcellSnapshot *n = &entries[i];
        JSONValue *e = json_new_object();
        JSONValue *cgi = json_new_object();
        char text[8];
        json_object_set(cgi, "plmn", json_new_string(lte_plmn_to_str(text, n->plmn)));
        if (n->rat == NCELL_SNAPSHOT_NR) {
            json_object_set(e, "rat", json_new_string("nr"));
            json_object_set(e, "ssb_nr_arfcn", json_new_uint(n->arfcn));
            json_object_set(e, "n_id_nrcell", json_new_int(n->pci));
            json_object_set(cgi, "nci", json_new_uint64(n->cell_identity));
            json_object_set(e, "ncgi", cgi);
        } else {
            json_object_set(e, "rat", json_new_string("eutra"));
            json_object_set(e, "dl_earfcn", json_new_uint(n->arfcn));
            json_object_set(e, "n_id_cell", json_new_int(n->pci));
            json_object_set(cgi, "eci", json_new_uint64(n->cell_identity));
            json_object_set(e, "ecgi", cgi);
        }
        json_object_set(e, "handover_target", json_new_bool(n->handover_target));
        json_object_set(e, "cell_redirect_target", json_new_bool(n->cell_redirect_target));
        if (n->rat != NCELL_SNAPSHOT_NR) {
            json_object_set(e, "eps_fallback_target", json_new_bool(n->eps_fallback_target));
            json_object_set(e, "emergency_fallback_target",
                            json_new_bool(n->emergency_fallback_target));
        }
        json_array_push(arr, e);
    }
    json_object_set(obj, "ncell_list", arr);
}

/* ---- cell_gain, cell_ul_disable ---- */

namespace
{

// The cell a requested id names: truncated towards zero, its low 16 bits
// compared with the cells' 16-bit ids. An id beyond the 32-bit integer
// range names no cell (false).
bool
com_cell_id(double id, int *out)
{
    if (!(id > (double)INT_MIN - 1 && id < (double)INT_MAX + 1))
        return false;
    *out = (int)(uint16_t)(uint32_t)(int32_t)id;
    return true;
}

} // namespace

void
enb_com_cell_gain(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    double id, gain;
    if (json_get_double(req->msg, "cell_id", &id) < 0 ||
        json_get_double_range(req->msg, "gain", -200, 0, &gain) < 0) {
        reader_failed(req);
        return;
    }
    int cell_id;
    if (!com_cell_id(id, &cell_id) || enb_cell_set_gain(enb_of(req), cell_id, gain) < 0)
        com_msg_set_error(req, "Unknown cell id");
}

void
enb_com_cell_ul_disable(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    double id;
    int disabled;
    if (json_get_double(req->msg, "cell_id", &id) < 0 ||
        json_get_bool(req->msg, "disabled", &disabled) < 0) {
        reader_failed(req);
        return;
    }
    int cell_id;
    if (!com_cell_id(id, &cell_id) || enb_cell_set_ul_disabled(enb_of(req), cell_id, disabled) < 0)
        com_msg_set_error(req, "Unknown cell id");
}

/* ---- sib14 ---- */

void
enb_com_sib14(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    int id;
    if (json_get_int_range(req->msg, "cell_id", 0, 1023, &id) < 0) {
        reader_failed(req);
        return;
    }
    if (CellCommon *cm = find_cell_kind(&enb->lte_cell_list, id)) {
        if (cell_sib14_set(reinterpret_cast<LteCell *>(cm), req->msg) < 0)
            reader_failed(req);
        return;
    }
    if (CellCommon *cm = find_cell_kind(&enb->nb_cell_list, id)) {
        if (lte_nbcell_sib14_set(reinterpret_cast<NbCell *>(cm), req->msg) < 0)
            reader_failed(req);
        return;
    }
    com_msg_set_error(req, "Unknown cell id");
}

/* ---- ncell_list_add, ncell_list_del ---- */

void
enb_com_ncell_list_add(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    int id;
    if (json_get_int_range(req->msg, "cell_id", 0, 1023, &id) < 0) {
        reader_failed(req);
        return;
    }
    JSONValue *ncell = json_get_field(req->msg, "ncell");
    if (!ncell) {
        reader_failed(req);
        return;
    }
    CellCommon *cm = find_cell_all(enb, id);
    if (!cm || cm->type == CELL_TYPE_NBIOT) {
        com_msg_set_error(req, "Unknown cell id");
        return;
    }
    int rat;
    if (json_get_enum_opt(ncell, &rat, "rat", cm->type == CELL_TYPE_NR ? 1 : 0, "eutra", 0, "nr",
                          1, (const char *)nullptr) < 0) {
        reader_failed(req);
        return;
    }
    LteNcell *added = nullptr;
    if (rat == 1) {
        NrNcell *n = nr_parse_ncell_list(cm, ncell, 0);
        if (!n) {
            reader_failed(req);
            return;
        }
        // A cell of this base station gives its values now; one that cannot
        // is refused without touching the list.
        if (n->cell_id >= 0 && fill_nr_ncell_content(n, nr_find_cell_by_id(enb, n->cell_id),
                                                     cm->type == CELL_TYPE_NR) < 0) {
            const unsigned nid = (unsigned)n->cell_id;
            list_del(&n->link);
            nr_ncell_free(reinterpret_cast<LteNcell *>(n));
            com_msg_set_error(req, "NR cell ID 0x%x cannot be set as a neighbour cell", nid);
            return;
        }
        if (cm->type == CELL_TYPE_LTE)
            nr_smtc_add(&reinterpret_cast<LteCell *>(cm)->nr_smtc, &n->smtc);
        added = reinterpret_cast<LteNcell *>(n);
    } else {
        added = parse_ncell_entry_cell(cm, ncell);
        if (!added) {
            reader_failed(req);
            return;
        }
    }
    if (cm->type == CELL_TYPE_NR)
        nr_cell_ncell_smtc_add(reinterpret_cast<NrCell *>(cm), added);
}

namespace
{

// The SMTC an LTE cell accumulates from its NR candidates and neighbours,
// built again after a neighbour left.
void
lte_cell_nr_smtc_rebuild(EnbCtx *enb, LteCell *cell)
{
    memset(&cell->nr_smtc, 0, sizeof(cell->nr_smtc));
    for (int k = 0; k < cell->nr_scg_count; k++)
        if (const NrCell *nr = nr_find_cell_by_id(enb, cell->nr_scg_cell_id[k])) {
            NrSmtc s;
            nr_cell_get_smtc(&s, nr);
            nr_smtc_add(&cell->nr_smtc, &s);
        }
    LteNcell *n;
    list_for_each_entry(n, &cell->cell_common.ncell_list, link)
    {
        if (n->type == NCELL_TYPE_NR)
            nr_smtc_add(&cell->nr_smtc, &reinterpret_cast<NrNcell *>(n)->smtc);
    }
}

} // namespace

void
enb_com_ncell_list_del(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    int id, pci;
    if (json_get_int_range(req->msg, "cell_id", 0, 1023, &id) < 0 ||
        json_get_int_range(req->msg, "n_id_cell", 0, 1007, &pci) < 0) {
        reader_failed(req);
        return;
    }
    if (CellCommon *cm = find_cell_kind(&enb->lte_cell_list, id)) {
        const char *key = json_object_get(req->msg, "dl_earfcn") ? "dl_earfcn" : "dl_arfcn";
        int earfcn;
        if (json_get_int_range_opt(req->msg, key, 0, 262143, cm->dl_earfcn, &earfcn) < 0) {
            reader_failed(req);
            return;
        }
        LteNcell *n;
        list_for_each_entry(n, &cm->ncell_list, link)
        {
            if (n->type == NCELL_TYPE_EUTRA && n->dl_earfcn == earfcn && n->n_id_cell == pci) {
                list_del(&n->link);
                tvk_free(n);
                lte_cell_nr_smtc_rebuild(enb, reinterpret_cast<LteCell *>(cm));
                return;
            }
        }
        com_msg_set_error(req, "Unknown neighbour cell EARFCN %u PCI %u", (unsigned)earfcn,
                          (unsigned)pci);
        return;
    }
    if (CellCommon *cm = find_cell_kind(&enb->nr_cell_list, id)) {
        // The first neighbour of that PCI (and DL ARFCN when given), then the
        // neighbour SMTC and E-UTRA duplex bits from those that remain.
        int arfcn;
        if (json_get_int_range_opt(req->msg, "dl_arfcn", 0, 3279165, -1, &arfcn) < 0) {
            reader_failed(req);
            return;
        }
        NrCell *cell = reinterpret_cast<NrCell *>(cm);
        LteNcell *n, *t;
        list_for_each_entry_safe(n, t, &cm->ncell_list, link)
        {
            const bool nr = n->type == NCELL_TYPE_NR;
            const NrNcell *x = reinterpret_cast<const NrNcell *>(n);
            const int n_pci = nr ? x->n_id_cell : n->n_id_cell;
            const int n_arfcn = nr ? x->dl_nr_arfcn : n->dl_earfcn;
            if (n_pci != pci || (arfcn >= 0 && n_arfcn != arfcn))
                continue;
            if (cell->eps_fallback_target == n)
                cell->eps_fallback_target = nullptr;
            if (cell->emergency_fallback_target == n)
                cell->emergency_fallback_target = nullptr;
            list_del(&n->link);
            nr_ncell_free(n);
            memset(&cell->ncell_smtc, 0, sizeof(cell->ncell_smtc));
            cell->eutra_duplex_bits = 0;
            LteNcell *r;
            list_for_each_entry(r, &cm->ncell_list, link) nr_cell_ncell_smtc_add(cell, r);
            return;
        }
        com_msg_set_error(req, "Unknown neighbour cell PCI %u", (unsigned)pci);
        return;
    }
    com_msg_set_error(req, "Unknown cell id");
}

/* ---- config_set ---- */

float
rf_port_ul_freq_step(const RfPort *port, double ul_freq_shift)
{
    // The base offset is that of the port's first LTE cell: the port's
    // uplink centre relative to the cell's (the demodulator corrects the
    // cell's own offset with the opposite sign).
    double base = 0;
    EnbCtx *enb = port->enb;
    for (int i = 0; enb && i < enb->lte_cell_count; i++) {
        const LteCell *cell = enb->lte_cells[i];
        if (cell && cell->cell_common.rf_port == port) {
            base = -(double)cell->ul_demod_cfg.freq_offset;
            break;
        }
    }
    const int mult = port->rate_mult > 0 ? port->rate_mult : 1;
    return (float)((ul_freq_shift - base) * (-2.0 * M_PI / 1920000.0) / mult);
}

namespace
{

// The run-time settings of one cell, by kind. @return 0, or -1 with the
// error recorded on @p obj.
int
cell_config_set(CellCommon *cm, const JSONValue *obj)
{
    switch (cm->type) {
    case CELL_TYPE_LTE: {
        LteCell *cell = reinterpret_cast<LteCell *>(cm);
        // A bad option leaves the cell as it was.
        if (lte_cell_check_ue_options(cell, obj) < 0)
            return -1;
        return lte_cell_parse_ue_options(cell, obj);
    }
    case CELL_TYPE_NBIOT:
        return nb_cell_mac_config_set(reinterpret_cast<NbCell *>(cm), obj, 0);
    case CELL_TYPE_NR:
        // A refused option leaves the cell as it was.
        return nr_parse_ue_options(reinterpret_cast<NrCell *>(cm), obj);
    default:
        json_error(obj, "cell 0x%x: no run-time settings for this kind of cell", cm->cell_id);
        return -1;
    }
}

// One "rf_ports" element. @return 0, or -1 with the error recorded.
int
rf_port_config_set(RfPort *port, const JSONValue *e)
{
    JSONValue *chan;
    if (json_get_object_opt(e, "channel_dl", nullptr, &chan) < 0)
        return -1;
    if (chan && port->chan.sim && chan_sim_update_config(port, chan) < 0)
        return -1;
    if (json_object_get(e, "ul_freq_shift")) {
        double shift;
        if (json_get_double(e, "ul_freq_shift", &shift) < 0)
            return -1;
        port->ul_freq_shift = shift;
        if (port->input)
            lte_input_set_freq_offset(port->input, rf_port_ul_freq_step(port, shift));
    }
    return 0;
}

} // namespace

void
enb_com_config_set(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = enb_of(req);
    JSONValue *cells = json_object_get(req->msg, "cells");
    if (cells && json_get_type(cells) == JSON_TYPE_OBJECT) {
        const int n = cells->u.object.count;
        for (int i = 0; i < n; i++) {
            const char *name = cells->u.object.members[i].name;
            JSONValue *v = cells->u.object.members[i].value;
            json_mark_used(v);
            char *end = nullptr;
            errno = 0;
            const long id = strtol(name, &end, 10);
            CellCommon *cm = !*name || *end || errno ? nullptr : find_cell_all(enb, id);
            if (!cm) {
                // The members before stay applied; nothing after is.
                com_msg_set_error(req, "Unknown cell id %d",
                                  id > INT_MIN && id < INT_MAX ? (int)id : -1);
                return;
            }
            if (json_get_type(v) != JSON_TYPE_OBJECT) {
                json_error(v, "cell %s: expecting an object", name);
                reader_failed(req);
                continue;
            }
            if (cell_config_set(cm, v) < 0)
                reader_failed(req);
        }
    }
    if (!json_object_get(req->msg, "rf_ports"))
        return;
    JSONValue *ports;
    if (json_get_array(req->msg, "rf_ports", &ports) < 0) {
        reader_failed(req);
        return;
    }
    const int n = json_array_length(ports) < enb->rf_port_count ? json_array_length(ports)
                                                                : enb->rf_port_count;
    for (int i = 0; i < n; i++) {
        if (rf_port_config_set(&enb->rf_ports[i], json_array_get(ports, i)) < 0) {
            reader_failed(req);
            return;
        }
    }
}
