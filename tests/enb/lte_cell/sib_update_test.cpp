// System information at run time: the BCCH modification cycle on the
// 20-bit frame scale (TS 36.331 5.2.1.3), SIB changes through `sib_set`,
// the cell access and barring settings, SIB14, warning segmentation and
// SIB16 time. Encoded messages are read back by tshark's LTE RRC dissector;
// time values are compared with python's datetime.
#include "enb/lte_cell/sib_update.h"

#include "lte_cell_fixture.h"

#include "common/asn1.h"
#include "common/asn1/s1ap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_parse.h"
#include "common/pcap.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/pws.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_cell/plmn_info.h"
#include "nas/rrc_log.h"
#include "network/ap.h"
#include "network/network.h"

#include <cmath>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using enb_test::LteCellTest;
using enb_test::si_keys;
using enb_test::Exit;
using enb_test::sib1_of;

/* ---- helpers ---- */

std::string
run(const std::string &cmd)
{
    // A failed popen gives an empty string and the exit status is dropped, so callers can judge a
    // command only by the text it printed. An empty result makes positive has() checks fail, but
    // lets EXPECT_FALSE(has(...)) pass, so such a check needs a positive one beside it.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool
has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Writes encoded BCCH-DL-SCH PDUs as SI-RNTI MAC PDUs and decodes them
// with tshark.
std::string
tshark_si(const std::vector<BcchSegment> &segs)
{
    // The path must be a writable array because mkstemp replaces the six X characters in place.
    // Only the name is needed afterwards: the descriptor is closed at once, the pcap writer
    // reopens the file by name, and unlink removes it after tshark has read it.
    char path[] = "/tmp/sibupd_XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    PcapWriter *w = lte_pcap_open(&pp);
    EXPECT_NE(w, nullptr);
    // Counts time in milliseconds, from which both the timestamp and the radio position are
    // derived: SFN is t / 10 and subframe is t % 10. Starting at 5 and adding 10 puts each PDU in
    // subframe 5 of the next frame, so the third one has t = 25, SFN 2, subframe 5.
    int t = 5;
    for (const BcchSegment &seg : segs) {
        MacPcapInfo info = {};
        info.sec = (uint32_t)(t / 1000);
        info.usec = (uint32_t)(t % 1000) * 1000;
        info.direction = 1;
        info.rnti_type = 4; // SI-RNTI
        info.rnti = 0xFFFF;
        info.sfn = (uint16_t)(t / 10);
        info.subframe = (uint8_t)(t % 10);
        lte_pcap_write_mac(w, &info, seg.data, (int)seg.len);
        t += 10;
    }
    lte_pcap_close(w);
    // DLT 147 is mapped to the mac-lte-framed dissector through the user_dlts table given on the
    // command line, so no tshark profile has to be prepared. Joining stderr to the output makes a
    // tshark error visible in the message of a failing expectation.
    std::string out =
            run(std::string("tshark -r ") + path +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -V 2>&1");
    unlink(path);
    return out;
}

// A JSON object parsed from text (freed with the test).
struct Json {
    // The context holds the error text as well as serving the parser, so it lives as long as the
    // object and error() can be read after a later setter has refused the value. A message from
    // any function given this JSON value ends up here.
    JSONParseContext *ctx = json_parse_ctx_new(1);
    JSONValue *v = nullptr;
    explicit Json(const std::string &text)
    {
        // EXPECT is used because gtest's fatal assertions cannot be used in a constructor. A
        // syntax error in the text therefore records a failure but lets the caller go on with v
        // null.
        v = json_parse(ctx, text.c_str(), "test", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
    }
    ~Json()
    {
        // The value goes before the context it was parsed with.
        json_free(v);
        json_parse_ctx_free(ctx);
    }
    std::string error() const
    {
        return json_parse_ctx_get_error(ctx);
    }
};

// The decoded SIB1 of a record's encoded bytes.
struct Decoded {
    LteRrc_BCCH_DL_SCH_Message *m = nullptr;
    explicit Decoded(const BcchSegment &seg)
    {
        // A failed decode records a failure and the destructor then skips a null tree. Since a
        // constructor cannot stop the caller, code that goes on to use sib1() or sib() needs the
        // decode to have succeeded, which some callers assert through m.
        void *v = nullptr;
        ASN1Error err = {};
        EXPECT_GE(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, seg.data,
                                   (size_t)seg.len, &err),
                  0)
                << err.message;
        m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(v);
    }
    ~Decoded()
    {
        if (m)
            asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, m);
    }
    LteRrc_SystemInformationBlockType1 *sib1()
    {
        // The union member is taken without looking at the message choice, so this is valid only
        // for segments of the SIB1 message, such as bcch.segments[0]. For the scheduled SI
        // messages use sib() instead.
        return &m->message.u.c1.u.systemInformationBlockType1;
    }
    void *sib(int pos)
    {
        // Finds a SIB by its position constant and gives null when the message does not carry it,
        // which is why callers assert the result first. The pointer leads into the tree owned by
        // this object and must not outlive it.
        return asn1_find_ext_member(m, pos, nullptr);
    }
};

int
queued(const BcchSched *b)
{
    // The list is circular with the head embedded in the scheduler, so the walk ends on coming
    // back to the head. An empty list has its head pointing to itself and counts 0.
    int n = 0;
    for (const ListHead *p = b->pending_updates.next; p != &b->pending_updates; p = p->next)
        n++;
    return n;
}

// A test cell with a base station record that says how many MMEs the
// configuration lists and holds the TTI counter.
class SibUpdateTest : public LteCellTest
{
  protected:
    void TearDown() override
    {
        // The cell must lose its pointer to the base station record before the record is freed,
        // because the fixture's own TearDown still works on the cell afterwards. A test that never
        // made a cell leaves both pointers null, and free accepts that.
        if (cell)
            cell->cell_common.enb = nullptr;
        free(enb);
        LteCellTest::TearDown();
    }
    LteCell *make_cell(const std::string &extra = "", int mme_count = 1)
    {
        LteCell *c = make(si_keys() + extra);
        if (!c)
            return nullptr;
        // The record is attached only after make() has built the cell, so creation itself does not
        // see it. Apart from mme_count everything is zero: no cell list, no network and no
        // associations, which the barring tests rely on or fill in themselves.
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        enb->mme_count = mme_count;
        c->cell_common.enb = enb;
        return c;
    }
    void set_frame(int a)
    {
        // Splits a frame number on the 20-bit scale into hyper-frame and SFN. Frame 262144, for
        // example, becomes hfn 256 and sfn 0.
        cell->clk.hfn = a / 1024;
        cell->clk.sfn = a % 1024;
    }
    // Steps the frame clock from the current frame up to frame @p last.
    void run_frames_to(int last)
    {
        // Calls the step once for each frame after the current one, up to and including last, so
        // no boundary in between is jumped over. If the clock already stands at last, nothing
        // runs. The target must lie in 0 to SI_FRAME_MOD - 1, otherwise the loop never meets it.
        int a = cell->clk.hfn * 1024 + cell->clk.sfn;
        while (a != last) {
            a = (a + 1) % SI_FRAME_MOD;
            set_frame(a);
            lte_cell_si_frame_step(cell);
        }
    }
    EnbCtx *enb = nullptr;
};

/* ---- modification cycle ---- */

TEST(SiModification, BoundariesOnThe20BitFrameScale)
{
    // Here a is the current frame and p the modification period. The announcement starts at the
    // first multiple of p strictly after a, and the change applies one period later, both modulo
    // 2^20. For a = 130 and p = 64 the next multiple is 192 and the change applies at 256.
    struct Case {
        int a, p, start, apply;
    } const cases[] = {
            {128, 64, 192, 256},         // on a boundary: a full period ahead
            {130, 64, 192, 256},         // inside a period
            {(1 << 20) - 6, 32, 0, 32},  // wrap of the H x 1024 + S scale
            {(1 << 20) - 64, 64, 0, 64}, // last boundary before the wrap
            {1023, 512, 1024, 1536},     // across a hyper-frame
            {(1 << 20) - 1, 1024, 0, 1024},
    };
    for (const Case &c : cases) {
        // No frame number is negative, so an output that the function leaves unwritten shows up as
        // a mismatch.
        int32_t s = -1, ap = -1;
        bcch_mod_frames(c.a, c.p, &s, &ap);
        EXPECT_EQ(s, c.start) << c.a << "/" << c.p;
        EXPECT_EQ(ap, c.apply) << c.a << "/" << c.p;
    }
}

// Follows two requests through one modification: the first opens it and queues an update, the
// second is merged into that update, and the encoded bytes stay the old ones until the apply
// frame. One value tag step covers both.
TEST_F(SibUpdateTest, TwoSib3ChangesJoinOneUpdateAppliedAtTheBoundary)
{
    ASSERT_NE(make_cell(), nullptr);
    BcchSched *b = &cell->bcch;
    // The default modification period of the shipped SIB2.
    const int p = b->mod_period;
    // All frames below are multiples of the period. With zero they would coincide and the before
    // and after checks would say nothing.
    ASSERT_GT(p, 0);
    // Starting exactly on a boundary gives the longest wait: the announcement begins at 3p, not at
    // once, and the new content is due at 4p.
    set_frame(2 * p);
    // Taken before any request, since the tag on air has to be compared both just before and just
    // after the apply frame.
    const uint32_t tag = sib1_of(cell)->systemInfoValueTag;

    Json a("{ sib3: { type: 'gser', payload: '{ cellReselectionInfoCommon { q-Hyst dB6 },"
           " cellReselectionServingFreqInfo { threshServingLow 2, cellReselectionPriority 6 },"
           " intraFreqCellReselectionInfo { q-RxLevMin -70, presenceAntennaPort1 FALSE,"
           " neighCellConfig \\'01\\'B, t-ReselectionEUTRA 1 } }' } }");
    ASSERT_EQ(lte_cell_sib_set_one(cell, a.v), 0) << a.error();
    EXPECT_EQ(b->mod_pending, 1);
    EXPECT_EQ(b->mod_start_frame, 3 * p);
    EXPECT_EQ(b->mod_apply_frame, 4 * p);
    EXPECT_EQ(queued(b), 1);

    // The second change builds on the first queued one.
    set_frame(2 * p + 7);
    // SIB2 is handled before SIB3, and a failure in the latter does not undo the former. The call
    // reports -1, yet the emergency barring bit set here is expected on air at frame 4p along with
    // the hysteresis from the first request.
    Json c("{ sib2: { barring_info: { ac_BarringForEmergency: true } },"
           " sib3: { type: 'hex', payload: '' } }");
    // An empty hex payload does not decode: the request fails after SIB2.
    EXPECT_EQ(lte_cell_sib_set_one(cell, c.v), -1);
    EXPECT_TRUE(has(c.error(), "invalid HEX bit position")) << c.error();
    EXPECT_EQ(queued(b), 1) << "SIB2 and SIB3 share one message: one update";
    EXPECT_EQ(b->mod_start_frame, 3 * p) << "a pending modification keeps its frames";

    // Before the announcement: nothing on paging, nothing on air.
    run_frames_to(3 * p - 1);
    EXPECT_EQ(b->mod_announced, 0);
    // The announced flag has to rise exactly in this step, one frame after it was still 0, and
    // then stay set for the whole period up to 4p - 1.
    run_frames_to(3 * p);
    EXPECT_EQ(b->mod_announced, 1);
    run_frames_to(4 * p - 1);
    EXPECT_EQ(b->mod_announced, 1);
    {
        // The check decodes the encoded segment, not the message tree, because the segment is what
        // gets transmitted. The hysteresis comparison also needs the shipped SIB3 to use a value
        // other than dB6, or it could not tell old content from new.
        Decoded d(b->sched_sibs[0].segments[0]);
        auto *s3 = static_cast<LteRrc_SystemInformationBlockType3 *>(d.sib(SIB_POS_SIB3));
        ASSERT_NE(s3, nullptr);
        EXPECT_NE(s3->cellReselectionInfoCommon.q_Hyst, 6u) << "not yet on air";
        Decoded s1(b->segments[0]);
        EXPECT_EQ(s1.sib1()->systemInfoValueTag, tag);
    }
    run_frames_to(4 * p);
    // One step at the apply frame does it all: it empties the queue, ends the announcement and the
    // pending state, and puts the new segments on air. Any of these left over would leak into the
    // next modification.
    EXPECT_EQ(b->mod_pending, 0);
    EXPECT_EQ(b->mod_announced, 0);
    EXPECT_EQ(queued(b), 0);
    Decoded d(b->sched_sibs[0].segments[0]);
    auto *s3 = static_cast<LteRrc_SystemInformationBlockType3 *>(d.sib(SIB_POS_SIB3));
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->cellReselectionInfoCommon.q_Hyst, 6u); // dB6
    auto *s2 = static_cast<LteRrc_SystemInformationBlockType2 *>(d.sib(SIB_POS_SIB2));
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->ac_BarringInfo_present, 1u);
    EXPECT_EQ(s2->ac_BarringInfo.ac_BarringForEmergency, 1u);
    // b->sib2 is a shortcut into the SI message tree. After the update it has to equal a fresh
    // lookup in the message now scheduled, or later SIB2 edits would go to a different tree than
    // the one being encoded.
    EXPECT_EQ(b->sib2, asn1_find_ext_member(b->sched_sibs[0].msg, SIB_POS_SIB2, nullptr));
    Decoded s1(b->segments[0]);
    // The tag has 32 values, 0 to 31, so 31 is followed by 0. It moves by one step although two
    // requests contributed, because they were applied together.
    EXPECT_EQ(s1.sib1()->systemInfoValueTag, (tag + 1) % 32);
}

// With edrx set, a modification leaves a second, much longer announcement that outlives the normal
// one. The case starts shortly before the frame counter wraps, so the start, apply and end frames
// are all computed across the wrap.
TEST_F(SibUpdateTest, EdrxAnnouncementLasts256HyperFrames)
{
    ASSERT_NE(make_cell(), nullptr);
    cell->cell_common.edrx = 1;
    BcchSched *b = &cell->bcch;
    // A short period keeps the normal modification down to 32 frames, well apart from the long
    // announcement.
    b->mod_period = 32;
    set_frame((1 << 20) - 6);
    bcch_start_si_modification(cell, b, 0);
    EXPECT_EQ(b->mod_start_frame, 0);
    EXPECT_EQ(b->mod_apply_frame, 32);
    run_frames_to(0);
    EXPECT_EQ(b->edrx_mod_announced, 1);
    // 256 hyper-frames of 1024 frames are 262144 frames, counted from the start frame 0. The flag
    // is still set in frame 262143 and clears in the step for 262144.
    EXPECT_EQ(b->edrx_mod_end_frame, 262144);
    run_frames_to(32);
    EXPECT_EQ(b->mod_pending, 0);
    EXPECT_EQ(b->edrx_mod_announced, 1) << "past the modification itself";
    run_frames_to(262143);
    EXPECT_EQ(b->edrx_mod_announced, 1);
    run_frames_to(262144);
    EXPECT_EQ(b->edrx_mod_announced, 0);
}

/* ---- cell access ---- */

TEST_F(SibUpdateTest, CellAccessOptionsAskForAnUpdateOnlyOnAChange)
{
    ASSERT_NE(make_cell(", p_max: 10"), nullptr);
    BcchSched *b = &cell->bcch;
    set_frame(100);
    // Both values equal what the cell already broadcasts, so the request succeeds without opening
    // a modification. Without that comparison, repeating a setting would make UEs read system
    // information again for nothing.
    Json same("{ p_max: 10, experimental: { tac: 1 } }");
    ASSERT_EQ(parse_cell_access_options(cell, same.v), 0);
    EXPECT_EQ(b->mod_pending, 0);

    // A change of p_max alone opens a modification but does not ask for the cell access part of
    // SIB1 to be rebuilt. The tracking area and cell identity in the next request do, and that is
    // recorded in refresh_cell_access.
    Json pmax("{ p_max: 20 }");
    ASSERT_EQ(parse_cell_access_options(cell, pmax.v), 0);
    EXPECT_EQ(b->mod_pending, 1);
    EXPECT_EQ(b->refresh_cell_access, 0);

    // The decimal values are chosen for readable hex: 4660 is 0x1234 and 74565 is 0x12345. The
    // cell identity has 28 bits and tshark shows it left-aligned in four bytes, so 0x0012345 is
    // printed as 00123450.
    Json tac("{ ims_emergency_support: true, ecall_over_ims_support: true,"
             " experimental: { tac: 4660, cell_identity: 74565 } }");
    ASSERT_EQ(parse_cell_access_options(cell, tac.v), 0);
    EXPECT_EQ(b->refresh_cell_access, 1);

    // The largest p_max in SIB1 is 33 dBm, so 34 is refused. The 20 read back also shows that
    // accepted settings are stored at once, while the broadcast waits for the apply frame.
    Json bad("{ p_max: 34 }");
    EXPECT_EQ(parse_cell_access_options(cell, bad.v), -1);
    EXPECT_EQ(cell->cell_common.p_max, 20) << "nothing applied on a failure";

    run_frames_to(b->mod_apply_frame);
    const std::string out = tshark_si({b->segments[0]});
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    EXPECT_TRUE(has(out, "p-Max: 20 dBm")) << out;
    EXPECT_TRUE(has(out, "trackingAreaCode: 1234 [bit length 16")) << out;
    EXPECT_TRUE(has(out, "cellIdentity: 00123450 [bit length 28")) << out;
    EXPECT_TRUE(has(out, "cellBarred: notBarred")) << out;
    EXPECT_TRUE(has(out, "ims-EmergencySupport-r9: true")) << out;
    EXPECT_TRUE(has(out, "eCallOverIMS-Support-r14: true")) << out;
    EXPECT_FALSE(has(out, "Malformed")) << out;
}

TEST_F(SibUpdateTest, CellBarredFollowsTheSettingAndTheCoreNetwork)
{
    // The barred column is the expected broadcast state. In the encoding barred is 0 and notBarred
    // is 1, so the final comparison looks inverted. A configuration without any MME bars the cell
    // even when the setting is false.
    struct Case {
        const char *value;
        int mme_count;
        bool barred;
    } const cases[] = {
            {"false", 1, false},
            {"false", 0, true}, // no MME in the configuration
            {"true", 1, true},
            {"'auto'", 1, true}, // no association set up
    };
    for (const Case &c : cases) {
        // Each row needs a fresh cell, so the fixture is torn down by hand at the start of every
        // pass, the first included. The pointers are then cleared, because gtest calls TearDown
        // once more at the end and, if make_cell() failed, stale pointers would be freed a second
        // time.
        TearDown();
        cell = nullptr;
        cfg = nullptr;
        root = nullptr;
        ctx = nullptr;
        enb = nullptr;
        ASSERT_NE(make_cell("", c.mme_count), nullptr);
        set_frame(0);
        Json o(std::string("{ cell_barred: ") + c.value + " }");
        // The stored setting is compared before and after the call to see whether the request
        // changed it. If it did not, a modification is started by hand, so that each row ends with
        // SIB1 encoded again at an apply frame.
        const int before = cell->cell_common.cell_barred;
        ASSERT_EQ(parse_cell_access_options(cell, o.v), 0) << o.error();
        // A setting equal to the configured one starts nothing: force it.
        if (cell->cell_common.cell_barred == before)
            bcch_start_si_modification(cell, &cell->bcch, 0);
        run_frames_to(cell->bcch.mod_apply_frame);
        Decoded d(cell->bcch.segments[0]);
        EXPECT_EQ(d.sib1()->cellAccessRelatedInfo.cellBarred, c.barred ? 0u : 1u)
                << c.value << " " << c.mme_count;
    }
}

// Takes the automatic setting through its transitions: no association set up, set up, lost, and
// set up for a foreign PLMN. A modification is expected only when the resulting barring state
// differs from the one broadcast.
TEST_F(SibUpdateTest, AutomaticBarringFollowsTheMmeAssociation)
{
    ASSERT_NE(make_cell(", cell_barred: 'auto'"), nullptr);
    // The cell list, the association node and its PLMN array live on the stack and are only lent
    // to the base station record.
    LteCell *cells[1] = {cell};
    enb->lte_cell_count = 1;
    enb->lte_cells = cells;
    // One MME association serving the cell's PLMN, not yet set up.
    auto *net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
    // calloc leaves null links, but this is a circular list whose empty state is a head pointing
    // to itself, so it must be initialised before the node is added.
    init_list_head(&net->cn_list);
    CnNode node = {};
    node.type = CN_TYPE_MME;
    uint8_t plmns[1][3];
    // Copying the cell's own PLMN makes the association count for this cell. Only setup_done is
    // then missing for the cell to open.
    memcpy(plmns[0], cell->cell_common.plmn_list[0].plmn, 3);
    node.served.plmns = plmns;
    node.served.plmn_count = 1;
    list_add_tail(&node.link, &net->cn_list);
    enb->net = net;
    BcchSched *b = &cell->bcch;
    set_frame(300);

    // Barred at start; losing nothing changes nothing.
    EXPECT_EQ(sib1_of(cell)->cellAccessRelatedInfo.cellBarred, 0u);
    enb_update_cell_barring(enb, CN_TYPE_MME);
    EXPECT_EQ(b->mod_pending, 0);

    // S1 setup: notBarred from the next modification period.
    node.setup_done = 1;
    enb_update_cell_barring(enb, CN_TYPE_MME);
    ASSERT_EQ(b->mod_pending, 1);
    run_frames_to(b->mod_apply_frame - 1);
    // The temporary Decoded lives until the end of the full expression, so the field is read
    // before the tree is freed. The value 0 means barred: one frame before the boundary the old
    // state is still on air.
    EXPECT_EQ(Decoded(b->segments[0]).sib1()->cellAccessRelatedInfo.cellBarred, 0u);
    run_frames_to(b->mod_apply_frame);
    EXPECT_EQ(Decoded(b->segments[0]).sib1()->cellAccessRelatedInfo.cellBarred, 1u);

    // An association serving another PLMN does not count; its loss bars.
    node.setup_done = 0;
    enb_update_cell_barring(enb, CN_TYPE_MME);
    ASSERT_EQ(b->mod_pending, 1);
    run_frames_to(b->mod_apply_frame);
    EXPECT_EQ(Decoded(b->segments[0]).sib1()->cellAccessRelatedInfo.cellBarred, 0u);
    node.setup_done = 1;
    // The XOR changes both digits packed in the first octet, so the association no longer serves
    // the cell's PLMN. The cell was barred by the loss just before and stays so although
    // setup_done is 1 again, hence no new modification.
    plmns[0][0] ^= 0x11;
    enb_update_cell_barring(enb, CN_TYPE_MME);
    EXPECT_EQ(b->mod_pending, 0);

    // The record has to let go of the network and of the stack array before they disappear,
    // because TearDown runs after this function has returned.
    enb->net = nullptr;
    enb->lte_cells = nullptr;
    free(net);
}

TEST(CellAccessParsers, CellBarredValues)
{
    // The setting has three states: 0 for false, 1 for true and 2 for 'auto'. On a refused value
    // the output must keep what the caller put there, which the preset -1 shows.
    struct Case {
        const char *text;
        int rc, out;
    } const cases[] = {
            {"{ cell_barred: true }", 0, 1},
            {"{ cell_barred: false }", 0, 0},
            {"{ cell_barred: 'auto' }", 0, 2},
            {"{ cell_barred: 'yes' }", -1, -1},
    };
    for (const Case &c : cases) {
        Json j(c.text);
        int out = -1;
        EXPECT_EQ(parse_cell_barred(j.v, &out), c.rc) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
        if (c.rc < 0) {
            EXPECT_TRUE(has(j.error(), "field 'cell_barred': unexpected value")) << j.error();
        }
    }
}

TEST(CellAccessParsers, AcBarringAndEab)
{
    LteRrc_AC_BarringConfig ac = {};
    // Factor and time are stored as positions in their enumerations: p75 is number 11 counting p00
    // as 0, and s128 is number 5 counting s4 as 0. The space in the bit text is skipped, and 10100
    // is stored left-aligned as 1010 0000, which is 0xA0.
    Json ok("{ ac_BarringFactor: 75, ac_BarringTime: 128, ac_BarringForSpecialAC: '10 100' }");
    ASSERT_EQ(parse_ac_barring_config(ok.v, &ac), 0) << ok.error();
    EXPECT_EQ(ac.ac_BarringFactor, 11u);
    EXPECT_EQ(ac.ac_BarringTime, 5u);
    EXPECT_EQ(ac.ac_BarringForSpecialAC.len, 5u);
    EXPECT_EQ(ac.ac_BarringForSpecialAC.buf[0], 0xA0);
    // Remembers the buffer from the first parse. Parsing again into the same structure must
    // overwrite that buffer, not allocate a second one, so the single asn1_free further down is
    // enough. The second text, 00001, becomes 0000 1000, or 0x08.
    uint8_t *first = ac.ac_BarringForSpecialAC.buf;
    Json again("{ ac_BarringFactor: 0, ac_BarringTime: 4, ac_BarringForSpecialAC: '00001' }");
    ASSERT_EQ(parse_ac_barring_config(again.v, &ac), 0);
    EXPECT_EQ(ac.ac_BarringForSpecialAC.buf, first) << "the bit string is reused";
    EXPECT_EQ(ac.ac_BarringForSpecialAC.buf[0], 0x08);
    // One text is a bit short, one is a bit long, and one has five characters but not all of them
    // binary digits. All three end in the same message.
    for (const char *bad : {"'1010'", "'101001'", "'10a00'"}) {
        Json j(std::string("{ ac_BarringFactor: 0, ac_BarringTime: 4, ac_BarringForSpecialAC: ") +
               bad + " }");
        EXPECT_EQ(parse_ac_barring_config(j.v, &ac), -1) << bad;
        EXPECT_TRUE(has(j.error(), "invalid ac_BarringForSpecialAC (expecting 5 bits)")) << bad;
    }
    // 33 falls between the steps p30 and p40. A factor must match a step exactly and is not
    // rounded to the nearest one.
    Json f("{ ac_BarringFactor: 33, ac_BarringTime: 4, ac_BarringForSpecialAC: '00000' }");
    EXPECT_EQ(parse_ac_barring_config(f.v, &ac), -1);
    asn1_free(ac.ac_BarringForSpecialAC.buf);

    LteRrc_EAB_Config_r11 eab = {};
    // Category 'c' is the third value and is stored as 2. The ten bits 1000000001 read as a number
    // are 512 + 1, which is 0x201. The next request has only nine bits and is refused.
    Json e("{ category: 'c', barring_bitmap: '1000000001' }");
    ASSERT_EQ(parse_eab_config(e.v, &eab), 0) << e.error();
    EXPECT_EQ(eab.eab_Category_r11, 2u);
    EXPECT_EQ(eab.eab_BarringBitmap_r11.len, 10u);
    EXPECT_EQ(asn1_bit_string_to_int(&eab.eab_BarringBitmap_r11), 0x201u);
    Json e2("{ category: 'a', barring_bitmap: '100000000' }");
    EXPECT_EQ(parse_eab_config(e2.v, &eab), -1);
    EXPECT_TRUE(has(e2.error(), "invalid barring_bitmap (expecting 10 bits)")) << e2.error();
    asn1_free(eab.eab_BarringBitmap_r11.buf);
}

TEST(CellAccessParsers, WakeUpSignal)
{
    // Each row gives the text, the br argument, the expected return code and the parsed values.
    // Time offsets 40, 80, 160 and 240 are stored as 0 to 3, and repetition counts as powers of
    // two, so 16 becomes 4. The value 255 stands for no signal, both for an empty object and for
    // offset '0'.
    struct Case {
        const char *text;
        int br, rc;
        WusConfig want;
    } const cases[] = {
            {"{}", 1, 0, {255, 0, 0, 0, 1, 1, 0}},
            {"{ wus_config: { time_offset: '0', max_num_rep: 8 } }", 1, 0, {255, 0, 0, 0, 1, 1, 0}},
            {"{ wus_config: { time_offset: '160', num_po: '4', freq_location: '4', max_num_rep: 16 "
             "} }",
             1,
             0,
             {2, 2, 4, 4, 1, 1, 0}},
            {"{ wus_config: { time_offset: '40', max_num_rep: 1024, num_drx_cycles_relaxed: '8' } "
             "}",
             0,
             0,
             {0, 0, 10, 3, 1, 1, 0}},
            {"{ wus_config: { time_offset: '40', max_num_rep: 64 } }", 1, -1, {}},
            {"{ wus_config: { time_offset: '80', groups: [{ prob_threshold: 60 }], resources: 2 } "
             "}",
             1,
             0,
             {1, 0, 0, 0, 2, 2, 4}},
            {"{ wus_config: { time_offset: '80', groups: [{ prob_threshold: 60 },"
             " { prob_threshold: 70 }], resources: 2 } }",
             1,
             -1,
             {}},
    };
    for (const Case &c : cases) {
        Json j(c.text);
        // Left uninitialised on purpose of the check: the parser has to write every compared field
        // itself, even when the object has no wus_config. After a refusal the contents mean
        // nothing and are not looked at.
        WusConfig w;
        ASSERT_EQ(parse_wus_config(j.v, &w, c.br), c.rc) << c.text << " " << j.error();
        if (c.rc < 0)
            continue;
        EXPECT_EQ(w.time_offset, c.want.time_offset) << c.text;
        EXPECT_EQ(w.num_po, c.want.num_po) << c.text;
        EXPECT_EQ(w.max_rep, c.want.max_rep) << c.text;
        EXPECT_EQ(w.freq_location, c.want.freq_location) << c.text;
        EXPECT_EQ(w.group_mode, c.want.group_mode) << c.text;
        EXPECT_EQ(w.resources, c.want.resources) << c.text;
        EXPECT_EQ(w.prob_threshold, c.want.prob_threshold) << c.text;
    }
}

TEST_F(SibUpdateTest, WakeUpSignalOfTheCellDescriptor)
{
    // The descriptor alone: a cell with `br_ue` needs the whole LTE-M set-up.
    parse(si_keys() + ", br_ue: { wus_config: { time_offset: '240', num_po: '2',"
                      " freq_location: '2', max_num_rep: 32 } }",
          "mme_list: [{ mme_addr: '127.0.1.100' }],");
    ASSERT_NE(root, nullptr);
    // Only the parser runs here, so cfg is filled while no cell exists, a state TearDown copes
    // with. The repetition count 32 must arrive as 5, its power of two, like in the direct parser
    // calls.
    cfg = enb_parse_config(root);
    ASSERT_NE(cfg, nullptr);
    const WusConfig &w = cfg->cells[0].h.wus;
    EXPECT_EQ(w.time_offset, 3);
    EXPECT_EQ(w.num_po, 1);
    EXPECT_EQ(w.freq_location, 2);
    EXPECT_EQ(w.max_rep, 5);
    // Two groups with a single resource break the length rule for the group array. At start-up
    // such a configuration error ends the process, so it runs through make_exit(), which hands
    // back the exit status and the error output.
    const enb_test::Exit e = make_exit(
            si_keys() + ", br_ue: { wus_config: { time_offset: '40', groups: ["
                        "{ prob_threshold: 20 }, { prob_threshold: 30 }], resources: 1 } }");
    EXPECT_EQ(e.status, 10) << e.err;
    EXPECT_TRUE(has(e.err, "array length range is [1:1]")) << e.err;
}

TEST(SibHelpers, PlmnIdentityDigits)
{
    // The digits are packed high nibble first in reading order, three for the MCC and then the
    // MNC. 00 10 1F reads as 0 0 1 and 0 1, with F marking a two-digit MNC, while 00 10 10 has the
    // three-digit MNC 0 1 0. The two must stay distinct.
    struct Case {
        uint8_t plmn[3];
        std::vector<uint32_t> mcc, mnc;
    } const cases[] = {
            {{0x00, 0x10, 0x1F}, {0, 0, 1}, {0, 1}},
            {{0x00, 0x10, 0x10}, {0, 0, 1}, {0, 1, 0}},
            {{0x31, 0x04, 0x10}, {3, 1, 0}, {4, 1, 0}},
    };
    for (const Case &c : cases) {
        LteRrc_PLMN_Identity id = {};
        asn1_mcc_mnc_set(&id, c.plmn);
        ASSERT_EQ(id.mcc_present, 1u);
        EXPECT_EQ(std::vector<uint32_t>(id.mcc.elems, id.mcc.elems + id.mcc.count), c.mcc);
        EXPECT_EQ(std::vector<uint32_t>(id.mnc.elems, id.mnc.elems + id.mnc.count), c.mnc);
        // The identity itself is on the stack, so only what the setter allocated inside it is
        // released.
        asn1_free_contents(asn1_type_lte_rrc_PLMN_Identity, &id);
    }
}

TEST(SibHelpers, ReferenceSignalPowerFormula)
{
    struct Case {
        double p_tx, amp;
        int n_sc;
    } const cases[] = {
            {20.0, 1.0, 600},    {43.0, 0.5, 1200}, {0.0, 0.03, 72},
            {-30.0, 0.01, 1200}, {90.0, 1.0, 12},   {30.0, 0.7, 5},
    };
    for (const Case &c : cases) {
        // 10 log10 of the power per subcarrier: total power, amplitude
        // squared, shared by the active subcarriers (at least 12).
        const int n = c.n_sc < 12 ? 12 : c.n_sc;
        // For 20 dBm, amplitude 1.0 and 600 subcarriers this is 20 - 27.8 = -7.8, which rounds to
        // -8.
        double want = c.p_tx + 10 * std::log10(c.amp * c.amp / n);
        want = std::round(want);
        // The broadcast field covers -60 to 50 dBm, so results are clamped after rounding. The row
        // with -30 dBm, amplitude 0.01 and 1200 subcarriers gives about -101 and ends at -60, and
        // 90 dBm over 12 subcarriers gives about 79 and ends at 50.
        want = want < -60 ? -60 : want > 50 ? 50 : want;
        EXPECT_EQ(rs_power_from_tx(c.p_tx, c.amp, c.n_sc), (int)want) << c.p_tx << " " << c.amp;
    }
}

TEST_F(SibUpdateTest, FiveGcAccessInformationReadByTshark)
{
    ASSERT_NE(make_cell(), nullptr);
    PlmnIdentity ids[2] = {};
    const uint8_t a[3] = {0x00, 0x10, 0x1F}, b[3] = {0x21, 0x43, 0x65};
    memcpy(ids[0].plmn, a, 3);
    memcpy(ids[1].plmn, b, 3);
    // Only the second PLMN carries the CIoT option and the reserved mark. The extension list for
    // the option must still show two items, since its entries are matched to PLMNs by position.
    ids[1].cp_ciot_opt = 1;
    ids[1].reserved = 1;
    PlmnInfo g = {};
    g.ids = ids;
    g.id_count = 2;
    g.tac = 0x123456;
    g.ranac = 7;
    const PlmnEntry epc = {{0x00, 0x10, 0x1F}, 0, 0, 0, 0};
    LteRrc_SystemInformationBlockType1 *s1 = sib1_of(cell);
    sib1_set_cell_access_info(s1, 0xABCDEF1, 0x4321, &epc, 1, &g, 1, 2);
    // sib1_set_cell_access_info() edits only the message tree. The bytes in segments[0] stay as
    // they were until the message is encoded again here, so leaving this out would show tshark the
    // previous SIB1.
    bcch_update_msg(nullptr, &cell->bcch);
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string out = tshark_si({cell->bcch.segments[0]});
    EXPECT_TRUE(has(out, "cellIdentity: abcdef10 [bit length 28")) << out;
    EXPECT_TRUE(has(out, "trackingAreaCode: 4321")) << out;
    EXPECT_TRUE(has(out, "cellAccessRelatedInfoList-5GC-r15: 1 item")) << out;
    EXPECT_TRUE(has(out, "trackingAreaCode-5GC-r15: 123456")) << out;
    EXPECT_TRUE(has(out, "ran-AreaCode-r15: 7")) << out;
    EXPECT_TRUE(has(out, "cellId-Index-r15: 1")) << out;
    EXPECT_TRUE(has(out, "cellReservedForOperatorUse-r15: reserved")) << out;
    EXPECT_TRUE(has(out, "plmn-IdentityList-v1610: 2 items")) << out;
    EXPECT_TRUE(has(out, "cp-CIoT-5GS-Optimisation-r16: true")) << out;
    EXPECT_FALSE(has(out, "Malformed")) << out;
}

/* ---- sib_set ---- */

TEST_F(SibUpdateTest, Sib2BarringAndPowerReadByTshark)
{
    ASSERT_NE(make_cell(), nullptr);
    set_frame(0);
    // The field ends at 50 dBm, so 51 is refused, and a refused request must leave no update in
    // the queue. Otherwise a broadcast change would start with nothing new in it.
    Json bad("{ sib2: { reference_signal_power: 51 } }");
    EXPECT_EQ(lte_cell_sib_set_one(cell, bad.v), -1);
    EXPECT_EQ(queued(&cell->bcch), 0);
    Json j("{ sib2: { reference_signal_power: -12, barring_info: {"
           " ac_BarringForMO_Signalling: { ac_BarringFactor: 30, ac_BarringTime: 16,"
           " ac_BarringForSpecialAC: '10100' },"
           " ssac_BarringForMMTEL_Voice_r9: { ac_BarringFactor: 95, ac_BarringTime: 512,"
           " ac_BarringForSpecialAC: '00011' },"
           " ac_BarringSkipForSMS_r12: true } } }");
    ASSERT_EQ(lte_cell_sib_set_one(cell, j.v), 0) << j.error();
    // Setting the power by request marks it as manual immediately, before the new SIB2 is on air.
    EXPECT_EQ(cell->cell_common.manual_ref_signal_power, 1);
    run_frames_to(cell->bcch.mod_apply_frame);
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string out = tshark_si({cell->bcch.sched_sibs[0].segments[0]});
    EXPECT_TRUE(has(out, "referenceSignalPower: -12 dBm")) << out;
    EXPECT_TRUE(has(out, "ac-BarringForMO-Signalling")) << out;
    EXPECT_TRUE(has(out, "ac-BarringFactor: p30")) << out;
    EXPECT_TRUE(has(out, "ac-BarringTime: s16")) << out;
    // Five bits fill only part of an octet: 10100 is padded with three zero bits to 1010 0000,
    // which tshark prints as a0.
    EXPECT_TRUE(has(out, "ac-BarringForSpecialAC: a0 [bit length 5, 3 LSB pad bits, 1010 0"))
            << out;
    EXPECT_TRUE(has(out, "ssac-BarringForMMTEL-Voice-r9")) << out;
    EXPECT_TRUE(has(out, "ac-BarringFactor: p95")) << out;
    EXPECT_TRUE(has(out, "ac-BarringTime: s512")) << out;
    EXPECT_TRUE(has(out, "ac-BarringSkipForSMS-r12: true (0)")) << out;
    EXPECT_FALSE(has(out, "ac-BarringForMO-Data")) << "absent when not given";
}

TEST_F(SibUpdateTest, SibPayloadForms)
{
    ASSERT_NE(make_cell(), nullptr);
    struct Case {
        const char *text;
        const char *error; // null: accepted
    } const cases[] = {
            {"{ type: 'jer', payload: { cellReselectionInfoCommon: { \"q-Hyst\": 'dB2' },"
             " cellReselectionServingFreqInfo: { threshServingLow: 2, cellReselectionPriority: 6 },"
             " intraFreqCellReselectionInfo: { \"q-RxLevMin\": -70, presenceAntennaPort1: false,"
             " neighCellConfig: '40', \"t-ReselectionEUTRA\": 1 } } }",
             nullptr},
            {"{ type: 'jer', payload: { cellReselectionInfoCommon: 1 } }",
             "error decoding ASN.1 JER"},
            {"{ type: 'gser', payload: '{ cellReselectionInfoCommon\\n{ q-Hyst dB99 } }' }",
             "invalid GSER line 2"},
            {"{ type: 'hex', payload: '0' }", "invalid HEX bit position"},
            {"{ type: 'hex', payload: 'zz' }", "invalid HEX bit position"},
            {"{ type: 'gser' }", "missing payload object"},
            {"{ type: 'per', payload: '00' }", "expected values are"},
    };
    for (const Case &c : cases) {
        Json j(c.text);
        void *v = nullptr;
        const int rc =
                enb_decode_sib_payload(j.v, asn1_type_lte_rrc_SystemInformationBlockType3, &v);
        if (!c.error) {
            EXPECT_EQ(rc, 0) << c.text << " " << j.error();
        } else {
            EXPECT_EQ(rc, -1) << c.text;
            EXPECT_TRUE(has(j.error(), c.error)) << c.text << ": " << j.error();
        }
        // The tree is freed whenever there is one, whatever the return code, so a decoder may
        // leave a partly built value behind without the loop losing it.
        if (v)
            asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType3, v);
    }
    // The hex form of an encoded SIB3 round-trips.
    void *s3 = asn1_find_ext_member(cell->bcch.sched_sibs[0].msg, SIB_POS_SIB3, nullptr);
    // Takes the SIB3 of the running cell, encodes it on its own and feeds the bytes back as hex
    // text. The result is known to be valid input, unlike a string typed by hand.
    ASSERT_NE(s3, nullptr);
    uint8_t *bytes = nullptr;
    const int64_t n = asn1_uper_encode(&bytes, asn1_type_lte_rrc_SystemInformationBlockType3, s3);
    ASSERT_GT(n, 0);
    std::string hex;
    // Two hex digits and the terminating zero. Each byte must give exactly two digits, leading
    // zero included, or all the digits after it would shift.
    char h[3];
    for (int64_t i = 0; i < n; i++) {
        snprintf(h, sizeof h, "%02X", bytes[i]);
        hex += h;
    }
    asn1_free(bytes);
    Json j("{ type: 'hex', payload: '" + hex + "' }");
    void *v = nullptr;
    ASSERT_EQ(enb_decode_sib_payload(j.v, asn1_type_lte_rrc_SystemInformationBlockType3, &v), 0)
            << j.error();
    asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType3, v);
}

TEST_F(SibUpdateTest, SibNotScheduledAndSibScheduleDisabled)
{
    ASSERT_NE(make_cell(), nullptr);
    Json j("{ sib5: { type: 'gser', payload: '{ interFreqCarrierFreqList { } }' } }");
    // Either message is accepted because two rules are broken at once: the empty carrier list may
    // already fail in the text decoder, and if it passes, SIB5 is not part of the cell's schedule.
    // A SIB can be modified this way only when it is already broadcast.
    EXPECT_EQ(lte_cell_sib_set_one(cell, j.v), -1);
    EXPECT_TRUE(has(j.error(), "SIB must already be scheduled in the cell to modify it") ||
                has(j.error(), "invalid GSER"))
            << j.error();
    // With scheduling off even a valid SIB1 request is refused, as there is no broadcast to
    // modify.
    cell->sib_enable = 0;
    Json k("{ sib1: { p_max: 3 } }");
    EXPECT_EQ(lte_cell_sib_set_one(cell, k.v), -1);
    EXPECT_TRUE(has(k.error(), "SIB scheduling is disabled")) << k.error();
}

/* ---- SIB14 ---- */

TEST_F(SibUpdateTest, Sib14PerPlmnAndCommon)
{
    ASSERT_NE(make(si_keys() + "", "mme_list: [{ mme_addr: '127.0.1.100' }],"), nullptr);
    // Fixes the PLMN count so that the length rule for the config array is exact. Two entries are
    // refused against one PLMN, and a request that enables SIB14 with no config at all is refused
    // too.
    cell->cell_common.plmn_count = 1;
    Json wrong("{ enabled: true, si_periodicity: 64, config: [{}, { category: 'a',"
               " barring_bitmap: '1111100000' }] }");
    EXPECT_EQ(cell_sib14_set(cell, wrong.v), -1);
    EXPECT_TRUE(has(wrong.error(), "config array objects (2) != configured PLMNs count (1)"))
            << wrong.error();
    Json none("{ enabled: true, si_periodicity: 64 }");
    EXPECT_EQ(cell_sib14_set(cell, none.v), -1);
    EXPECT_TRUE(has(none.error(), "no config object or array present")) << none.error();
    Json rsrp("{ enabled: true, si_periodicity: 64, config: {}, eab_per_rsrp: 4 }");
    EXPECT_EQ(cell_sib14_set(cell, rsrp.v), -1);
    // Serves as the count before SIB14 is added and also as the index of the entry it gets,
    // because a new message goes to the end of the schedule.
    const int n = cell->bcch.n_sched_sibs;

    Json ok("{ enabled: true, si_periodicity: 64, config: [{ category: 'b',"
            " barring_bitmap: '1111100000' }], eab_per_rsrp: 2 }");
    ASSERT_EQ(cell_sib14_set(cell, ok.v), 0) << ok.error();
    EXPECT_EQ(cell->bcch.n_sched_sibs, n + 1);
    // The notice flag goes up together with the schedule entry. Sending the same request again
    // must then find the existing entry and replace its content, leaving the count at n + 1.
    EXPECT_EQ(cell->eab_notice, 1);
    // Replaced, not added twice.
    ASSERT_EQ(cell_sib14_set(cell, ok.v), 0) << ok.error();
    EXPECT_EQ(cell->bcch.n_sched_sibs, n + 1);
    const auto &si = sib1_of(cell)->schedulingInfoList.elems[n];
    // Periodicities are enumerated from rf8 = 0, so 64 frames is 3.
    EXPECT_EQ(si.si_Periodicity, 3u);
    EXPECT_EQ(si.sib_MappingInfo.elems[0], 11u); // sibType14-v1130
    if (access("/usr/bin/tshark", X_OK) == 0) {
        const std::string out = tshark_si({cell->bcch.sched_sibs[n].segments[0]});
        EXPECT_TRUE(has(out, "eab-PerPLMN-List-r11")) << out;
        EXPECT_TRUE(has(out, "eab-Category-r11: b")) << out;
        // The ten bits 1111100000 take two octets, padded with six zero bits, which gives f8 00.
        EXPECT_TRUE(has(out, "eab-BarringBitmap-r11: f800 [bit length 10")) << out;
        EXPECT_TRUE(has(out, "eab-PerRSRP-r15: thresh2")) << out;
    }
    Json off("{ enabled: false }");
    ASSERT_EQ(cell_sib14_set(cell, off.v), 0);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n);
}

// SIB25 (unified access control) of a cell with one 5GC PLMN group: set,
// replaced, refused when it would not fit, withdrawn; the message read
// back by our decoder and by tshark.
TEST_F(SibUpdateTest, Sib25SetReplacedRefusedAndWithdrawn)
{
    ASSERT_NE(make_cell(), nullptr);
    CellCommon *cm = &cell->cell_common;
    // Without 5GC groups the member is ignored.
    Json any("{ uac_barring_info: { info_set_list: [] } }");
    // The request is accepted but has no effect on a cell without 5GC PLMN groups, so the return
    // value alone does not tell whether SIB25 is on air. sib25_present does.
    const int n = cell->bcch.n_sched_sibs;
    EXPECT_EQ(cell_sib25_set(cell, any.v), 0);
    EXPECT_EQ(cell->sib25_present, 0);

    PlmnIdentity id = {};
    const uint8_t plmn[3] = {0x00, 0xF1, 0x10};
    memcpy(id.plmn, plmn, 3);
    PlmnInfo g = {};
    g.ids = &id;
    g.id_count = 1;
    // The cell only borrows this group, which lives on the stack. It is set directly, bypassing
    // the configuration, and has to be detached again before the function returns.
    cm->plmn_5gc = &g;
    cm->plmn_5gc_count = 1;
    // PLMN indexes in the request count from 1 across all PLMNs of the cell, so a total of two is
    // needed for plmn_index 2 below.
    cm->plmn_count = 2;

    Json first("{ uac_barring_info: { for_common_list: [{ access_category: 3,"
               " info_set_index: 1 }] } }");
    EXPECT_EQ(cell_sib25_set(cell, first.v), -1);
    EXPECT_TRUE(has(first.error(),
                    "info_set_list is mandatory for a first UAC barring info configuration"))
            << first.error();
    EXPECT_EQ(cell->sib25_present, 0);

    // An implicit list has one entry for each access category from 1 to 63, in order, with no
    // category number written. The first entry selects set 1 and the other 62 select set 2, so
    // mixing up the ends would be noticed.
    std::string implicit = "[";
    for (int k = 0; k < 63; k++)
        implicit += k ? ", 2" : "1";
    implicit += "]";
    Json ok("{ si_periodicity: 64, uac_barring_info: { info_set_list: ["
            " { barring_factor: 50, barring_time: 16, barring_for_access_id: '1000001' },"
            " { barring_factor: 95, barring_time: 512, barring_for_access_id: '0000000',"
            " ai3_barring_factor: 30 }],"
            " for_common_list: [{ access_category: 3, info_set_index: 2 },"
            " { access_category: 7, info_set_index: 1 }],"
            " per_plmn_list: [{ plmn_index: 2, implicit_barring_list: " +
            implicit + " }] } }");
    ASSERT_EQ(cell_sib25_set(cell, ok.v), 0) << ok.error();
    EXPECT_EQ(cell->uac_notice, 1);
    ASSERT_EQ(cell->bcch.n_sched_sibs, n + 1);
    // Replaced, not added twice; the sets stay when the list is not given.
    Json again("{ uac_barring_info: { for_common_list: [{ access_category: 3,"
               " info_set_index: 2 }, { access_category: 7, info_set_index: 1 }] } }");
    // This request names neither the sets, the periodicity nor the per-PLMN list. All three are
    // expected to keep their values from the first request, while the common list is replaced by
    // the new one.
    ASSERT_EQ(cell_sib25_set(cell, again.v), 0) << again.error();
    ASSERT_EQ(cell->bcch.n_sched_sibs, n + 1);
    int k = -1;
    ASSERT_EQ(sib_sched_list_find_sib25(&cell->bcch, &k), 1);
    const auto &si = sib1_of(cell)->schedulingInfoList.elems[k];
    EXPECT_EQ(si.si_Periodicity, 3u);            // rf64, kept from the first request
    EXPECT_EQ(si.sib_MappingInfo.elems[0], 20u); // sibType25-v1530
    const BcchSegment &seg = cell->bcch.sched_sibs[k].segments[0];
    {
        Decoded d(seg);
        ASSERT_NE(d.m, nullptr);
        auto *x = static_cast<LteRrc_SystemInformationBlockType25_r15 *>(d.sib(SIB_POS_SIB25));
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(x->uac_BarringInfoSetList_r15.count, 2u);
        const auto &s0 = x->uac_BarringInfoSetList_r15.elems[0];
        EXPECT_EQ(s0.uac_BarringFactor_r15, 8u); // p50
        EXPECT_EQ(s0.uac_BarringTime_r15, 2u);    // s16
        ASSERT_EQ(s0.uac_BarringForAccessIdentity_r15.len, 7u);
        // Seven bits are left-aligned in one octet: 1000001 becomes 1000 0010, or 0x82.
        EXPECT_EQ(s0.uac_BarringForAccessIdentity_r15.buf[0], 0x82); // 1000001, left-aligned
        ASSERT_EQ(x->uac_BarringForCommon_r15_present, 1u);
        ASSERT_EQ(x->uac_BarringForCommon_r15.count, 2u);
        EXPECT_EQ(x->uac_BarringForCommon_r15.elems[1].accessCategory_r15, 7u);
        ASSERT_EQ(x->uac_BarringPerPLMN_List_r15.count, 1u);
        const auto &p = x->uac_BarringPerPLMN_List_r15.elems[0];
        EXPECT_EQ(p.plmn_IdentityIndex_r15, 2u);
        ASSERT_EQ(p.uac_AC_BarringListType_r15.choice, 0u);
        ASSERT_EQ(p.uac_AC_BarringListType_r15.u.uac_ImplicitAC_BarringList_r15.count, 63u);
        EXPECT_EQ(p.uac_AC_BarringListType_r15.u.uac_ImplicitAC_BarringList_r15.elems[0], 1u);
        EXPECT_EQ(p.uac_AC_BarringListType_r15.u.uac_ImplicitAC_BarringList_r15.elems[62], 2u);
        // The extension list runs parallel to the set list. It is sent as soon as one set has the
        // additional factor, so the first set gets an entry whose factor is absent, and the second
        // holds 6, the position of p30.
        ASSERT_EQ(x->uac_BarringInfoSetList_v1700_present, 1u);
        EXPECT_EQ(x->uac_BarringInfoSetList_v1700.elems[0].uac_BarringFactorForAI3_r17_present, 0u);
        EXPECT_EQ(x->uac_BarringInfoSetList_v1700.elems[1].uac_BarringFactorForAI3_r17, 6u);
    }
    if (access("/usr/bin/tshark", X_OK) == 0) {
        const std::string out = tshark_si({seg});
        EXPECT_TRUE(has(out, "sib25-v1530")) << out;
        EXPECT_TRUE(has(out, "uac-BarringFactor-r15: p50")) << out;
        EXPECT_TRUE(has(out, "uac-BarringTime-r15: s512")) << out;
        EXPECT_TRUE(has(out, "uac-ImplicitAC-BarringList-r15: 63 items")) << out;
        EXPECT_FALSE(has(out, "Malformed")) << out;
    }

    // Six PLMNs with explicit lists of 63 categories: far over an SI
    // message; refused, the broadcast and the settings unchanged.
    cm->plmn_count = 6;
    std::string lists;
    for (int p = 1; p <= 6; p++) {
        lists += std::string(p > 1 ? ", " : "") + "{ plmn_index: " + std::to_string(p) +
                 ", explicit_barring_list: [";
        for (int c = 1; c <= 63; c++)
            lists += std::string(c > 1 ? ", " : "") + "{ access_category: " + std::to_string(c) +
                     ", info_set_index: 2 }";
        lists += "] }";
    }
    Json big("{ uac_barring_info: { per_plmn_list: [" + lists + "] } }");
    // Remembering the address of the encoded bytes shows whether the refused request touched the
    // broadcast. The size has to be known before anything is replaced, so the old segment and the
    // stored settings with one PLMN entry must both survive.
    const uint8_t *before = seg.data;
    EXPECT_EQ(cell_sib25_set(cell, big.v), -1);
    EXPECT_TRUE(has(big.error(), "SI message too long")) << big.error();
    EXPECT_EQ(cell->sib25_uac->plmn_count, 1);
    ASSERT_EQ(sib_sched_list_find_sib25(&cell->bcch, &k), 1);
    EXPECT_EQ(cell->bcch.sched_sibs[k].segments[0].data, before);

    // An empty set list withdraws SIB25.
    Json off("{ uac_barring_info: { info_set_list: [] } }");
    ASSERT_EQ(cell_sib25_set(cell, off.v), 0) << off.error();
    EXPECT_EQ(cell->bcch.n_sched_sibs, n);
    EXPECT_EQ(sib_sched_list_find_sib25(&cell->bcch, &k), 0);
    // The group and its PLMN are about to go out of scope, while the fixture destroys the cell
    // only afterwards.
    cm->plmn_5gc = nullptr;
    cm->plmn_5gc_count = 0;
}

// A 5GC cell created with `sib25` broadcasts it from the start; a bad
// object stops the creation.
TEST_F(SibUpdateTest, Sib25FromTheConfiguration)
{
    // Cuts the last two characters, the end of the object text, to append one more member and
    // close it again. This must follow any change in how that shared text ends.
    const std::string ng_drb = enb_test::drb_qci9.substr(0, enb_test::drb_qci9.size() - 2) +
                               ", nr_pdcp_config: {} }";
    auto keys = [&](const std::string &sib25) {
        return "si_window_length: 40, si_value_tag: 5, intra_freq_reselection: true,"
               " q_rx_lev_min: -70, sib_sched_list: [{ filename: 'sib23.asn',"
               " si_periodicity: 16 }], drb_config: [" +
               ng_drb +
               "], plmn_list_5gc: [{ plmn_ids: [{ plmn: '00101', reserved: false }],"
               " tac: 1 }], sib25: " +
               sib25;
    };
    const std::string amf = "amf_list: [{ amf_addr: '127.0.1.101' }],";
    // The access identity string has two bits where seven are needed. The same kind of mistake
    // that a run-time request reports with -1 ends the process when it comes from the
    // configuration.
    const Exit bad = make_exit(keys("{ uac_barring_info: { info_set_list: [{ barring_factor: 50,"
                                    " barring_time: 16, barring_for_access_id: '10' }] } }"),
                               amf);
    EXPECT_EQ(bad.status, 10) << bad.err;
    EXPECT_TRUE(has(bad.err, "sib25 incorrect")) << bad.err;

    ASSERT_NE(make(keys("{ si_periodicity: 128, uac_barring_info: { info_set_list: ["
                        " { barring_factor: 0, barring_time: 4,"
                        " barring_for_access_id: '0000001' }] } }"),
                   amf),
              nullptr);
    int k = -1;
    ASSERT_EQ(sib_sched_list_find_sib25(&cell->bcch, &k), 1);
    // Being last in the schedule keeps the positions of the configured messages unchanged, so
    // indexes such as sched_sibs[0] still mean the same message.
    EXPECT_EQ(k, cell->bcch.n_sched_sibs - 1); // after the configured messages
    EXPECT_EQ(sib1_of(cell)->schedulingInfoList.elems[k].si_Periodicity, 4u); // rf128
    EXPECT_NE(cell->bcch.sched_sibs[k].refresh_cb, nullptr);
    Decoded d(cell->bcch.sched_sibs[k].segments[0]);
    ASSERT_NE(d.m, nullptr);
    auto *x = static_cast<LteRrc_SystemInformationBlockType25_r15 *>(d.sib(SIB_POS_SIB25));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->uac_BarringInfoSetList_r15.count, 1u);
    // 0000001 is left-aligned in the octet as 0000 0010, or 0x02. The unused lowest bit is
    // padding.
    EXPECT_EQ(x->uac_BarringInfoSetList_r15.elems[0].uac_BarringForAccessIdentity_r15.buf[0], 0x02);
    EXPECT_EQ(x->uac_BarringForCommon_r15_present, 0u);
}

/* ---- warnings ---- */

TEST(PwsSegments, CountsAndCoordinateShares)
{
    // n and c are message and coordinate bytes, m the segment size, e the coordinate bytes per
    // segment. For 60 + 20 bytes three segments are needed: 20 / 3 rounds up to 7, leaving 25 for
    // the message. With 63 + 1 bytes two segments would leave 2 x 31 = 62 message bytes, one too
    // few, so it takes three.
    struct Case {
        int n, c, m, count, e, truncated;
    } const cases[] = {
            {100, 0, 32, 4, 0, 0}, // 32, 32, 32, 4
            {0, 0, 32, 0, 0, 0},   // nothing
            {60, 20, 32, 3, 7, 0}, // 7 coordinate and 25 message bytes per segment
            {63 * 32 + 5, 0, 32, 63, 0, 5},
            {62 * 32, 0, 32, 62, 0, 0},
            {63, 1, 32, 3, 1, 0}, // rounding would leave a byte over: one more segment
    };
    // At most 63 segments are produced. The row with 63 * 32 + 5 bytes reports the last 5 bytes as
    // truncated, while 62 * 32 divides evenly and must not get an empty segment at the end.
    for (const Case &c : cases) {
        int e = -1, t = -1;
        EXPECT_EQ(pws_segment_count(c.n, c.c, c.m, &e, &t), c.count) << c.n << "+" << c.c;
        EXPECT_EQ(e, c.e) << c.n << "+" << c.c;
        EXPECT_EQ(t, c.truncated) << c.n << "+" << c.c;
    }
}

TEST_F(SibUpdateTest, EtwsAndCmasSegmentsReadByTshark)
{
    ASSERT_NE(make_cell(), nullptr);
    const int n0 = cell->bcch.n_sched_sibs;
    const uint8_t wt[2] = {0x05, 0x80};
    ASSERT_EQ(bcch_pws_etws_primary(cell, 0x1102, 0x3001, wt, nullptr, 0), 0);
    // Each byte holds its own offset, so the first byte of a segment tells where it was cut: 0,
    // 32, 64 and 96.
    std::vector<uint8_t> msg(100);
    for (int i = 0; i < 100; i++)
        msg[i] = (uint8_t)i;
    ASSERT_EQ(bcch_pws_etws_secondary(cell, 0x1102, 0x3001, msg.data(), 100, 0x0F), 4);
    // pws_active is a bit mask: 1 for ETWS and 2 for CMAS. Both on air give 3, and each can be
    // stopped without touching the other.
    EXPECT_EQ(cell->pws_active, 1);
    std::vector<uint8_t> coords(20, 0xC0);
    ASSERT_EQ(bcch_pws_cmas(cell, 0x1112, 0x4002, msg.data(), 60, 0x01, coords.data(), 20), 3);
    EXPECT_EQ(cell->pws_active, 3);
    // The primary notification, the secondary one and CMAS take one schedule entry each, however
    // many segments they have. The references below are taken after the last addition, so that no
    // later change of the schedule can move what they refer to.
    ASSERT_EQ(cell->bcch.n_sched_sibs, n0 + 3);
    const SchedSib &etws2 = cell->bcch.sched_sibs[n0 + 1];
    const SchedSib &cmas = cell->bcch.sched_sibs[n0 + 2];
    ASSERT_EQ(etws2.nb_segments, 4);
    ASSERT_EQ(cmas.nb_segments, 3);
    // Segment 0 goes out in the first window.
    EXPECT_EQ((etws2.cur_segment + 1) % 4, 0);

    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    // The order fixes the frame numbers used below: frame 0 is the primary notification, frames 1
    // to 4 the ETWS segments and frames 5 to 7 the CMAS segments.
    std::vector<BcchSegment> segs = {cell->bcch.sched_sibs[n0].segments[0]};
    for (int i = 0; i < 4; i++)
        segs.push_back(etws2.segments[i]);
    for (int i = 0; i < 3; i++)
        segs.push_back(cmas.segments[i]);
    const std::string out = tshark_si(segs);
    EXPECT_TRUE(has(out, "sib10")) << out;
    EXPECT_TRUE(has(out, "messageIdentifier: ETWS Identifier for earthquake and tsunami combined "
                         "warning message (4354)"))
            << out;
    EXPECT_TRUE(has(out, "serialNumber: 3001 [bit length 16")) << out;
    // Per frame of the capture: segment numbers, types, sizes.
    std::vector<std::string> frames;
    size_t pos = 0;
    // Cuts the output into one text per captured frame, so that a field is looked for in the right
    // segment only. A new part starts only where the word begins a line, and moving to next + 1
    // steps over the newline onto it.
    while ((pos = out.find("Frame ", pos)) != std::string::npos) {
        const size_t next = out.find("\nFrame ", pos + 1);
        frames.push_back(
                out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    ASSERT_EQ(frames.size(), 8u) << out;
    const int etws_len[4] = {32, 32, 32, 4};
    for (int i = 0; i < 4; i++) {
        const std::string &f = frames[1 + i];
        EXPECT_TRUE(has(f, "warningMessageSegmentNumber: " + std::to_string(i))) << f;
        EXPECT_TRUE(has(f, i == 3 ? "warningMessageSegmentType: lastSegment"
                                  : "warningMessageSegmentType: notLastSegment"))
                << f;
        // The coding scheme is sent once, in segment 0. A receiver needs that segment before it
        // can read the text of the others.
        EXPECT_EQ(has(f, "dataCodingScheme"), i == 0) << f;
        Decoded d(etws2.segments[i]);
        auto *s11 = static_cast<LteRrc_SystemInformationBlockType11 *>(d.sib(SIB_POS_SIB11));
        ASSERT_NE(s11, nullptr);
        EXPECT_EQ((int)s11->warningMessageSegment.len, etws_len[i]);
        EXPECT_EQ(s11->warningMessageSegment.buf[0], (uint8_t)(32 * i));
    }
    int total = 0, coords_total = 0;
    for (int i = 0; i < 3; i++) {
        Decoded d(cmas.segments[i]);
        auto *s12 = static_cast<LteRrc_SystemInformationBlockType12_r9 *>(d.sib(SIB_POS_SIB12));
        ASSERT_NE(s12, nullptr);
        // The 20 coordinate bytes are spread as 7, 7 and 6, and the 60 message bytes as 25, 25 and
        // 10. The totals after the loop make sure that nothing was lost or sent twice.
        EXPECT_EQ((int)s12->warningMessageSegment_r9.len, i < 2 ? 25 : 10);
        EXPECT_EQ((int)s12->warningAreaCoordinatesSegment_r15.len, i < 2 ? 7 : 6);
        total += (int)s12->warningMessageSegment_r9.len;
        coords_total += (int)s12->warningAreaCoordinatesSegment_r15.len;
    }
    EXPECT_EQ(total, 60);
    EXPECT_EQ(coords_total, 20);
    for (int i = 0; i < 3; i++) {
        const std::string &f = frames[5 + i];
        EXPECT_TRUE(has(f, "sib12-v920")) << f;
        EXPECT_TRUE(has(f, "warningMessageSegmentNumber-r9: " + std::to_string(i))) << f;
        EXPECT_TRUE(has(f, "warningAreaCoordinatesSegment-r15")) << f;
    }
    EXPECT_TRUE(has(frames[7], "warningMessageSegmentType-r9: lastSegment")) << frames[7];

    // Stopping ETWS removes both of its entries, primary and secondary, and leaves CMAS in place,
    // so one entry remains above n0. Stopping it again must change nothing.
    bcch_pws_stop(cell, 1);
    EXPECT_EQ(cell->pws_active, 2);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0 + 1);
    bcch_pws_stop(cell, 1);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0 + 1);
    bcch_pws_stop(cell, 2);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0);
    EXPECT_EQ(cell->pws_active, 0);
}

namespace
{

// A Write-Replace Warning (36) or Kill (43) request of the MME.
struct WarningPdu {
    // The tree is owned by this object and freed in the destructor together with every element
    // added to it. Pass the object by reference, as the lambdas do, because a copy would free the
    // same tree twice.
    S1ap_S1AP_PDU *pdu;
    WarningPdu(bool kill, uint16_t id, uint16_t serial)
        : pdu(s1ap_new_pdu(
                  AP_INITIATING_MESSAGE, kill ? 43 : 36,
                  kill ? asn1_type_s1ap_KillRequest : asn1_type_s1ap_WriteReplaceWarningRequest, 0))
    {
        // The message identifier and serial number are added to both kinds of request. Together
        // they name a warning, both for spotting a repetition and for choosing what to kill. The
        // remaining elements come from the chained methods, which return the object itself.
        set_bit_string(static_cast<ASN1BitString *>(
                               s1ap_add_ie(ies(), 111, asn1_type_s1ap_MessageIdentifier, 0)),
                       16, id);
        set_bit_string(static_cast<ASN1BitString *>(
                               s1ap_add_ie(ies(), 112, asn1_type_s1ap_SerialNumber, 0)),
                       16, serial);
    }
    ~WarningPdu()
    {
        asn1_free_value(asn1_type_s1ap_S1AP_PDU, pdu);
    }
    ApIeList *ies()
    {
        return s1ap_pdu_ies(pdu);
    }
    WarningPdu &broadcasts(uint32_t period, uint32_t n)
    {
        *static_cast<uint32_t *>(s1ap_add_ie(ies(), 114, asn1_type_s1ap_RepetitionPeriod, 0)) =
                period;
        *static_cast<uint32_t *>(
                s1ap_add_ie(ies(), 115, asn1_type_s1ap_NumberofBroadcastRequest, 0)) = n;
        return *this;
    }
    WarningPdu &etws()
    {
        const uint8_t wt[2] = {0x05, 0x80};
        asn1_set_octet_string_bytes(static_cast<ASN1OctetString *>(
                                            s1ap_add_ie(ies(), 116, asn1_type_s1ap_WarningType, 1)),
                                    wt, 2);
        return *this;
    }
    WarningPdu &contents(int n)
    {
        // The vector ends with this method, so the octet string must hold its own copy of the
        // bytes. The coding scheme is added here as well, since it describes the contents and
        // makes no sense without them.
        std::vector<uint8_t> m(n, 0x41);
        asn1_set_octet_string_bytes(static_cast<ASN1OctetString *>(s1ap_add_ie(
                                            ies(), 119, asn1_type_s1ap_WarningMessageContents, 1)),
                                    m.data(), m.size());
        set_bit_string(static_cast<ASN1BitString *>(
                               s1ap_add_ie(ies(), 118, asn1_type_s1ap_DataCodingScheme, 1)),
                       8, 0x0F);
        return *this;
    }
    WarningPdu &concurrent()
    {
        *static_cast<uint32_t *>(
                s1ap_add_ie(ies(), 142, asn1_type_s1ap_ConcurrentWarningMessageIndicator, 0)) = 0;
        return *this;
    }
    WarningPdu &all()
    {
        *static_cast<uint32_t *>(
                s1ap_add_ie(ies(), 191, asn1_type_s1ap_KillAllWarningMessages, 0)) = 0;
        return *this;
    }
};

} // namespace

// The MME's warning requests on the cell's SI: ETWS with its secondary
// notification, a repeated request kept, CMAS replacing ETWS unless
// concurrent, the concurrent request that asks for nothing, Kill by
// identifiers and Kill of everything; cells not connected to the 5G core
// are left out of a 5G core request.
TEST_F(SibUpdateTest, CoreNetworkWarningsStartReplaceAndStop)
{
    ASSERT_NE(make_cell(), nullptr);
    // Lent to the record for the duration of the function and detached at its end, before TearDown
    // runs.
    LteCell *list[1] = {cell};
    enb->lte_cells = list;
    enb->lte_cell_count = 1;
    const int n0 = cell->bcch.n_sched_sibs;
    // The second argument chooses between writing and killing. The result counts the cells on
    // which the request had an effect, so with one cell it is 0 or 1.
    auto write = [&](WarningPdu &p) { return enb_s1ap_warning(enb, 0, p.pdu); };
    auto kill = [&](WarningPdu &p) { return enb_s1ap_warning(enb, 1, p.pdu); };

    WarningPdu etws(false, 0x1102, 0x3001);
    // With a warning type and contents both notifications go on air, adding two schedule entries.
    etws.broadcasts(10, 1).etws().contents(100);
    EXPECT_EQ(write(etws), 1u);
    EXPECT_EQ(cell->pws_active, 1);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0 + 2); // SIB10 and the SIB11 segments
    EXPECT_EQ(write(etws), 0u) << "the same message stays on air";
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0 + 2);

    WarningPdu cmas(false, 0x1112, 0x4002);
    // Without a warning type the request is treated as CMAS. It is broadcast even though the
    // number of broadcasts is 0, and since it is not marked concurrent it takes the ETWS entries
    // off the schedule, leaving n0 + 1.
    cmas.broadcasts(10, 0).contents(60);
    EXPECT_EQ(write(cmas), 1u);
    EXPECT_EQ(cell->pws_active, 2) << "a non-concurrent warning replaces every other";
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0 + 1);

    // A concurrent ETWS warning without broadcasts asked for: primary only,
    // the CMAS one stays.
    WarningPdu etws2(false, 0x1103, 0x3002);
    etws2.broadcasts(0, 1).etws().contents(20).concurrent();
    EXPECT_EQ(write(etws2), 1u);
    EXPECT_EQ(cell->pws_active, 3);
    WarningPdu none(false, 0x1104, 0x3003);
    // Marked concurrent with a repetition period of 0, this request carries no contents and puts
    // nothing on air. The count 0 and the unchanged mask show that the two running warnings are
    // left alone.
    none.broadcasts(0, 2).etws().concurrent();
    EXPECT_EQ(write(none), 0u);
    EXPECT_EQ(cell->pws_active, 3);
    // A non-concurrent ETWS warning broadcast zero times: no secondary.
    WarningPdu etws3(false, 0x1105, 0x3004);
    etws3.broadcasts(10, 0).etws().contents(100);
    EXPECT_EQ(write(etws3), 1u);
    EXPECT_EQ(cell->pws_active, 1);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0 + 1);

    // Kill: other identifiers stop nothing, the right ones stop ETWS.
    WarningPdu other(true, 0x1112, 0x4002);
    EXPECT_EQ(kill(other), 0u);
    WarningPdu same(true, 0x1105, 0x3004);
    EXPECT_EQ(kill(same), 1u);
    EXPECT_EQ(cell->pws_active, 0);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0);
    EXPECT_EQ(write(cmas), 1u);
    // The identifiers 0 and 0 match no warning, so it is the added kill-all element alone that
    // stops the CMAS message sent again just before.
    WarningPdu everything(true, 0, 0);
    everything.all();
    EXPECT_EQ(kill(everything), 1u);
    EXPECT_EQ(cell->pws_active, 0);

    // A 5G core request reaches only cells connected to the 5G core.
    PwsRequest r = {};
    r.message_id = 0x1112;
    r.serial = 0x4003;
    r.n_broadcasts = 1;
    const uint8_t text[4] = {1, 2, 3, 4};
    r.contents = text;
    r.contents_len = 4;
    r.has_dcs = 1;
    // The last argument marks the request as coming from the 5G core. This cell has no 5GC PLMNs,
    // so the same request reaches no cell with 1 and one cell with 0. Cancelling follows the same
    // rule, so the failed 5G cancel leaves the warning for the second call to stop.
    EXPECT_EQ(enb_pws_write_replace(enb, &r, 1), 0u);
    EXPECT_EQ(enb_pws_write_replace(enb, &r, 0), 1u);
    EXPECT_EQ(enb_pws_cancel(enb, 0x1112, 0x4003, 0, 1), 0u);
    EXPECT_EQ(enb_pws_cancel(enb, 0x1112, 0x4003, 0, 0), 1u);
    enb->lte_cells = nullptr;
    enb->lte_cell_count = 0;
}

TEST_F(SibUpdateTest, WarningSegmentTooLongForTheCommonPdschIsRefused)
{
    ASSERT_NE(make_cell(", pws_max_segment_len: 250"), nullptr);
    const int n0 = cell->bcch.n_sched_sibs;
    // The cell is created with an accepted limit and the value is then raised directly, so the
    // check at send time is the one that has to act. At 400 bytes each of the two segments would
    // be 3200 bits.
    cell->pws_max_segment_len = 400; // as if set past the creation check
    std::vector<uint8_t> msg(800, 0x41);
    // The refusal must come before anything is registered: the schedule keeps its length and the
    // active mask stays 0.
    EXPECT_EQ(bcch_pws_etws_secondary(cell, 1, 1, msg.data(), 800, 0), -1);
    EXPECT_EQ(cell->bcch.n_sched_sibs, n0);
    EXPECT_EQ(cell->pws_active, 0);
}

/* ---- SIB16 ---- */

TEST(Sib16Time, UtcGpsAndLeapSecondsAgainstPythonDatetime)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    // 2026-12-14 18:30:00.123 UTC with TAI - UTC = 37 s (leap seconds
    // since 1972 plus 10), sent 7 ms ahead on a port with 3 ms latency.
    const int64_t utc = INT64_C(1797273000123);
    // TAI is 37 s ahead of UTC at this date and GPS time runs a constant 19 s behind TAI, so the
    // leap second value for GPS is 37 - 19 = 18.
    const int64_t tai = utc + 37000;
    int leap = 0;
    const int64_t k = sib16_time_utc(tai, utc, 7, 3, 1, &leap);
    EXPECT_EQ(leap, 18);
    // Python does the same sum with calendar dates: 7 ms ahead plus 3 ms latency, plus 9 to round
    // up to the next 10 ms unit, minus the 1 ms shift selected by the fifth argument. It prints
    // the UTC count in 10 ms units since 1900 and the three GPS fields.
    const std::string py = run("/usr/bin/python3 -c \"import datetime as d;"
                               "e=1797273000123+7+3+9-1;"
                               "t=d.datetime(1970,1,1)+d.timedelta(milliseconds=e);"
                               "u=(t-d.datetime(1900,1,1))//d.timedelta(milliseconds=10);"
                               "g=t+d.timedelta(seconds=18)-d.datetime(1980,1,6);"
                               "gm=g//d.timedelta(milliseconds=10)*10;"
                               "print(u, gm//86400000%73000, gm//1000%86400, gm%1000)\"");
    long long u = 0, days = 0, secs = 0, ms = 0;
    ASSERT_EQ(sscanf(py.c_str(), "%lld %lld %lld %lld", &u, &days, &secs, &ms), 4) << py;
    EXPECT_EQ(k, u);
    // GPS time fields as sib16_fill() derives them.
    const int64_t g = k + 100 * leap - INT64_C(252495360000);
    // The constant taken off in g is the 29224 days from 1900 to the GPS epoch, 6 January 1980, in
    // 10 ms units. A day has 8640000 such units, and the day field wraps at 73000.
    EXPECT_EQ((g / 8640000) % 73000, days);
    EXPECT_EQ((g / 100) % 86400, secs);
    EXPECT_EQ((10 * g) % 1000, ms);
    // The radio clock is not shifted by a millisecond.
    EXPECT_EQ(sib16_time_utc(tai, utc, 0, 0, 0, nullptr) -
                      sib16_time_utc(tai, utc, 0, 0, 1, nullptr),
              (utc + 9) / 10 - (utc + 8) / 10);
}

TEST_F(SibUpdateTest, Sib16ScheduledAndRebuiltBeforeItsWindow)
{
    ASSERT_NE(make_cell(", sib16_enable: true, sib16_time_reference_info: true,"
                        " sib16_si_periodicity: 64"),
              nullptr);
    const int n = cell->bcch.n_sched_sibs;
    ASSERT_GE(n, 2);
    // SIB16 is the last message in the schedule. Its entry must carry the refresh callback,
    // because the time it holds is out of date as soon as it has been encoded and has to be
    // written anew before each window.
    SchedSib *s = &cell->bcch.sched_sibs[n - 1];
    ASSERT_EQ(s->refresh_cb, &sib16_refresh_cb);
    EXPECT_EQ(sib1_of(cell)->schedulingInfoList.elems[n - 1].sib_MappingInfo.elems[0], 13u);
    EXPECT_EQ(sib1_of(cell)->schedulingInfoList.elems[n - 1].si_Periodicity, 3u);
    // Calls the callback directly with fixed timing values, without stepping the frame clock to
    // the window. The rebuilt message must fit one segment, which tshark then reads with both the
    // UTC and the reference time parts.
    s->refresh_cb(cell, s, 40, 640, 40, 3);
    ASSERT_EQ(s->nb_segments, 1);
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string out = tshark_si({s->segments[0]});
    EXPECT_TRUE(has(out, "timeInfoUTC-r11")) << out;
    EXPECT_TRUE(has(out, "leapSeconds-r11")) << out;
    EXPECT_TRUE(has(out, "timeReferenceInfo-r15")) << out;
    EXPECT_TRUE(has(out, "refDays-r15")) << out;
}

} // namespace
