/// The measConfig a UE is sent: the initial (full) configuration, the
/// delta against the configuration the UE holds, and the reset
/// configuration that replaces everything (handover).
#include "enb/lte_rrc/rrc_meas.h"

#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Index into ue->c.feature. A current value of 2 there makes enb_build_meas_config_reset fill in
// the measurement gap at its end.
constexpr int UE_OPT_MEAS_GAP = 0;
constexpr int FC4 = 4; ///< FilterCoefficient fc4
constexpr int FC2 = 2; ///< fc2, the GERAN default

// Makes an empty list with room for n entries. The callers depend on zeroed memory: they set a few
// fields of an entry and leave its other presence flags untouched. With n equal to 0 one byte is
// requested, so the assert tests for a failed allocation and not for an empty size.
template <typename L>
void
list_alloc(L &l, size_t n)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(n ? n * sizeof(*l.elems) : 1));
    TVK_ASSERT(l.elems);
    l.count = 0;
    l.capacity = n;
}

// Appends one id to a remove list. The list is created on the first push, so its presence flag is
// set exactly when it holds an id, and the caller must hand in a message whose flags start at
// zero. The cap counts on that first push alone; later pushes to the same list should pass the
// same value. Pushing more ids than that stops on the assert.
template <typename L>
void
id_push(uint32_t &present, L &l, uint32_t id, size_t cap)
{
    if (!present) {
        present = 1;
        list_alloc(l, cap);
    }
    TVK_ASSERT(l.count < l.capacity);
    l.elems[l.count++] = id;
}

// One measurement object of a MeasConfig, whichever list holds it.
struct ObjRef {
    // The id as sent, compared across the base and extension lists alike.
    int id = 0;
    // Points into the configuration the object was read from, so an ObjRef must not outlive that
    // configuration.
    const void *elem = nullptr; // MeasObjectToAddMod or MeasObjectToAddModExt_r13
    bool ext = false;
    // Carrier after the extended fields are applied, or -1 for an object that is neither E-UTRA
    // nor NR.
    int carrier = -1;
    // For a base list object this is also the index of its companion entry in the v9e0 list, which
    // the delta needs to copy that entry along.
    int index = 0; // index in its list
};

// Number of objects in the base and extension lists together. It bounds the index k of object_at;
// an absent list counts as zero, whatever its count field holds.
int
object_count(const LteRrc_MeasConfig *m)
{
    return (m->measObjectToAddModList_present ? (int)m->measObjectToAddModList.count : 0) +
           (m->measObjectToAddModListExt_r13_present ? (int)m->measObjectToAddModListExt_r13.count
                                                     : 0);
}

// Treats the two object lists as one sequence, base list first, then extension list. k must lie in
// 0 to object_count - 1, as there is no range check here.
ObjRef
object_at(const LteRrc_MeasConfig *m, int k)
{
    ObjRef r;
    const int nb = m->measObjectToAddModList_present ? (int)m->measObjectToAddModList.count : 0;
    if (k < nb) {
        const LteRrc_MeasObjectToAddMod *e = &m->measObjectToAddModList.elems[k];
        r.id = (int)e->measObjectId;
        r.elem = e;
        r.index = k;
        if (e->measObject.choice == 0) {
            r.carrier = (int)e->measObject.u.measObjectEUTRA.carrierFreq;
            // The base carrier field ends at 65535, so a higher EARFCN is carried in the parallel
            // v9e0 list at the same index. With 65535 in the base entry and 66486 in the v9e0
            // entry, the carrier becomes 66486. A v9e0 list shorter than the base list is
            // tolerated: the entries past its end keep their base carrier.
            if (m->measObjectToAddModList_v9e0_present &&
                (uint64_t)k < m->measObjectToAddModList_v9e0.count &&
                m->measObjectToAddModList_v9e0.elems[k].measObjectEUTRA_v9e0_present)
                r.carrier = (int)m->measObjectToAddModList_v9e0.elems[k]
                                    .measObjectEUTRA_v9e0.carrierFreq_v9e0;
        } else if (e->measObject.choice == 5) { // measObjectNR-r15
            r.carrier = (int)e->measObject.u.measObjectNR_r15.carrierFreq_r15;
        }
        return r;
    }
    // From here k counts within the extension list. With 3 base objects, k = 4 becomes extension
    // index 1.
    k -= nb;
    const LteRrc_MeasObjectToAddModExt_r13 *e = &m->measObjectToAddModListExt_r13.elems[k];
    r.id = (int)e->measObjectId_r13;
    r.elem = e;
    r.ext = true;
    r.index = k;
    if (e->measObject_r13.choice == 0) {
        const LteRrc_MeasObjectEUTRA *o = &e->measObject_r13.u.measObjectEUTRA_r13;
        // Extension objects hold the wide carrier inside the object itself, so no parallel list is
        // consulted.
        r.carrier = o->carrierFreq_r13_present ? (int)o->carrierFreq_r13 : (int)o->carrierFreq;
    } else if (e->measObject_r13.choice == 5) {
        r.carrier = (int)e->measObject_r13.u.measObjectNR_r15.carrierFreq_r15;
    }
    return r;
}

// Linear search over both lists by id; the first match wins. When the id is not found, out is left
// untouched.
bool
find_object(const LteRrc_MeasConfig *m, int id, ObjRef *out)
{
    const int n = object_count(m);
    for (int k = 0; k < n; k++) {
        ObjRef r = object_at(m, k);
        if (r.id == id) {
            *out = r;
            return true;
        }
    }
    return false;
}

// The carrier is compared apart from the encoded value because a v9e0 carrier lives outside the
// element: two base objects may both encode 65535 and still be on different carriers. The list
// kind is checked first, since the two kinds have different ASN.1 types and elem can be compared
// only under its own type.
bool
object_equal(const ObjRef &a, const ObjRef &b)
{
    if (a.ext != b.ext || a.carrier != b.carrier)
        return false;
    const ASN1Type *t =
            a.ext ? asn1_type_lte_rrc_MeasObjectToAddModExt_r13 : asn1_type_lte_rrc_MeasObjectToAddMod;
    return asn1_compare_value(t, a.elem, b.elem) == 0;
}

// One measId with its resolved object.
struct IdRef {
    int id = 0;
    // Object id after the v1310 override, so it can refer to an object in the extension list too.
    int obj = 0;
    int rc = 0;
};

// Number of measIds in the base and extension lists together, the bound for the index of
// meas_id_at.
int
meas_id_count(const LteRrc_MeasConfig *m)
{
    return (m->measIdToAddModList_present ? (int)m->measIdToAddModList.count : 0) +
           (m->measIdToAddModListExt_r12_present ? (int)m->measIdToAddModListExt_r12.count : 0);
}

// Same scheme as object_at: the base list comes first, then the extension list, and k must be
// below meas_id_count.
IdRef
meas_id_at(const LteRrc_MeasConfig *m, int k)
{
    IdRef r;
    const int nb = m->measIdToAddModList_present ? (int)m->measIdToAddModList.count : 0;
    if (k < nb) {
        const LteRrc_MeasIdToAddMod *e = &m->measIdToAddModList.elems[k];
        r.id = (int)e->measId;
        r.obj = (int)e->measObjectId;
        r.rc = (int)e->reportConfigId;
        // An object id too large for the base field is carried in the parallel v1310 list at the
        // same index, and it replaces the one read above. Without this, comparing and linking
        // would use the placeholder object 1 that add_meas_id writes.
        if (m->measIdToAddModList_v1310_present && (uint64_t)k < m->measIdToAddModList_v1310.count &&
            m->measIdToAddModList_v1310.elems[k].measObjectId_v1310_present)
            r.obj = (int)m->measIdToAddModList_v1310.elems[k].measObjectId_v1310;
        return r;
    }
    k -= nb;
    const LteRrc_MeasIdToAddModExt_r12 *e = &m->measIdToAddModListExt_r12.elems[k];
    r.id = (int)e->measId_v1250;
    r.obj = (int)e->measObjectId_r12;
    r.rc = (int)e->reportConfigId_r12;
    if (m->measIdToAddModListExt_v1310_present &&
        (uint64_t)k < m->measIdToAddModListExt_v1310.count &&
        m->measIdToAddModListExt_v1310.elems[k].measObjectId_v1310_present)
        r.obj = (int)m->measIdToAddModListExt_v1310.elems[k].measObjectId_v1310;
    return r;
}

// Looks a measId up by its number and returns it with the object id resolved. As in find_object,
// out is written only on success.
bool
find_meas_id(const LteRrc_MeasConfig *m, int id, IdRef *out)
{
    const int n = meas_id_count(m);
    for (int k = 0; k < n; k++) {
        IdRef r = meas_id_at(m, k);
        if (r.id == id) {
            *out = r;
            return true;
        }
    }
    return false;
}

// Appends a measId (with its v1310 entry) to the delta.
void
add_meas_id(LteRrc_MeasConfig *d, const IdRef &r)
{
    // Object ids above MEAS_OBJECT_ID_MAX do not fit the plain measObjectId field.
    const bool big = r.obj > MEAS_OBJECT_ID_MAX;
    if (r.id <= MEAS_ID_MAX) {
        if (!d->measIdToAddModList_present) {
            d->measIdToAddModList_present = 1;
            list_alloc(d->measIdToAddModList, MEAS_ID_MAX);
            d->measIdToAddModList_v1310_present = 1;
            list_alloc(d->measIdToAddModList_v1310, MEAS_ID_MAX);
        }
        auto &l = d->measIdToAddModList;
        // For a big object id the plain field gets 1 as a valid filler, and the real id goes into
        // the v1310 entry at the same index, which takes precedence when read. With
        // MEAS_OBJECT_ID_MAX at 32, object 40 would be written as 1 here and 40 there.
        l.elems[l.count] = {(uint32_t)r.id, big ? 1u : (uint32_t)r.obj, (uint32_t)r.rc};
        if (big) {
            d->measIdToAddModList_v1310.elems[l.count].measObjectId_v1310_present = 1;
            d->measIdToAddModList_v1310.elems[l.count].measObjectId_v1310 = (uint32_t)r.obj;
        }
        l.count++;
        // Both counts advance together, even for an entry without a v1310 value, because the
        // receiver pairs the two lists by position.
        d->measIdToAddModList_v1310.count = l.count;
    } else {
        // Extension measIds follow the same steps with their own pair of lists, sized for the ids
        // between the two limits.
        if (!d->measIdToAddModListExt_r12_present) {
            d->measIdToAddModListExt_r12_present = 1;
            list_alloc(d->measIdToAddModListExt_r12, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
            d->measIdToAddModListExt_v1310_present = 1;
            list_alloc(d->measIdToAddModListExt_v1310, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
        }
        auto &l = d->measIdToAddModListExt_r12;
        l.elems[l.count] = {(uint32_t)r.id, big ? 1u : (uint32_t)r.obj, (uint32_t)r.rc};
        if (big) {
            d->measIdToAddModListExt_v1310.elems[l.count].measObjectId_v1310_present = 1;
            d->measIdToAddModListExt_v1310.elems[l.count].measObjectId_v1310 = (uint32_t)r.obj;
        }
        l.count++;
        d->measIdToAddModListExt_v1310.count = l.count;
    }
}

// Removes a v1310 list in which no entry carries an object id, so the message is not burdened with
// an empty companion. One used entry keeps the whole list, as the positions must still match the
// main list. It may run only after the last add_meas_id, which would otherwise write through the
// freed pointer.
template <typename L>
void
drop_unused_v1310(uint32_t &present, L &l)
{
    if (!present)
        return;
    for (uint64_t i = 0; i < l.count; i++)
        if (l.elems[i].measObjectId_v1310_present)
            return;
    asn1_free(l.elems);
    l.elems = nullptr;
    l.count = l.capacity = 0;
    present = 0;
}

// Tells whether the message would change anything at the UE. The v9e0 and v1310 lists are not
// tested, since they merely accompany a list that is.
bool
delta_has_content(const LteRrc_MeasConfig *d)
{
    return d->measObjectToRemoveList_present || d->measObjectToAddModList_present ||
           d->reportConfigToRemoveList_present || d->reportConfigToAddModList_present ||
           d->measIdToRemoveList_present || d->measIdToAddModList_present ||
           d->quantityConfig_present || d->measGapConfig_present || d->s_Measure_present ||
           d->measIdToRemoveListExt_r12_present || d->measIdToAddModListExt_r12_present ||
           d->measObjectToRemoveListExt_r13_present || d->measObjectToAddModListExt_r13_present ||
           d->measGapSharingConfig_r14_present || d->preRegistrationInfoHRPD_present ||
           d->speedStatePars_present || d->allowInterruptions_r11_present ||
           d->measScaleFactor_r12_present || d->measGapConfigPerCC_List_r14_present ||
           d->fr1_Gap_r15_present || d->mgta_r15_present ||
           d->measGapConfigDensePRS_r15_present || d->heightThreshRef_r15_present;
}

// The configuration the delta is computed against.
const LteRrc_MeasConfig *
reference_config(LteUeCtx *ue, const UeMeasConfig *pending)
{
    // A reconfiguration still in progress will change what the UE holds, so the newest pending
    // measConfig takes precedence over ue->meas_config. Otherwise two overlapping deltas would
    // start from the same base and the second could miss what the first changed.
    const UeRrcTransaction *best = nullptr;
    for (int i = 0; i < UE_RRC_TRANS_COUNT; i++) {
        const UeRrcTransaction *t = &ue->c.rrc_trans[i];
        // The pending value is tagged with the type of the inner MeasConfig but points to the
        // whole UeMeasConfig record, hence the cast below. The record being built is skipped so
        // that it is never compared with itself.
        if (t->kind != UE_RRC_TRANS_RECONF || !t->pending.value ||
            t->pending.type != asn1_type_lte_rrc_MeasConfig || t->pending.value == pending)
            continue;
        // On equal start times the later slot wins.
        if (!best || t->start_time >= best->start_time)
            best = t;
    }
    if (best)
        return &static_cast<const UeMeasConfig *>(best->pending.value)->mc;
    return ue->meas_config ? &ue->meas_config->mc : nullptr;
}

// A fixed measurement configuration with a B1-NR report configuration
// gives an EN-DC capable UE without its secondary cell group the EN-DC B1
// mark: its B1 reports set the group up.
void
fixed_config_endc_mark(LteUeCtx *ue, const LteRrc_MeasConfig *mc)
{
    // Nothing is marked unless the UE reports EN-DC support, its capabilities are complete, NR
    // security is present and it has no NR peer yet.
    if (!ue->c.eutra_caps.en_dc_r15 || !ue->nr_sec_present || !ue->cap_complete ||
        ue_get_nr_peer(&ue->c) || !mc->reportConfigToAddModList_present)
        return;
    const auto &l = mc->reportConfigToAddModList;
    for (uint64_t i = 0; i < l.count; i++) {
        const auto &rc = l.elems[i].reportConfig;
        // Selects an inter-RAT report configuration (choice 1) triggered by an event (choice 0)
        // whose event is B1-NR (choice 5). One match is enough, and the mark is not cleared here
        // when there is none.
        if (rc.choice == 1 && rc.u.reportConfigInterRAT.triggerType.choice == 0 &&
            rc.u.reportConfigInterRAT.triggerType.u.event.eventId.choice == 5) { // eventB1-NR-r15
            ue->endc_b1_mark = 1;
            return;
        }
    }
}

} // namespace

// Fills d with what turns the reference configuration into pending_rec and returns 1 if there is
// anything to send, else 0. d must arrive zeroed, because its presence flags decide whether a list
// still has to be allocated. The steps run in a fixed order: the measId step needs the sets of
// removed objects and report configurations gathered before it.
int
enb_build_diff_meas_config(LteUeCtx *ue, LteRrc_MeasConfig *d, const UeMeasConfig *pending_rec)
{
    const LteRrc_MeasConfig *p = &pending_rec->mc;
    // Without a stored configuration for the UE there is no reference, and the pending one is
    // copied in full.
    const LteRrc_MeasConfig *ref = ue->meas_config ? reference_config(ue, pending_rec) : nullptr;
    if (!ref) {
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, d, p);
        return delta_has_content(d) ? 1 : 0;
    }
    // The companion lists are matched to their main lists by index. A shorter v9e0 list would be
    // read past its end when objects are copied below, so a mismatch stops here.
    if (p->measObjectToAddModList_v9e0_present)
        TVK_ASSERT(p->measObjectToAddModList.count == p->measObjectToAddModList_v9e0.count);
    if (p->measIdToAddModList_v1310_present)
        TVK_ASSERT(p->measIdToAddModList.count == p->measIdToAddModList_v1310.count);
    if (p->measIdToAddModListExt_v1310_present)
        TVK_ASSERT(p->measIdToAddModListExt_r12.count == p->measIdToAddModListExt_v1310.count);

    // 1. Objects.
    uint64_t removed_objs = 0; // bit id - 1
    const int np = object_count(p);
    // Each pending object is either unchanged and skipped, new and added, or changed and both
    // removed and added under the same id. For example, if object 3 moves from carrier 1300 to
    // 3100, id 3 goes into the remove list, the new object into the add list, and removed_objs
    // gains bit 2 (0x4).
    for (int k = 0; k < np; k++) {
        const ObjRef o = object_at(p, k);
        ObjRef r;
        bool add = true;
        if (find_object(ref, o.id, &r)) {
            if (object_equal(o, r)) {
                add = false;
            } else {
                // Remembered because the UE drops the measIds linked to a removed object, even if
                // the object returns in the same message. Ids must be within 1 to 64 for the shift
                // to be defined.
                removed_objs |= 1ull << (o.id - 1);
                if (o.id <= MEAS_OBJECT_ID_MAX)
                    id_push(d->measObjectToRemoveList_present, d->measObjectToRemoveList,
                            (uint32_t)o.id, MEAS_OBJECT_ID_MAX);
                else
                    id_push(d->measObjectToRemoveListExt_r13_present,
                            d->measObjectToRemoveListExt_r13, (uint32_t)o.id, MEAS_OBJECT_ID_EXT_MAX);
            }
        }
        if (!add)
            continue;
        if (!o.ext) {
            if (!d->measObjectToAddModList_present) {
                d->measObjectToAddModList_present = 1;
                list_alloc(d->measObjectToAddModList, MEAS_OBJECT_ID_MAX);
                // Presence follows the pending configuration, not the single object: once the list
                // exists, each added base object gets a v9e0 entry, with or without a carrier in
                // it, so that positions agree.
                if (p->measObjectToAddModList_v9e0_present) {
                    d->measObjectToAddModList_v9e0_present = 1;
                    list_alloc(d->measObjectToAddModList_v9e0, MEAS_OBJECT_ID_MAX);
                }
            }
            auto &l = d->measObjectToAddModList;
            asn1_copy_value(asn1_type_lte_rrc_MeasObjectToAddMod, &l.elems[l.count], o.elem);
            if (p->measObjectToAddModList_v9e0_present) {
                // l.count is still the index of the entry just copied; it is advanced after both
                // lists are written. The source index is that of the pending list, which differs
                // once an unchanged object has been skipped.
                d->measObjectToAddModList_v9e0.elems[l.count] =
                        p->measObjectToAddModList_v9e0.elems[o.index];
                d->measObjectToAddModList_v9e0.count = l.count + 1;
            }
            l.count++;
        } else {
            if (!d->measObjectToAddModListExt_r13_present) {
                d->measObjectToAddModListExt_r13_present = 1;
                list_alloc(d->measObjectToAddModListExt_r13,
                           MEAS_OBJECT_ID_EXT_MAX - MEAS_OBJECT_ID_MAX);
            }
            auto &l = d->measObjectToAddModListExt_r13;
            asn1_copy_value(asn1_type_lte_rrc_MeasObjectToAddModExt_r13, &l.elems[l.count++],
                            o.elem);
        }
    }
    const int nr = object_count(ref);
    // Second pass, in the other direction: objects the reference holds but the pending
    // configuration lacks are removed for good.
    for (int k = 0; k < nr; k++) {
        const ObjRef r = object_at(ref, k);
        ObjRef o;
        if (find_object(p, r.id, &o))
            continue;
        removed_objs |= 1ull << (r.id - 1);
        if (r.id <= MEAS_OBJECT_ID_MAX)
            id_push(d->measObjectToRemoveList_present, d->measObjectToRemoveList, (uint32_t)r.id,
                    MEAS_OBJECT_ID_MAX);
        else
            id_push(d->measObjectToRemoveListExt_r13_present, d->measObjectToRemoveListExt_r13,
                    (uint32_t)r.id, MEAS_OBJECT_ID_EXT_MAX);
    }

    // 2. Report configurations.
    uint64_t removed_rcs = 0;
    if (p->reportConfigToAddModList_present) {
        const auto &pl = p->reportConfigToAddModList;
        for (uint64_t i = 0; i < pl.count; i++) {
            const LteRrc_ReportConfigToAddMod *r =
                    meas_config_find_report_config(ref, (int)pl.elems[i].reportConfigId);
            // Unlike an object, a changed report configuration is just sent again under its id. It
            // is neither removed nor entered in removed_rcs, so the measIds that use it stay in
            // place and need not be repeated.
            if (r && asn1_compare_value(asn1_type_lte_rrc_ReportConfigToAddMod, r, &pl.elems[i]) == 0)
                continue;
            if (!d->reportConfigToAddModList_present) {
                d->reportConfigToAddModList_present = 1;
                // At most one entry is added per pending entry, so the pending count is enough
                // room.
                list_alloc(d->reportConfigToAddModList, pl.count);
            }
            auto &l = d->reportConfigToAddModList;
            asn1_copy_value(asn1_type_lte_rrc_ReportConfigToAddMod, &l.elems[l.count++],
                            &pl.elems[i]);
        }
    }
    if (ref->reportConfigToAddModList_present) {
        const auto &rl = ref->reportConfigToAddModList;
        for (uint64_t i = 0; i < rl.count; i++) {
            const int id = (int)rl.elems[i].reportConfigId;
            // Still present under the same id, changed or not: the pass above has dealt with it.
            if (meas_config_find_report_config(p, id))
                continue;
            removed_rcs |= 1ull << (id - 1);
            id_push(d->reportConfigToRemoveList_present, d->reportConfigToRemoveList, (uint32_t)id,
                    MEAS_ID_MAX);
        }
    }

    // 3. measIds.
    const int npi = meas_id_count(p);
    for (int k = 0; k < npi; k++) {
        const IdRef m = meas_id_at(p, k);
        IdRef r;
        // A measId with the same links in both configurations is normally left out. It must be
        // sent again if its object was removed above, because the UE lost the measId with it. In
        // the example of object 3, an unchanged measId 5 on that object is put in both the remove
        // and the add list.
        if (find_meas_id(ref, m.id, &r) && r.obj == m.obj && r.rc == m.rc) {
            // The range test keeps the shift within the 64 bits of the mask.
            const bool obj_gone = m.obj >= 1 && m.obj <= 64 && (removed_objs >> (m.obj - 1)) & 1;
            const bool rc_gone = m.rc >= 1 && m.rc <= 64 && (removed_rcs >> (m.rc - 1)) & 1;
            if (!obj_gone && !rc_gone)
                continue;
            if (m.id <= MEAS_ID_MAX)
                id_push(d->measIdToRemoveList_present, d->measIdToRemoveList, (uint32_t)m.id,
                        MEAS_ID_MAX);
            else
                id_push(d->measIdToRemoveListExt_r12_present, d->measIdToRemoveListExt_r12,
                        (uint32_t)m.id, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
        }
        // Reached by new measIds, by those restored after a removal, and by those with other
        // links. The last need no removal: if measId 5 moves from object 3 to object 4, the new
        // entry replaces the old one at the UE.
        add_meas_id(d, m);
    }
    const int nri = meas_id_count(ref);
    for (int k = 0; k < nri; k++) {
        const IdRef r = meas_id_at(ref, k);
        IdRef m;
        // Ids still in use were handled above. The rest are removed explicitly, even where
        // removing their object would already have dropped them.
        if (find_meas_id(p, r.id, &m))
            continue;
        if (r.id <= MEAS_ID_MAX)
            id_push(d->measIdToRemoveList_present, d->measIdToRemoveList, (uint32_t)r.id,
                    MEAS_ID_MAX);
        else
            id_push(d->measIdToRemoveListExt_r12_present, d->measIdToRemoveListExt_r12,
                    (uint32_t)r.id, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
    }
    drop_unused_v1310(d->measIdToAddModList_v1310_present, d->measIdToAddModList_v1310);
    drop_unused_v1310(d->measIdToAddModListExt_v1310_present, d->measIdToAddModListExt_v1310);

    // 4. Gaps and s-Measure.
    if (p->measGapConfig_present) {
        // The gap is sent only if it is new or differs from the one the UE has.
        if (!ref->measGapConfig_present ||
            asn1_compare_value(asn1_type_lte_rrc_MeasGapConfig, &ref->measGapConfig,
                               &p->measGapConfig) != 0) {
            d->measGapConfig_present = 1;
            asn1_copy_value(asn1_type_lte_rrc_MeasGapConfig, &d->measGapConfig, &p->measGapConfig);
        }
    } else if (ref->measGapConfig_present && ref->measGapConfig.choice == 1) {
        // The pending configuration has no gap while the UE holds one that is set up (choice 1),
        // so leaving the field out would keep it running. A reference that already says release
        // needs no second one.
        d->measGapConfig_present = 1;
        d->measGapConfig.choice = 0; // release
    }
    if (p->measGapSharingConfig_r14_present) {
        if (!ref->measGapSharingConfig_r14_present ||
            asn1_compare_value(asn1_type_lte_rrc_MeasGapSharingConfig_r14,
                               &ref->measGapSharingConfig_r14, &p->measGapSharingConfig_r14) != 0) {
            d->measGapSharingConfig_r14_present = 1;
            asn1_copy_value(asn1_type_lte_rrc_MeasGapSharingConfig_r14,
                            &d->measGapSharingConfig_r14, &p->measGapSharingConfig_r14);
        }
    } else if (ref->measGapSharingConfig_r14_present && ref->measGapSharingConfig_r14.choice == 1) {
        // Gap sharing follows the same rule as the gap: release it only if the reference had it
        // set up.
        d->measGapSharingConfig_r14_present = 1;
        d->measGapSharingConfig_r14.choice = 0;
    }
    if (p->s_Measure_present) {
        if (!ref->s_Measure_present || ref->s_Measure != p->s_Measure) {
            d->s_Measure_present = 1;
            d->s_Measure = p->s_Measure;
        }
    } else if (ref->s_Measure_present) {
        d->s_Measure_present = 1;
        // An absent field would leave the old threshold in force; the value 0 switches s-Measure
        // off.
        d->s_Measure = 0;
    }
    return delta_has_content(d) ? 1 : 0;
}

// Fills m with the full configuration wanted for the UE: a copy of the cell's fixed one if there
// is one, else one built from the cell's settings. The gap is filled in last in both cases, on top
// of the finished configuration. For a UE with a manual configuration m is left as it came.
void
enb_build_initial_meas_config(LteUeCtx *ue, UeMeasConfig *m)
{
    if (ue->manual_meas_config)
        return;
    LteCell *cell = rrc_ded_pcell(ue);
    if (cell->meas.meas_config) {
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &m->mc, cell->meas.meas_config);
        fixed_config_endc_mark(ue, &m->mc);
    } else {
        enb_build_meas_config(cell, ue, m);
    }
    ue_fill_meas_gap_config(ue, &m->mc);
}

// Builds the wanted configuration and its delta in one go. The record is returned to the caller
// even when has_delta is 0, so has_delta and not the pointer decides whether there is something to
// send. Null means that the cell has no measurement configuration or that the allocation failed;
// has_delta is 0 then.
UeMeasConfig *
enb_build_pending_meas_config(LteUeCtx *ue, LteRrc_MeasConfig *delta, int *has_delta)
{
    *has_delta = 0;
    const LteCell *cell = rrc_ded_pcell(ue);
    if (!cell->meas.meas_config && !cell->meas.desc)
        return nullptr;
    // The record is a separate object; ue->meas_config stays as it is here, since it serves as the
    // reference for the delta.
    UeMeasConfig *m = ue_meas_config_new();
    if (!m)
        return nullptr;
    enb_build_initial_meas_config(ue, m);
    *has_delta = enb_build_diff_meas_config(ue, delta, m);
    return m;
}

// Builds a message that first undoes prev and then sets up the target configuration, with no
// comparison between the two. An id may thus be in both the remove and the add list, which works
// because the UE handles removals first. msg must arrive zeroed. prev may be null, and then
// nothing is removed. On success out receives a record of the new configuration; it stays null if
// that cannot be allocated.
void
enb_build_meas_config_reset(LteUeCtx *ue, LteRrc_MeasConfig *msg, UeMeasConfig **out,
                            const LteRrc_MeasConfig *prev)
{
    *out = nullptr;
    if (prev) {
        // Everything the previous configuration held is removed.
        const int no = object_count(prev);
        for (int k = 0; k < no; k++) {
            const ObjRef o = object_at(prev, k);
            if (o.id <= MEAS_OBJECT_ID_MAX)
                id_push(msg->measObjectToRemoveList_present, msg->measObjectToRemoveList,
                        (uint32_t)o.id, MEAS_OBJECT_ID_MAX);
            else
                id_push(msg->measObjectToRemoveListExt_r13_present,
                        msg->measObjectToRemoveListExt_r13, (uint32_t)o.id, MEAS_OBJECT_ID_EXT_MAX);
        }
        if (prev->reportConfigToAddModList_present)
            for (uint64_t i = 0; i < prev->reportConfigToAddModList.count; i++)
                id_push(msg->reportConfigToRemoveList_present, msg->reportConfigToRemoveList,
                        prev->reportConfigToAddModList.elems[i].reportConfigId, MEAS_ID_MAX);
        const int ni = meas_id_count(prev);
        for (int k = 0; k < ni; k++) {
            const IdRef r = meas_id_at(prev, k);
            if (r.id <= MEAS_ID_MAX)
                id_push(msg->measIdToRemoveList_present, msg->measIdToRemoveList, (uint32_t)r.id,
                        MEAS_ID_MAX);
            else
                id_push(msg->measIdToRemoveListExt_r12_present, msg->measIdToRemoveListExt_r12,
                        (uint32_t)r.id, MEAS_ID_EXT_MAX - MEAS_ID_MAX);
        }
        // Quantity settings have no remove list, so they are put back to their default filter
        // coefficients, and just for those radio types that prev had configured.
        if (prev->quantityConfig_present) {
            const LteRrc_QuantityConfig *q = &prev->quantityConfig;
            LteRrc_QuantityConfig *o = &msg->quantityConfig;
            msg->quantityConfig_present = 1;
            if (q->quantityConfigEUTRA_present) {
                o->quantityConfigEUTRA_present = 1;
                o->quantityConfigEUTRA.filterCoefficientRSRP = FC4;
                o->quantityConfigEUTRA.filterCoefficientRSRQ = FC4;
            }
            if (q->quantityConfigUTRA_present) {
                // Copied first to keep the other fields of the structure, after which the filter
                // alone is overwritten.
                asn1_copy_value(asn1_type_lte_rrc_QuantityConfigUTRA, &o->quantityConfigUTRA,
                                &q->quantityConfigUTRA);
                o->quantityConfigUTRA_present = 1;
                o->quantityConfigUTRA.filterCoefficient = FC4;
            }
            if (q->quantityConfigGERAN_present) {
                asn1_copy_value(asn1_type_lte_rrc_QuantityConfigGERAN, &o->quantityConfigGERAN,
                                &q->quantityConfigGERAN);
                o->quantityConfigGERAN_present = 1;
                o->quantityConfigGERAN.filterCoefficient = FC2;
            }
            if (q->quantityConfigCDMA2000_present) {
                // Carried over as it was; no filter is reset for this type.
                asn1_copy_value(asn1_type_lte_rrc_QuantityConfigCDMA2000,
                                &o->quantityConfigCDMA2000, &q->quantityConfigCDMA2000);
                o->quantityConfigCDMA2000_present = 1;
            }
            if (q->quantityConfigEUTRA_v1250_present) {
                o->quantityConfigEUTRA_v1250_present = 1;
                asn1_copy_value(asn1_type_lte_rrc_QuantityConfigEUTRA_v1250,
                                &o->quantityConfigEUTRA_v1250, &q->quantityConfigEUTRA_v1250);
                // The coefficient is optional, so it is reset only where prev carried one.
                if (o->quantityConfigEUTRA_v1250.filterCoefficientCSI_RSRP_r12_present)
                    o->quantityConfigEUTRA_v1250.filterCoefficientCSI_RSRP_r12 = FC4;
            }
            if (q->quantityConfigNRList_r15_present) {
                o->quantityConfigNRList_r15_present = 1;
                asn1_copy_value(asn1_type_lte_rrc_QuantityConfigNRList_r15,
                                &o->quantityConfigNRList_r15, &q->quantityConfigNRList_r15);
                auto &l = o->quantityConfigNRList_r15;
                // The copied list keeps its length and order, and the filters of each entry are
                // reset in place, those of the RS index quantities only if the entry has them.
                for (uint64_t i = 0; i < l.count; i++) {
                    auto &c = l.elems[i].measQuantityCellNR_r15;
                    c.filterCoeff_RSRP_r15 = FC4;
                    c.filterCoeff_RSRQ_r15 = FC4;
                    c.filterCoefficient_SINR_r13 = FC4;
                    if (l.elems[i].measQuantityRS_IndexNR_r15_present) {
                        auto &x = l.elems[i].measQuantityRS_IndexNR_r15;
                        x.filterCoeff_RSRP_r15 = FC4;
                        x.filterCoeff_RSRQ_r15 = FC4;
                        x.filterCoefficient_SINR_r13 = FC4;
                    }
                }
            }
        }
        // These fields are not lists and are undone by an explicit release (choice 0), a zero or a
        // false. Leaving them out would keep the old setting at the UE. The test is presence
        // alone, so a field that prev already carried as released is released again.
        if (prev->measGapConfig_present) {
            msg->measGapConfig_present = 1;
            msg->measGapConfig.choice = 0;
        }
        if (prev->s_Measure_present) {
            msg->s_Measure_present = 1;
            msg->s_Measure = 0;
        }
        if (prev->preRegistrationInfoHRPD_present) {
            msg->preRegistrationInfoHRPD_present = 1;
            msg->preRegistrationInfoHRPD.preRegistrationAllowed = 0;
        }
        if (prev->speedStatePars_present) {
            msg->speedStatePars_present = 1;
            msg->speedStatePars.choice = 0;
        }
        if (prev->allowInterruptions_r11_present) {
            msg->allowInterruptions_r11_present = 1;
            msg->allowInterruptions_r11 = 0;
        }
        if (prev->measScaleFactor_r12_present) {
            msg->measScaleFactor_r12_present = 1;
            msg->measScaleFactor_r12.choice = 0;
        }
        if (prev->measGapConfigPerCC_List_r14_present) {
            msg->measGapConfigPerCC_List_r14_present = 1;
            msg->measGapConfigPerCC_List_r14.choice = 0;
        }
        if (prev->measGapSharingConfig_r14_present) {
            msg->measGapSharingConfig_r14_present = 1;
            msg->measGapSharingConfig_r14.choice = 0;
        }
        if (prev->fr1_Gap_r15_present) {
            msg->fr1_Gap_r15_present = 1;
            msg->fr1_Gap_r15 = 0;
        }
        if (prev->mgta_r15_present) {
            msg->mgta_r15_present = 1;
            msg->mgta_r15 = 0;
        }
        if (prev->measGapConfigDensePRS_r15_present) {
            msg->measGapConfigDensePRS_r15_present = 1;
            msg->measGapConfigDensePRS_r15.choice = 0;
        }
        if (prev->heightThreshRef_r15_present) {
            msg->heightThreshRef_r15_present = 1;
            msg->heightThreshRef_r15.choice = 0;
        }
    }
    LteCell *cell = rrc_ded_pcell(ue);
    UeMeasConfig *rec = ue_meas_config_new();
    if (!rec)
        return;
    if (cell->meas.meas_config) {
        // Every part of the fixed configuration goes into the message.
        const auto *f = static_cast<const LteRrc_MeasConfig *>(cell->meas.meas_config);
        fixed_config_endc_mark(ue, f);
        // A private deep copy whose lists are then handed over to msg. Each part moved is zeroed
        // in tmp, so that freeing tmp at the end does not free memory msg now owns.
        LteRrc_MeasConfig tmp;
        memset(&tmp, 0, sizeof(tmp));
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &tmp, f);
        if (tmp.measObjectToAddModList_present) {
            msg->measObjectToAddModList = tmp.measObjectToAddModList;
            msg->measObjectToAddModList_present = 1;
            memset(&tmp.measObjectToAddModList, 0, sizeof(tmp.measObjectToAddModList));
        }
        if (tmp.measObjectToAddModList_v9e0_present) {
            msg->measObjectToAddModList_v9e0 = tmp.measObjectToAddModList_v9e0;
            msg->measObjectToAddModList_v9e0_present = 1;
            memset(&tmp.measObjectToAddModList_v9e0, 0, sizeof(tmp.measObjectToAddModList_v9e0));
        }
        if (tmp.measObjectToAddModListExt_r13_present) {
            msg->measObjectToAddModListExt_r13 = tmp.measObjectToAddModListExt_r13;
            msg->measObjectToAddModListExt_r13_present = 1;
            memset(&tmp.measObjectToAddModListExt_r13, 0,
                   sizeof(tmp.measObjectToAddModListExt_r13));
        }
        if (tmp.reportConfigToAddModList_present) {
            msg->reportConfigToAddModList = tmp.reportConfigToAddModList;
            msg->reportConfigToAddModList_present = 1;
            memset(&tmp.reportConfigToAddModList, 0, sizeof(tmp.reportConfigToAddModList));
        }
        if (tmp.measIdToAddModList_present) {
            msg->measIdToAddModList = tmp.measIdToAddModList;
            msg->measIdToAddModList_present = 1;
            memset(&tmp.measIdToAddModList, 0, sizeof(tmp.measIdToAddModList));
        }
        if (tmp.measIdToAddModListExt_r12_present) {
            msg->measIdToAddModListExt_r12 = tmp.measIdToAddModListExt_r12;
            msg->measIdToAddModListExt_r12_present = 1;
            memset(&tmp.measIdToAddModListExt_r12, 0, sizeof(tmp.measIdToAddModListExt_r12));
        }
        if (tmp.quantityConfig_present) {
            // Unlike the add lists, this part may already hold the defaults written above,
            // including an allocated NR list, which must be freed before it is overwritten.
            asn1_free_contents(asn1_type_lte_rrc_QuantityConfig, &msg->quantityConfig);
            msg->quantityConfig = tmp.quantityConfig;
            msg->quantityConfig_present = 1;
            memset(&tmp.quantityConfig, 0, sizeof(tmp.quantityConfig));
        }
        if (tmp.s_Measure_present) {
            // Replaces the 0 that the reset of prev may have written.
            msg->s_Measure_present = 1;
            msg->s_Measure = tmp.s_Measure;
        }
        // Frees what was not moved to msg.
        asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &tmp);
        // The record gets its own deep copy, so msg can be freed without harming it. The remove
        // lists copied along do no harm in a later delta, which reads only the add lists of its
        // reference.
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &rec->mc, msg);
    } else {
        // The record starts from the removals and defaults gathered so far, and the cell's
        // configuration is built on top of them. Without cell settings the message consists of
        // those removals and defaults alone.
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &rec->mc, msg);
        if (cell->meas.desc) {
            enb_build_meas_config(cell, ue, rec);
            // A positioning measurement restarts on the rebuilt identities.
            ue_ecid_meas_config_reset(ue);
        }
        // msg is emptied and then refilled from the finished record. Its old contents have to be
        // freed first, as the record holds a copy of them and the pointers would be lost.
        asn1_free_contents(asn1_type_lte_rrc_MeasConfig, msg);
        memset(msg, 0, sizeof(*msg));
        asn1_copy_value(asn1_type_lte_rrc_MeasConfig, msg, &rec->mc);
    }
    // The measurement gap while wanted, or the positioning gap (option 1)
    // while the UE measures.
    if (ue->c.feature[UE_OPT_MEAS_GAP].current == 2 || ue->c.feature[1].current == 2)
        ue_fill_meas_gap_config(ue, msg);
    *out = rec;
}
