// The value lists of the bearer readers against the enumerations of the
// RRC modules: every item name (ms45, kB500, mB8, p16384, t32, kBps1024,
// ms0dot5, infinity ...) read through the public readers must give the
// number the name spells, and the spare items must be refused.
#include "rb_rrc_harness.h"

#include <cmath>
#include <functional>
#include <stdlib.h>

using namespace rb_rrc_test;

namespace
{

// Follows the chain of tagged wrappers down to the first type of another kind. For a tagged type
// the word after the head, t[1], holds the pointer to the type inside, and a loop is needed
// because a tagged type can wrap another one.
const ASN1Type *
untag(const ASN1Type *t)
{
    while (asn1_type_kind(t) == ASN1_TAGGED)
        t = static_cast<const ASN1Type *>(t[1].p);
    return t;
}

/// Type of a component of a SEQUENCE, along a dotted path.
const ASN1Type *
component(const ASN1Type *t, std::string path)
{
    // Takes one name off the front of the path per round.
    // "ul-SpecificParameters.prioritisedBitRate" first looks up "ul-SpecificParameters" in t, then
    // "prioritisedBitRate" in the type found. An empty path returns t itself.
    while (!path.empty()) {
        size_t dot = path.find('.');
        std::string name = path.substr(0, dot);
        path = dot == std::string::npos ? "" : path.substr(dot + 1);
        // The component accessors below need the SEQUENCE itself, and the type found in the
        // previous round may still be wrapped in tags.
        t = untag(t);
        const ASN1Component *c = asn1_seq_components(t);
        const ASN1Type *found = nullptr;
        for (uint32_t i = 0; i < asn1_seq_count(t); i++)
            if (name == static_cast<const char *>(c[i].name.p))
                found = static_cast<const ASN1Type *>(c[i].type.p);
        // A misspelt name, or one the module lacks, ends up as a null type in the case table,
        // where the ASSERT_NE at the top of the tests reports it.
        if (!found)
            return nullptr;
        t = found;
    }
    // The last type found is returned with its tags still on; untag runs at the start of a round,
    // so on the types that are searched, not on the result.
    return t;
}

// Gets the identifier of an enumeration item by encoding its index as a value of type t in GSER
// text form, which writes an ENUMERATED value as its name. An index the encoder refuses gives an
// empty string, and the tests take that as the end of the list.
std::string
item_name(const ASN1Type *t, uint32_t index)
{
    char *out = nullptr;
    if (asn1_gser_encode_default(&out, t, &index) < 0)
        return "";
    std::string s(out);
    // The text is copied into s first, because the encoder's buffer has to go back through
    // asn1_free on this path.
    asn1_free(out);
    // Trailing newlines and blanks are stripped so that the name can be parsed and printed in
    // failure messages as a bare identifier.
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

/// The number an item name spells, in ms, counts or bytes (infinity: inf).
double
spelled(const std::string &name)
{
    // Drops anything from the first hyphen on, so a suffix cannot get into the number. Without a
    // hyphen, find gives npos and substr keeps the whole name.
    std::string s = name.substr(0, name.find('-'));
    // Leaving out the first letter matches both "infinity" and "Infinity", with or without a unit
    // in front. This must come before the digits are parsed, since such a name has none and atof
    // would give 0.
    if (s.find("nfinity") != std::string::npos)
        return INFINITY;
    // Splits the name at its first non-letter: "kBps1024" becomes unit "kBps" and number "1024",
    // "t32" becomes "t" and "32".
    size_t i = 0;
    while (i < s.size() && isalpha((unsigned char)s[i]))
        i++;
    std::string unit = s.substr(0, i), num = s.substr(i);
    // An item name cannot contain a decimal point, so "dot" stands in for it: "ms0dot5" leaves
    // "0dot5", read as 0 + 5 / 10 = 0.5. The division by 10 assumes a single digit after "dot".
    size_t dot = num.find("dot");
    double v = dot == std::string::npos ? atof(num.c_str())
                                        : atof(num.substr(0, dot).c_str()) +
                                                  atof(num.substr(dot + 3).c_str()) / 10.0;
    // The unit has to match exactly: kB500 gives 500000 and mB8 gives 8000000, while kBps1024 has
    // the unit "kBps" and stays 1024. The factors are decimal, not 1024-based.
    if (unit == "kB")
        v *= 1000;
    else if (unit == "mB")
        v *= 1000000;
    return v;
}

/// Reads list index i through a reader; returns its result and the value
/// (infinity as INFINITY).
using Reader = std::function<int(uint32_t i, double *v)>;

struct EnumCase {
    const char *name;
    // Enumeration whose names are walked; null when a component path did not resolve.
    const ASN1Type *type;
    int items; ///< items before the spares
    Reader read;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a raw byte dump of the struct.
void
PrintTo(const EnumCase &c, std::ostream *os)
{
    *os << c.name;
}

// ---- LTE: a DRB-ToAddMod (AM, PDCP, logical channel) with one field set

void
lte_base(LteRrc_DRB_ToAddMod *d)
{
    d->eps_BearerIdentity_present = 1;
    d->eps_BearerIdentity = 5;
    d->drb_Identity = 1;
    d->pdcp_Config_present = 1;
    d->pdcp_Config.discardTimer_present = 1;
    // Index 7 is the last of the eight items the lte_discard_timer case expects. That case
    // overwrites it with the index under test.
    d->pdcp_Config.discardTimer = 7;
    d->pdcp_Config.rlc_AM_present = 1;
    d->rlc_Config_present = 1;
    // Choice 0 goes with the u.am member, which is the one LTE_AM writes to.
    d->rlc_Config.choice = 0;
    d->logicalChannelIdentity_present = 1;
    d->logicalChannelIdentity = 3;
    d->logicalChannelConfig_present = 1;
    // The LTE_LC setters write inside this optional part, so it has to be marked present here for
    // their fields to count.
    d->logicalChannelConfig.ul_SpecificParameters_present = 1;
    d->logicalChannelConfig.ul_SpecificParameters.priority = 9;
    d->logicalChannelConfig.ul_SpecificParameters.logicalChannelGroup_present = 1;
}

// Builds a Reader from a setter, which puts the list index into one field, and a getter, which
// picks the resulting parameter. Both are captured by copy, because the closure is stored in the
// case table and outlives this call.
Reader
lte_reader(std::function<void(LteRrc_DRB_ToAddMod *, uint32_t)> set,
           std::function<double(const RbParams &)> get)
{
    return [set, get](uint32_t i, double *v) {
        // A new message per call, so that nothing set for one index carries over to the next.
        Value<LteRrc_DRB_ToAddMod> d(asn1_type_lte_rrc_DRB_ToAddMod);
        lte_base(d.v);
        set(d.v, i);
        DrbFillArgs a{};
        RbParams p;
        // The getter runs whatever the result is. For a refused index the test looks at r alone
        // and ignores the value.
        int r = fill_rbp_from_drb_add(&p, d.v, &a, nullptr);
        *v = get(p);
        return r;
    };
}

// For fields where the reader stores 0 to mean infinity: 0 becomes INFINITY to agree with
// spelled(), other values pass unchanged. Used for poll PDU, poll byte and discard timer, not for
// lists where 0 is a real value.
double
inf0(double x)
{
    return x == 0 ? INFINITY : x;
}

// The bit rate keeps its special cases in a mode, not in the rate. Infinity maps to INFINITY and
// none to 0, the number a name like kBps0 spells; in the remaining modes the rate itself counts.
double
pbr(const RbParams &p)
{
    return p.pbr.mode == RB_PBR_INFINITY ? INFINITY : p.pbr.mode == RB_PBR_NONE ? 0 : p.pbr.rate;
}

// ---- NR: an RLC-BearerConfig (AM DRB) and its DRB-ToAddMod

void
nr_base(NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *d)
{
    c->logicalChannelIdentity = 4;
    c->servedRadioBearer_present = 1;
    c->servedRadioBearer.choice = 1;
    // The same identity as d->drb_Identity below, so that the RLC bearer and the DRB describe one
    // radio bearer.
    c->servedRadioBearer.u.drb_Identity = 1;
    c->rlc_Config_present = 1;
    // Choice 0 goes with u.am, the member the NR_AM setters write to.
    c->rlc_Config.choice = 0;
    c->mac_LogicalChannelConfig_present = 1;
    c->mac_LogicalChannelConfig.ul_SpecificParameters_present = 1;
    c->mac_LogicalChannelConfig.ul_SpecificParameters.priority = 9;
    c->mac_LogicalChannelConfig.ul_SpecificParameters.logicalChannelGroup_present = 1;
    d->cnAssociation_present = 1;
    d->cnAssociation.choice = 0;
    d->cnAssociation.u.eps_BearerIdentity = 5;
    d->drb_Identity = 1;
    d->pdcp_Config_present = 1;
    d->pdcp_Config.drb_present = 1;
    // Marked present for all NR cases. nr_discard_timer then sets the index, while
    // nr_discard_timer_ext leaves this field in place and adds the extension beside it.
    d->pdcp_Config.drb.discardTimer_present = 1;
    d->pdcp_Config.drb.pdcp_SN_SizeUL_present = 1;
    d->pdcp_Config.drb.pdcp_SN_SizeDL_present = 1;
}

// The NR counterpart of lte_reader. The parameters come from two messages filled together, so the
// setter receives both and touches the one that holds its field.
Reader
nr_reader(std::function<void(NrRrc_RLC_BearerConfig *, NrRrc_DRB_ToAddMod *, uint32_t)> set,
          std::function<double(const RbParams &)> get)
{
    return [set, get](uint32_t i, double *v) {
        Value<NrRrc_RLC_BearerConfig> c(asn1_type_nr_rrc_RLC_BearerConfig);
        Value<NrRrc_DRB_ToAddMod> d(asn1_type_nr_rrc_DRB_ToAddMod);
        nr_base(c.v, d.v);
        set(c.v, d.v, i);
        DrbFillArgs a{};
        RbParams p;
        int r = fill_rbp_from_drb_add_nr(&p, d.v, &a, c.v, nullptr, false);
        *v = get(p);
        return r;
    };
}

// The argument is pasted in as a member path, so it may be dotted: LTE_AM(ul_AM_RLC.pollPDU)
// assigns i to d->rlc_Config.u.am.ul_AM_RLC.pollPDU. The macros below work the same way.
#define LTE_AM(field) [](LteRrc_DRB_ToAddMod *d, uint32_t i) { d->rlc_Config.u.am.field = i; }
#define LTE_LC(field)                                            \
    [](LteRrc_DRB_ToAddMod *d, uint32_t i) {                     \
        d->logicalChannelConfig.ul_SpecificParameters.field = i; \
    }
#define NR_AM(field)                                                  \
    [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *, uint32_t i) { \
        c->rlc_Config.u.am.field = i;                                 \
    }
#define NR_LC(field)                                                  \
    [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *, uint32_t i) { \
        c->mac_LogicalChannelConfig.ul_SpecificParameters.field = i;  \
    }
// The expression must refer to the parameters as p, the name the lambda gives them. Integer fields
// are converted to double on return.
#define GET(expr) [](const RbParams &p) -> double { return expr; }

class EnumList : public ::testing::TestWithParam<EnumCase>
{
};

// Walks the enumeration from index 0 and compares what the reader gives for each index with the
// number its name spells. Names starting with "spare" must make the reader return -1 and are left
// out of the count.
TEST_P(EnumList, MatchesTheModule)
{
    const EnumCase &c = GetParam();
    // Stops the case here, before a null type can reach the encoder.
    ASSERT_NE(c.type, nullptr);
    int items = 0;
    // The loop has no bound of its own; it ends at the first index without a name, so the spares
    // are covered as well.
    for (uint32_t i = 0;; i++) {
        std::string name = item_name(c.type, i);
        if (name.empty())
            break;
        // A start value that no item name spells, so a reader that left v untouched would fail the
        // comparison.
        double v = -12345;
        int r = c.read(i, &v);
        // Tested before the number is parsed, because "spare3" would otherwise spell 3. The loop
        // goes on afterwards, so later items are still checked.
        if (name.compare(0, 5, "spare") == 0) {
            EXPECT_EQ(r, -1) << name;
            continue;
        }
        items++;
        EXPECT_EQ(r, 0) << name;
        double want = spelled(name);
        // Infinity gets its own check because EXPECT_DOUBLE_EQ tolerates a distance of 4 ULPs, and
        // the largest finite double is right next to infinity.
        if (std::isinf(want))
            EXPECT_TRUE(std::isinf(v)) << name << " read as " << v;
        else
            EXPECT_DOUBLE_EQ(v, want) << name;
    }
    // Guards against a walk that ends early: if the first name could not be encoded, no item would
    // be compared and the case would pass without this count.
    EXPECT_EQ(items, c.items);
}

const EnumCase kCases[] = {
        {"lte_t_poll_retransmit", asn1_type_lte_rrc_T_PollRetransmit, 59,
         lte_reader(LTE_AM(ul_AM_RLC.t_PollRetransmit), GET(p.rlc.t_poll_retransmit))},
        {"lte_poll_pdu", asn1_type_lte_rrc_PollPDU, 8,
         lte_reader(LTE_AM(ul_AM_RLC.pollPDU), GET(inf0(p.rlc.poll_pdu)))},
        {"lte_poll_pdu_v1310", asn1_type_lte_rrc_PollPDU_v1310, 8,
         lte_reader(
                 [](LteRrc_DRB_ToAddMod *d, uint32_t i) {
                     d->rlc_Config_v1310_present = 1;
                     d->rlc_Config_v1310.pollPDU_v1310_present = 1;
                     // The expected number comes from the v1310 list but is read from the same
                     // rlc.poll_pdu as the plain pollPDU, so the case also shows that the
                     // extension takes precedence over the AM config.
                     d->rlc_Config_v1310.pollPDU_v1310 = i;
                 },
                 GET(p.rlc.poll_pdu))},
        {"lte_poll_byte", asn1_type_lte_rrc_PollByte, 15,
         lte_reader(LTE_AM(ul_AM_RLC.pollByte), GET(inf0(p.rlc.poll_byte)))},
        {"lte_poll_byte_r14", asn1_type_lte_rrc_PollByte_r14, 32,
         lte_reader(
                 [](LteRrc_DRB_ToAddMod *d, uint32_t i) {
                     d->rlc_Config_v1430_present = 1;
                     // Choice 1 goes with u.setup, where the index is written on the next line.
                     d->rlc_Config_v1430.choice = 1;
                     d->rlc_Config_v1430.u.setup.pollByte_r14 = i;
                 },
                 GET(p.rlc.poll_byte))},
        {"lte_max_retx", component(asn1_type_lte_rrc_UL_AM_RLC, "maxRetxThreshold"), 8,
         lte_reader(LTE_AM(ul_AM_RLC.maxRetxThreshold), GET(p.rlc.max_retx_threshold))},
        {"lte_t_reordering", asn1_type_lte_rrc_T_Reordering, 32,
         lte_reader(LTE_AM(dl_AM_RLC.t_Reordering), GET(p.rlc.t_reassembly))},
        {"lte_t_reordering_ext", asn1_type_lte_rrc_T_ReorderingExt_r17, 2,
         lte_reader(
                 [](LteRrc_DRB_ToAddMod *d, uint32_t i) {
                     d->rlc_Config_v1700_present = 1;
                     d->rlc_Config_v1700.t_ReorderingExt_r17.choice = 1;
                     // Here the setup member is the enumeration index itself, not a structure. The
                     // result lands in t_reassembly, the field that also holds the plain LTE
                     // t-Reordering.
                     d->rlc_Config_v1700.t_ReorderingExt_r17.u.setup = i;
                 },
                 GET(p.rlc.t_reassembly))},
        {"lte_t_status_prohibit", asn1_type_lte_rrc_T_StatusProhibit, 62,
         lte_reader(LTE_AM(dl_AM_RLC.t_StatusProhibit), GET(p.rlc.t_status_prohibit))},
        {"lte_discard_timer", component(asn1_type_lte_rrc_PDCP_Config, "discardTimer"), 8,
         lte_reader([](LteRrc_DRB_ToAddMod *d, uint32_t i) { d->pdcp_Config.discardTimer = i; },
                    GET(inf0(p.pdcp.discard_timer)))},
        {"lte_pbr",
         component(asn1_type_lte_rrc_LogicalChannelConfig,
                   "ul-SpecificParameters.prioritisedBitRate"),
         11, lte_reader(LTE_LC(prioritisedBitRate), GET(pbr(p)))},
        {"lte_bucket",
         component(asn1_type_lte_rrc_LogicalChannelConfig,
                   "ul-SpecificParameters.bucketSizeDuration"),
         6, lte_reader(LTE_LC(bucketSizeDuration), GET(p.pbr.duration))},

        {"nr_t_poll_retransmit", asn1_type_nr_rrc_T_PollRetransmit, 63,
         nr_reader(NR_AM(ul_AM_RLC.t_PollRetransmit), GET(p.rlc.t_poll_retransmit))},
        {"nr_poll_pdu", asn1_type_nr_rrc_PollPDU, 24,
         nr_reader(NR_AM(ul_AM_RLC.pollPDU), GET(inf0(p.rlc.poll_pdu)))},
        {"nr_poll_byte", asn1_type_nr_rrc_PollByte, 44,
         nr_reader(NR_AM(ul_AM_RLC.pollByte), GET(inf0(p.rlc.poll_byte)))},
        {"nr_max_retx", component(asn1_type_nr_rrc_UL_AM_RLC, "maxRetxThreshold"), 8,
         nr_reader(NR_AM(ul_AM_RLC.maxRetxThreshold), GET(p.rlc.max_retx_threshold))},
        {"nr_t_reassembly", asn1_type_nr_rrc_T_Reassembly, 31,
         nr_reader(NR_AM(dl_AM_RLC.t_Reassembly), GET(p.rlc.t_reassembly))},
        {"nr_t_reassembly_ext", asn1_type_nr_rrc_T_ReassemblyExt_r17, 8,
         nr_reader(
                 [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *, uint32_t i) {
                     c->rlc_Config_v1700_present = 1;
                     // Both the outer extension and this inner field carry a presence flag, and
                     // both are set before the index counts.
                     c->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17_present = 1;
                     c->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17 = i;
                 },
                 GET(p.rlc.t_reassembly))},
        {"nr_t_status_prohibit", asn1_type_nr_rrc_T_StatusProhibit, 62,
         nr_reader(NR_AM(dl_AM_RLC.t_StatusProhibit), GET(p.rlc.t_status_prohibit))},
        {"nr_t_status_prohibit_v1610", asn1_type_nr_rrc_T_StatusProhibit_v1610, 4,
         nr_reader(
                 [](NrRrc_RLC_BearerConfig *c, NrRrc_DRB_ToAddMod *, uint32_t i) {
                     c->rlc_Config_v1610_present = 1;
                     c->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610_present = 1;
                     c->rlc_Config_v1610.dl_AM_RLC_v1610.t_StatusProhibit_v1610 = i;
                 },
                 GET(p.rlc.t_status_prohibit))},
        {"nr_pbr",
         component(asn1_type_nr_rrc_LogicalChannelConfig,
                   "ul-SpecificParameters.prioritisedBitRate"),
         16, nr_reader(NR_LC(prioritisedBitRate), GET(pbr(p)))},
        {"nr_bucket",
         component(asn1_type_nr_rrc_LogicalChannelConfig,
                   "ul-SpecificParameters.bucketSizeDuration"),
         9, nr_reader(NR_LC(bucketSizeDuration), GET(p.pbr.duration))},
        {"nr_discard_timer", component(asn1_type_nr_rrc_PDCP_Config, "drb.discardTimer"), 16,
         nr_reader([](NrRrc_RLC_BearerConfig *, NrRrc_DRB_ToAddMod *d,
                      uint32_t i) { d->pdcp_Config.drb.discardTimer = i; },
                   GET(inf0(p.pdcp.discard_timer)))},
        {"nr_discard_timer_ext", asn1_type_nr_rrc_DiscardTimerExt_r16, 6,
         nr_reader(
                 [](NrRrc_RLC_BearerConfig *, NrRrc_DRB_ToAddMod *d, uint32_t i) {
                     d->pdcp_Config.discardTimerExt_r16_present = 1;
                     d->pdcp_Config.discardTimerExt_r16.choice = 1;
                     // The ordinary discardTimer is still present from nr_base, so the spelled
                     // number comes out only if the extension overrides it.
                     d->pdcp_Config.discardTimerExt_r16.u.setup = i;
                 },
                 GET(p.pdcp.discard_timer))},
};

// PDCP t-Reordering and the MRB's: out-of-list indexes read as "none"
// rather than failing, so they get a reader that reports -1 for "none".
const EnumCase kNoneCases[] = {
        {"nr_pdcp_t_reordering", component(asn1_type_nr_rrc_PDCP_Config, "t-Reordering"), 36,
         nr_reader(
                 [](NrRrc_RLC_BearerConfig *, NrRrc_DRB_ToAddMod *d, uint32_t i) {
                     // This timer sits directly in pdcp_Config, not in its drb part, and nr_base
                     // does not set it, so its presence flag is set here.
                     d->pdcp_Config.t_Reordering_present = 1;
                     d->pdcp_Config.t_Reordering = i;
                 },
                 GET(p.pdcp.t_reordering))},
        {"nr_mrb_t_reordering",
         component(asn1_type_nr_rrc_MRB_PDCP_ConfigBroadcast_r17, "t-Reordering-r17"), 8,
         [](uint32_t i, double *v) {
             // Written out by hand because the MRB reader takes other messages and another
             // argument struct than nr_reader supplies.
             Value<NrRrc_MRB_PDCP_ConfigBroadcast_r17> pc(
                     asn1_type_nr_rrc_MRB_PDCP_ConfigBroadcast_r17);
             NrRrc_MRB_RLC_ConfigBroadcast_r17 rc{};
             rc.logicalChannelIdentity_r17 = 4;
             pc->t_Reordering_r17_present = 1;
             pc->t_Reordering_r17 = i;
             MrbFillArgs a{};
             RbParams p;
             // The result goes back unchanged, and the test expects 0 even for a spare index.
             int r = fill_rbp_from_mrb(&p, pc.v, &rc, &a);
             *v = p.pdcp.t_reordering;
             return r;
         }},
};

INSTANTIATE_TEST_SUITE_P(RbRrc, EnumList, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EnumCase> &i) {
                             // Becomes the suffix of the test name, so case names must be unique
                             // within a table and use only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// A suite of its own, since a TEST_P body runs for all the cases instantiated on its fixture and
// these need a different rule for spares.
class EnumListNone : public ::testing::TestWithParam<EnumCase>
{
};

TEST_P(EnumListNone, MatchesTheModule)
{
    const EnumCase &c = GetParam();
    ASSERT_NE(c.type, nullptr);
    int items = 0;
    for (uint32_t i = 0;; i++) {
        std::string name = item_name(c.type, i);
        if (name.empty())
            break;
        double v = -12345;
        // Checked before the spare test, so success is required for spares and real items alike.
        EXPECT_EQ(c.read(i, &v), 0) << name;
        if (name.compare(0, 5, "spare") == 0) {
            // The -1 is the stored t_reordering itself, which both readers copy to v as it is.
            EXPECT_EQ(v, -1) << name;
            continue;
        }
        items++;
        EXPECT_DOUBLE_EQ(v, spelled(name)) << name;
    }
    EXPECT_EQ(items, c.items);
}

INSTANTIATE_TEST_SUITE_P(RbRrc, EnumListNone, ::testing::ValuesIn(kNoneCases),
                         [](const ::testing::TestParamInfo<EnumCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
