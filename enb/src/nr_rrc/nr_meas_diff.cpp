// The measConfig that moves an NR UE from the configuration it holds to a
// new one, and the serving-cell measurement objects of the SCells a
// CellGroupConfig adds (see nr_meas.h).
#include "nr_rrc/nr_asn1_list.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Linear search of one add/mod list for the entry whose key equals id. The presence flag is tested
// before the count, so an absent optional list reads as an empty one. The key function lets
// objects, report configurations and measurement identities share this search. The result points
// into the caller's list, and is null when nothing matches.
template <typename L, typename E>
const E *
find_by(const L &l, uint32_t present, uint32_t id, uint32_t (*key)(const E &))
{
    if (!present)
        return nullptr;
    for (uint64_t i = 0; i < l.count; i++)
        if (key(l.elems[i]) == id)
            return &l.elems[i];
    return nullptr;
}

uint32_t
obj_id(const NrRrc_MeasObjectToAddMod &e)
{
    return e.measObjectId;
}

uint32_t
rc_id(const NrRrc_ReportConfigToAddMod &e)
{
    return e.reportConfigId;
}

uint32_t
meas_id(const NrRrc_MeasIdToAddMod &e)
{
    return e.measId;
}

// Same search for the remove lists, whose elements are bare ids instead of structures; an absent
// list contains nothing.
template <typename L>
bool
listed(uint32_t present, const L &l, uint32_t id)
{
    if (!present)
        return false;
    for (uint64_t i = 0; i < l.count; i++)
        if (l.elems[i] == id)
            return true;
    return false;
}

// Appends a deep copy of e to an optional list and marks the list present, since a filled list
// with a clear flag would count as absent. The copy goes through the ASN.1 type descriptor, so t
// must describe E. A failed append or copy trips an assertion and is not reported to the caller.
template <typename L, typename E>
void
push_copy(uint32_t *present, L *l, const ASN1Type *t, const E &e)
{
    *present = 1;
    E *d = nr_asn1_list_add(l);
    TVK_ASSERT(d);
    TVK_ASSERT(asn1_copy_value(t, d, &e) == 0);
}

} // namespace

// Fills out with the difference between the base and mc, and returns nonzero when there is
// something to send. The steps only append entries and set presence flags, and the result is read
// back from those flags, so out must come in empty. mc must not be null.
int
nr_ue_meas_config_delta(NrUeCtx *ue, NrRrc_MeasConfig *out, const NrRrc_MeasConfig *mc)
{
    // The base: what the UE holds once its pending reconfigurations are
    // done (a secondary cell group's are its master's: its stored one).
    const NrRrc_MeasConfig *base = nr_ue_current_meas_config(ue);
    // For this type the stored configuration replaces the base found above, even when nothing is
    // stored; the base is then null and mc is sent in full.
    if (ue->mrdc_type == MRDC_TYPE_SCG)
        base = ue->meas_config ? &ue->meas_config->mc : nullptr;
    // If mc is the very structure the base points to, comparing it with itself would yield an
    // empty delta, so it is treated as having no base and sent whole.
    if (base == mc)
        base = nullptr;
    if (!base) {
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, out, mc) == 0);
        // Only add lists and settings are tested here: with no base there is nothing to remove.
        return out->measObjectToAddModList_present || out->reportConfigToAddModList_present ||
               out->measIdToAddModList_present || out->s_MeasureConfig_present ||
               out->quantityConfig_present || out->measGapConfig_present;
    }

    // 1. Objects: new ones added, changed ones replaced whole, gone ones removed.
    if (mc->measObjectToAddModList_present)
        for (uint64_t i = 0; i < mc->measObjectToAddModList.count; i++) {
            const NrRrc_MeasObjectToAddMod &e = mc->measObjectToAddModList.elems[i];
            const NrRrc_MeasObjectToAddMod *b =
                    find_by(base->measObjectToAddModList, base->measObjectToAddModList_present,
                            e.measObjectId, obj_id);
            // The comparison covers the whole object, so a difference in any field makes it a
            // changed one.
            if (b && asn1_compare_value(asn1_type_nr_rrc_MeasObjectToAddMod, b, &e) == 0)
                continue;
            // A changed object goes into both the remove and the add list under the same id. With
            // base objects 1 and 2, and mc holding a changed 1 and a new 3, this loop gives remove
            // {1} and add {1, 3}; the next loop appends 2 to the remove list.
            if (b)
                nr_asn1_list_push_id(&out->measObjectToRemoveList_present,
                                     &out->measObjectToRemoveList, e.measObjectId);
            push_copy(&out->measObjectToAddModList_present, &out->measObjectToAddModList,
                      asn1_type_nr_rrc_MeasObjectToAddMod, e);
        }
    // Looks only for ids missing from mc, so it cannot repeat an id that the loop above queued for
    // replacement.
    if (base->measObjectToAddModList_present)
        for (uint64_t i = 0; i < base->measObjectToAddModList.count; i++) {
            const uint32_t id = base->measObjectToAddModList.elems[i].measObjectId;
            if (!find_by(mc->measObjectToAddModList, mc->measObjectToAddModList_present, id,
                         obj_id))
                nr_asn1_list_push_id(&out->measObjectToRemoveList_present,
                                     &out->measObjectToRemoveList, id);
        }

    // 2. Report configurations: new or changed ones added, gone ones removed.
    if (mc->reportConfigToAddModList_present)
        for (uint64_t i = 0; i < mc->reportConfigToAddModList.count; i++) {
            const NrRrc_ReportConfigToAddMod &e = mc->reportConfigToAddModList.elems[i];
            const NrRrc_ReportConfigToAddMod *b =
                    find_by(base->reportConfigToAddModList, base->reportConfigToAddModList_present,
                            e.reportConfigId, rc_id);
            // Unlike an object, a changed report configuration is not removed first: the add entry
            // with the same id overwrites it. The identities that use it therefore survive at the
            // UE.
            if (b && asn1_compare_value(asn1_type_nr_rrc_ReportConfigToAddMod, b, &e) == 0)
                continue;
            push_copy(&out->reportConfigToAddModList_present, &out->reportConfigToAddModList,
                      asn1_type_nr_rrc_ReportConfigToAddMod, e);
        }
    if (base->reportConfigToAddModList_present)
        for (uint64_t i = 0; i < base->reportConfigToAddModList.count; i++) {
            const uint32_t id = base->reportConfigToAddModList.elems[i].reportConfigId;
            if (!find_by(mc->reportConfigToAddModList, mc->reportConfigToAddModList_present, id,
                         rc_id))
                nr_asn1_list_push_id(&out->reportConfigToRemoveList_present,
                                     &out->reportConfigToRemoveList, id);
        }

    // 3. Measurement identities: an unchanged one stays unless its object or
    // report configuration is removed (the UE drops it with them).
    if (mc->measIdToAddModList_present)
        for (uint64_t i = 0; i < mc->measIdToAddModList.count; i++) {
            const NrRrc_MeasIdToAddMod &e = mc->measIdToAddModList.elems[i];
            const NrRrc_MeasIdToAddMod *b = find_by(
                    base->measIdToAddModList, base->measIdToAddModList_present, e.measId, meas_id);
            // An identity with the same links may still need resending. One that is new, or now
            // links to another object or report configuration, skips this block and is just added;
            // an existing id is overwritten.
            if (b && b->measObjectId == e.measObjectId && b->reportConfigId == e.reportConfigId) {
                // Reads the remove lists built by steps 1 and 2, so this step has to run after
                // both. Example: measId 3 links object 1 and report configuration 2 in both
                // configurations, but object 1 changed. Object 1 is then in the remove list, the
                // UE drops measId 3 along with it, and measId 3 has to be added again.
                const bool gone = listed(out->measObjectToRemoveList_present,
                                         out->measObjectToRemoveList, e.measObjectId) ||
                                  listed(out->reportConfigToRemoveList_present,
                                         out->reportConfigToRemoveList, e.reportConfigId);
                if (!gone)
                    continue;
                nr_asn1_list_push_id(&out->measIdToRemoveList_present, &out->measIdToRemoveList,
                                     e.measId);
            }
            push_copy(&out->measIdToAddModList_present, &out->measIdToAddModList,
                      asn1_type_nr_rrc_MeasIdToAddMod, e);
        }
    // Identities that mc no longer has are removed explicitly, even if their object or report
    // configuration is going as well.
    if (base->measIdToAddModList_present)
        for (uint64_t i = 0; i < base->measIdToAddModList.count; i++) {
            const uint32_t id = base->measIdToAddModList.elems[i].measId;
            if (!find_by(mc->measIdToAddModList, mc->measIdToAddModList_present, id, meas_id))
                nr_asn1_list_push_id(&out->measIdToRemoveList_present, &out->measIdToRemoveList,
                                     id);
        }

    // 4. s-Measure: a removed one is sent at its highest value.
    if (mc->s_MeasureConfig_present) {
        // Sent when it is new, or when its kind or its threshold differs from the base.
        if (!base->s_MeasureConfig_present ||
            base->s_MeasureConfig.choice != mc->s_MeasureConfig.choice ||
            base->s_MeasureConfig.u.ssb_RSRP != mc->s_MeasureConfig.u.ssb_RSRP) {
            out->s_MeasureConfig_present = 1;
            out->s_MeasureConfig = mc->s_MeasureConfig;
        }
    } else if (base->s_MeasureConfig_present) {
        // Leaving the field out would make the UE keep its old threshold, so a value must be sent.
        // If the base had 60 and mc has none, 127 goes out with the base's choice.
        out->s_MeasureConfig_present = 1;
        out->s_MeasureConfig.choice = base->s_MeasureConfig.choice;
        out->s_MeasureConfig.u.ssb_RSRP = 127;
    }

    // 5. Filters when new or changed (absent: the UE keeps its values).
    if (mc->quantityConfig_present &&
        (!base->quantityConfig_present ||
         asn1_compare_value(asn1_type_nr_rrc_QuantityConfig, &base->quantityConfig,
                            &mc->quantityConfig) != 0)) {
        // The filters are sent as a complete set, even if just one of them changed.
        out->quantityConfig_present = 1;
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_QuantityConfig, &out->quantityConfig,
                                   &mc->quantityConfig) == 0);
    }

    // 6. The gap, when it changes.
    if (mc->measGapConfig_present &&
        (!base->measGapConfig_present ||
         asn1_compare_value(asn1_type_nr_rrc_MeasGapConfig, &base->measGapConfig,
                            &mc->measGapConfig) != 0)) {
        out->measGapConfig_present = 1;
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasGapConfig, &out->measGapConfig,
                                   &mc->measGapConfig) == 0);
    }

    // Here the remove lists count too: a delta that only removes entries still has to be sent.
    return out->measObjectToRemoveList_present || out->measObjectToAddModList_present ||
           out->reportConfigToRemoveList_present || out->reportConfigToAddModList_present ||
           out->measIdToRemoveList_present || out->measIdToAddModList_present ||
           out->s_MeasureConfig_present || out->quantityConfig_present ||
           out->measGapConfig_present;
}

// Gives each SCell being added the id of the measurement object in mc that matches its SSB
// frequency. The ids refer to mc, so it must be the configuration the UE will hold once the cell
// group is applied. An SCell without a matching serving cell or object is left as it was.
void
nr_cgc_link_scell_meas_objects(NrUeCtx *ue, NrRrc_CellGroupConfig *cgc, const NrRrc_MeasConfig *mc)
{
    if (!cgc || !mc || !cgc->sCellToAddModList_present)
        return;
    for (uint64_t i = 0; i < cgc->sCellToAddModList.count; i++) {
        NrRrc_SCellConfig *s = &cgc->sCellToAddModList.elems[i];
        const NrUeServCell *sc = nullptr;
        // Starts at 1, so the first serving cell is never matched to an SCell. The search goes by
        // serving cell index, not array position, and stops at the first hit.
        for (int k = 1; k < ue->n_serv_cells && !sc; k++)
            if (ue->serv_cells[k]->serv_cell_index == (int)s->sCellIndex)
                sc = ue->serv_cells[k];
        if (!sc)
            continue;
        const int id = nr_meas_config_find_ssb_object(mc, sc->cell->ssb_nr_arfcn);
        // An id of 0 means that no object was found for this frequency.
        if (!id)
            continue;
        // The outer presence flag is needed as well as the inner one, or the object id would not
        // be encoded.
        s->sCellConfigDedicated_present = 1;
        s->sCellConfigDedicated.servingCellMO_present = 1;
        s->sCellConfigDedicated.servingCellMO = (uint32_t)id;
        // A value of 255 leaves the timer field untouched. Any other value is copied as it stands,
        // so the cell must hold it in the encoding the RRC field uses.
        if (sc->cell->bwp_inactivity_timer != 255) {
            s->sCellConfigDedicated.bwp_InactivityTimer_present = 1;
            s->sCellConfigDedicated.bwp_InactivityTimer = sc->cell->bwp_inactivity_timer;
        }
    }
}
