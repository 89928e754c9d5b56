// UL-CCCH reception of NR UEs and the DL-CCCH answers, in an in-process
// standalone cell with a UE waiting for its msg3: the UL-CCCH / UL-CCCH1
// choice by length, the fields kept from RRCSetupRequest, the procedure
// filter, the RRCReject of a cell without NG association (read back from
// SRB0 and dissected by tshark), the removal 60 ms later, the RRCSetup of
// an accepted request, the re-establishment search with its fallback to
// RRC setup, the unanswered
// messages and the RedCap refusal; and the NR RRC log: channel and message
// names of every CCCH alternative and of DCCH ones as tshark names them,
// their event rows, the printer with the E-UTRA containers of NR messages.
#include "enb/nr_rrc/nr_rrc_ccch.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1/lpp.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/cevent.h"
#include "common/hook/hook_host.h"
#include "common/log.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_ue_opts.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "l2/rb_rrc.h"
#include "nas/rrc_log.h"
#include "network/cn_select.h"
#include "network/network.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// Checks that the binary exists and may be executed. The tests run their own checks first and ask
// this just before each comparison with tshark, so a machine without it loses the dissection part
// and reports a skip at the end.
bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// A standalone TDD cell (PCI 500, identity 0xabcde01) with @p extra keys.
std::string
sa_cell(const std::string &extra = "")
{
    // extra goes in behind a comma and before the closing brace, so it must be a bare list of keys
    // without braces or a leading comma. With "a: 1" the text ends in ", a: 1}"; with an empty
    // string no comma is added and the cell stays as it is.
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_test::nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// @p n bits of @p v, most significant first, in value notation.
std::string
bits(uint64_t v, int n)
{
    std::string s = "'";
    // Counts down from bit n - 1 to bit 0, so bits(5, 4) gives '0101'B. Bits of v above n are
    // dropped, and leading zeros are kept because the length is part of a BIT STRING value.
    for (int i = n - 1; i >= 0; i--)
        s += (v >> i) & 1 ? '1' : '0';
    return s + "'B";
}

// The unaligned-PER encoding of a value given in value notation.
std::vector<uint8_t>
uper(const ASN1Type *type, const std::string &text)
{
    // Works in two steps: the text is parsed into an allocated value tree, then that tree is
    // encoded. A failure in either step is recorded and an empty vector comes back, which is why
    // callers check the size before relying on the bytes.
    void *v = nullptr;
    ASN1Error err = {};
    // An EXPECT and not an ASSERT, since ASSERT macros return without a value and cannot be used
    // in a function that returns a vector. The null check below does the early exit instead.
    EXPECT_GE(asn1_gser_decode(&v, type, text.c_str(), text.size(), &err), 0)
            << text << ": " << err.message;
    if (!v)
        return {};
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, type, v);
    // The value tree is finished with once the encoder has written its own buffer, so it is freed
    // here, whether or not the encoding succeeded.
    asn1_free_value(type, v);
    EXPECT_GT(n, 0) << text;
    // A negative n is an encoder error; clamping it to 0 keeps the end pointer from landing before
    // the start. The bytes are copied because buf belongs to the encoder's allocator and is
    // released just below.
    std::vector<uint8_t> out(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    return out;
}

// Hexadecimal digits of @p v (upper case: the digits of an hstring).
std::string
hex(const std::vector<uint8_t> &v)
{
    std::string s;
    // Two digits and the terminating zero that snprintf writes. The bytes 0x0a and 0xff together
    // give "0AFF", with the leading zero kept so that two digits always make one byte.
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02X", x);
        s += b;
    }
    return s;
}

// identity is the text of a whole CHOICE value, such as "randomValue: '...'B", and cause an
// enumeration name. The encoding takes 1 + 2 bits for the message choices, 1 + 39 for the
// identity, 4 for the cause and 1 spare: 48 bits, the 6 bytes that make the receiver read it as
// UL-CCCH.
std::vector<uint8_t>
setup_request(const std::string &identity, const std::string &cause)
{
    return uper(asn1_type_nr_rrc_UL_CCCH_Message,
                "{ message c1: rrcSetupRequest: { rrcSetupRequest { ue-Identity " + identity +
                        ", establishmentCause " + cause + ", spare '0'B } } }");
}

// A setup request for tests that don't care about its contents. The value fits the 39 bits of the
// identity, and the cause mo-Signalling is number 3, so a stored cause of 0 shows that the
// request's cause was not taken over.
std::vector<uint8_t>
random_setup_request()
{
    return setup_request("randomValue: " + bits(0x2a5a5a5a5aull, 39), "mo-Signalling");
}

// crnti and pci are written as decimal numbers, so 0x4601 appears as 17921, while short_mac
// becomes a 16-bit string. The fields add up to 3 + 16 + 10 + 16 + 2 + 1 = 48 bits, again 6 bytes.
// No context has to exist for these values; the search tests pass wrong ones on purpose.
std::vector<uint8_t>
reest_request(int crnti, int pci, int short_mac, const char *cause = "otherFailure")
{
    return uper(asn1_type_nr_rrc_UL_CCCH_Message,
                "{ message c1: rrcReestablishmentRequest: { rrcReestablishmentRequest {"
                " ue-Identity { c-RNTI " +
                        std::to_string(crnti) + ", physCellId " + std::to_string(pci) +
                        ", shortMAC-I " + bits((uint64_t)short_mac, 16) +
                        " }, reestablishmentCause " + cause + ", spare '0'B } } }");
}

// Uses the 24-bit identity, which gives 3 + 24 + 16 + 4 + 1 = 48 bits and so a UL-CCCH message of
// 6 bytes. Compare resume_request1(), whose longer identity moves it to the other channel.
std::vector<uint8_t>
resume_request()
{
    return uper(asn1_type_nr_rrc_UL_CCCH_Message,
                "{ message c1: rrcResumeRequest: { rrcResumeRequest { resumeIdentity " +
                        bits(0x123456, 24) + ", resumeMAC-I " + bits(0xbeef, 16) +
                        ", resumeCause mo-Data, spare '0'B } } }");
}

// With the 40-bit identity the message takes 3 + 40 + 16 + 4 + 1 = 64 bits. At 8 bytes it is
// received as UL-CCCH1, so it must be encoded with that message type and not with the one of the
// other requests.
std::vector<uint8_t>
resume_request1()
{
    return uper(asn1_type_nr_rrc_UL_CCCH1_Message,
                "{ message c1: rrcResumeRequest1: { rrcResumeRequest1 { resumeIdentity " +
                        bits(0x123456789aull, 40) + ", resumeMAC-I " + bits(0xbeef, 16) +
                        ", resumeCause mo-Data, spare '0'B } } }");
}

// Sets one bit of the 32-bit list, the second from the left. The 12 spare bits fill the message up
// to 3 + 1 + 32 + 12 = 48 bits, so it too arrives as UL-CCCH.
std::vector<uint8_t>
system_info_request()
{
    return uper(asn1_type_nr_rrc_UL_CCCH_Message,
                "{ message c1: rrcSystemInfoRequest: { criticalExtensions rrcSystemInfoRequest: {"
                " requested-SI-List " +
                        bits(0x40000000, 32) + ", spare " + bits(0, 12) + " } } }");
}

// The log of a test, in memory.
struct MemLog {
    MemLog()
    {
        log = lte_log_new(0);
        // The stream keeps the addresses of buf and size and updates both members on each flush,
        // so they must stay where they are while it is open.
        f = open_memstream(&buf, &size);
        log->file = f;
        // Debug level on the RRC layer lets the message lines through that the tests search for.
        lte_log_set_level(log, LOG_LAYER_RRC, LOG_LEVEL_DEBUG);
    }
    ~MemLog()
    {
        // The order matters: the log lets go of the stream before it is closed, the stream is
        // closed before its buffer is freed, because closing may still write to it, and the log
        // itself goes last.
        log->file = nullptr;
        fclose(f);
        free(buf);
        lte_log_free(log);
    }
    // A copy would hold the same stream, buffer and log, and both destructors would free them. The
    // stream would also go on updating the members of the first object.
    MemLog(const MemLog &) = delete;
    MemLog &operator=(const MemLog &) = delete;
    std::string text()
    {
        // buf and size are up to date only after a flush. mark is an earlier value of size and the
        // stream only grows, so it never lies beyond the end of the string, where substr() would
        // throw.
        fflush(f);
        return std::string(buf, size).substr(mark);
    }
    void clear()
    {
        // Nothing is erased: the mark moves to the present end, and text() and has() then see just
        // what is logged later. The flush comes first, as otherwise size would miss buffered
        // output and old lines would show up after the mark.
        fflush(f);
        mark = size;
    }
    bool has(const std::string &s)
    {
        // A plain substring search over the text since the last clear(). The tests end their
        // patterns in a newline where the whole rest of a log line has to match.
        return text().find(s) != std::string::npos;
    }
    LogCtx *log = nullptr;
    FILE *f = nullptr;
    // Allocated by the stream and possibly moved when it grows, so take the pointer anew after
    // each flush. It is freed by the destructor with free().
    char *buf = nullptr;
    size_t size = 0;
    // Offset into buf where the text of interest begins; 0 until clear() is first called.
    size_t mark = 0;
};

// What the data hook saw: channel codes and maximum lengths by hook kind.
struct HookSeen {
    // Filled by hook_observe(), the two lists below by hook_modify(). The callbacks are plain
    // functions without access to the fixture, hence a global. It outlives a test, so a test
    // resets it before each request that it checks.
    std::vector<int> rx_channels;
    std::vector<int> tx_channels;
    // Runs parallel to tx_channels: entry i of both comes from the same hook call.
    std::vector<int> tx_max;
} g_hook;

// Installed as the observe callback, which sees received messages. Points of another kind are
// passed over, so a list of exactly one channel proves exactly one NR RRC call.
int
hook_observe(TvkHookCtx *, TvkHookPoint *p)
{
    if (p->id == TVK_HOOK_NR_RRC)
        g_hook.rx_channels.push_back(p->info[4]);
    return 0;
}

// Installed as the modify callback, which sees messages about to be sent. Despite its name it
// leaves the message alone and just records the channel and the length limit.
int
hook_modify(TvkHookCtx *, TvkHookPoint *p)
{
    if (p->id == TVK_HOOK_NR_RRC) {
        g_hook.tx_channels.push_back(p->info[4]);
        g_hook.tx_max.push_back(p->max_len);
    }
    return 0;
}

// Drives enb_recv_ccch_nr() directly and reads the answers back from the UE's SRB0, without a
// radio link. A test calls start(), then ng_setup() if requests are to be accepted, takes a UE
// from msg3_ue(), feeds it with rx() and looks at its state, the log, the counters and srb0(). UEs
// belong to the fixture through ues, and the cell and the UEs log into mlog.
class NrRrcCcch : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        // UEs go first, while the cell and the base station they were allocated from still exist.
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        // net is set only by ng_setup(). The original network is put back before the base class
        // tears down, and just the calloc'ed block is freed: the node in its list and the PLMN
        // entry are members of the fixture.
        if (net) {
            enb->net = saved_net;
            free(net);
        }
        // The pointer is cleared after the free so that nothing later in the teardown meets a dead
        // hook context.
        if (enb && enb->data_hook) {
            tvk_hook_ctx_free(enb->data_hook);
            enb->data_hook = nullptr;
        }
        // The cell must not go into the base teardown with a pointer to this fixture's log. cell()
        // is null when the build failed, and then there is nothing to put back.
        if (cell())
            cell()->cell_common.log = saved_cell_log;
        NrCellEnb::TearDown();
    }
    void start(const std::string &extra = "")
    {
        build(sa_cell(extra));
        ASSERT_NE(enb, nullptr);
        // Saved before the next line replaces it; in the other order TearDown() would restore the
        // test's own log.
        saved_cell_log = cell()->cell_common.log;
        cell()->cell_common.log = mlog.log;
        // Msg3 is taken in standalone cells only, as UnansweredMessages shows by clearing this
        // field, so the tests would prove nothing in another kind of cell.
        ASSERT_EQ(cell()->sa, 1);
    }
    NrCell *cell()
    {
        // Null without a base station, which lets TearDown() run after a failed start().
        return enb ? nr_cell(0) : nullptr;
    }
    // A UE of the cell waiting for its msg3.
    NrUeCtx *msg3_ue()
    {
        NrUeCtx *u = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        // From here the fixture owns the UE. A test that wants to be rid of it early must use
        // release(); freeing it directly would leave the pointer in ues to be freed again in
        // TearDown().
        ues.push_back(u);
        u->c.log = mlog.log;
        // Set last, with the log already in place. This is the state in which a setup or
        // re-establishment request is taken; tests of other states change it afterwards.
        enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
        return u;
    }
    // Takes the UE off the list before freeing it, so TearDown() no longer sees it. msg3_ue()
    // enters each UE once, so at most one entry matches and the shift of the indexes after erase()
    // makes no difference.
    void release(NrUeCtx *u)
    {
        for (size_t i = 0; i < ues.size(); i++)
            if (ues[i] == u)
                ues.erase(ues.begin() + (long)i);
        nr_ue_free(u);
    }
    // An AMF association serving the cell's PLMN, set up.
    void ng_setup()
    {
        // Needs start() first, for the base station and the PLMN, and is meant to be called once
        // per test: a second call would save the fixture's own network as the original and lose
        // the first block.
        saved_net = enb->net;
        // Zeroed memory gives all fields a defined start, but a list head has to point to itself
        // to be empty, hence the separate initialisation.
        net = static_cast<EnbNetwork *>(calloc(1, sizeof(EnbNetwork)));
        init_list_head(&net->cn_list);
        node.type = CN_TYPE_AMF;
        // Copies the first PLMN of the cell, 3 bytes in packed form, so that the AMF is found to
        // serve exactly the network that the cell broadcasts.
        memcpy(plmn.plmn, cell()->plmn_list[0].ids[0].plmn, 3);
        node.served.plmn_support = &plmn;
        node.served.plmn_support_count = 1;
        // Marks the association as set up. The tests that skip ng_setup() see the "NG setup not
        // done" refusals instead.
        node.setup_done = 1;
        list_add_tail(&node.link, &net->cn_list);
        enb->net = net;
    }
    // UE options set at run time (as config_set does).
    void ue_options(const std::string &obj)
    {
        // obj is the text of a JSON object. What it sets stays on the cell for the UEs that
        // follow, until another call changes it, so loops over cases have to set their options
        // anew.
        JSONParseContext *pc = json_parse_ctx_new(1);
        JSONValue *v = json_parse(pc, obj.c_str(), "opts.cfg", 1, 1);
        ASSERT_NE(v, nullptr) << obj;
        EXPECT_EQ(nr_parse_ue_options(cell(), v), 0) << json_get_error(v);
        // Freed before the parse context that it was made with.
        json_free(v);
        json_parse_ctx_free(pc);
    }
    void rx(NrUeCtx *u, const std::vector<uint8_t> &pdu)
    {
        // An empty vector is allowed and is passed on as length 0, which counts as a decode error.
        enb_recv_ccch_nr(u, pdu.data(), (int)pdu.size());
    }
    uint32_t count(int ev)
    {
        // Counters belong to the cell and add up over all UEs of a test, so most checks compare
        // with a value read just before the request.
        return cevent_get(&cell()->cell_common.counters, ev);
    }
    // The c1 alternative of the DL-CCCH message queued on SRB0 (0
    // RRCReject, 1 RRCSetup), -1 when none is.
    int dl_ccch_kind(NrUeCtx *u)
    {
        // Takes the message off SRB0 as a side effect, so a second call returns -1 unless another
        // one was queued. A message that can't be decoded, or one outside c1, gives -2 and so
        // matches none of the expected kinds.
        const std::vector<uint8_t> dl = srb0(u);
        if (dl.empty())
            return -1;
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_DL_CCCH_Message, dl.data(), dl.size(), nullptr) <
                    0 ||
            !v)
            return -2;
        const auto *m = static_cast<const NrRrc_DL_CCCH_Message *>(v);
        const int kind = m->message.choice == 0 ? (int)m->message.u.c1.choice : -2;
        // kind was copied out before this point because m points into the tree being freed.
        asn1_free_value(asn1_type_nr_rrc_DL_CCCH_Message, v);
        return kind;
    }
    // The DL-CCCH PDU queued on SRB0, or empty.
    std::vector<uint8_t> srb0(NrUeCtx *u)
    {
        // Removes one message per call. Calling it twice and finding the second result empty is
        // how the tests prove that a single answer was queued.
        uint8_t b[4096];
        const int n = rbs_ccch_pop(&u->c.rbs, b, (int)sizeof(b));
        return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
    }

    MemLog mlog;
    std::vector<NrUeCtx *> ues;
    // The cell's own log while mlog stands in its place.
    LogCtx *saved_cell_log = nullptr;
    EnbNetwork *saved_net = nullptr;
    EnbNetwork *net = nullptr;
    // Linked into the list of net, so it has to live as long as enb->net points there; TearDown()
    // ends that before the fixture goes away.
    CnNode node = {};
    CnPlmnSupport plmn = {};
};

// A 6-byte PDU is a UL-CCCH message, any other length a UL-CCCH1 message:
// the bytes of a setup request padded to 8 bytes read as a resume request
// 1; lengths that fit neither are decode errors, counted and logged with
// the PDU. The receive hook sees channel 4 or 7.
TEST_F(NrRrcCcch, LengthChoosesUlCcchOrUlCcch1)
{
    start();
    // Done after start(), which creates the base station. TearDown() frees the context.
    enb->data_hook = tvk_hook_ctx_new(nullptr);
    enb->data_hook->observe = hook_observe;
    const std::vector<uint8_t> setup = random_setup_request();
    ASSERT_EQ(setup.size(), 6u);
    // The first alternative of both channels has index 0, so the leading bits that mean
    // rrcSetupRequest in 6 bytes mean rrcResumeRequest1 in 8. The identity bits fill the longer
    // resume fields, and the cause, at bits 59 to 62, falls into the zero padding.
    std::vector<uint8_t> padded = setup;
    padded.resize(8, 0);
    const std::vector<uint8_t> res1 = resume_request1();
    ASSERT_EQ(res1.size(), 8u);
    struct Case {
        std::vector<uint8_t> pdu;
        int counted;      ///< event row counted, -1 none
        int hook_channel; ///< -1: decode error, no hook
        const char *line;
    } cases[] = {
            {setup, CEV_NR_RRC_SETUP_REQUEST, RRC_HOOK_UL_CCCH, "CCCH-NR: RRC setup request\n"},
            {padded, CEV_NR_RRC_RESUME_REQUEST_1, RRC_HOOK_UL_CCCH1,
             "CCCH-NR: RRC resume request 1\n"},
            {res1, CEV_NR_RRC_RESUME_REQUEST_1, RRC_HOOK_UL_CCCH1,
             "CCCH-NR: RRC resume request 1\n"},
            {std::vector<uint8_t>(res1.begin(), res1.begin() + 7), -1, -1,
             "CCCH-NR: can't decode message\n"},
            {std::vector<uint8_t>(setup.begin(), setup.begin() + 5), -1, -1,
             "CCCH-NR: can't decode message\n"},
            {{}, -1, -1, "CCCH-NR: can't decode message\n"},
    };
    // A fresh UE per case, since an answered request moves its UE out of the msg3 state. The
    // 7-byte, 5-byte and empty cases are read as UL-CCCH1, where 64 bits are needed, and run out
    // of data.
    for (const Case &k : cases) {
        SCOPED_TRACE(hex(k.pdu));
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        g_hook = {};
        mlog.clear();
        const uint32_t errors = count(CEV_CCCH_ASN1_DECODE_ERROR);
        // Rows with -1 name no event, so the counter is not looked up for them.
        const uint32_t before = k.counted >= 0 ? count(k.counted) : 0;
        rx(u, k.pdu);
        if (k.counted >= 0) {
            EXPECT_EQ(count(k.counted), before + 1);
            EXPECT_EQ(count(CEV_CCCH_ASN1_DECODE_ERROR), errors);
            // Comparing the whole list also rules out a second hook call.
            EXPECT_EQ(g_hook.rx_channels, std::vector<int>{k.hook_channel});
        } else {
            EXPECT_EQ(count(CEV_CCCH_ASN1_DECODE_ERROR), errors + 1);
            EXPECT_TRUE(mlog.has("CCCH-NR: ASN1 decode error\n")) << mlog.text();
            EXPECT_TRUE(g_hook.rx_channels.empty());
        }
        // The direction line is printed for undecodable PDUs as well, so this check stands outside
        // both branches.
        EXPECT_TRUE(mlog.has("[RRC] UL ")) << mlog.text();
        EXPECT_TRUE(mlog.has(k.line)) << mlog.text();
        // Every decoded request is answered: the setup request with
        // RRCReject (no NG association), a resume request naming no
        // suspended UE with RRCSetup.
        EXPECT_EQ(srb0(u).empty(), k.counted < 0);
        release(u);
    }
}

// RRCSetupRequest in a cell served by an AMF: the establishment cause (a
// spare becomes 10) and the UE identity are kept: a random value leaves
// no 5G-S-TMSI, ng-5G-S-TMSI-Part1 gives the 5G-TMSI, the AMF pointer and
// the lowest AMF set bit. The UE gets its periodic resources and RRCSetup
// on SRB0 (transaction of kind 3, SRB1 created).
TEST_F(NrRrcCcch, SetupRequestKeepsCauseAndIdentity)
{
    start();
    ng_setup();
    // The 39 bits split into the lowest AMF set bit at bit 38, the 6-bit AMF pointer 0x2d at bits
    // 37 to 32 and the 5G-TMSI in the low 32 bits. One row sends the same bits as a random value,
    // which must yield no TMSI at all.
    const uint64_t part1 = (1ull << 38) | (0x2dull << 32) | 0x89abcdefu;
    struct Case {
        std::string identity;
        const char *cause;
        // Causes 0 to 9 are kept as encoded, with mcs-PriorityAccess the last at 9. spare6 has
        // index 10 and spare1 index 15, and both are stored as 10.
        int want_cause;
        bool tmsi;
        int set_bit; ///< the AMF set ID bit kept
    } cases[] = {
            {"randomValue: " + bits(part1, 39), "emergency", 0, false, 0},
            {"ng-5G-S-TMSI-Part1: " + bits(part1, 39), "mo-Data", 4, true, 1},
            {"ng-5G-S-TMSI-Part1: " + bits(part1 & ~(1ull << 38), 39), "mcs-PriorityAccess", 9,
             true, 0},
            {"randomValue: " + bits(1, 39), "spare6", 10, false, 0},
            {"randomValue: " + bits(2, 39), "spare1", 10, false, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.identity + " " + k.cause);
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        // Starts from the opposite of the expected value, so the check below can pass only if the
        // request really wrote the field.
        u->s_tmsi_part1.valid = !k.tmsi; // overwritten either way
        const std::vector<uint8_t> pdu = setup_request(k.identity, k.cause);
        ASSERT_EQ(pdu.size(), 6u);
        rx(u, pdu);
        EXPECT_EQ(u->establishment_cause, k.want_cause);
        EXPECT_EQ(u->s_tmsi_part1.valid, k.tmsi ? 1 : 0);
        // The identity fields are compared only when the message carried them; for a random value
        // just the cleared flag counts.
        if (k.tmsi) {
            EXPECT_EQ(u->s_tmsi_part1.tmsi, 0x89abcdefu);
            EXPECT_EQ(u->s_tmsi_part1.amf_pointer, 0x2d);
            EXPECT_EQ(u->s_tmsi_part1.amf_set_id, k.set_bit);
        }
        // The contention-resolution identity is the first 6 bytes of msg3, which here is the
        // entire PDU.
        EXPECT_EQ(std::vector<uint8_t>(u->ue_cri, u->ue_cri + 6), pdu);
        EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
        EXPECT_EQ(u->ded_resources, 1);
        EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
        EXPECT_NE(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1), nullptr);
        // Pops the RRCSetup, so the next line shows that nothing else was queued behind it.
        EXPECT_EQ(dl_ccch_kind(u), 1);
        EXPECT_TRUE(srb0(u).empty());
        release(u);
    }
}

// Without an NG association the setup request gets RRCReject: its
// DL-CCCH bytes on SRB0 behind the contention-resolution identity (msg3's
// first 6 bytes), tshark reads an rrcReject with the configured wait time
// or none; the UE is in state 3 and its removal comes 60 ms later; the
// refusal is logged and counted, the message counted and logged; the
// transmit hook sees channel 3 with the NR DL-CCCH limit.
TEST_F(NrRrcCcch, NoNgSetupAnswersRrcReject)
{
    // ng_setup() is left out on purpose: the missing association is what causes the refusal.
    start();
    enb->data_hook = tvk_hook_ctx_new(nullptr);
    enb->data_hook->modify = hook_modify;
    // 0 means that the field is left out of the message, 16 is the largest value that it can
    // carry, and 5 lies in between.
    for (int wait : {0, 16, 5}) {
        SCOPED_TRACE(wait);
        ue_options("{rrc_reject_waitTime: " + std::to_string(wait) + "}");
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        g_hook = {};
        mlog.clear();
        // Two different events are expected from one request: the refusal with its reason, and the
        // RRCReject message that was sent.
        const uint32_t refused = count(CEV_RRC_CONNECTION_REJECT_SETUP);
        const uint32_t rejects = count(CEV_NR_RRC_REJECT);
        const std::vector<uint8_t> pdu = random_setup_request();
        rx(u, pdu);
        EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
        EXPECT_EQ(u->uecri_pending, 1);
        uint8_t cri[6];
        ASSERT_EQ(rbs_ue_cri_pending(&u->c.rbs, cri), 1);
        EXPECT_EQ(std::vector<uint8_t>(cri, cri + 6), pdu);
        // An ASSERT, because the expiry of a timer that is not running would mean nothing. No TTI
        // passes inside rx(), so enb->tti is still the time at which the timer was started.
        ASSERT_TRUE(lte_timer_is_active(&u->c.removal_timer));
        EXPECT_EQ(u->c.removal_timer.expiry, enb->tti + 60);
        EXPECT_EQ(count(CEV_RRC_CONNECTION_REJECT_SETUP), refused + 1);
        EXPECT_EQ(count(CEV_NR_RRC_REJECT), rejects + 1);
        EXPECT_TRUE(mlog.has("RRC setup request: NG setup not done\n")) << mlog.text();
        EXPECT_TRUE(mlog.has("[RRC] DL ")) << mlog.text();
        EXPECT_TRUE(mlog.has("CCCH-NR: RRC reject\n")) << mlog.text();
        EXPECT_EQ(g_hook.tx_channels, std::vector<int>{RRC_HOOK_DL_CCCH});
        EXPECT_EQ(g_hook.tx_max, std::vector<int>{9000});

        const std::vector<uint8_t> dl = srb0(u);
        ASSERT_FALSE(dl.empty());
        EXPECT_TRUE(srb0(u).empty()) << "one message";
        void *v = nullptr;
        // ASSERT stops the test here on a bad message, as everything below reads through v.
        ASSERT_GE(asn1_uper_decode(&v, asn1_type_nr_rrc_DL_CCCH_Message, dl.data(), dl.size(),
                                   nullptr),
                  0);
        const auto *m = static_cast<const NrRrc_DL_CCCH_Message *>(v);
        // Both choices are checked before the union is read, since another alternative would make
        // the fields below meaningless.
        ASSERT_EQ(m->message.choice, 0u);
        ASSERT_EQ(m->message.u.c1.choice, 0u);
        // A reference into the decoded tree, valid until the free below. The raw bytes in dl are a
        // copy of their own and can still go to tshark afterwards.
        const NrRrc_RRCReject_IEs &ies = m->message.u.c1.u.rrcReject.criticalExtensions.u.rrcReject;
        // Presence and value are checked apart: with a wait of 0 the field must be absent, and its
        // value is then not looked at.
        EXPECT_EQ(ies.waitTime_present, wait ? 1u : 0u);
        if (wait) {
            EXPECT_EQ(ies.waitTime, (uint32_t)wait);
        }
        asn1_free_value(asn1_type_nr_rrc_DL_CCCH_Message, v);
        if (have_tshark()) {
            const std::string out =
                    nr_rrc_pcap::tshark_view("nr-rrc.dl.ccch", dl.data(), dl.size());
            nr_rrc_pcap::expect_in_order(out, {"c1: rrcReject (0)", "rrcReject"});
            // For 5 the text "waitTime: 5" must appear. For 0 this check and the one below
            // together demand that the field is not mentioned in any form.
            EXPECT_EQ(out.find("waitTime: " + std::to_string(wait)) != std::string::npos, wait != 0)
                    << out;
            EXPECT_EQ(out.find("waitTime") != std::string::npos, wait != 0) << out;
        }
        // A second msg3 of the rejected UE is not taken.
        const uint32_t setups = count(CEV_NR_RRC_SETUP_REQUEST);
        // The UE has left the msg3 state for UE_STATE_CONN_SETUP, so the same bytes are dropped
        // before they are counted.
        rx(u, pdu);
        EXPECT_EQ(count(CEV_NR_RRC_SETUP_REQUEST), setups);
        EXPECT_TRUE(srb0(u).empty());
        release(u);
    }
    // Placed behind the loop so that the checks that don't need tshark have all run before the
    // test is marked as skipped.
    if (!have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReject bytes were not dissected");
}

// The contention-resolution identity option: the identity sent is not
// msg3's.
TEST_F(NrRrcCcch, DummyContentionResolutionIdentity)
{
    start();
    ue_options("{dummy_ue_contention_resolution_id: true}");
    NrUeCtx *u = msg3_ue();
    ASSERT_NE(u, nullptr);
    const std::vector<uint8_t> pdu = random_setup_request();
    rx(u, pdu);
    uint8_t cri[6];
    ASSERT_EQ(rbs_ue_cri_pending(&u->c.rbs, cri), 1);
    // The identity sent differs from msg3, yet the UE's own copy must equal the sent one, as the
    // next check shows. Were the two to part, the record would no longer tell what the UE
    // received.
    EXPECT_NE(std::vector<uint8_t>(cri, cri + 6), pdu);
    EXPECT_EQ(std::vector<uint8_t>(u->ue_cri, u->ue_cri + 6), std::vector<uint8_t>(cri, cri + 6));
    // The option changes the identity alone; the request is still answered, here with RRCReject
    // for want of an association.
    EXPECT_FALSE(srb0(u).empty());
}

// The procedure filter: ignored requests get nothing; a rejected setup
// request gets RRCReject even with an AMF; a rejected re-establishment
// falls back to RRC setup, or is rejected when setup is rejected too; a
// filter entry with a ttl applies that many times.
TEST_F(NrRrcCcch, ProcedureFilter)
{
    start();
    // With an AMF in place, an RRCReject in this test can come from the filter alone.
    ng_setup();
    struct Case {
        const char *filter;
        std::vector<uint8_t> pdu;
        const char *line;
        bool reject;   ///< RRCReject queued
        bool fallback; ///< the UE falls back to RRC setup
    } cases[] = {
            {"{rrc_setup_request: 'ignore'}", random_setup_request(),
             "Setup request ignored due to procedure filter\n", false, false},
            {"{rrc_setup_request: 'reject'}", random_setup_request(),
             "Setup request rejected due to procedure filter\n", true, false},
            {"{rrc_reestablishment_request: 'ignore'}", reest_request(0x4601, 500, 0x1234),
             "Reestablishment request ignored due to procedure filter\n", false, false},
            {"{rrc_reestablishment_request: 'reject'}", reest_request(0x4601, 500, 0x1234),
             "RRC reestablishment request rejected due to procedure filter - fallback to RRC "
             "setup\n",
             false, true},
            {"{rrc_reestablishment_request: 'reject', rrc_setup_request: 'reject'}",
             reest_request(0x4601, 500, 0x1234),
             "RRC reestablishment request rejected due to procedure filter\n", true, false},
            {"{rrc_resume_request: 'ignore'}", resume_request(),
             "Resume request ignored due to procedure filter\n", false, false},
            {"{rrc_resume_request: 'ignore'}", resume_request1(),
             "Resume request 1 ignored due to procedure filter\n", false, false},
    };
    // The filter stays on the cell from one case to the next. Each case therefore first sets all
    // three procedures back to 'treat' and then applies its own entry, or the 'reject' of an
    // earlier row would still act.
    const std::string treat = "{rrc_setup_request: 'treat', rrc_reestablishment_request: "
                              "'treat', rrc_resume_request: 'treat'}";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.filter);
        ue_options("{rrc_procedure_filter: " + treat + "}");
        ue_options(std::string("{rrc_procedure_filter: ") + k.filter + "}");
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        mlog.clear();
        rx(u, k.pdu);
        EXPECT_TRUE(mlog.has(k.line)) << mlog.text();
        // 0 is RRCReject, 1 RRCSetup after the fallback and -1 silence for an ignored request.
        EXPECT_EQ(dl_ccch_kind(u), k.reject ? 0 : k.fallback ? 1 : -1);
        // An ignored request leaves the UE waiting for msg3, whereas each kind of answer moves it
        // on.
        EXPECT_EQ(u->c.state, k.reject || k.fallback ? UE_STATE_CONN_SETUP : UE_STATE_RECV_MSG3);
        // The filtered setup request carries mo-Signalling, number 3, yet 0 is expected: the cause
        // of a filtered request is not stored. Only the fallback writes one, the value 10.
        EXPECT_EQ(u->establishment_cause, k.fallback ? 10 : 0);
        EXPECT_EQ(u->s_tmsi_part1.valid, k.fallback ? 1 : 0);
        release(u);
    }
    // Ignored once, then treated.
    ue_options("{rrc_procedure_filter: " + treat + "}");
    // With a ttl of 1 the first request uses the entry up and gets RRCReject; the second finds it
    // spent and gets RRCSetup.
    ue_options("{rrc_procedure_filter: {rrc_setup_request: {action: 'reject', ttl: 1}}}");
    for (bool first : {true, false}) {
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        mlog.clear();
        rx(u, random_setup_request());
        EXPECT_EQ(mlog.has("Setup request rejected due to procedure filter\n"), first);
        EXPECT_EQ(dl_ccch_kind(u), first ? 0 : 1);
        release(u);
    }
}

// Re-establishment without a context to re-establish: logged, counted and
// set up as a new UE with RRCSetup (cause 10, the whole 5G-S-TMSI to
// come); without an NG association it is rejected.
TEST_F(NrRrcCcch, ReestablishmentWithoutMatchFallsBack)
{
    start();
    NrUeCtx *u = msg3_ue();
    ASSERT_NE(u, nullptr);
    rx(u, reest_request(0x4601, 500, 0x1234));
    EXPECT_TRUE(mlog.has("RRC reestablishment request: NG setup not done\n")) << mlog.text();
    // The cell is new and this is its first request, so the absolute count can be checked.
    EXPECT_EQ(count(CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SETUP), 1u);
    EXPECT_FALSE(srb0(u).empty());
    release(u);

    // The association is added in the middle of the test: the same request that was refused above
    // now leads to a setup.
    ng_setup();
    // The cause makes no difference to the outcome when no context is found.
    for (const char *cause : {"otherFailure", "handoverFailure", "reconfigurationFailure"}) {
        SCOPED_TRACE(cause);
        u = msg3_ue();
        ASSERT_NE(u, nullptr);
        mlog.clear();
        const uint32_t no_match = count(CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH);
        const uint32_t requests = count(CEV_NR_RRC_REESTABLISHMENT_REQUEST);
        rx(u, reest_request(0x4601, 500, 0x1234, cause));
        EXPECT_TRUE(mlog.has("RRC reestablishment request: No matching UE\n")) << mlog.text();
        EXPECT_EQ(count(CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH), no_match + 1);
        EXPECT_EQ(count(CEV_NR_RRC_REESTABLISHMENT_REQUEST), requests + 1);
        EXPECT_EQ(u->establishment_cause, 10);
        EXPECT_EQ(u->s_tmsi_part1.valid, 1);
        // Stays null because no old context was taken over; a successful search stores the old
        // cell here.
        EXPECT_EQ(u->reest_old_cell, nullptr);
        EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
        EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
        EXPECT_EQ(dl_ccch_kind(u), 1);
        release(u);
    }
}

// K-gNB* of TS 33.501 A.11 (HMAC-SHA-256, FC 0x70, PCI, ARFCN-DL), by
// python's hmac.
std::string
python_kgnb_star(const uint8_t key[32], int pci, int arfcn)
{
    // The key goes into the command as lower-case hexadecimal text, which bytes.fromhex() turns
    // back into 32 bytes.
    std::string k;
    char b[3];
    for (int i = 0; i < 32; i++) {
        snprintf(b, sizeof(b), "%02x", key[i]);
        k += b;
    }
    // Builds the input as 0x70, the PCI in 2 bytes, its length 0x0002, the ARFCN in 3 bytes and
    // its length 0x0003, all big-endian: 10 bytes in total. For PCI 500 it begins 70 01 f4 00 02.
    // This gives a result that owes nothing to the code under test.
    const std::string cmd = "/usr/bin/python3 -c \"import hmac,hashlib;"
                            "s=bytes([0x70])+(" +
                            std::to_string(pci) + ").to_bytes(2,'big')+bytes([0,2])+(" +
                            std::to_string(arfcn) +
                            ").to_bytes(3,'big')+bytes([0,3]);"
                            "print(hmac.new(bytes.fromhex('" +
                            k + "'),s,hashlib.sha256).hexdigest())\"";
    std::string out = norvex_test::run_command(cmd);
    // print() ends its output with a newline, which would spoil the string comparison.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The search of the context to re-establish: an NR UE of the cell of the
// request's PCI with its C-RNTI, AS security and the shortMAC-I over the
// receiving cell's identity. A wrong identity finds nothing; a match in
// RRC-inactive, or without NG context, or whose algorithms the cell does
// not offer, falls back to RRC setup; a good match takes K-gNB* (checked
// against python's HMAC), the algorithms and the re-establishment record.
TEST_F(NrRrcCcch, ReestablishmentSearchAndChecks)
{
    // Checked before anything is built, since without python the derived key could not be
    // compared.
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    // The fixture's cell offers no ciphering and NIA2, NIA1.
    start();
    ng_setup();
    NrCell *c = cell();
    // The UE whose context is searched for. It serves all cases and is never released in the loop;
    // TearDown() frees it.
    NrUeCtx *old = msg3_ue();
    ASSERT_NE(old, nullptr);
    enb_set_ue_state(&old->c, UE_STATE_CONNECTED);
    uint8_t k_gnb[32];
    // Gives 03, 14, 25 and so on, wrapping at i = 15 to 02, so swapped or shifted bytes would
    // change the key. The local copy remains as input for python.
    for (int i = 0; i < 32; i++)
        k_gnb[i] = (uint8_t)(0x11 * i + 3);
    memcpy(old->k_gnb, k_gnb, 32);
    old->ncc = 3;
    old->cipher_algo = 0;
    old->integ_algo = 2;
    // Has to come before the shortMAC-I is computed, because that calculation takes its key and
    // algorithm from these radio bearers.
    rbs_set_security(&old->c.rbs, 0, 2, old->k_gnb);
    const int crnti = old->c.rnti, pci = c->n_id_cell;
    const uint16_t mac = nr_compute_short_mac_i(&old->c.rbs, c->nr_cell_identity, (uint16_t)pci,
                                                (uint16_t)crnti);
    // Flipping the lowest bit of the cell identity yields a shortMAC-I that is correct for a
    // different cell. The assertion below makes sure that the two differ, as otherwise that case
    // would test nothing.
    const uint16_t wrong_cell_mac = nr_compute_short_mac_i(&old->c.rbs, c->nr_cell_identity ^ 1,
                                                           (uint16_t)pci, (uint16_t)crnti);
    ASSERT_NE(mac, wrong_cell_mac);

    // The first three rows each spoil one part of the search and find no UE. The next three are
    // found but fail a later check: the state, the NG context, the algorithm. Each has its own log
    // line and counter, so a refusal for the wrong reason is noticed.
    struct Case {
        const char *what;
        int crnti, pci, mac;
        int old_state;
        int ng_context;
        int integ;
        const char *line; ///< null: the match is taken
        int counter;
    } cases[] = {
            {"wrong C-RNTI", crnti + 1, pci, mac, UE_STATE_CONNECTED, 1, 2,
             "RRC reestablishment request: No matching UE\n",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH},
            {"wrong PCI", crnti, pci + 1, mac, UE_STATE_CONNECTED, 1, 2,
             "RRC reestablishment request: No matching UE\n",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH},
            {"shortMAC-I of another cell", crnti, pci, wrong_cell_mac, UE_STATE_CONNECTED, 1, 2,
             "RRC reestablishment request: No matching UE\n",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH},
            {"inactive", crnti, pci, mac, UE_STATE_INACTIVE, 1, 2,
             "RRC reestablishment request: UE in state INACTIVE\n",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE},
            {"no NG context", crnti, pci, mac, UE_STATE_CONNECTED, 0, 2,
             "RRC reestablishment request: No NG context for UE\n",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_CN_CONTEXT},
            {"NIA3 not offered", crnti, pci, mac, UE_STATE_CONNECTED, 1, 3,
             "RRC reestablishment request: UE integrity algorithm not supported by cell\n",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_SECURITY_MISMATCH},
            {"match", crnti, pci, mac, UE_STATE_CONNECTED, 1, 2, nullptr, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The old UE is shared, so its state, context and algorithm are set again for each row.
        enb_set_ue_state(&old->c, k.old_state);
        old->ng_context = (uint8_t)k.ng_context;
        // Only this field changes; the bearers still hold algorithm 2, with which mac was
        // computed. The NIA3 row is thus still found by its shortMAC-I and fails at the comparison
        // with the cell's algorithms.
        old->integ_algo = (uint8_t)k.integ;
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        mlog.clear();
        const uint32_t before = k.counter >= 0 ? count(k.counter) : 0;
        // The cause reconfigurationFailure is what sets reest_reconf_failure in the row that
        // matches.
        rx(u, reest_request(k.crnti, k.pci, k.mac, "reconfigurationFailure"));
        // The fallback answers RRCSetup on SRB0; the match RRCReestablishment
        // on SRB1 (re-created for it), with its transaction.
        EXPECT_EQ(dl_ccch_kind(u), k.line ? 1 : -1);
        EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
        EXPECT_EQ(u->c.rrc_trans[0].kind, k.line ? RRC_TRANS_SETUP : RRC_TRANS_REESTABLISHMENT);
        EXPECT_NE(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1), nullptr);
        EXPECT_EQ(u->ded_resources, 1);
        // In the fallback nothing of the old context may carry over: no old cell, no key, and an
        // identity still to come.
        if (k.line) {
            EXPECT_TRUE(mlog.has(k.line)) << mlog.text();
            EXPECT_EQ(count(k.counter), before + 1);
            EXPECT_EQ(u->establishment_cause, 10);
            EXPECT_EQ(u->s_tmsi_part1.valid, 1);
            EXPECT_EQ(u->reest_old_cell, nullptr);
            EXPECT_EQ(u->c.rbs.sec.key_present, 0);
        } else {
            // None of the refusal lines may appear, whatever its ending.
            EXPECT_EQ(mlog.text().find("RRC reestablishment request: "), std::string::npos)
                    << mlog.text();
            EXPECT_EQ(u->reest_old_cell, c);
            EXPECT_EQ(u->reest_old_rnti, crnti);
            EXPECT_EQ(u->reest_reconf_failure, 1);
            EXPECT_EQ(u->rrc_reconf_pending, 1);
            EXPECT_EQ(u->uecri_pending, 1);
            // The counter, like the two algorithms below, is taken over from the old UE.
            EXPECT_EQ(u->ncc, 3);
            EXPECT_EQ(u->cipher_algo, 0);
            EXPECT_EQ(u->integ_algo, 2);
            EXPECT_EQ(u->c.rbs.sec.key_present, 1);
            // hex() writes upper case and python lower case, so the digits are lowered before the
            // comparison. The cast keeps tolower() from getting a negative value.
            std::string got = hex(std::vector<uint8_t>(u->k_gnb, u->k_gnb + 32));
            for (char &ch : got)
                ch = (char)tolower((unsigned char)ch);
            EXPECT_EQ(got, python_kgnb_star(k_gnb, pci, c->ssb_nr_arfcn));
            // The bearers must hold the newly derived key and not the old one, or both ends would
            // protect SRB1 with different keys.
            EXPECT_EQ(std::vector<uint8_t>(u->c.rbs.sec.key, u->c.rbs.sec.key + 32),
                      std::vector<uint8_t>(u->k_gnb, u->k_gnb + 32));
        }
        release(u);
    }
}

// Messages without an answer: the system information request (counted,
// refused as unsupported), a message of the class extension; and msg3
// outside the states that take it, or in a cell without SIB1.
TEST_F(NrRrcCcch, UnansweredMessages)
{
    start();
    // With an association in place, silence can't be put down to a missing AMF.
    ng_setup();
    const std::vector<uint8_t> ext =
            uper(asn1_type_nr_rrc_UL_CCCH_Message, "{ message messageClassExtension: {} }");
    // One bit selects the extension and its empty sequence adds none, so the encoding rounds up to
    // a single byte. It is padded to 6 below so that the length selects UL-CCCH.
    EXPECT_EQ(ext.size(), 1u) << hex(ext);
    std::vector<uint8_t> ext6 = ext;
    ext6.resize(6, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        int counted;
        const char *line;
    } cases[] = {
            {"system information request", system_info_request(), CEV_NR_RRC_SYSTEM_INFO_REQUEST,
             "CCCH-NR: invalid/unsupported message\n"},
            {"class extension", ext6, CEV_CCCH_UNKNOWN_MESSAGE,
             "CCCH-NR: invalid/unsupported message\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        mlog.clear();
        const uint32_t before = count(k.counted);
        // The system information request raises two counters, its own and the one for unknown
        // messages. For the class extension both variables read the same counter, which goes up by
        // one.
        const uint32_t unknown = count(CEV_CCCH_UNKNOWN_MESSAGE);
        rx(u, k.pdu);
        EXPECT_EQ(count(k.counted), before + 1);
        EXPECT_EQ(count(CEV_CCCH_UNKNOWN_MESSAGE), unknown + (strstr(k.line, "invalid") ? 1 : 0));
        EXPECT_TRUE(mlog.has(k.line)) << mlog.text();
        EXPECT_TRUE(srb0(u).empty());
        // The UE keeps waiting, so a proper msg3 could still be taken from it.
        EXPECT_EQ(u->c.state, UE_STATE_RECV_MSG3);
        release(u);
    }
    // States and cells that take no msg3.
    NrUeCtx *u = msg3_ue();
    ASSERT_NE(u, nullptr);
    const uint32_t setups = count(CEV_NR_RRC_SETUP_REQUEST);
    for (int state : {UE_STATE_RA, UE_STATE_CONNECTED, UE_STATE_DISCONNECTED}) {
        // In these three states the request is dropped before it is decoded, so the counter must
        // not move.
        enb_set_ue_state(&u->c, state);
        rx(u, random_setup_request());
    }
    enb_set_ue_state(&u->c, UE_STATE_INACTIVE);
    mlog.clear();
    rx(u, random_setup_request()); // decoded, but only a resume is taken there
    EXPECT_TRUE(mlog.has("RRC setup request in state INACTIVE: ignored\n")) << mlog.text();
    enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
    // Cleared for one request and set back at once, as the rest of the fixture expects a
    // standalone cell.
    cell()->sa = 0;
    rx(u, random_setup_request());
    cell()->sa = 1;
    // Five requests were sent to this UE: three in other states, one in INACTIVE and one without
    // SIB1. Only the INACTIVE one was decoded and counted, and none was answered.
    EXPECT_EQ(count(CEV_NR_RRC_SETUP_REQUEST), setups + 1);
    EXPECT_TRUE(srb0(u).empty());
}

// A UE that signalled a RedCap kind in random access: not answered in a
// cell that does not admit its kind or has no BWP that serves it, else
// taken with its kind applied.
TEST_F(NrRrcCcch, RedCapKindOfTheCell)
{
    // No AMF is set up, so a request that is taken gets RRCReject. That is enough here, as the
    // test only tells an answer from silence.
    start();
    struct Case {
        int kind;
        // Each kind has its own flag: a cell with just allow set turns away NR_RA_EREDCAP, and one
        // with just eredcap set turns away NR_RA_REDCAP.
        int allow, eredcap;
        bool bwp; // the initial BWPs serve RedCap UEs too
        bool taken;
    } cases[] = {
            {NR_RA_REDCAP, 0, 0, true, false},  {NR_RA_REDCAP, 0, 1, true, false},
            {NR_RA_EREDCAP, 1, 0, true, false}, {NR_RA_REDCAP, 1, 0, true, true},
            {NR_RA_EREDCAP, 0, 1, true, true},  {NR_RA_REDCAP_NONE, 0, 0, true, true},
            {NR_RA_REDCAP, 1, 0, false, false},
    };
    // Saved because the loop changes the one cell that all rows use. The BWP access values are
    // also the setting of the last row, which wants BWPs that don't serve the UE.
    NrRedcap saved = cell()->redcap;
    const uint8_t dl_access = cell()->dl_bwp[0].access, ul_access = cell()->ul_bwp[0].access;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.kind) + " allow " + std::to_string(k.allow) + " eredcap " +
                     std::to_string(k.eredcap) + " bwp " + std::to_string(k.bwp));
        cell()->redcap.allow = (uint8_t)k.allow;
        cell()->redcap.eredcap = (uint8_t)k.eredcap;
        cell()->dl_bwp[0].access = k.bwp ? (uint8_t)NR_BWP_ACCESS_ALL : dl_access;
        cell()->ul_bwp[0].access = k.bwp ? (uint8_t)NR_UL_BWP_ACCESS_ALL : ul_access;
        NrUeCtx *u = msg3_ue();
        ASSERT_NE(u, nullptr);
        // Set by hand, since no random access takes place here. redcap_type starts at 0 so that
        // the last check shows whether the kind was applied.
        u->ra_redcap_kind = (uint8_t)k.kind;
        u->redcap_type = 0;
        mlog.clear();
        const uint32_t setups = count(CEV_NR_RRC_SETUP_REQUEST);
        rx(u, random_setup_request());
        EXPECT_EQ(count(CEV_NR_RRC_SETUP_REQUEST), setups + (k.taken ? 1 : 0));
        EXPECT_EQ(srb0(u).empty(), !k.taken);
        // A kind that the cell does not admit is dropped without a log line, while a missing BWP
        // is logged. An empty log is therefore expected for the first sort of refusal only.
        if (k.bwp)
            EXPECT_EQ(mlog.text().empty(), !k.taken) << mlog.text();
        else
            EXPECT_TRUE(mlog.has("RedCap kind 1: no BWP of the cell serves it\n")) << mlog.text();
        // The kind is applied to the UE only when its request is taken; a refused UE keeps 0.
        EXPECT_EQ(u->redcap_type, k.taken ? k.kind : 0);
        release(u);
    }
    cell()->redcap = saved;
    cell()->dl_bwp[0].access = dl_access;
    cell()->ul_bwp[0].access = ul_access;
}

/* ---- The NR RRC log ---- */

// One PDU per row: its type, its dissector, tshark's name of it (Info
// column; null when this tshark has none), our channel and message names
// and the event row counted by the counting function of the type.
struct LogRow {
    const ASN1Type *type;
    // Null for a type that has no message dissector of its own here, the bare RRCReconfiguration.
    // Such a row is left out of the tshark run.
    const char *dissector;
    std::string text; ///< value notation
    const char *tshark;
    const char *channel;
    const char *name;
    int row; ///< -1 none
};

// Fills the message with the empty criticalExtensionsFuture branch, so one text serves for any
// alternative: name and counter depend on the choice alone. with_id is false for messages whose
// definition has no transaction identifier, such as measurementReport.
std::string
dcch(const char *alt, bool with_id = true)
{
    return std::string("{ message c1: ") + alt + ": { " +
           (with_id ? "rrc-TransactionIdentifier 0, " : "") +
           "criticalExtensions criticalExtensionsFuture: {} } }";
}

// The counterpart for alternatives that sit in c2, one level down behind messageClassExtension.
// Here the default is to leave the transaction identifier out.
std::string
ul_c2(const char *alt, bool with_id = false)
{
    return std::string("{ message messageClassExtension: c2: ") + alt + ": { " +
           (with_id ? "rrc-TransactionIdentifier 0, " : "") +
           "criticalExtensions criticalExtensionsFuture: {} } }";
}

const std::vector<LogRow> &
log_rows()
{
    const std::string z24 = bits(0, 24), z16 = bits(0, 16);
    // Built once and kept for the whole run, so the pointers to rows that the test collects stay
    // valid.
    static const std::vector<LogRow> rows = {
            {asn1_type_nr_rrc_UL_CCCH_Message, "nr-rrc.ul.ccch",
             "{ message c1: rrcSetupRequest: { rrcSetupRequest { ue-Identity randomValue: " +
                     bits(5, 39) + ", establishmentCause mo-Data, spare '0'B } } }",
             "RRC Setup Request", "CCCH-NR", "RRC setup request", CEV_NR_RRC_SETUP_REQUEST},
            {asn1_type_nr_rrc_UL_CCCH_Message, "nr-rrc.ul.ccch",
             "{ message c1: rrcResumeRequest: { rrcResumeRequest { resumeIdentity " + z24 +
                     ", resumeMAC-I " + z16 + ", resumeCause mo-Data, spare '0'B } } }",
             "RRC Resume Request", "CCCH-NR", "RRC resume request", CEV_NR_RRC_RESUME_REQUEST},
            {asn1_type_nr_rrc_UL_CCCH_Message, "nr-rrc.ul.ccch",
             "{ message c1: rrcReestablishmentRequest: { rrcReestablishmentRequest { ue-Identity"
             " { c-RNTI 17921, physCellId 1, shortMAC-I " +
                     z16 + " }, reestablishmentCause otherFailure, spare '0'B } } }",
             "RRC Reestablishment Request", "CCCH-NR", "RRC reestablishment request",
             CEV_NR_RRC_REESTABLISHMENT_REQUEST},
            {asn1_type_nr_rrc_UL_CCCH_Message, "nr-rrc.ul.ccch",
             "{ message c1: rrcSystemInfoRequest: { criticalExtensions rrcSystemInfoRequest: {"
             " requested-SI-List " +
                     bits(1, 32) + ", spare " + bits(0, 12) + " } } }",
             "RRC System Info Request", "CCCH-NR", "RRC system information request",
             CEV_NR_RRC_SYSTEM_INFO_REQUEST},
            {asn1_type_nr_rrc_UL_CCCH_Message, "nr-rrc.ul.ccch",
             "{ message messageClassExtension: {} }", nullptr, "CCCH-NR", "?", -1},
            {asn1_type_nr_rrc_UL_CCCH1_Message, "nr-rrc.ul.ccch1",
             "{ message c1: rrcResumeRequest1: { rrcResumeRequest1 { resumeIdentity " +
                     bits(0, 40) + ", resumeMAC-I " + z16 +
                     ", resumeCause mo-Data, spare '0'B } } }",
             "RRC Resume Request 1", "CCCH-NR", "RRC resume request 1",
             CEV_NR_RRC_RESUME_REQUEST_1},
            {asn1_type_nr_rrc_UL_CCCH1_Message, "nr-rrc.ul.ccch1", "{ message c1: spare1: NULL }",
             nullptr, "CCCH-NR", "?", -1},
            {asn1_type_nr_rrc_DL_CCCH_Message, "nr-rrc.dl.ccch",
             "{ message c1: rrcReject: { criticalExtensions rrcReject: { } } }", "RRC Reject",
             "CCCH-NR", "RRC reject", CEV_NR_RRC_REJECT},
            {asn1_type_nr_rrc_DL_CCCH_Message, "nr-rrc.dl.ccch",
             "{ message c1: rrcSetup: { rrc-TransactionIdentifier 0, criticalExtensions"
             " criticalExtensionsFuture: {} } }",
             "RRC Setup", "CCCH-NR", "RRC setup", CEV_NR_RRC_SETUP},
            {asn1_type_nr_rrc_DL_CCCH_Message, "nr-rrc.dl.ccch", "{ message c1: spare2: NULL }",
             nullptr, "CCCH-NR", "?", -1},
            {asn1_type_nr_rrc_DL_DCCH_Message, "nr-rrc.dl.dcch", dcch("rrcReconfiguration"),
             "RRC Reconfiguration", "DCCH-NR", "RRC reconfiguration", CEV_NR_RRC_RECONFIGURATION},
            {asn1_type_nr_rrc_DL_DCCH_Message, "nr-rrc.dl.dcch", dcch("rrcReestablishment"),
             "RRC Reestablishment", "DCCH-NR", "RRC reestablishment", CEV_NR_RRC_REESTABLISHMENT},
            {asn1_type_nr_rrc_DL_DCCH_Message, "nr-rrc.dl.dcch", dcch("mobilityFromNRCommand"),
             "Mobility From NR Command", "DCCH-NR", "Mobility from NR command",
             CEV_NR_RRC_MOBILITY_FROM_NR_COMMAND},
            {asn1_type_nr_rrc_DL_DCCH_Message, "nr-rrc.dl.dcch",
             dcch("loggedMeasurementConfiguration-r16", false), "Logged Measurement Configuration",
             "DCCH-NR", "Logged measurement configuration",
             CEV_NR_RRC_LOGGED_MEASUREMENT_CONFIGURATION},
            {asn1_type_nr_rrc_DL_DCCH_Message, "nr-rrc.dl.dcch", "{ message c1: spare1: NULL }",
             nullptr, "DCCH-NR", "?", -1},
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch", dcch("measurementReport", false),
             "Measurement Report", "DCCH-NR", "Measurement report", CEV_NR_RRC_MEASUREMENT_REPORT},
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch", dcch("rrcSetupComplete"),
             "RRC Setup Complete", "DCCH-NR", "RRC setup complete", CEV_NR_RRC_SETUP_COMPLETE},
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch",
             dcch("scgFailureInformationEUTRA", false), "SCG Failure Information EUTRA", "DCCH-NR",
             "SCG failure information EUTRA", CEV_NR_RRC_SCG_FAILURE_INFORMATION_EUTRA},
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch",
             ul_c2("ulDedicatedMessageSegment-r16"), "UL Dedicated MessageSegment", "DCCH-NR",
             "UL dedicated message segment", CEV_NR_RRC_UL_DEDICATED_MESSAGE_SEGMENT},
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch",
             ul_c2("measurementReportAppLayer-r17"), "Measurement Report App Layer", "DCCH-NR",
             "Measurement Report App Layer", CEV_NR_RRC_MEASUREMENT_REPORT_APP_LAYER},
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch",
             ul_c2("indirectPathFailureInformation-r18"), nullptr, "DCCH-NR",
             "Indirect Path Failure Information", CEV_NR_RRC_INDIRECT_PATH_FAILURE_INFORMATION},
            // c2 index 11 and above: spares, named and counted nowhere
            {asn1_type_nr_rrc_UL_DCCH_Message, "nr-rrc.ul.dcch",
             "{ message messageClassExtension: c2: spare5: NULL }", nullptr, "DCCH-NR", "?", -1},
            {asn1_type_nr_rrc_BCCH_BCH_Message, "nr-rrc.bcch.bch",
             "{ message mib: { systemFrameNumber '000000'B, subCarrierSpacingCommon scs15or60,"
             " ssb-SubcarrierOffset 0, dmrs-TypeA-Position pos2, pdcch-ConfigSIB1 {"
             " controlResourceSetZero 0, searchSpaceZero 0 }, cellBarred notBarred,"
             " intraFreqReselection allowed, spare '0'B } }",
             "MIB", "BCCH-BCH-NR", "MIB", -1},
            {asn1_type_nr_rrc_BCCH_DL_SCH_Message, "nr-rrc.bcch.dl.sch",
             "{ message c1: systemInformation: { criticalExtensions criticalExtensionsFuture-r16:"
             " criticalExtensionsFuture: {} } }",
             "System Information [ ]", "BCCH-NR", "SIB", -1},
            {asn1_type_nr_rrc_BCCH_DL_SCH_Message, "nr-rrc.bcch.dl.sch",
             "{ message c1: systemInformationBlockType1: { cellAccessRelatedInfo {"
             " plmn-IdentityInfoList { { plmn-IdentityList { { mcc { 0, 0, 1 }, mnc { 0, 1 } } },"
             " cellIdentity " +
                     bits(1, 36) + ", cellReservedForOperatorUse notReserved } } } } }",
             "SIB1", "BCCH-NR", "SIB1", -1},
            {asn1_type_nr_rrc_PCCH_Message, "nr-rrc.pcch", "{ message c1: paging: { } }", "Paging",
             "PCCH-NR", "Paging", -1},
            {asn1_type_nr_rrc_MCCH_Message_r17, "nr-rrc.mcch",
             "{ message c1: mbsBroadcastConfiguration-r17: { criticalExtensions"
             " criticalExtensionsFuture: {} } }",
             nullptr, "MCCH-NR", "MBS broadcast configuration", -1},
            {asn1_type_nr_rrc_RRCReconfiguration, nullptr,
             "{ rrc-TransactionIdentifier 1, criticalExtensions criticalExtensionsFuture: {} }",
             nullptr, "DCCH-NR", "RRC reconfiguration", -1},
    };
    return rows;
}

// tshark's Info column and malformed mark of each PDU (one frame each,
// given to its dissector), in one run.
std::vector<std::string>
tshark_infos(const std::vector<std::pair<const char *, std::vector<uint8_t>>> &pdus)
{
    // Assembles a capture file in memory: a file header and then one record per PDU. A single
    // tshark run reads them all, which is far quicker than starting it for each row.
    std::vector<uint8_t> f;
    auto put32 = [&f](uint32_t x) { nr_rrc_pcap::put32(f, x); };
    put32(0xa1b2c3d4);
    // The two halves of the format version, 2 and 4, as little-endian 16-bit numbers.
    f.insert(f.end(), {2, 0, 4, 0});
    put32(0);
    put32(0);
    put32(262144);
    put32(252); // exported PDUs
    for (const auto &[name, pdu] : pdus) {
        // The name is padded to a multiple of 4 bytes: "nr-rrc.ul.ccch" has 14 characters and
        // takes 16.
        const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
        // Unlike the file's own fields, the tag and its length are big-endian, the high byte
        // first.
        std::vector<uint8_t> r = {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded};
        r.insert(r.end(), name, name + n);
        // Adds the zero padding of the name and 4 more zero bytes that end the tag list. With a
        // name of 14 characters r grows from 18 to 24 bytes, and the PDU follows.
        r.resize(r.size() + padded - n + 4, 0);
        r.insert(r.end(), pdu.begin(), pdu.end());
        // The record header: two zero words for the time, then the captured and the original
        // length, equal because nothing is cut off.
        put32(0);
        put32(0);
        put32((uint32_t)r.size());
        put32((uint32_t)r.size());
        f.insert(f.end(), r.begin(), r.end());
    }
    // A writable array, because mkdtemp() replaces the X characters in place. The unique name
    // keeps parallel runs apart.
    char dir[] = "/tmp/norvex_nrccch_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/rrc.pcap";
    FILE *out = fopen(pcap.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if (out) {
        fwrite(f.data(), 1, f.size(), out);
        fclose(out);
    }
    // Prints one line per frame with the two fields parted by a tab. Error output is dropped so
    // that warnings don't get in among the lines.
    const std::string text = norvex_test::run_command(
            "tshark -n -r '" + pcap + "' -T fields -e _ws.col.Info -e _ws.malformed 2>/dev/null");
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    std::vector<std::string> lines;
    // Splits at newlines and keeps empty lines, so that line i still belongs to frame i. A last
    // line without a newline is taken too, and a final newline adds no extra entry.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The common shape of the counting functions: the UE's counter set and a decoded message of the
// matching type.
typedef void CountFn(CEventCounters *c, const void *msg);

// Compares type descriptors by address. The broadcast, paging and MCCH types and the bare
// RRCReconfiguration give null, and their rows expect no event.
CountFn *
count_fn(const ASN1Type *type)
{
    if (type == asn1_type_nr_rrc_UL_CCCH_Message)
        return nr_rrc_count_ul_ccch_msg;
    if (type == asn1_type_nr_rrc_UL_CCCH1_Message)
        return nr_rrc_count_ul_ccch1_msg;
    if (type == asn1_type_nr_rrc_DL_CCCH_Message)
        return nr_rrc_count_dl_ccch_msg;
    if (type == asn1_type_nr_rrc_DL_DCCH_Message)
        return nr_rrc_count_dl_dcch_msg;
    if (type == asn1_type_nr_rrc_UL_DCCH_Message)
        return nr_rrc_count_ul_dcch_msg;
    return nullptr;
}

// Every row: the log line "<channel>: <name>" of the printer, the names of
// rrc_channel_name() and rrc_msg_name(), exactly the row's event counted
// once in the UE's set and in the cell's set chained behind it; tshark
// names the PDU as the row says.
TEST(NrRrcLog, NamesAndCountersOfTheNrMessages)
{
    const std::vector<LogRow> &rows = log_rows();
    // Encoded up front and kept in row order, as both the loop and the later tshark run use them.
    std::vector<std::vector<uint8_t>> pdus;
    for (const LogRow &r : rows)
        pdus.push_back(uper(r.type, r.text));

    MemLog m;
    CEventCounters cell{}, ue{};
    ASSERT_EQ(cevent_init(&cell, CEVENT_TYPE_ENB_CELL), 0);
    ASSERT_EQ(cevent_init(&ue, CEVENT_TYPE_UE), 0);
    // The chain from the UE to its cell: one call on the UE's set must raise the event in both.
    ue.next = &cell;
    for (size_t i = 0; i < rows.size(); i++) {
        const LogRow &r = rows[i];
        SCOPED_TRACE(r.text);
        ASSERT_FALSE(pdus[i].empty());
        void *v = nullptr;
        // The decoded value is needed for the message name and the counting function; the printer
        // gets the bytes and decodes them itself.
        ASSERT_GE(asn1_uper_decode(&v, r.type, pdus[i].data(), pdus[i].size(), nullptr), 0);
        EXPECT_STREQ(rrc_channel_name(r.type), r.channel);
        EXPECT_STREQ(rrc_msg_name(r.type, v), r.name);
        m.clear();
        // The arguments 3 and 2 come back in the expected line as "0003" and "02".
        nr_rrc_log_msg(m.log, 3, 1, 2, r.type, pdus[i].data(), (int)pdus[i].size());
        EXPECT_TRUE(m.has(std::string("[RRC] UL 0003 02 ") + r.channel + ": " + r.name + "\n"))
                << m.text();

        // Copies of all counters, not just of the expected one, so an event counted by mistake
        // shows up as well.
        std::vector<uint32_t> ue0(ue.counters, ue.counters + ue.count);
        std::vector<uint32_t> cell0(cell.counters, cell.counters + cell.count);
        if (CountFn *f = count_fn(r.type))
            f(&ue, v);
        // Counters only go up, so a total change of 1 means that a single event was counted once.
        // The check further down then shows that it was the right one.
        uint32_t added_ue = 0, added_cell = 0;
        for (uint32_t k = 0; k < ue.count; k++)
            added_ue += ue.counters[k] - ue0[k];
        for (uint32_t k = 0; k < cell.count; k++)
            added_cell += cell.counters[k] - cell0[k];
        EXPECT_EQ(added_ue, r.row >= 0 ? 1u : 0u);
        EXPECT_EQ(added_cell, r.row >= 0 ? 1u : 0u);
        if (r.row >= 0) {
            // An event can sit at a different position in each type of set, so the old value is
            // looked up through the table with the type of the set in question.
            EXPECT_EQ(cevent_get(&ue, r.row), ue0[cevent_table[r.row].index[CEVENT_TYPE_UE]] + 1);
            EXPECT_EQ(cevent_get(&cell, r.row),
                      cell0[cevent_table[r.row].index[CEVENT_TYPE_ENB_CELL]] + 1);
        }
        asn1_free_value(r.type, v);
    }
    cevent_free(&ue);
    cevent_free(&cell);

    if (!have_tshark())
        NORVEX_SKIP("tshark not found: the names were not compared with its");
    std::vector<std::pair<const char *, std::vector<uint8_t>>> frames;
    std::vector<const LogRow *> framed;
    // Takes the rows that have both a dissector and a name to compare. framed grows in step with
    // frames, so index i means the same row in both.
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i].dissector && rows[i].tshark) {
            frames.emplace_back(rows[i].dissector, pdus[i]);
            framed.push_back(&rows[i]);
        }
    const std::vector<std::string> infos = tshark_infos(frames);
    // A missing line would shift all later names by one, so the comparison stops here if the
    // counts differ.
    ASSERT_EQ(infos.size(), framed.size());
    // The tab at the end is the separator before the malformed field, which must be empty: the
    // name has to match and the PDU has to be well formed.
    for (size_t i = 0; i < framed.size(); i++)
        EXPECT_EQ(infos[i], std::string(framed[i]->tshark) + "\t") << framed[i]->text;
}

// The printer: an undecodable PDU prints "can't decode message" with its
// bytes when dumps are on; a decoded message with the value asked prints it
// with the containers of NR messages decoded in place: the NR capability
// of a UE capability container of RAT nr, the reference location of SIB19
// (an LPP Ellipsoid-Point), the capability request filter of an E-UTRA
// request (an LTE UECapabilityEnquiry) and the E-UTRA target of
// MobilityFromNRCommand (an LTE DL-DCCH message), as tshark reads them.
TEST(NrRrcLog, PrinterAndEutraContainers)
{
    MemLog m;
    // Turned on for the undecodable PDU alone, to see its bytes, and off again below so that hex
    // dumps stay out of the later texts.
    lte_log_set_option(m.log, LOG_LAYER_RRC, LOG_OPT_PAYLOAD, 1);
    const uint8_t bad[] = {0x48, 0xc0};
    nr_rrc_log_msg(m.log, 1, 1, 1, asn1_type_nr_rrc_UL_CCCH_Message, bad, 2);
    EXPECT_TRUE(m.has("CCCH-NR: can't decode message\n")) << m.text();
    EXPECT_TRUE(m.has("        0000:  48 c0")) << m.text();
    lte_log_set_option(m.log, LOG_LAYER_RRC, LOG_OPT_PAYLOAD, 0);

    lte_log_set_max_size(m.log, LOG_LAYER_RRC, 32);
    // The inner messages are encoded first, because the outer texts below carry them as
    // hexadecimal strings made by hex(). Each uses the type of its own protocol, which the printer
    // must pick from the context.
    const std::vector<uint8_t> lte_enq =
            uper(asn1_type_lte_rrc_UECapabilityEnquiry,
                 "{ rrc-TransactionIdentifier 0, criticalExtensions c1: ueCapabilityEnquiry-r8: {"
                 " ue-CapabilityRequest { eutra } } }");
    // The identifier 2 differs from the 1 of the outer command, so finding
    // "rrc-TransactionIdentifier 2" proves that the text comes from inside the container.
    const std::vector<uint8_t> lte_rel = uper(
            asn1_type_lte_rrc_DL_DCCH_Message,
            "{ message c1: rrcConnectionRelease: { rrc-TransactionIdentifier 2, criticalExtensions"
            " criticalExtensionsFuture: {} } }");
    const std::vector<uint8_t> nr_caps = uper(
            asn1_type_nr_rrc_UE_NR_Capability,
            "{ accessStratumRelease rel15, pdcp-Parameters { supportedROHC-Profiles {"
            " profile0x0000 FALSE, profile0x0001 FALSE, profile0x0002 FALSE, profile0x0003 FALSE,"
            " profile0x0004 FALSE, profile0x0006 FALSE, profile0x0101 FALSE, profile0x0102 FALSE,"
            " profile0x0103 FALSE, profile0x0104 FALSE }, maxNumberROHC-ContextSessions cs2 },"
            " phy-Parameters { }, rf-Parameters { supportedBandListNR { { bandNR 78 } } } }");
    const std::vector<uint8_t> location =
            uper(asn1_type_lpp_Ellipsoid_Point,
                 "{ latitudeSign south, degreesLatitude 1234567, degreesLongitude -7654321 }");
    struct Case {
        const ASN1Type *type;
        const char *dissector;
        std::string text;
        const char *line;
        // The first entry of each list ends in an open brace: a container that was not decoded
        // would show as a hexadecimal string there. The entries that follow are values from inside
        // it.
        std::vector<std::string> printed; ///< in order
        std::vector<std::string> tshark;  ///< in order
    } cases[] = {
            {asn1_type_nr_rrc_UL_DCCH_Message,
             "nr-rrc.ul.dcch",
             "{ message c1: ueCapabilityInformation: { rrc-TransactionIdentifier 0,"
             " criticalExtensions ueCapabilityInformation: { ue-CapabilityRAT-ContainerList { {"
             " rat-Type nr, ue-CapabilityRAT-Container '" +
                     hex(nr_caps) + "'H } } } } }",
             "DCCH-NR: UE capability information\n",
             {"ue-CapabilityRAT-Container {", "accessStratumRelease rel15", "bandNR 78"},
             {"rat-Type: nr (0)", "UE-NR-Capability", "accessStratumRelease: rel15 (0)",
              "bandNR: 78"}},
            {asn1_type_nr_rrc_DL_DCCH_Message,
             "nr-rrc.dl.dcch",
             "{ message c1: ueCapabilityEnquiry: { rrc-TransactionIdentifier 0, criticalExtensions"
             " ueCapabilityEnquiry: { ue-CapabilityRAT-RequestList { { rat-Type eutra,"
             " capabilityRequestFilter '" +
                     hex(lte_enq) + "'H } } } } }",
             "DCCH-NR: UE capability enquiry\n",
             {"capabilityRequestFilter {", "ueCapabilityEnquiry-r8", "ue-CapabilityRequest",
              "eutra"},
             {"rat-Type: eutra (2)", "capabilityRequestFilter", "UECapabilityEnquiry",
              "ueCapabilityEnquiry-r8", "RAT-Type: eutra (0)"}},
            {asn1_type_nr_rrc_BCCH_DL_SCH_Message,
             "nr-rrc.bcch.dl.sch",
             "{ message c1: systemInformation: { criticalExtensions systemInformation: {"
             " sib-TypeAndInfo { sib19-v1700: { referenceLocation-r17 '" +
                     hex(location) + "'H } } } } }",
             "BCCH-NR: SIB\n",
             {"referenceLocation-r17 {", "latitudeSign south", "degreesLatitude 1234567",
              "degreesLongitude -7654321"},
             {"referenceLocation-r17", "Ellipsoid-Point", "latitudeSign: south (1)", "(1234567)",
              "(-7654321)"}},
            {asn1_type_nr_rrc_DL_DCCH_Message,
             "nr-rrc.dl.dcch",
             "{ message c1: mobilityFromNRCommand: { rrc-TransactionIdentifier 1,"
             " criticalExtensions mobilityFromNRCommand: { targetRAT-Type eutra,"
             " targetRAT-MessageContainer '" +
                     hex(lte_rel) + "'H } } }",
             "DCCH-NR: Mobility from NR command\n",
             {"targetRAT-MessageContainer {", "rrcConnectionRelease",
              "rrc-TransactionIdentifier 2"},
             {"targetRAT-Type: eutra (0)", "targetRAT-MessageContainer", "rrcConnectionRelease",
              "rrc-TransactionIdentifier: 2"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        const std::vector<uint8_t> pdu = uper(k.type, k.text);
        ASSERT_FALSE(pdu.empty());
        m.clear();
        nr_rrc_log_msg(m.log, 1, 0, 1, k.type, pdu.data(), (int)pdu.size());
        // Taken once, as the line and the ordered search look at the same text.
        const std::string t = m.text();
        EXPECT_NE(t.find(k.line), std::string::npos) << t;
        nr_rrc_pcap::expect_in_order(t, k.printed);
        // tshark gets the same bytes and must find the same values, though it writes them its own
        // way: "bandNR: 78" for our "bandNR 78".
        if (have_tshark())
            nr_rrc_pcap::expect_in_order(
                    nr_rrc_pcap::tshark_view(k.dissector, pdu.data(), pdu.size()), k.tshark);
    }
    if (!have_tshark())
        NORVEX_SKIP("tshark not found: the containers were not compared with its reading");
}

} // namespace
