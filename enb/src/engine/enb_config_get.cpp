// The base station's part of `config_get`: identities, every cell with its
// radio parameters, and the RF ports with their channel-simulator paths.
// The snapshot is taken on the main thread; the reply is written from it
// alone on the "com" thread.
#include "enb/engine/enb_config_get.h"

#include "common/band.h"
#include "common/lte_util.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/nb_cell/nb_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/list.h"
#include "radio/trx_ops.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Returns a copy the caller must release with tvk_free. Null comes back both for a null input and
// for a failed allocation, so a caller that must tell them apart also looks at the source pointer,
// as head_fill and config_get_snapshot_take do.
char *
dup_text(const char *s)
{
    if (!s)
        return nullptr;
    const size_t n = strlen(s) + 1;
    char *d = static_cast<char *>(tvk_malloc(n));
    if (d)
        memcpy(d, s, n);
    return d;
}

// Null means either that n is zero or negative or that the allocation failed, so callers check the
// count before treating it as an error. The zero fill matters: entries left half filled by a
// failure are still walked by config_get_snapshot_free, which needs their untouched pointers to be
// null.
template <typename T>
T *
alloc_array(int n)
{
    return n > 0 ? static_cast<T *>(tvk_mallocz(sizeof(T) * (size_t)n)) : nullptr;
}

// Recovers the index by pointer subtraction, so port has to be an element of enb->rf_ports:
// &rf_ports[2] gives 2. A cell without a port gives 0, the same value as the first port.
int
port_index(const EnbCtx *enb, const RfPort *port)
{
    return port && enb->rf_ports ? (int)(port - enb->rf_ports) : 0;
}

// The head fields every kind shares.
int
head_fill(ConfigGetCellHead *h, const EnbCtx *enb, const CellCommon *cm)
{
    h->rf.cell_id = cm->cell_id;
    // A cell with no port attached is reported with one antenna in each direction.
    h->rf.n_antenna_dl = (uint8_t)(cm->rf_port ? cm->rf_port->n_dl_ant : 1);
    h->rf.n_antenna_ul = (uint8_t)(cm->rf_port ? cm->rf_port->n_ul_ant : 1);
    h->rf.gain = (float)cm->cell_gain;
    h->rf.rf_port = (uint8_t)port_index(enb, cm->rf_port);
    h->rf.ul_disabled = cm->ul_disabled;
    h->rf.label = dup_text(cm->label);
    memcpy(h->plmn, enb->plmn, 3);
    h->cell_identity = cm->cell_identity;
    // -1 means not applicable: the JSON writers test for >= 0 and leave the key out. cell_barred
    // gets no value here, so each kind's fill function has to set it.
    h->cell_barred_5gc = -1;
    h->cell_barred_ntn = -1;
    h->dl_earfcn = cm->dl_earfcn;
    h->ul_earfcn = cm->ul_earfcn;
    h->band = cm->band;
    h->manual_ref_signal_power = cm->manual_ref_signal_power;
    // A null label is legal, so the copy counts as failed only when the source had one. On failure
    // the parts already copied stay in the head; the snapshot's owner releases them through
    // head_free.
    if ((cm->label && !h->rf.label) || cell_plmn_snapshot(&h->plmns, cm) < 0)
        return -1;
    return 0;
}

// Releases what head_fill acquired, but not the head itself, which lives inside an entry of a cell
// array. It also runs on heads whose fill stopped early.
void
head_free(ConfigGetCellHead *h)
{
    tvk_free(h->rf.label);
    cell_plmn_snapshot_free(&h->plmns);
}

// Copies one LTE cell into a zeroed entry. On -1 the entry is left partly filled with nothing
// undone, because config_get_snapshot_take answers a failure by freeing the whole snapshot, this
// entry included.
int
lte_entry_fill(ConfigGetLteCell *e, EnbCtx *enb, LteCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    if (head_fill(&e->h, enb, cm) < 0)
        return -1;
    ConfigGetCellHead *h = &e->h;
    // An antenna count of zero or less is reported as one layer.
    h->rf.n_layer_dl = (uint8_t)(cell->csi.n_antenna_dl > 0 ? cell->csi.n_antenna_dl : 1);
    h->rf.n_layer_ul = 1;
    // The highest enabled modulation wins: with both the 1024 and the 256 flag set the result is
    // 1024, and with neither it is 64.
    h->rf.dl_qam = cell->dl_1024qam ? 1024 : (cell->dl_256qam ? 256 : 64);
    // Either of the two 64QAM flags is enough for 64; 256 takes precedence over both, and 16 is
    // the floor.
    h->rf.ul_qam = cell->ul_256qam ? 256 : (cell->ul_64qam || cell->enable_64qam ? 64 : 16);
    h->pci = (uint16_t)cell->dl_mod_cfg.n_id_cell;
    // Barring as SIB1 broadcasts it (cellBarred: barred 0, notBarred 1).
    const LteRrc_BCCH_DL_SCH_Message *sib1 = cell->bcch.msg ? cell->bcch.msg : cell->bcch_br.msg;
    // Both choice values must be checked before the union is read, since only this combination
    // selects SIB1. With no message, or with another one in its place, the cell is reported as
    // barred.
    if (sib1 && sib1->message.choice == 0 && sib1->message.u.c1.choice == 1)
        h->cell_barred = sib1->message.u.c1.u.systemInformationBlockType1.cellAccessRelatedInfo
                                         .cellBarred == 0;
    else
        h->cell_barred = 1;
    h->power_present = 1;
    // SIB2 may be absent. The power is then reported as 0, and for an LTE cell the key is still
    // written.
    const LteRrc_SystemInformationBlockType2 *sib2 = cell->bcch.sib2;
    h->ref_signal_power =
            sib2 ? sib2->radioResourceConfigCommon.pdsch_ConfigCommon.referenceSignalPower : 0;

    e->n_rb_dl = (uint8_t)cell->dl_mod_cfg.n_rb_dl;
    e->n_rb_ul = (uint8_t)cell->ul_demod_cfg.n_rb_ul;
    e->tdd = cell->is_tdd != 0;
    e->uldl_config = (uint8_t)cell->uldl_config;
    e->sp_config = (uint8_t)cell->dl_mod_cfg.special_sf_config;
    e->prach_root_sequence_index = cell->ul_demod_cfg.prach[0].root_sequence_index;
    e->dl_cp = cell->dl_mod_cfg.cyclic_prefix == LTE_CP_EXTENDED;
    e->ul_cp = cell->ul_demod_cfg.cp_ext != 0;
    e->prach_config_index = cell->prach_config_index;
    e->prach_freq_offset = cell->prach_freq_offset;
    e->delta_pucch_shift = cell->delta_pucch_shift;
    e->n_rb_cqi = cell->n_rb_cqi;
    e->n_cs_an = cell->n_cs_an;
    e->pucch3_present = cell->n3_pucch_an_count > 0;
    // Format 3 figures are forced to zero when the cell has no format 3 resources, so the
    // subtraction for format 2 below takes nothing away in that case.
    e->pucch3_rbs = e->pucch3_present ? cell->n3_pucch_an_n_rb : 0;
    e->pucch3_n = e->pucch3_present ? cell->n3_pucch_an_count : 0;
    // The format 3 blocks are counted inside n_rb_cqi, so format 2 gets the remainder: with
    // n_rb_cqi at 3 and one format 3 block, 2 are reported.
    e->pucch2_rbs = cell->n_rb_cqi - e->pucch3_rbs;
    e->pucch2_n = cell->cqi_resource_count;
    e->pucch_ack_nack_start = cell->n1_pucch_an;
    // The length comes from the destination, so pucch_rb_count must hold at least as many bytes as
    // reserved_rbs.
    memcpy(e->reserved_rbs, cell->pucch_rb_count, sizeof(e->reserved_rbs));
    e->sr_resource_count = cell->n1_pucch_sr_count;
    e->cqi_resource_count = cell->cqi_resource_count;
    e->srs_offsets = cell->srs_offset_count;
    e->srs_freqs = cell->srs_freq_count;
    e->srs_total = cell->srs_total;
    e->gbr_dl_limit = cm->gbr_dl_limit;
    e->gbr_ul_limit = cm->gbr_ul_limit;

    if (cm->scell_count > 0) {
        e->scells = alloc_array<ConfigGetScell>(cm->scell_count);
        if (!e->scells)
            return -1;
        for (int i = 0; i < cm->scell_count; i++) {
            e->scells[i].cell_id = (uint16_t)cm->scells[i].cell_id;
            e->scells[i].ul_allowed = cm->scells[i].ul_allowed;
            e->scells[i].cross_carrier_scheduling = cm->scells[i].cross_carrier_scheduling;
        }
        // The count is set after the array has been allocated and filled, so a nonzero scell_count
        // implies a valid array. The SCG list below follows the same order.
        e->scell_count = cm->scell_count;
    }
    // Capacity starts at 0 to match the null array and zero count of the fresh entry. It is
    // dropped afterwards because the copied list does not grow again. The null fallback targets
    // leave both fallback flags false for every neighbour.
    int32_t cap = 0;
    if (ncell_list_snapshot(&cm->ncell_list, &e->ncell_count, &cap, &e->ncells, nullptr,
                            nullptr) < 0)
        return -1;
    if (cell->nr_scg_count > 0) {
        e->scg_cell_ids = alloc_array<uint16_t>(cell->nr_scg_count);
        if (!e->scg_cell_ids)
            return -1;
        for (int i = 0; i < cell->nr_scg_count; i++)
            e->scg_cell_ids[i] = (uint16_t)cell->nr_scg_cell_id[i];
        e->scg_count = cell->nr_scg_count;
    }
    e->carrier_sense_present = cell->csc.enabled;
    e->carrier_sense_cutoff = cell->csc.cutoff;
    e->carrier_sense_epre = cell->csc.last_epre;
    return 0;
}

// Copies one NB-IoT carrier into a zeroed entry. As with LTE, -1 leaves a partial entry for the
// snapshot's owner to free.
int
nb_entry_fill(ConfigGetNbCell *e, EnbCtx *enb, NbCell *c)
{
    CellCommon *cm = &c->cell_common;
    if (head_fill(&e->h, enb, cm) < 0)
        return -1;
    ConfigGetCellHead *h = &e->h;
    h->rf.n_layer_dl = 1;
    h->rf.n_layer_ul = 1;
    // NB-IoT data is sent with QPSK, hence 4 constellation points in both directions.
    h->rf.dl_qam = 4;
    h->rf.ul_qam = 4;
    h->pci = (uint16_t)c->n_id_ncell;
    e->n_id_ncell = (uint16_t)c->n_id_ncell;
    e->operation_mode = (uint8_t)c->operation_mode;
    if (c->is_nac) {
        // A non-anchor carrier broadcasts nothing: barred, no power.
        h->cell_barred = 1;
        // The NTN barring state is set here alone, and only for a carrier with NTN data, so when
        // cell_barred_ntn shows up in the reply it is true. The early return leaves power_present
        // at 0, which makes nb_entry_json skip both power keys.
        h->cell_barred_ntn = cm->ntn ? 1 : -1;
        return 0;
    }
    const LteRrc_BCCH_DL_SCH_Message_NB *sib1 = c->sib1;
    // Same union check as for LTE, but with a different fallback: without a usable SIB1 the
    // carrier's own cell_barred setting is reported instead of assuming it is barred.
    if (sib1 && sib1->message.choice == 0 && sib1->message.u.c1.choice == 1)
        h->cell_barred = sib1->message.u.c1.u.systemInformationBlockType1_r13
                                 .cellAccessRelatedInfo_r13.cellBarred_r13 == 0;
    else
        h->cell_barred = cm->cell_barred != 0;
    h->power_present = 1;
    h->ref_signal_power =
            c->sib2 ? c->sib2->radioResourceConfigCommon_r13.npdsch_ConfigCommon_r13.nrs_Power_r13
                    : 0;
    return 0;
}

// Copies one port into a zeroed entry. Without a channel simulator only the rate and the uplink
// shift are taken; chan_sim stays 0 and port_entry_json then leaves out channel_dl.
int
port_entry_fill(ConfigGetRfPort *e, const RfPort *p)
{
    e->sample_rate = p->sample_rate;
    e->ul_freq_shift = p->ul_freq_shift;
    if (!p->chan.sim)
        return 0;
    e->chan_sim = 1;
    // Clamped to the fixed size of the entry's noise array; channels beyond CONFIG_GET_NOISE_MAX
    // are not reported.
    e->noise_count = p->chan.n_channels < CONFIG_GET_NOISE_MAX ? p->chan.n_channels
                                                                : CONFIG_GET_NOISE_MAX;
    // If the port has no noise array the loop does not run, but noise_count keeps its value, so
    // the reply lists that many zeros.
    for (int i = 0; i < e->noise_count && p->chan.noise_level; i++)
        e->noise_level[i] = p->chan.noise_level[i];
    e->freq_shift = p->chan.freq_shift;
    if (p->chan.n_paths > 0 && p->chan.model_paths) {
        // Each path is copied field by field into zeroed memory, so no pointer of the live port
        // ends up in the snapshot and freeing the paths array is all the cleanup it needs.
        e->paths = alloc_array<ChanPath>(p->chan.n_paths);
        if (!e->paths)
            return -1;
        for (int i = 0; i < p->chan.n_paths; i++) {
            const ChanPath *src = &p->chan.model_paths[i];
            ChanPath *d = &e->paths[i];
            d->type = src->type;
            d->delay = src->delay;
            d->gain = src->gain;
            // Only the scalars are kept: the matrices stay with the port.
            if (src->type == CHAN_PATH_CONSTANT)
                d->freq_shift = src->freq_shift;
            else
                d->doppler = src->doppler;
        }
        e->path_count = p->chan.n_paths;
    }
    return 0;
}

// Builds the global cell identity object. The caller picks the key for the id, for instance "eci"
// for LTE and NB-IoT cells.
JSONValue *
cgi_json(const uint8_t plmn[3], const char *name, uint64_t id)
{
    JSONValue *o = json_new_object();
    // A PLMN is five or six digits, so eight bytes hold it with its terminator.
    char text[8];
    json_object_set(o, "plmn", json_new_string(lte_plmn_to_str(text, plmn)));
    json_object_set(o, name, json_new_uint64(id));
    return o;
}

void
head_barring_json(JSONValue *o, const ConfigGetCellHead *h)
{
    json_object_set(o, "ecgi", cgi_json(h->plmn, "eci", h->cell_identity));
    if (h->cell_barred >= 0)
        json_object_set(o, "cell_barred", json_new_bool(h->cell_barred));
    if (h->cell_barred_5gc >= 0)
        json_object_set(o, "cell_barred_5gc", json_new_bool(h->cell_barred_5gc));
}

void
freqs_json(JSONValue *o, const ConfigGetCellHead *h)
{
    // The conversion needs somewhere to put the band it finds, but that result is ignored: the
    // reply carries the band stored with the cell.
    int band;
    json_object_set(o, "dl_earfcn", json_new_int(h->dl_earfcn));
    json_object_set(o, "ul_earfcn", json_new_int(h->ul_earfcn));
    json_object_set(o, "band", json_new_int(h->band));
    json_object_set(o, "dl_freq", json_new_int64(lte_earfcn_to_freq(&band, h->dl_earfcn)));
    json_object_set(o, "ul_freq", json_new_int64(lte_earfcn_to_freq(&band, h->ul_earfcn)));
}

// Writes one LTE cell from the snapshot entry alone. Optional lists appear only when they have
// entries, so a reader of the reply must accept a missing key as an empty list.
void
lte_entry_json(JSONValue *cells, const ConfigGetLteCell *e)
{
    const ConfigGetCellHead *h = &e->h;
    // The object for this cell comes from json_cell_rf_info, which is given the parent; nothing
    // below adds o to cells itself.
    JSONValue *o = json_cell_rf_info(cells, &h->rf);
    head_barring_json(o, h);
    json_object_set(o, "n_id_cell", json_new_int(h->pci));
    json_object_set(o, "n_rb_dl", json_new_int(e->n_rb_dl));
    json_object_set(o, "n_rb_ul", json_new_int(e->n_rb_ul));
    freqs_json(o, h);
    // The uplink/downlink and special subframe settings have a meaning only in TDD, so an FDD cell
    // leaves those keys out.
    if (e->tdd) {
        json_object_set(o, "mode", json_new_string("TDD"));
        json_object_set(o, "uldl_config", json_new_int(e->uldl_config));
        json_object_set(o, "sp_config", json_new_int(e->sp_config));
    } else {
        json_object_set(o, "mode", json_new_string("FDD"));
    }
    json_object_set(o, "prach_sequence_index", json_new_int(e->prach_root_sequence_index));
    json_object_set(o, "dl_cyclic_prefix", json_new_string(e->dl_cp ? "extended" : "normal"));
    json_object_set(o, "ul_cyclic_prefix", json_new_string(e->ul_cp ? "extended" : "normal"));
    json_object_set(o, "prach_config_index", json_new_int(e->prach_config_index));
    json_object_set(o, "prach_freq_offset", json_new_int(e->prach_freq_offset));
    json_object_set(o, "delta_pucch_shift", json_new_int(e->delta_pucch_shift));
    json_object_set(o, "n_rb_cqi", json_new_int(e->n_rb_cqi));
    json_object_set(o, "n_cs_an", json_new_int(e->n_cs_an));
    // The format 2 element is written for every cell, even with zero blocks; the format 3 element
    // follows only if the cell has such resources.
    JSONValue *alloc = json_new_array();
    JSONValue *f2 = json_new_object();
    json_object_set(f2, "type", json_new_string("2/2a/2b"));
    json_object_set(f2, "rbs", json_new_int(e->pucch2_rbs));
    json_object_set(f2, "n", json_new_int(e->pucch2_n));
    json_array_push(alloc, f2);
    if (e->pucch3_present) {
        JSONValue *f3 = json_new_object();
        json_object_set(f3, "type", json_new_string("3"));
        json_object_set(f3, "rbs", json_new_int(e->pucch3_rbs));
        json_object_set(f3, "n", json_new_int(e->pucch3_n));
        json_array_push(alloc, f3);
    }
    json_object_set(o, "pucch_allocation", alloc);
    json_object_set(o, "pucch_ack_nack_start", json_new_int(e->pucch_ack_nack_start));
    JSONValue *res = json_new_array();
    for (uint8_t v : e->reserved_rbs)
        json_array_push(res, json_new_int(v));
    json_object_set(o, "pucch_reserved_rbs", res);
    json_object_set(o, "sr_resource_count", json_new_int(e->sr_resource_count));
    json_object_set(o, "cqi_resource_count", json_new_int(e->cqi_resource_count));
    JSONValue *srs = json_new_object();
    json_object_set(srs, "offsets", json_new_int(e->srs_offsets));
    json_object_set(srs, "freqs", json_new_int(e->srs_freqs));
    json_object_set(srs, "total", json_new_int(e->srs_total));
    json_object_set(o, "srs_resources", srs);
    JSONValue *gbr = json_new_object();
    json_object_set(gbr, "dl_limit", json_new_int(e->gbr_dl_limit));
    json_object_set(gbr, "ul_limit", json_new_int(e->gbr_ul_limit));
    json_object_set(o, "gbr", gbr);
    if (e->scell_count > 0) {
        JSONValue *arr = json_new_array();
        for (int i = 0; i < e->scell_count; i++) {
            JSONValue *s = json_new_object();
            json_object_set(s, "cell_id", json_new_int(e->scells[i].cell_id));
            json_object_set(s, "ul_allowed", json_new_bool(e->scells[i].ul_allowed));
            json_object_set(s, "cross_carrier_scheduling",
                            json_new_bool(e->scells[i].cross_carrier_scheduling));
            json_array_push(arr, s);
        }
        json_object_set(o, "scell_list", arr);
    }
    if (e->ncell_count > 0)
        json_ncell_list(o, e->ncell_count, e->ncells);
    if (e->scg_count > 0) {
        JSONValue *arr = json_new_array();
        for (int i = 0; i < e->scg_count; i++) {
            JSONValue *s = json_new_object();
            json_object_set(s, "cell_id", json_new_int(e->scg_cell_ids[i]));
            json_array_push(arr, s);
        }
        json_object_set(o, "en_dc_scg_cell_list", arr);
    }
    json_object_set(o, "manual_ref_signal_power", json_new_bool(h->manual_ref_signal_power));
    json_object_set(o, "ref_signal_power", json_new_int(h->ref_signal_power));
    json_add_plmn_list(o, &h->plmns, 0);
    if (e->carrier_sense_present) {
        JSONValue *cs = json_new_object();
        json_object_set(cs, "epre", json_new_number_rounded(e->carrier_sense_epre, 1));
        json_object_set(cs, "cutoff", json_new_bool(e->carrier_sense_cutoff));
        json_object_set(o, "carrier_senses", cs);
    }
}

void
nb_entry_json(JSONValue *cells, const ConfigGetNbCell *e)
{
    // Indexed directly by operation_mode, so the order of the names must follow the numeric
    // values. Values of 4 and above are caught at the lookup and reported as "unknown".
    static const char *const modes[] = {"same_pci", "diff_pci", "guardband", "standalone"};
    const ConfigGetCellHead *h = &e->h;
    JSONValue *o = json_cell_rf_info(cells, &h->rf);
    head_barring_json(o, h);
    if (h->cell_barred_ntn >= 0)
        json_object_set(o, "cell_barred_ntn", json_new_bool(h->cell_barred_ntn));
    json_object_set(o, "n_id_ncell", json_new_int(e->n_id_ncell));
    freqs_json(o, h);
    json_object_set(o, "operation_mode",
                    json_new_string(e->operation_mode < 4 ? modes[e->operation_mode] : "unknown"));
    // False for a non-anchor carrier, whose fill returns before the power is set.
    if (h->power_present) {
        json_object_set(o, "manual_ref_signal_power", json_new_bool(h->manual_ref_signal_power));
        json_object_set(o, "nrs_power_r13", json_new_int(h->ref_signal_power));
    }
    json_add_plmn_list(o, &h->plmns, 0);
}

void
port_entry_json(JSONValue *ports, const ConfigGetRfPort *e)
{
    // The index is the path type, so the order must match the CHAN_PATH values; the lookup below
    // checks the range first.
    static const char *const kinds[] = {"constant", "rayleigh", "rayleigh_gauss"};
    JSONValue *o = json_new_object();
    if (e->chan_sim) {
        JSONValue *ch = json_new_object();
        JSONValue *noise = json_new_array();
        for (int i = 0; i < e->noise_count; i++)
            json_array_push(noise, json_new_number_rounded(e->noise_level[i], 1));
        json_object_set(ch, "noise_level", noise);
        JSONValue *paths = json_new_array();
        const double rate = e->sample_rate;
        for (int i = 0; i < e->path_count; i++) {
            const ChanPath *p = &e->paths[i];
            JSONValue *po = json_new_object();
            json_object_set(po, "type", json_new_string(p->type >= 0 && p->type <= 2
                                                                ? kinds[p->type]
                                                                : "unknown"));
            // Delay is held in samples and reported in nanoseconds: at 30,720,000 samples per
            // second a delay of 3 becomes about 97.7. A zero rate gives 0 instead of a division by
            // zero.
            json_object_set(po, "delay", json_new_number(rate > 0 ? 1e9 / rate * p->delay : 0));
            // 20 log10(a) = 2 x 10 log10(2) x log2(a), with the fast log2.
            const double db = p->gain > 0 ? fast_log2(p->gain) * 2 * 3.0103 : -999.9;
            // A gain of 0.5 has a log2 of -1, which gives about -6.0 dB. Zero or negative gains
            // have no logarithm and are reported as -999.9.
            json_object_set(po, "gain", json_new_number_rounded(db, 1));
            // Shift and Doppler are stored relative to the sample rate, so multiplying by it gives
            // Hz: 0.0001 at 1,920,000 samples per second is 192 Hz. The choice of field has to
            // mirror port_entry_fill, which copies only one of the two per path.
            if (p->type == CHAN_PATH_CONSTANT)
                json_object_set(po, "freq_shift", json_new_number(rate * p->freq_shift));
            else if (p->type == CHAN_PATH_RAYLEIGH || p->type == CHAN_PATH_RAYLEIGH_GAUSS)
                json_object_set(po, "freq_doppler", json_new_number(rate * p->doppler));
            json_array_push(paths, po);
        }
        json_object_set(ch, "paths", paths);
        json_object_set(ch, "freq_shift", json_new_number(rate * e->freq_shift));
        json_object_set(o, "channel_dl", ch);
    }
    json_object_set(o, "sample_rate", json_new_int(e->sample_rate));
    // Written as stored, without the scaling by sample rate that the simulator's shifts get above.
    json_object_set(o, "ul_freq_shift", json_new_number(e->ul_freq_shift));
    json_array_push(ports, o);
}

} // namespace

// Appends the LTE and NR neighbours of a list to a growing array. Count, capacity and array are
// all in-out, so they must agree on entry, and a second call continues after the entries of the
// first. The caller owns the array, also when -1 is returned.
int
ncell_list_snapshot(const ListHead *list, int32_t *count, int32_t *capacity, NcellSnapshot **array,
                    const void *eps_fallback_target, const void *emergency_fallback_target)
{
    // A list head that was never initialised has a null next and counts as empty; walking it would
    // dereference null.
    if (!list->next)
        return 0;
    const LteNcell *n;
    list_for_each_entry(n, list, link)
    {
        if (n->type != NCELL_TYPE_EUTRA && n->type != NCELL_TYPE_NR)
            continue;
        if (*count >= *capacity) {
            // Starts at 4 and then grows by half: 4, 6, 9, 13. The minimum is needed because half
            // of 0 or 1 is 0 and the array would not grow.
            const int32_t cap = *capacity < 4 ? 4 : *capacity + *capacity / 2;
            auto *a = static_cast<NcellSnapshot *>(
                    tvk_realloc(*array, sizeof(NcellSnapshot) * (size_t)cap));
            // The caller's pointer and capacity are replaced only after success, so on failure
            // they still describe the old block and its entries.
            if (!a)
                return -1;
            *array = a;
            *capacity = cap;
        }
        NcellSnapshot *s = &(*array)[(*count)++];
        // Memory from a realloc is not cleared. Without this the fallback flags of an NR entry,
        // which its branch does not set, would hold leftover bytes.
        memset(s, 0, sizeof(*s));
        if (n->type == NCELL_TYPE_NR) {
            // The list mixes both kinds of node and is walked as LteNcell. The cast relies on
            // NrNcell sharing the leading layout, and is made only once type says it is NR.
            const NrNcell *x = reinterpret_cast<const NrNcell *>(n);
            s->rat = NCELL_SNAPSHOT_NR;
            s->arfcn = (uint32_t)x->ssb_nr_arfcn;
            s->pci = x->n_id_cell;
            memcpy(s->plmn, x->plmn, 3);
            s->cell_identity = x->nr_cell_id;
            s->handover_target = x->handover_target;
            s->cell_redirect_target = x->cell_redirect_target;
            continue;
        }
        s->rat = NCELL_SNAPSHOT_EUTRA;
        s->arfcn = (uint32_t)n->dl_earfcn;
        s->pci = n->n_id_cell;
        memcpy(s->plmn, n->plmn, 3);
        s->cell_identity = n->cell_id;
        s->handover_target = n->handover_target;
        s->cell_redirect_target = n->cell_redirect_target;
        // Targets are matched by address, so they must point at nodes of this very list; a null
        // target matches none.
        s->eps_fallback_target = eps_fallback_target == n;
        s->emergency_fallback_target = emergency_fallback_target == n;
    }
    return 0;
}

// Builds a deep copy that can outlive changes to the cells, or returns null with everything
// released. After the first failure ok stays false, which stops the remaining fill loops, and the
// single check at the end does the cleanup.
ConfigGetSnapshot *
config_get_snapshot_take(EnbCtx *enb)
{
    auto *s = static_cast<ConfigGetSnapshot *>(tvk_mallocz(sizeof(ConfigGetSnapshot)));
    if (!s)
        return nullptr;
    bool ok = true;
    s->label = dup_text(enb->label);
    s->description = dup_text(enb->description);
    // The eNB identity covers NB-IoT carriers too, so a station with no LTE cell but at least one
    // carrier still reports it.
    s->has_enb = enb->lte_cell_count > 0 || !list_empty(&enb->nb_cell_list);
    if (s->has_enb) {
        memcpy(s->enb_plmn, enb->plmn, 3);
        s->enb_id_type = enb->enb_type;
        s->enb_id = enb->enb_id;
        s->enb_name = dup_text(enb->enb_name);
    }
    s->has_gnb = enb->nr_cell_count > 0;
    if (s->has_gnb) {
        memcpy(s->gnb_plmn, enb->gnb_plmn, 3);
        s->gnb_id_bits = enb->gnb_id_bits;
        s->gnb_id = (uint32_t)enb->gnb_id;
        s->gnb_name = dup_text(enb->gnb_name);
    }
    s->tai_ms = lte_get_tai_time_ms();

    s->lte_cells = alloc_array<ConfigGetLteCell>(enb->lte_cell_count);
    for (int i = 0; ok && s->lte_cells && i < enb->lte_cell_count; i++) {
        // Raised before the fill so that config_get_snapshot_free also visits an entry that fails:
        // if the third cell runs out of memory, lte_count is 3 and its partial copies are
        // released. The port loop does the same.
        s->lte_count = i + 1;
        ok = lte_entry_fill(&s->lte_cells[i], enb, enb->lte_cells[i]) == 0;
    }
    s->nr_count = enb->nr_cell_count;
    int nb = 0;
    CellCommon *cm;
    // A first walk counts the carriers so the array can be allocated at its exact size. The list
    // must not change before the second walk, which has no bounds check of its own.
    list_for_each_entry(cm, &enb->nb_cell_list, kind_link) nb++;
    s->nb_cells = alloc_array<ConfigGetNbCell>(nb);
    list_for_each_entry(cm, &enb->nb_cell_list, kind_link)
    {
        if (!ok || !s->nb_cells)
            break;
        // The post-increment counts the entry before it is filled, for the same cleanup reason as
        // above. The cast requires cell_common to be the first member of NbCell, since the list
        // links the common part.
        ok = nb_entry_fill(&s->nb_cells[s->nb_count++], enb, reinterpret_cast<NbCell *>(cm)) == 0;
    }
    s->ports = alloc_array<ConfigGetRfPort>(enb->rf_port_count);
    for (int i = 0; ok && s->ports && i < enb->rf_port_count; i++) {
        s->port_count = i + 1;
        ok = port_entry_fill(&s->ports[i], &enb->rf_ports[i]) == 0;
    }
    // A null array is an error only if there was something to store, and a null text only if the
    // source had one.
    if (!ok || (enb->lte_cell_count > 0 && !s->lte_cells) || (nb > 0 && !s->nb_cells) ||
        (enb->rf_port_count > 0 && !s->ports) || (enb->label && !s->label) ||
        (enb->description && !s->description)) {
        config_get_snapshot_free(s);
        return nullptr;
    }
    return s;
}

// Reads the snapshot and leaves it unchanged; ownership stays with the request slot. Sections
// without content are left out, except rf_ports, which is written even as an empty array.
void
config_get_snapshot_to_json(const ConfigGetSnapshot *s, JSONValue *reply)
{
    static const char *const id_types[] = {"short_macro", "macro", "long_macro", "home"};
    char text[8];
    // Milliseconds become seconds with a fraction: 1500 is written as 1.5.
    json_object_set(reply, "tai", json_new_number((double)s->tai_ms / 1000.0));
    if (s->label)
        json_object_set(reply, "label", json_new_string(s->label));
    if (s->description)
        json_object_set(reply, "description", json_new_string(s->description));
    if (s->has_enb) {
        JSONValue *g = json_new_object();
        json_object_set(g, "plmn", json_new_string(lte_plmn_to_str(text, s->enb_plmn)));
        // An id type outside the table is reported as index 1, "macro".
        json_object_set(g, "enb_id_type",
                        json_new_string(id_types[s->enb_id_type < 4 ? s->enb_id_type : 1]));
        json_object_set(g, "enb_id", json_new_uint(s->enb_id));
        if (s->enb_name)
            json_object_set(g, "enb_name", json_new_string(s->enb_name));
        json_object_set(reply, "global_enb_id", g);
    }
    if (s->has_gnb) {
        JSONValue *g = json_new_object();
        json_object_set(g, "plmn", json_new_string(lte_plmn_to_str(text, s->gnb_plmn)));
        json_object_set(g, "gnb_id_bits", json_new_int(s->gnb_id_bits));
        json_object_set(g, "gnb_id", json_new_uint(s->gnb_id));
        if (s->gnb_name)
            json_object_set(g, "gnb_name", json_new_string(s->gnb_name));
        json_object_set(reply, "global_gnb_id", g);
    }
    if (s->lte_count > 0) {
        JSONValue *cells = json_new_object();
        for (int i = 0; i < s->lte_count; i++)
            lte_entry_json(cells, &s->lte_cells[i]);
        json_object_set(reply, "cells", cells);
    }
    if (s->nb_count > 0) {
        JSONValue *cells = json_new_object();
        for (int i = 0; i < s->nb_count; i++)
            nb_entry_json(cells, &s->nb_cells[i]);
        json_object_set(reply, "nb_cells", cells);
    }
    JSONValue *ports = json_new_array();
    for (int i = 0; i < s->port_count; i++)
        port_entry_json(ports, &s->ports[i]);
    json_object_set(reply, "rf_ports", ports);
}

// Accepts null and partly built snapshots. The counts bound the loops, so an array that failed to
// allocate, whose count is still 0, is not touched. Memory owned by the entries has to go before
// the arrays that hold the pointers to it.
void
config_get_snapshot_free(ConfigGetSnapshot *s)
{
    if (!s)
        return;
    for (int i = 0; i < s->lte_count; i++) {
        ConfigGetLteCell *e = &s->lte_cells[i];
        head_free(&e->h);
        tvk_free(e->scells);
        tvk_free(e->ncells);
        tvk_free(e->scg_cell_ids);
    }
    // An NB-IoT entry owns nothing beyond its head, unlike an LTE entry with its three lists.
    for (int i = 0; i < s->nb_count; i++)
        head_free(&s->nb_cells[i].h);
    for (int i = 0; i < s->port_count; i++)
        tvk_free(s->ports[i].paths);
    tvk_free(s->lte_cells);
    tvk_free(s->nb_cells);
    tvk_free(s->ports);
    tvk_free(s->label);
    tvk_free(s->description);
    tvk_free(s->enb_name);
    tvk_free(s->gnb_name);
    tvk_free(s);
}

// Handles one request in phases: the main call takes the snapshot, the reply call writes it out
// and the release call frees it. The pointer in req->priv is the only link between them, so it
// must be null or a valid snapshot before the first phase.
void
enb_config_get(ComRequest *req, int type)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    auto **slot = static_cast<ConfigGetSnapshot **>(req->priv);
    if (!enb || !slot)
        return;
    switch (type) {
    case COM_CALL_MAIN:
        // The radio host's own members come first.
        if (enb->trx)
            trx_channels_to_json(enb->trx, req->reply);
        // Frees what an earlier main call may have left, so a repeated call does not leak the
        // previous snapshot.
        config_get_snapshot_free(*slot);
        *slot = config_get_snapshot_take(enb);
        if (!*slot)
            com_msg_set_error(req, "Out of memory");
        break;
    case COM_CALL_REPLY:
        // Empty if taking the snapshot failed; the error set in the main phase then stands and
        // nothing is added here.
        if (*slot)
            config_get_snapshot_to_json(*slot, req->reply);
        break;
    case COM_CALL_RELEASE:
        // The slot is cleared after the free so that a later phase or a second release finds null
        // and not a dangling pointer.
        config_get_snapshot_free(*slot);
        *slot = nullptr;
        break;
    default:
        break;
    }
}
