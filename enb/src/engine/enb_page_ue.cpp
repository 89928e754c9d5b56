// Remote-API paging of a UE in chosen cells, as if the core network had
// asked for it.
#include "enb/engine/enb_page_ue.h"

#include "common/json_field.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/nb_cell/nb_paging.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_paging.h"
#include "libcutils/list.h"
#include "network/ngap.h"
#include "network/s1ap.h"

#include <stdint.h>
#include <string.h>

namespace
{

constexpr int kCellBits = 1024;

struct CellSet {
    uint8_t bits[kCellBits / 8]; ///< id 0 is bit 7 of byte 0
    void set(int id)
    {
        bits[id >> 3] |= (uint8_t)(0x80 >> (id & 7));
    }
    bool has(int id) const
    {
        return id >= 0 && id < kCellBits && (bits[id >> 3] & (0x80 >> (id & 7)));
    }
};

// The 5G-S-TMSI object: "amf_set_id", "amf_pointer", "5g-tmsi".
int
read_5g_s_tmsi(ComRequest *req, PagingUeIdentity *id)
{
    JSONValue *o = json_object_get(req->msg, "5g-s-tmsi");
    if (!o || json_get_type(o) != JSON_TYPE_OBJECT) {
        com_msg_set_error(req, "expecting a 5g-s-tmsi object");
        return -1;
    }
    int set_id, pointer;
    int64_t tmsi;
    if (json_get_int_range(o, "amf_set_id", 0, 1023, &set_id) < 0 ||
        json_get_int_range(o, "amf_pointer", 0, 63, &pointer) < 0 ||
        json_get_int64_range(o, "5g-tmsi", 0, 4294967295LL, &tmsi) < 0) {
        com_msg_set_error(req, nullptr);
        return -1;
    }
    id->type = PAGING_ID_5G_S_TMSI;
    id->u.s_tmsi_5g.amf_set_ptr = ((uint32_t)set_id << 6) | (uint32_t)pointer;
    id->u.s_tmsi_5g.tmsi = (uint32_t)tmsi;
    return 0;
}

// The TMSI an eDRX window is derived from, or -1 for an IMSI identity.
int64_t
identity_tmsi(const PagingUeIdentity *id)
{
    switch (id->type) {
    case PAGING_ID_S_TMSI:
        return id->u.s_tmsi.m_tmsi;
    case PAGING_ID_5G_S_TMSI:
        return id->u.s_tmsi_5g.tmsi;
    default:
        return -1;
    }
}

// The optional "edrx" object: the cycle index from @p cycles (a null-ended
// name list in index order) and the window minus 1 (-1 when absent).
// @return 1 when present, 0 when absent, -1 on a reader failure.
int
read_edrx(ComRequest *req, const char *const *cycles, int ptw_max, int *cycle, int *ptw)
{
    JSONValue *e = json_object_get(req->msg, "edrx");
    if (!e)
        return 0;
    if (json_get_type(e) != JSON_TYPE_OBJECT) {
        json_error(e, "field 'edrx': expecting an object");
        com_msg_set_error(req, nullptr);
        return -1;
    }
    const char *name;
    if (json_get_string_field(e, "edrx_cycle", &name) < 0) {
        com_msg_set_error(req, nullptr);
        return -1;
    }
    *cycle = -1;
    for (int i = 0; cycles[i]; i++)
        if (!strcmp(cycles[i], name))
            *cycle = i;
    if (*cycle < 0) {
        char list[400] = "";
        for (int i = 0; cycles[i]; i++) {
            strncat(list, " \"", sizeof(list) - strlen(list) - 1);
            strncat(list, cycles[i], sizeof(list) - strlen(list) - 1);
            strncat(list, "\"", sizeof(list) - strlen(list) - 1);
        }
        json_error(json_object_get(e, "edrx_cycle"), "field 'edrx_cycle': expected values are:%s",
                   list);
        com_msg_set_error(req, nullptr);
        return -1;
    }
    int w;
    if (json_get_int_range_opt(e, "paging_time_window", 1, ptw_max, 0, &w) < 0) {
        com_msg_set_error(req, nullptr);
        return -1;
    }
    *ptw = w - 1;
    return 1;
}

const char *const kNrCycles[] = {"hfquarter", "hfhalf", "hf1",  "hf2",   "hf4",   "hf8",   "hf16",
                                 "hf32",      "hf64",   "hf128", "hf256", "hf512", "hf1024", nullptr};
const char *const kNbCycles[] = {"hf2",  "hf4",  "hf6",   "hf8",   "hf10",  "hf12",   "hf14",
                                 "hf16", "hf32", "hf64",  "hf128", "hf256", "hf512", "hf1024",
                                 nullptr};
const char *const kLteCycles[] = {"hfhalf", "hf1",   "hf2",   "hf4",   "hf6",  "hf8",  "hf10",
                                  "hf12",   "hf14",  "hf16",  "hf32",  "hf64", "hf128", "hf256",
                                  nullptr};

// The NR request: a core-network paging record of the 5G-S-TMSI in every
// selected standalone NR cell, with the eDRX where the cell allows it and
// the cell's default paging cycle.
void
page_nr(ComRequest *req, EnbCtx *enb, const CellSet &cells)
{
    PagingUeIdentity id;
    memset(&id, 0, sizeof(id));
    if (read_5g_s_tmsi(req, &id) < 0)
        return;
    int cycle, ptw;
    const int r = read_edrx(req, kNrCycles, 32, &cycle, &ptw);
    if (r < 0)
        return;
    const uint32_t tmsi = id.u.s_tmsi_5g.tmsi;
    PagingEdrx edrx, none;
    memset(&edrx, 0, sizeof(edrx));
    memset(&none, 0, sizeof(none));
    if (r > 0)
        paging_set_edrx(&edrx, &tmsi, cycle, ptw);
    const uint64_t s_tmsi = (uint64_t)id.u.s_tmsi_5g.amf_set_ptr << 32 | tmsi;
    bool queued = true;
    CellCommon *cm;
    list_for_each_entry(cm, &enb->nr_cell_list, kind_link)
    {
        NrCell *nc = reinterpret_cast<NrCell *>(cm);
        // A cell without SIB1 has no paging occasions.
        if (!cells.has(cm->cell_id) || !nr_cell_is_sa(nc))
            continue;
        queued = nr_paging_add_ue(nc, s_tmsi, nc->paging.edrx ? &edrx : &none, -1, 0) != nullptr;
    }
    if (!queued)
        com_msg_set_error(req, "Paging failed");
}

} // namespace

int
page_ue_imsi_ue_id(const char *imsi, int type)
{
    const size_t n = imsi ? strlen(imsi) : 0;
    if (n < 6 || n > 15)
        return -1;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (imsi[i] < '0' || imsi[i] > '9')
            return -1;
        v = (v * 10 + (imsi[i] - '0')) % 16384;
    }
    switch (type) {
    case PAGE_UE_NORMAL:
    case PAGE_UE_CAT0:
        return v % 1024;
    case PAGE_UE_NB_IOT:
        return v % 4096;
    default:
        return v;
    }
}

void
enb_com_page_ue(ComRequest *req, int call)
{
    if (call != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    int type;
    if (json_get_enum(req->msg, &type, "type", "normal", PAGE_UE_NORMAL, "cat0", PAGE_UE_CAT0, "ce",
                      PAGE_UE_CE, "nb-iot", PAGE_UE_NB_IOT, "nr", PAGE_UE_NR,
                      (const char *)nullptr) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    JSONValue *arr;
    if (json_get_array(req->msg, "cell_id", &arr) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    CellSet cells;
    memset(&cells, 0, sizeof(cells));
    for (int i = 0; i < json_array_length(arr); i++) {
        int id;
        if (json_get_array_int_range(arr, i, 0, kCellBits - 1, &id) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        cells.set(id);
    }
    if (type == PAGE_UE_NR) {
        page_nr(req, enb, cells);
        return;
    }

    int cn_domain = 0;
    if (type != PAGE_UE_NB_IOT &&
        json_get_enum(req->msg, &cn_domain, "cn_domain", "ps", 0, "cs", 1, (const char *)nullptr) <
                0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    // The IMSI gives UE_ID whatever identity is paged; a non-digit is
    // refused like a wrong length.
    const char *imsi = nullptr;
    if (json_get_string_field(req->msg, "imsi", &imsi) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    const int ue_id = page_ue_imsi_ue_id(imsi, type);
    if (ue_id < 0) {
        com_msg_set_error(req, "IMSI must be between 6 and 15 digits");
        return;
    }
    const int category = type == PAGE_UE_CAT0 ? 1 : (type == PAGE_UE_CE ? 2 : 0);

    PagingUeIdentity id;
    memset(&id, 0, sizeof(id));
    if (json_object_get(req->msg, "s-tmsi")) {
        JSONValue *o = json_object_get(req->msg, "s-tmsi");
        int mmec;
        int64_t m_tmsi;
        if (json_get_type(o) != JSON_TYPE_OBJECT) {
            json_error(o, "field 's-tmsi': expecting an object");
            com_msg_set_error(req, nullptr);
            return;
        }
        if (json_get_int_range(o, "mmec", 0, 255, &mmec) < 0 ||
            json_get_int64_range(o, "m-tmsi", 0, 4294967295LL, &m_tmsi) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        id.type = PAGING_ID_S_TMSI;
        id.u.s_tmsi.mmec = (uint8_t)mmec;
        id.u.s_tmsi.m_tmsi = (uint32_t)m_tmsi;
    } else if (json_object_get(req->msg, "5g-s-tmsi")) {
        if (read_5g_s_tmsi(req, &id) < 0)
            return;
    } else {
        id.type = PAGING_ID_IMSI;
        memcpy(id.u.imsi, imsi, strlen(imsi) + 1);
    }
    const int64_t tmsi = identity_tmsi(&id);
    int result = 0;

    if (type == PAGE_UE_NB_IOT) {
        NbPagingEdrx edrx = {0, 0, 0};
        if (tmsi >= 0) {
            int cycle, ptw;
            const int r = read_edrx(req, kNbCycles, 16, &cycle, &ptw);
            if (r < 0)
                return;
            if (r > 0) {
                PagingEdrx w;
                paging_edrx_window(&w, (uint32_t)tmsi, cycle, ptw, 1);
                edrx = {(int32_t)w.cycle, (int32_t)w.start, (int32_t)w.end};
            }
        }
        CellCommon *cm;
        list_for_each_entry(cm, &enb->nb_cell_list, kind_link)
        {
            NbCell *nb = reinterpret_cast<NbCell *>(cm);
            if (!cells.has(cm->cell_id) || nb->is_nac)
                continue;
            result = add_paging_ue_nb(nb, ue_id, &id, cn_domain, category, &edrx,
                                      cm->default_paging_cycle + 7, 0, 255, 0);
        }
        if (result < 0)
            com_msg_set_error(req, "Paging failed");
        return;
    }

    // LTE types. The 512-frame cycle (index 0) asks for paging cycle 2^9;
    // otherwise each cell's default cycle applies.
    PagingEdrx edrx, none;
    memset(&edrx, 0, sizeof(edrx));
    memset(&none, 0, sizeof(none));
    int cycle_exp = 0;
    int cycle, ptw;
    const int r = read_edrx(req, kLteCycles, 16, &cycle, &ptw);
    if (r < 0)
        return;
    if (r > 0) {
        if (cycle == 0)
            cycle_exp = 9;
        else if (tmsi >= 0)
            paging_edrx_window(&edrx, (uint32_t)tmsi, cycle, ptw, 0);
    }
    bool queued = true;
    CellCommon *cm;
    list_for_each_entry(cm, &enb->lte_cell_list, kind_link)
    {
        if (!cells.has(cm->cell_id))
            continue;
        if (cycle_exp <= 8)
            cycle_exp = cm->default_paging_cycle + 5;
        queued = cell_add_paging_record(reinterpret_cast<LteCell *>(cm), ue_id, &id, cn_domain,
                                        category, cm->edrx ? &edrx : &none, cycle_exp, 0, 255,
                                        0) != nullptr;
    }
    if (!queued)
        com_msg_set_error(req, "Paging failed");
}
