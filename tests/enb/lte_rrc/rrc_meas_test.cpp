// Measurement configuration of a connected LTE UE: object, report and
// measId numbering, the EARFCN extensions, the gap decision, the delta and
// the reset configuration; the messages are read back with tshark.
#include "enb/lte_rrc/rrc_meas.h"

#include "rrc_ue_harness.h"

#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "libcutils/alloc.h"

#include <set>
#include <sstream>
#include <string.h>

using namespace rrc_test;

namespace
{

// Builds the measurement configuration of one connected UE on cells[0] and checks what the
// builders produce. A test first shapes the inputs, namely the cell's measurement description, its
// neighbour list and the UE capabilities, and then starts a build that reads them. Results are
// checked twice: in the decoded MeasConfig structure and, where tshark is installed, in its
// dissection of the encoded reconfiguration message. Deltas compare a new build with the record
// held in ue->meas_config, so that record must be in place before a delta is asked for.
constexpr int DB0 = 15; // Q-OffsetRange dB0

// Splits a string at each separator and keeps empty fields, so column positions survive; an empty
// string gives no fields at all.
std::vector<std::string>
split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        out.push_back(item);
    // getline yields nothing after a final separator, so the last empty field is added by hand:
    // "1|2|" gives "1", "2" and "". The last column of a well-formed tshark row is empty, which
    // makes this the usual case.
    if (!s.empty() && s.back() == sep)
        out.push_back("");
    return out;
}

// Reads a comma-separated tshark cell into numbers, keeping order and duplicates: "1,2,1" gives
// {1, 2, 1}. An empty cell gives an empty vector, not a zero.
std::vector<int>
ints(const std::string &s)
{
    std::vector<int> v;
    for (const std::string &x : split(s, ','))
        if (!x.empty())
            v.push_back(atoi(x.c_str()));
    return v;
}

// Fixture with one UE whose PCell is cells[0] on EARFCN 3350. It owns the measurement description
// and the neighbours; the cell only points to them.
struct RrcMeas : RrcUeHarness {
    LteMeasDesc *desc = nullptr;
    // Mirrors the neighbours linked into the cell's list so that TearDown can free them. A test
    // that frees a neighbour itself has to take it out of here too.
    std::vector<LteNcell *> ncells;
    LteUeCtx *ue = nullptr;

    void SetUp() override
    {
        RrcUeHarness::SetUp();
        // The list heads must be initialised before the first list_add_tail. The 25 RBs and two
        // antenna ports are the PCell's own values, which are merged with those of intra-frequency
        // neighbours.
        for (LteCell *c : cells) {
            init_list_head(&c->cell_common.ncell_list);
            c->bw_index = 2; // 25 RBs
            c->csi.n_antenna_dl = 2;
        }
        desc = static_cast<LteMeasDesc *>(tvk_mallocz(sizeof(LteMeasDesc)));
        // The threshold is an RSRP index, index - 140 in dBm, so 60 is -80 dBm; the hysteresis
        // counts steps of 0.5 dB, so 2 is 1 dB.
        desc->a1 = {1, 0, 60, 2, 4};   // RSRP -80 dBm, hysteresis 1 dB
        desc->a2 = {1, 0, 50, 2, 4};   // RSRP -90 dBm
        desc->rsrp_filter_coeff = 4;
        desc->rsrq_filter_coeff = 4;
        desc->s_measure = LTE_MEAS_ABSENT;
        cells[0]->meas.desc = desc;
        cells[0]->meas.meas_gap_period = 40;
        ue = connected_ue();
        // Band 7 covers the PCell carrier and the neighbour carriers from 2800 to 3350, band 66
        // the carrier 66536. Without band 7 no configuration can be built.
        set_caps(ue, {7, 3, 66});
    }

    // The UEs go first, while the cell still has its neighbours and description. The description
    // is detached from the cell before it is freed, so the base TearDown meets no dangling
    // pointer.
    void TearDown() override
    {
        free_all_ues();
        for (LteNcell *n : ncells) {
            list_del(&n->link);
            tvk_free(n);
        }
        cells[0]->meas.desc = nullptr;
        tvk_free(desc);
        RrcUeHarness::TearDown();
    }

    // Replaces the UE's band list and sets the release and periodic measurement capabilities. It
    // affects only builds made afterwards.
    static void set_caps(LteUeCtx *u, std::vector<int> bands)
    {
        UeEutraCaps *k = &u->c.eutra_caps;
        k->as_release = RRC_REL_10;
        k->fgi16_periodic_meas = 1;
        // Some tests call this a second time for the same UE, so the earlier array is released
        // before the new one is stored.
        tvk_free(k->bands);
        k->bands = static_cast<UeBandCaps *>(tvk_mallocz(sizeof(UeBandCaps) * bands.size()));
        for (size_t i = 0; i < bands.size(); i++)
            k->bands[i].band = (uint16_t)bands[i];
        k->band_count = (int)bands.size();
    }

    // Appends a neighbour to the PCell's list and to ncells. Call order matters, because new
    // carriers get their object ids in list order after the PCell carrier. The offset is a
    // Q-OffsetRange index, where 15 is 0 dB, 17 is +2 dB and 13 is -2 dB.
    LteNcell *add_ncell(int earfcn, int pci, int offset = DB0, int bw = 2, int ap1 = 1)
    {
        LteNcell *n = static_cast<LteNcell *>(tvk_mallocz(sizeof(LteNcell)));
        n->type = NCELL_TYPE_EUTRA;
        n->dl_earfcn = earfcn;
        n->n_id_cell = (uint16_t)pci;
        n->individual_offset = offset;
        n->allowed_meas_bandwidth = bw;
        n->antenna_port_1 = (uint8_t)ap1;
        n->neigh_cell_config = 1;
        n->tac_5gc = -1;
        list_add_tail(&n->link, &cells[0]->cell_common.ncell_list);
        ncells.push_back(n);
        return n;
    }

    // Makes an A3 event description, used for both handover and redirection. For A3, threshold1
    // carries the offset, which may be negative.
    static LteMeasEvent a3(int offset)
    {
        LteMeasEvent e = {};
        e.present = 1;
        e.event = 2;
        e.threshold1 = offset;
        e.hysteresis = 2;
        e.time_to_trigger = 8;
        return e;
    }

    /// A fresh build of the UE's configuration.
    UeMeasConfig *build()
    {
        // The caller owns the returned record unless it stores it in ue->meas_config. A build also
        // writes to the UE: the A1/A2 state, the wanted gap state and the measurement objects of
        // the SCell candidates follow the latest build.
        UeMeasConfig *m = ue_meas_config_new();
        EXPECT_EQ(enb_build_meas_config(cells[0], ue, m), 1);
        return m;
    }

    /// measObjectId -> carrier, from both lists.
    static std::map<int, int> objects(const LteRrc_MeasConfig *m)
    {
        std::map<int, int> out;
        // Ids 1 to 32 sit in the base list and 33 to 64 in the r13 extension, so probing the full
        // range covers both. The map is sorted, which lets callers read the lowest and highest id
        // from its ends.
        for (int id = 1; id <= 64; id++) {
            const void *o;
            int type, carrier;
            if (meas_config_find_meas_object(m, id, &o, &type, &carrier))
                out[id] = carrier;
        }
        return out;
    }

    /// The configuration sent in an RRCConnectionReconfiguration, as PDU.
    static Bytes reconf_pdu(const LteRrc_MeasConfig *mc)
    {
        LteRrc_DL_DCCH_Message msg;
        memset(&msg, 0, sizeof(msg));
        // Choice 4 selects rrcConnectionReconfiguration, the union member filled in below; the two
        // must agree or the encoder would read the wrong type.
        msg.message.u.c1.choice = 4;
        auto *r8 = &msg.message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                            .rrcConnectionReconfiguration_r8;
        r8->measConfig_present = 1;
        // A deep copy lets asn1_free_contents release the whole message while the caller's
        // configuration stays intact.
        EXPECT_EQ(asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &r8->measConfig, mc), 0);
        uint8_t *out = nullptr;
        ASN1Error err{};
        const int64_t n = asn1_uper_encode2(&out, asn1_type_lte_rrc_DL_DCCH_Message, &msg, &err);
        asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
        EXPECT_GT(n, 0) << err.message;
        // A failed encoding gives an empty PDU instead of a range with a negative length.
        Bytes b(out, out + (n > 0 ? n : 0));
        asn1_free(out);
        return b;
    }

    /// tshark's reading of @p pdus: the fields per frame; skipped without tshark.
    std::vector<std::vector<std::string>> dissect(const std::vector<Bytes> &pdus,
                                                  const std::vector<std::string> &fields)
    {
        std::vector<std::string> f = fields;
        // The malformed marker is requested as an extra last column, checked for every row and
        // then removed, so callers see just the fields they asked for.
        f.push_back("_ws.malformed");
        const auto rows = tshark(pdus, std::vector<int>(pdus.size(), RRC_HOOK_DL_DCCH), f);
        std::vector<std::vector<std::string>> out;
        for (const std::string &r : rows) {
            auto cols = split(r, '|');
            // Pads short rows, so that the last column exists and callers can index each requested
            // field.
            cols.resize(f.size());
            EXPECT_EQ(cols.back(), "") << "malformed: " << r;
            cols.pop_back();
            out.push_back(cols);
        }
        return out;
    }
};

// Ends a test early when the shell finds no tshark in the path. It is a macro because the skip has
// to happen in the test body itself. Checks placed before it run on every machine, so structural
// checks belong above it.
#define NEED_TSHARK()                                                   \
    do {                                                                \
        if (run("command -v tshark").empty())                           \
            NORVEX_SKIP("tshark is not installed");                     \
    } while (0)

// The PCell and 30 neighbour carriers ask for 31 objects, but a UE without the extended object id
// capability stops at id 32. Starting at 10 leaves 32 - 10 + 1 = 23 ids, so the PCell and the
// first 22 neighbours get an object and the rest get none.
TEST_F(RrcMeas, ForcedObjectStartLimitsObjectsToId32)
{
    desc->forced_meas_object_id_start = 9; // ids from 10
    for (int i = 0; i < 30; i++)
        add_ncell(2800 + 10 * i, 100 + i);
    UeMeasConfig *m = build();
    const auto objs = objects(&m->mc);
    ASSERT_EQ(objs.size(), 23u);
    EXPECT_EQ(objs.begin()->first, 10);
    EXPECT_EQ(objs.rbegin()->first, 32);
    EXPECT_EQ(objs.at(10), 3350); // the PCell carrier first
    EXPECT_FALSE(m->mc.measObjectToAddModListExt_r13_present);
    ue_meas_config_free(m);
}

// The PCell and 39 neighbour carriers give 40 objects: 32 fill the base list and 8 go to the
// extension. Both capabilities are needed, one for object ids above 32 and one for measIds above
// 32.
TEST_F(RrcMeas, ExtendedObjectsGoToTheExtensionListWithV1310MeasIds)
{
    ue->c.eutra_caps.extended_max_object_id_r13 = 1;
    ue->c.eutra_caps.extended_max_meas_id_r12 = 1;
    desc->periodical = {1, 0, 1, 1, 4, 2, 0}; // strongest cells of every neighbour carrier
    for (int i = 0; i < 39; i++)
        add_ncell(2800 + 10 * i, 100 + i);
    UeMeasConfig *m = build();
    const auto objs = objects(&m->mc);
    ASSERT_EQ(objs.size(), 40u);
    EXPECT_EQ(m->mc.measObjectToAddModList.count, 32u);
    ASSERT_TRUE(m->mc.measObjectToAddModListExt_r13_present);
    EXPECT_EQ(m->mc.measObjectToAddModListExt_r13.count, 8u);
    EXPECT_EQ(m->mc.measObjectToAddModListExt_r13.elems[0].measObjectId_r13, 33u);
    // The periodical report links every object: measIds 1..40 in object
    // order; those on objects 33..40 carry measObjectId 1 and the real id.
    for (int id = 1; id <= 40; id++) {
        MeasIdPair p;
        ASSERT_TRUE(meas_config_find_meas_id(&m->mc, id, &p)) << id;
        EXPECT_EQ(p.meas_object_id, id);
        EXPECT_EQ(p.report_config_id, m->report_config_id[MEAS_PURPOSE_PERIODICAL]);
    }
    ASSERT_TRUE(m->mc.measIdToAddModListExt_r12_present);
    // The r12 field cannot hold an id above 32, so it carries 1 and the v1310 entry at the same
    // position carries the real 33. A reader that ignores the second list would link the measId to
    // the PCell's object.
    EXPECT_EQ(m->mc.measIdToAddModListExt_r12.elems[0].measObjectId_r12, 1u);
    ASSERT_TRUE(m->mc.measIdToAddModListExt_v1310_present);
    EXPECT_EQ(m->mc.measIdToAddModListExt_v1310.elems[0].measObjectId_v1310, 33u);
    // Base measIds 1 to 32 link objects 1 to 32, which fit the ordinary field.
    EXPECT_FALSE(m->mc.measIdToAddModList_v1310_present); // no base entry needs one

    NEED_TSHARK();
    const auto rows = dissect({reconf_pdu(&m->mc)}, {"lte-rrc.measObjectId_r13",
                                                     "lte-rrc.measObjectId_v1310",
                                                     "lte-rrc.measId_v1250"});
    ASSERT_EQ(rows.size(), 1u);
    std::vector<int> expect_obj, expect_ids;
    // Object ids and measIds run in step here, so all three dissected fields hold 33 to 40.
    for (int i = 33; i <= 40; i++) {
        expect_obj.push_back(i);
        expect_ids.push_back(i);
    }
    EXPECT_EQ(ints(rows[0][0]), expect_obj);
    EXPECT_EQ(ints(rows[0][1]), expect_obj);
    EXPECT_EQ(ints(rows[0][2]), expect_ids);
    ue_meas_config_free(m);
}

// EARFCNs above 65535 do not fit the original carrier field, which then holds 65535 as a marker
// while the real value travels in an extension. Where the extension sits depends on the object id,
// so both an id above 32 and one below are built.
TEST_F(RrcMeas, CarrierAboveEarfcn65535UsesTheExtensionFields)
{
    add_ncell(66536, 7); // band 66
    ue->c.eutra_caps.extended_max_object_id_r13 = 1;
    // Numbering begins at start + 1: the PCell takes 32 and the neighbour 33, the first id of the
    // r13 list, whose objects carry the real carrier within themselves.
    desc->forced_meas_object_id_start = 31; // second object gets id 33
    UeMeasConfig *m = build();
    ASSERT_EQ(objects(&m->mc).size(), 2u);
    const auto &ext = m->mc.measObjectToAddModListExt_r13.elems[0].measObject_r13.u
                              .measObjectEUTRA_r13;
    EXPECT_EQ(ext.carrierFreq, 65535u);
    EXPECT_TRUE(ext.carrierFreq_r13_present);
    EXPECT_EQ(ext.carrierFreq_r13, 66536u);
    ue_meas_config_free(m);

    // With ids 1 and 2 both objects are in the base list, and the real carrier moves to the
    // separate v9e0 list.
    desc->forced_meas_object_id_start = 0;
    m = build();
    ASSERT_TRUE(m->mc.measObjectToAddModList_v9e0_present);
    // The v9e0 list is matched to the base list by position, so it needs the same length. The
    // PCell's entry is present but empty, as 3350 fits the ordinary field.
    ASSERT_EQ(m->mc.measObjectToAddModList_v9e0.count, m->mc.measObjectToAddModList.count);
    EXPECT_FALSE(m->mc.measObjectToAddModList_v9e0.elems[0].measObjectEUTRA_v9e0_present);
    EXPECT_EQ(m->mc.measObjectToAddModList_v9e0.elems[1].measObjectEUTRA_v9e0.carrierFreq_v9e0,
              66536u);
    EXPECT_EQ(objects(&m->mc).at(2), 66536);

    NEED_TSHARK();
    const auto rows = dissect({reconf_pdu(&m->mc)},
                              {"lte-rrc.carrierFreq", "lte-rrc.carrierFreq_v9e0"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ints(rows[0][0]), (std::vector<int>{3350, 65535}));
    EXPECT_EQ(ints(rows[0][1]), (std::vector<int>{66536}));
    ue_meas_config_free(m);
}

// An object describes a whole carrier, so its common fields take the weakest value among the cells
// on it: the smallest bandwidth, and antenna port 1 only if all of them have it. Only cells with
// an offset other than 0 dB are listed one by one.
TEST_F(RrcMeas, NeighboursOnOneCarrierShareTheObject)
{
    add_ncell(2900, 10, 17, /*bw*/ 3, /*ap1*/ 1); // +2 dB, 50 RBs
    add_ncell(2900, 11, DB0, /*bw*/ 1, /*ap1*/ 0); // 0 dB: not listed, 15 RBs
    add_ncell(3350, 12, 13, /*bw*/ 5, /*ap1*/ 0);  // intra-frequency, -2 dB
    UeMeasConfig *m = build();
    ASSERT_EQ(m->mc.measObjectToAddModList.count, 2u);
    const auto &pc = m->mc.measObjectToAddModList.elems[0].measObject.u.measObjectEUTRA;
    const auto &nb = m->mc.measObjectToAddModList.elems[1].measObject.u.measObjectEUTRA;
    EXPECT_EQ(pc.presenceAntennaPort1, 0u); // the intra neighbour lacks port 1
    EXPECT_EQ(pc.allowedMeasBandwidth, 2u); // PCell's 25 RBs, smaller than 100
    EXPECT_EQ(nb.presenceAntennaPort1, 0u);
    // The smaller of bandwidth indexes 3 and 1.
    EXPECT_EQ(nb.allowedMeasBandwidth, 1u);
    ASSERT_TRUE(nb.cellsToAddModList_present);
    ASSERT_EQ(nb.cellsToAddModList.count, 1u);
    EXPECT_EQ(nb.cellsToAddModList.elems[0].physCellId, 10u);
    EXPECT_EQ(nb.cellsToAddModList.elems[0].cellIndex, 1u);
    EXPECT_EQ(nb.cellsToAddModList.elems[0].cellIndividualOffset, 17u);
    ue_meas_config_free(m);

    // A 33rd cell with an offset on one carrier is not listed.
    for (int i = 0; i < 33; i++)
        add_ncell(3000, 200 + i, 16);
    m = build();
    // Carrier 3000 is third, after the PCell's 3350 and the earlier 2900. All 33 cells have index
    // 16, +1 dB, so only the list limit of 32 leaves one out.
    const auto &big = m->mc.measObjectToAddModList.elems[2].measObject.u.measObjectEUTRA;
    EXPECT_EQ(big.carrierFreq, 3000u);
    EXPECT_EQ(big.cellsToAddModList.count, 32u);
    ue_meas_config_free(m);
}

TEST_F(RrcMeas, ReportConfigsAndMeasIdsInTheirFixedOrder)
{
    desc->ho_intra = a3(3);
    desc->ho_inter = a3(3);
    desc->ho_equal = 1;
    desc->redirect_intra = a3(-5);
    desc->redirect_inter = a3(-5);
    desc->redirect_equal = 1;
    add_ncell(3350, 20);
    add_ncell(2900, 21);
    // The UE has no SRB2 and no E-RAB: handover measIds are numbered but not sent.
    UeMeasConfig *m = build();
    // Indexed by purpose; 0 means the purpose has no report configuration. Two purposes may share
    // an id, as the equal intra and inter events do here.
    const uint8_t *id = m->report_config_id;
    EXPECT_EQ(id[MEAS_PURPOSE_A1A2], 1);
    EXPECT_EQ(id[MEAS_PURPOSE_HO_INTRA], 2);
    EXPECT_EQ(id[MEAS_PURPOSE_HO_INTER], 2); // equal: reused
    EXPECT_EQ(id[MEAS_PURPOSE_REDIRECT_INTRA], 3);
    EXPECT_EQ(id[MEAS_PURPOSE_REDIRECT_INTER], 3);
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_A2);
    // measIds: 1 A1/A2, 2 HO intra (skipped), 3 redirect intra, 4 HO
    // inter (skipped), 5 redirect inter.
    struct {
        // The unsent handovers still use up measIds 2 and 4, so the redirections are found at 3
        // and 5, not at 2 and 3.
        int meas_id, obj, rc;
    } expect[] = {{1, 1, 1}, {3, 1, 3}, {5, 2, 3}};
    ASSERT_EQ(m->mc.measIdToAddModList.count, 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ((int)m->mc.measIdToAddModList.elems[i].measId, expect[i].meas_id);
        EXPECT_EQ((int)m->mc.measIdToAddModList.elems[i].measObjectId, expect[i].obj);
        EXPECT_EQ((int)m->mc.measIdToAddModList.elems[i].reportConfigId, expect[i].rc);
    }
    const auto &a2 = m->mc.reportConfigToAddModList.elems[0].reportConfig.u.reportConfigEUTRA;
    // Choice 1 is A2, matching the armed state checked above.
    EXPECT_EQ(a2.triggerType.u.event.eventId.choice, 1u); // eventA2
    EXPECT_EQ(a2.triggerType.u.event.eventId.u.eventA2.a2_Threshold.u.threshold_RSRP, 50u);
    ue_meas_config_free(m);
}

// The only neighbour is on 2900, so no neighbour shares the PCell's carrier, yet the intra events
// are tied to object 1. The handover gets its report configuration and uses up measId 2, but that
// measId is absent while the UE has no bearer.
TEST_F(RrcMeas, ForcedPcellEarfcnLinksTheIntraHandover)
{
    desc->ho_intra = a3(3);
    desc->ho_intra.force_meas_id_on_pcell_earfcn = 1;
    desc->redirect_intra = a3(-5);
    add_ncell(2900, 21); // inter only
    UeMeasConfig *m = build();
    EXPECT_EQ(m->report_config_id[MEAS_PURPOSE_HO_INTRA], 2);
    EXPECT_EQ(m->report_config_id[MEAS_PURPOSE_REDIRECT_INTRA], 3);
    // 1 A1/A2, 2 HO intra on the PCell (numbered), 3 redirection intra on the PCell.
    MeasIdPair p;
    ASSERT_TRUE(meas_config_find_meas_id(&m->mc, 3, &p));
    EXPECT_EQ(p.meas_object_id, 1);
    EXPECT_EQ(p.report_config_id, 3);
    EXPECT_FALSE(meas_config_find_meas_id(&m->mc, 2, &p));
    ue_meas_config_free(m);
}

// The A1/A2 pair exists to switch measurement gaps. With a gap period of 0 it is left out, and as
// no other event is described, the whole report configuration list is absent.
TEST_F(RrcMeas, NoGapConfigMeansNoA1A2)
{
    cells[0]->meas.meas_gap_period = 0;
    add_ncell(2900, 21);
    UeMeasConfig *m = build();
    EXPECT_EQ(m->report_config_id[MEAS_PURPOSE_A1A2], 0);
    EXPECT_FALSE(m->mc.reportConfigToAddModList_present);
    EXPECT_EQ(ue->meas_a1a2_state, MEAS_A1A2_NONE);
    EXPECT_EQ(ue->c.feature[0].current, 0);
    ue_meas_config_free(m);
}

// The PCell is in band 7 and the UE supports only band 3, so the builder returns 0 and leaves the
// record empty. The test calls it directly because build() expects a result of 1.
TEST_F(RrcMeas, UnmeasurablePcellGivesNothing)
{
    set_caps(ue, {3});
    UeMeasConfig *m = ue_meas_config_new();
    EXPECT_EQ(enb_build_meas_config(cells[0], ue, m), 0);
    EXPECT_FALSE(m->mc.measObjectToAddModList_present);
    ue_meas_config_free(m);
}

TEST_F(RrcMeas, DeltaOfIdenticalBuildsIsEmpty)
{
    add_ncell(2900, 21, 17);
    // The UE now owns this record and it is freed with the UE; only the second build is freed
    // here.
    ue->meas_config = build();
    UeMeasConfig *p = build();
    LteRrc_MeasConfig d;
    memset(&d, 0, sizeof(d));
    // A result of 0 tells the caller that there is nothing to send.
    EXPECT_EQ(enb_build_diff_meas_config(ue, &d, p), 0);
    asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &d);
    ue_meas_config_free(p);
}

TEST_F(RrcMeas, ChangedObjectIsRemovedAndAddedWithItsMeasIds)
{
    desc->redirect_inter = a3(-5);
    LteNcell *n = add_ncell(2900, 21, 17);
    ue->meas_config = build();
    // Moves the offset from +2 to +3 dB. Carrier and object id stay the same, so only the cell
    // list differs between the two builds.
    n->individual_offset = 18; // the object's cell list changes
    UeMeasConfig *p = build();
    LteRrc_MeasConfig d;
    memset(&d, 0, sizeof(d));
    // A changed object is sent as a removal plus an addition under the same id. Removing an object
    // makes the UE drop the measIds linked to it, so those have to be added again in the same
    // message.
    ASSERT_EQ(enb_build_diff_meas_config(ue, &d, p), 1);
    ASSERT_TRUE(d.measObjectToRemoveList_present);
    EXPECT_EQ(std::vector<uint32_t>(d.measObjectToRemoveList.elems,
                                    d.measObjectToRemoveList.elems + d.measObjectToRemoveList.count),
              std::vector<uint32_t>{2});
    ASSERT_EQ(d.measObjectToAddModList.count, 1u);
    EXPECT_EQ(d.measObjectToAddModList.elems[0].measObjectId, 2u);
    // The measId on object 2 is removed and added again; the A1/A2 one stays.
    ASSERT_TRUE(d.measIdToRemoveList_present);
    ASSERT_EQ(d.measIdToRemoveList.count, 1u);
    const uint32_t moved = d.measIdToRemoveList.elems[0];
    ASSERT_EQ(d.measIdToAddModList.count, 1u);
    EXPECT_EQ(d.measIdToAddModList.elems[0].measId, moved);
    EXPECT_EQ(d.measIdToAddModList.elems[0].measObjectId, 2u);
    // Unchanged parts stay out of the delta; the UE keeps what it already has.
    EXPECT_FALSE(d.reportConfigToAddModList_present);
    EXPECT_FALSE(d.quantityConfig_present);
    asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &d);

    // A neighbour gone: its object, report configuration and measId go.
    list_del(&n->link);
    // The neighbour is unlinked and freed by hand here, so TearDown must not find it again.
    ncells.clear();
    tvk_free(n);
    UeMeasConfig *q = build();
    memset(&d, 0, sizeof(d));
    // The comparison is still with the first build in ue->meas_config, because the earlier delta
    // was never adopted. Only the PCell's object and its A2 link remain in the new build.
    ASSERT_EQ(enb_build_diff_meas_config(ue, &d, q), 1);
    EXPECT_TRUE(d.measObjectToRemoveList_present);
    EXPECT_TRUE(d.reportConfigToRemoveList_present);
    EXPECT_TRUE(d.measIdToRemoveList_present);
    EXPECT_FALSE(d.measObjectToAddModList_present);
    asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &d);
    ue_meas_config_free(p);
    ue_meas_config_free(q);
}

// A reset message must work for a UE that still holds the old configuration: it removes the 2
// objects, 1 report configuration and 1 measId of the previous record and then adds the complete
// new set, even though nothing has changed.
TEST_F(RrcMeas, ResetRemovesThePreviousConfiguration)
{
    add_ncell(2900, 21, 17);
    desc->s_measure = 60;
    UeMeasConfig *prev = build();
    LteRrc_MeasConfig msg;
    memset(&msg, 0, sizeof(msg));
    UeMeasConfig *nrec = nullptr;
    enb_build_meas_config_reset(ue, &msg, &nrec, &prev->mc);
    ASSERT_NE(nrec, nullptr);
    EXPECT_EQ(msg.measObjectToRemoveList.count, 2u);
    EXPECT_EQ(msg.reportConfigToRemoveList.count, 1u);
    EXPECT_EQ(msg.measIdToRemoveList.count, 1u);
    EXPECT_EQ(msg.measObjectToAddModList.count, 2u);
    EXPECT_TRUE(msg.s_Measure_present);
    // The new record has the same content as the message, removal lists included, but is a
    // separate copy, so each is freed on its own.
    EXPECT_EQ(asn1_compare_value(asn1_type_lte_rrc_MeasConfig, &msg, &nrec->mc), 0);
    NEED_TSHARK();
    EXPECT_EQ(dissect({reconf_pdu(&msg)}, {"lte-rrc.measObjectId"}).size(), 1u);
    asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &msg);
    ue_meas_config_free(nrec);
    ue_meas_config_free(prev);
}

// Follows a gap reconfiguration from the sent message to the UE's confirmation. The first message
// carries the complete configuration, and the repeated request at the end shows that completion
// stored it as the new reference for deltas.
TEST_F(RrcMeas, GapReconfigurationCarriesTheDeltaAndCompletionAdoptsIt)
{
    add_ncell(2900, 21, 17);
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MEAS_GAP);
    ASSERT_EQ(rec.dcch.size(), 1u);
    NEED_TSHARK();
    const auto rows = dissect(rec.dcch, {"lte-rrc.measObjectId", "lte-rrc.carrierFreq",
                                         "lte-rrc.reportConfigId", "lte-rrc.measId",
                                         "lte-rrc.threshold_RSRP"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ints(rows[0][0]), (std::vector<int>{1, 2, 1})); // objects, then the measId's object
    EXPECT_EQ(ints(rows[0][1]), (std::vector<int>{3350, 2900}));
    EXPECT_EQ(ints(rows[0][3]), (std::vector<int>{1}));
    EXPECT_EQ(ints(rows[0][4]), (std::vector<int>{50}));
    // The UE confirms: the pending record becomes the current one.
    ASSERT_EQ(ue_read_dcch(ue).size(), 1u);
    // A transaction identifier has two bits, hence four slots. The completion must name the slot
    // that waits for it, and slots of any other kind are passed over.
    for (int t = 0; t < 4; t++) {
        if (ue->c.rrc_trans[t].kind != RRC_TRANS_RECONFIGURATION)
            continue;
        ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                     "{ message c1: rrcConnectionReconfigurationComplete: { "
                                     "rrc-TransactionIdentifier " +
                                             std::to_string(t) +
                                             ", criticalExtensions "
                                             "rrcConnectionReconfigurationComplete-r8: { } } }"));
    }
    ASSERT_NE(ue->meas_config, nullptr);
    EXPECT_EQ(ue->meas_config->report_config_id[MEAS_PURPOSE_A1A2], 1);
    // The same configuration again: nothing to say, nothing sent.
    rec = DlRecord();
    // The delta against the adopted record is empty, so no message goes out.
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MEAS_GAP);
    EXPECT_TRUE(rec.dcch.empty());
}

TEST_F(RrcMeas, FixedMeasConfigIsCopied)
{
    void *v = nullptr;
    ASN1Error err{};
    // The ids 4, 2 and 3 differ from what the builder would number itself, so a rebuilt
    // configuration could not pass for a copied one.
    const std::string text =
            "{ measObjectToAddModList { { measObjectId 4, measObject measObjectEUTRA: { "
            "carrierFreq 2900, allowedMeasBandwidth mbw25, presenceAntennaPort1 FALSE, "
            "neighCellConfig '01'B } } }, reportConfigToAddModList { { reportConfigId 2, "
            "reportConfig reportConfigEUTRA: { triggerType periodical: { purpose "
            "reportStrongestCells }, triggerQuantity rsrp, reportQuantity both, maxReportCells 4, "
            "reportInterval ms480, reportAmount infinity } } }, measIdToAddModList { { measId 3, "
            "measObjectId 4, reportConfigId 2 } } }";
    ASSERT_GE(asn1_gser_decode(&v, asn1_type_lte_rrc_MeasConfig, text.c_str(), text.size(), &err),
              0)
            << err.message;
    // The cell only borrows the value; the pointer is cleared again before the value is freed.
    cells[0]->meas.meas_config = v;
    add_ncell(2900, 21); // the description is not used with a fixed configuration
    UeMeasConfig *m = ue_meas_config_new();
    enb_build_initial_meas_config(ue, m);
    // The copy carries the UE's own measurement gap besides.
    EXPECT_EQ(m->mc.measGapConfig_present != 0, ue->res.gap_offset != MEAS_GAP_NONE);
    // The gap belongs to this UE and is not part of the fixed text, so it is masked before the two
    // are compared.
    m->mc.measGapConfig_present = 0;
    EXPECT_EQ(asn1_compare_value(asn1_type_lte_rrc_MeasConfig, &m->mc, v), 0);
    // An operator's manual configuration is left alone.
    UeMeasConfig *n = ue_meas_config_new();
    // With the manual flag set, the builder leaves the new record empty even though the cell has a
    // fixed configuration.
    ue->manual_meas_config = 1;
    enb_build_initial_meas_config(ue, n);
    EXPECT_FALSE(n->mc.measObjectToAddModList_present);
    cells[0]->meas.meas_config = nullptr;
    asn1_free_value(asn1_type_lte_rrc_MeasConfig, v);
    ue_meas_config_free(m);
    ue_meas_config_free(n);
}

// Measures one SCell carrier in both of its roles. While the SCell is no candidate, A4 looks for
// it becoming good enough; once it is a candidate, A2 watches for it becoming too weak.
TEST_F(RrcMeas, ScellMeasurementAsksForGapsAndDropsA1A2)
{
    LteScellEntry e = {};
    e.cell_id = 2; // cell 2: EARFCN 3450, band 8
    e.rrc_configuration = 1;
    e.individual_offset = 17;
    e.scheduling_cell_id = -1;
    // The cell points to a local variable, so the list must be detached before the test returns.
    cells[0]->cell_common.scells = &e;
    cells[0]->cell_common.scell_count = 1;
    // Band 8 is needed for the SCell's carrier, which band 7 does not cover; without it the UE
    // could not measure there.
    set_caps(ue, {7, 8});
    ue->c.feature[0].configured = 2;
    desc->scell_a4_present = 1;
    desc->scell_gaps_required = 1;
    desc->scell_a4 = {1, 0, 40, 0, 0};
    desc->scell_a2 = {1, 0, 30, 0, 0};
    UeMeasConfig *m = build();
    const uint8_t *id = m->report_config_id;
    EXPECT_EQ(id[MEAS_PURPOSE_A1A2], 0);
    // The gap purpose and SCell A2 share report configuration 1, and SCell A4 follows with 2.
    EXPECT_EQ(id[MEAS_PURPOSE_SCELL_GAPS], 1);
    EXPECT_EQ(id[MEAS_PURPOSE_SCELL_A2], 1);
    EXPECT_EQ(id[MEAS_PURPOSE_SCELL_A4], 2);
    EXPECT_EQ(ue->c.feature[0].current, 2);
    // The SCell is no candidate of the UE: its carrier is measured with A4,
    // and the SCell's own offset lists it.
    MeasIdPair p;
    ASSERT_TRUE(meas_config_find_meas_id(&m->mc, 1, &p));
    EXPECT_EQ(p.meas_object_id, 2);
    EXPECT_EQ(p.report_config_id, 2);
    const auto &o = m->mc.measObjectToAddModList.elems[1].measObject.u.measObjectEUTRA;
    EXPECT_EQ(o.carrierFreq, 3450u);
    ASSERT_EQ(o.cellsToAddModList.count, 1u);
    EXPECT_EQ(o.cellsToAddModList.elems[0].physCellId, 2u);
    ue_meas_config_free(m);
    // As a candidate its object is a serving frequency: SCell A2, no cell listed.
    ue_update_scell_candidates(ue);
    m = build();
    ASSERT_TRUE(meas_config_find_meas_id(&m->mc, 1, &p));
    // The same measId 1 on object 2 now points to report configuration 1, the SCell A2 event,
    // instead of 2.
    EXPECT_EQ(p.report_config_id, 1);
    // The UE remembers which object belongs to the candidate, so that a later report on that
    // object can be traced back to it.
    EXPECT_EQ(ue->scell_cand_meas_obj[0], 2);
    EXPECT_FALSE(m->mc.measObjectToAddModList.elems[1].measObject.u.measObjectEUTRA
                         .cellsToAddModList_present);
    ue_meas_config_free(m);
    cells[0]->cell_common.scells = nullptr;
    cells[0]->cell_common.scell_count = 0;
}

} // namespace
