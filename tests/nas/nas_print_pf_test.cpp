// NAS printers of TFTs, traffic flow aggregates, QoS rules, mapped EPS bearer
// contexts (TS 24.008 10.5.6.12, TS 24.501 9.11.4.8, 9.11.4.13) and UE
// policies (TS 24.501 D.6.2, D.6.3; TS 24.526 5.2). Octets written out by
// hand from those clauses; every value a private copy of exactly its
// octets, so that ASan sees a read past it; the indent checked restored.
#include "nas_ie_print_util.h"

#include "nas/nas_encode.h"

using namespace trace_test;

namespace
{

using PfPrint = IePrinter;

// Table test: a case's octets go through one printer and the complete text is compared, so
// wording, indentation and the final newline all count. The printers write while they walk the
// value, so a malformed value still yields the lines decoded before the fault, followed by an
// error line with the whole value in hex. The TFT printer can add two such lines, one from the
// walker of the TFT and one from the IE level around it.
TEST_F(PfPrint, WholeTexts)
{
    // A row holds the printer, the name shown as title, the octets, the direction and the expected
    // text. Direction 0 is the value from the UE and changes the output: the QoS rule ending in
    // 0x49 gets a segregation line before QFI 9, while the rule sent with direction 1 has none. To
    // trace a first octet, take 0x31 in the aggregate case: the top three bits 001 give operation
    // 1, the next bit gives E = 1 and the low four bits give one filter. The filter length 7 then
    // covers the port range (5 octets) and the protocol (2 octets).
    const PrintCase cases[] = {
            // delete existing TFT: the operation only
            {nas_print_tft,
             "Traffic Flow Template",
             {0x40},
             1,
             "Traffic Flow Template:\n"
             "  TFT operation code = 2 (delete existing TFT)\n"
             "  E = 0 (parameters list is not included)\n"
             "  Number of packet filters = 0\n"},
            // ... with a second octet: the walker's error, then the IE's
            {nas_print_tft,
             "Traffic Flow Template",
             {0x40, 0x00},
             1,
             "Traffic Flow Template:\n"
             "  TFT operation code = 2 (delete existing TFT)\n"
             "  E = 0 (parameters list is not included)\n"
             "  Number of packet filters = 0\n"
             "  Error detected, abort decoding: 0x4000\n"
             "  Invalid IE content, aborting decoding: 0x4000\n"},
            // create, one filter: remote port range and protocol; then an
            // authorization token in the parameters list
            {nas_print_tft,
             "Traffic flow aggregate",
             {0x31, 0x31, 0x0A, 0x07, 0x51, 0x03, 0xE8, 0x07, 0xD0, 0x30, 0x11, 0x01, 0x02, 0xAB,
              0xCD},
             0,
             "Traffic flow aggregate:\n"
             "  TFT operation code = 1 (create new TFT)\n"
             "  E = 1 (parameters list is included)\n"
             "  Number of packet filters = 1\n"
             "  Packet filter identifier = 1\n"
             "    Packet filter direction = 3 (bidirectional)\n"
             "    Packet filter evaluation precedence = 10\n"
             "    Remote port range = [1000;2000]\n"
             "    Protocol identifier/Next header = 17\n"
             "  Authorization Token = 0xabcd\n"},
            // match-all is not a TFT component: shown with the rest of the filter
            {nas_print_tft,
             "Traffic Flow Template",
             {0x21, 0x12, 0x05, 0x02, 0x01, 0x30},
             1,
             "Traffic Flow Template:\n"
             "  TFT operation code = 1 (create new TFT)\n"
             "  E = 0 (parameters list is not included)\n"
             "  Number of packet filters = 1\n"
             "  Packet filter identifier = 2\n"
             "    Packet filter direction = 1 (downlink only)\n"
             "    Packet filter evaluation precedence = 5\n"
             "    Packet filter component 0x01 = 0x30\n"},
            // unknown operation 0 and delete filters 3 and 7
            {nas_print_tft,
             "Traffic Flow Template",
             {0x01, 0x05},
             1,
             "Traffic Flow Template:\n"
             "  TFT operation code = 0 (ignore this IE)\n"
             "  E = 0 (parameters list is not included)\n"
             "  Number of packet filters = 1\n"
             "  Unknown operation code, abort decoding: 0x0105\n"
             "  Invalid IE content, aborting decoding: 0x0105\n"},
            {nas_print_tft,
             "Traffic Flow Template",
             {0xA2, 0x03, 0x07},
             1,
             "Traffic Flow Template:\n"
             "  TFT operation code = 5 (delete packet filters from existing TFT)\n"
             "  E = 0 (parameters list is not included)\n"
             "  Number of packet filters = 2\n"
             "  Packet filter identifier = 3\n"
             "  Packet filter identifier = 7\n"},
            // a filter whose contents run past the value
            {nas_print_tft,
             "Traffic Flow Template",
             {0x21, 0x12, 0x05, 0x09, 0x30, 0x11},
             1,
             "Traffic Flow Template:\n"
             "  TFT operation code = 1 (create new TFT)\n"
             "  E = 0 (parameters list is not included)\n"
             "  Number of packet filters = 1\n"
             "  Packet filter identifier = 2\n"
             "    Packet filter direction = 1 (downlink only)\n"
             "    Packet filter evaluation precedence = 5\n"
             "  Error detected, abort decoding: 0x211205093011\n"
             "  Invalid IE content, aborting decoding: 0x211205093011\n"},
            // the default QoS rule 1 of QFI 9 with a match-all filter, from the UE
            {nas_print_qos_rules,
             "Requested QoS rules",
             {0x01, 0x00, 0x06, 0x31, 0x3F, 0x01, 0x01, 0xFF, 0x49},
             0,
             "Requested QoS rules:\n"
             "  QoS rule 1:\n"
             "    QoS rule identifier = 1\n"
             "    Rule operation code = 1 (create new QoS rule)\n"
             "    DQR = 1 (the QoS rule is the default QoS rule)\n"
             "    Number of packet filters = 1\n"
             "    Packet filter identifier = 15\n"
             "      Packet filter direction = 3 (bidirectional)\n"
             "      Match-all\n"
             "    QoS rule precedence = 255\n"
             "    Segregation = requested\n"
             "    QFI = 9\n"},
            // deleting rule 3, then a rule with a MAC range and a C-TAG
            {nas_print_qos_rules,
             "Authorized QoS rules",
             {0x03, 0x00, 0x01, 0x40, 0x04, 0x00, 0x15, 0x21, 0x25, 0x10, 0x88, 0x02, 0,    0,
              0,    0,    1,    0x02, 0,    0,    0,    0,    0x0F, 0x83, 0x00, 0x64, 0x0A, 0x05},
             1,
             "Authorized QoS rules:\n"
             "  QoS rule 1:\n"
             "    QoS rule identifier = 3\n"
             "    Rule operation code = 2 (delete existing QoS rule)\n"
             "    DQR = 0 (the QoS rule is not the default QoS rule)\n"
             "    Number of packet filters = 0\n"
             "  QoS rule 2:\n"
             "    QoS rule identifier = 4\n"
             "    Rule operation code = 1 (create new QoS rule)\n"
             "    DQR = 0 (the QoS rule is not the default QoS rule)\n"
             "    Number of packet filters = 1\n"
             "    Packet filter identifier = 5\n"
             "      Packet filter direction = 2 (uplink only)\n"
             "      Destination MAC address range = "
             "[02:00:00:00:00:01;02:00:00:00:00:0f]\n"
             "      802.1Q C-TAG VID = 100\n"
             "    QoS rule precedence = 10\n"
             "    QFI = 5\n"},
            // a rule length past the value
            {nas_print_qos_rules,
             "Authorized QoS rules",
             {0x01, 0x00, 0x09, 0x40},
             1,
             "Authorized QoS rules:\n"
             "  QoS rule 1:\n"
             "    QoS rule identifier = 1\n"
             "  Invalid IE content, aborting decoding: 0x01000940\n"},
            // mapped context 5: create with EPS QoS (QCI 9) and APN-AMBR
            {nas_print_mapped_eps_bearer_contexts,
             "Mapped EPS bearer contexts",
             {0x50, 0x00, 0x08, 0x72, 0x01, 0x01, 0x09, 0x04, 0x02, 0xFE, 0xFE},
             1,
             "Mapped EPS bearer contexts:\n"
             "  Mapped EPS bearer context 1:\n"
             "    EPS bearer identity = 5\n"
             "    Operation code = 1 (create new EPS bearer)\n"
             "    E = 1 (parameters list is included)\n"
             "    Number of EPS parameters = 2\n"
             "    Mapped EPS QoS parameters:\n"
             "      QCI = 9\n"
             "    APN-AMBR:\n"
             "      APN-AMBR for downlink = 8640000 bits\n"
             "      APN-AMBR for uplink = 8640000 bits\n"},
            // parameter 2 of 9 octets instead of 10
            {nas_print_mapped_eps_bearer_contexts,
             "Mapped EPS bearer contexts",
             {0x60, 0x00, 0x0C, 0xC1, 0x02, 0x09, 1, 0, 1, 0, 1, 1, 0, 1, 0},
             1,
             "Mapped EPS bearer contexts:\n"
             "  Mapped EPS bearer context 1:\n"
             "    EPS bearer identity = 6\n"
             "    Operation code = 3 (modify existing EPS bearer)\n"
             "    E = 0 (extension of previously provided parameters list)\n"
             "    Number of EPS parameters = 1\n"
             "    Mapped extended EPS QoS parameters:\n"
             "  Invalid IE content, aborting decoding: 0x60000cc10209010001000101000100\n"},
            // delete context 7, and a TFT parameter; a parameter past the context
            {nas_print_mapped_eps_bearer_contexts,
             "Mapped EPS bearer contexts",
             {0x70, 0x00, 0x01, 0x80, 0x50, 0x00, 0x04, 0x41, 0x03, 0x01, 0x40},
             1,
             "Mapped EPS bearer contexts:\n"
             "  Mapped EPS bearer context 1:\n"
             "    EPS bearer identity = 7\n"
             "    Operation code = 2 (delete existing EPS bearer)\n"
             "    E = 0\n"
             "    Number of EPS parameters = 0\n"
             "  Mapped EPS bearer context 2:\n"
             "    EPS bearer identity = 5\n"
             "    Operation code = 1 (create new EPS bearer)\n"
             "    E = 0 (parameters list is not included)\n"
             "    Number of EPS parameters = 1\n"
             "    Traffic flow template:\n"
             "      TFT operation code = 2 (delete existing TFT)\n"
             "      E = 0 (parameters list is not included)\n"
             "      Number of packet filters = 0\n"},
            {nas_print_mapped_eps_bearer_contexts,
             "Mapped EPS bearer contexts",
             {0x50, 0x00, 0x03, 0x41, 0x03, 0x05},
             1,
             "Mapped EPS bearer contexts:\n"
             "  Mapped EPS bearer context 1:\n"
             "    EPS bearer identity = 5\n"
             "    Operation code = 1 (create new EPS bearer)\n"
             "    E = 0 (parameters list is not included)\n"
             "    Number of EPS parameters = 1\n"
             "  Invalid IE content, aborting decoding: 0x500003410305\n"},
    };
    // The expectations are non-fatal, so one wrong case does not hide the results of the rows
    // after it.
    for (const PrintCase &c : cases) {
        // All rows share the same expectation line, so the octets of the row are attached to a
        // failure to tell which one broke. The trace lasts until the end of the iteration.
        SCOPED_TRACE(to_hex(c.value.data(), c.value.size()));
        // Headings such as "QoS rule 1" count positions in the value and are not identifiers: the
        // first rule of the MAC range case is "QoS rule 1" with identifier 3. That case's second
        // rule has length 0x15 = 21, made of the operation octet, the filter header and its length
        // (2), 16 octets of components, the precedence and the QFI octet.
        EXPECT_EQ(run(c.fn, c.name, c.value, c.dir), c.text);
    }
}

// Covers two functions that are called directly and not through the IE printer signature: the TFT
// printer that writes to a log, and the MAC range helper, whose return value matters as well as
// its text.
TEST_F(PfPrint, TftToLogAndMacRange)
{
    // The captured text belongs to the fixture, so it is emptied first; the comparison below must
    // see nothing but what the log call wrote.
    out.clear();
    const uint8_t del[] = {0x40};
    // The 4 comes out as four leading spaces on each line. No title line is written here, unlike
    // with the IE printer, so a caller has to supply its own heading.
    nas_print_tft_to_log(log, 4, del, 1);
    EXPECT_EQ(out.text(), "    TFT operation code = 2 (delete existing TFT)\n"
                          "    E = 0 (parameters list is not included)\n"
                          "    Number of packet filters = 0\n");
    // Two MAC addresses back to back, low end first. They differ in the last octet, 5 against 6,
    // so swapped or repeated ends would show in the text.
    const uint8_t mac[12] = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6};
    // The text comes back from with_ctx, so the helper's own result is carried out through this
    // captured variable. It has to be checked in a later statement, after the lambda has run. The
    // start value 0 matches neither expected result.
    int r = 0;
    // Eleven octets are one short of two addresses. The helper must refuse them before it writes
    // anything: an empty text together with -1, not one address and then a failure.
    EXPECT_EQ(with_ctx([&](NasPrintCtx *ctx) { r = nas_print_mac_range(ctx, 0, mac, 11); }), "");
    EXPECT_EQ(r, -1);
    // With 0 as second argument the range is labelled as source. The uplink filter in the table
    // test above prints the same kind of range as destination.
    EXPECT_EQ(with_ctx([&](NasPrintCtx *ctx) { r = nas_print_mac_range(ctx, 0, mac, 12); }),
              "Source MAC address range = [00:01:02:03:04:05;00:01:02:03:04:06]\n");
    // On success the result is the 12 octets that the two addresses take up.
    EXPECT_EQ(r, 12);
}

/// A UE policy section management list of one sublist (PLMN 001/01) with one
/// instruction (UPSC 1) holding one part of @p type and @p contents.
std::vector<uint8_t>
policy_list(uint8_t type, const std::vector<uint8_t> &contents)
{
    // The lists are built from the inside out, because an outer length needs the finished size of
    // what it encloses. A length is two octets, high one first, and does not count itself. Here it
    // covers the type octet and the contents: 15 octets of contents give 0x0010, and the part
    // becomes 18 octets long.
    std::vector<uint8_t> part = {(uint8_t)((contents.size() + 1) >> 8),
                                 (uint8_t)(contents.size() + 1), type};
    part.insert(part.end(), contents.begin(), contents.end());
    // The instruction length covers the two UPSC octets and the part. For the 18 octet part that
    // is 20 (0x0014), and the instruction takes 22 octets.
    std::vector<uint8_t> ins = {(uint8_t)((part.size() + 2) >> 8), (uint8_t)(part.size() + 2), 0,
                                1};
    ins.insert(ins.end(), part.begin(), part.end());
    // The sublist length covers the three PLMN octets and the instruction: 22 + 3 = 25, for 27
    // octets in total. The PLMN digits are stored with swapped nibbles, so 00 F1 10 reads as MCC
    // 001 and MNC 01, with F filling the unused third MNC digit.
    std::vector<uint8_t> sub = {(uint8_t)((ins.size() + 3) >> 8), (uint8_t)(ins.size() + 3), 0x00,
                                0xF1, 0x10};
    sub.insert(sub.end(), ins.begin(), ins.end());
    return sub;
}

// A printf format whose arguments are, in order, the length of the whole value, the part length,
// the part type and the type name. The blanks at the end of the MNC and "contents:" lines belong
// to the expected text; an editor that strips trailing spaces inside the literal would break the
// comparisons.
const char *const list_head = "  UE policy section management list:\n"
                              "  Length: %d\n"
                              "  UE policy section management sublist (PLMN 1):\n"
                              "    MCC = 001\n"
                              "    MNC = 01 \n"
                              "    Instruction 1:\n"
                              "      UPSC: 1\n"
                              "      UE policy part 1\n"
                              "        UE policy part contents length: %d\n"
                              "        UE policy part type: %d (%s)\n"
                              "        UE policy part contents: \n";

// Fills in the lines shared by the lists from policy_list, so that a test spells out just the part
// contents. The part length includes the type octet, hence callers pass the size of the contents
// plus one.
std::string
head(size_t len, size_t part_len, int type, const char *name)
{
    char s[1024];
    // The casts are needed because %d reads an int from the variable arguments, while size_t may
    // be wider. The filled-in text is well below the buffer size, so nothing is cut off.
    snprintf(s, sizeof s, list_head, (int)len, (int)part_len, type, name);
    return s;
}

// Runs the list printer on a complete URSP part, on an ANDSP part, on an unknown route component
// and on two bad sublist lengths. The nested lengths of the URSP rule have to agree: the route
// contents are 2 octets, the route is 1 + 2 + 2 = 5, the route list is 2 + 5 = 7, and the rule is
// 1 + 2 + 1 + 2 + 7 = 13 (0x0D).
TEST_F(PfPrint, UePolicyList)
{
    // one URSP rule: precedence 1, match-all, one route of precedence 1, SSC mode 1
    std::vector<uint8_t> ursp = {0x00, 0x0D, 0x01, 0x00, 0x01, 0x01, 0x00, 0x07,
                                 0x00, 0x05, 0x01, 0x00, 0x02, 0x01, 0x01};
    std::vector<uint8_t> v = policy_list(1, ursp);
    // The first length shown is that of the whole value, 27 here, and the part length is 16, one
    // more than the contents because of the type octet.
    EXPECT_EQ(run(nas_print_ue_policy_section_list, "UE policy section management list", v),
              head(v.size(), ursp.size() + 1, 1, "URSP") +
                      "        URSP rule 1\n"
                      "          Length of URSP rule: 13 \n"
                      "          Precedence value of URSP rule: 1 \n"
                      "          Length of traffic descriptor: 1 \n"
                      "          Traffic descriptor:\n"
                      "            Match-all\n"
                      "          Length of route selection descriptor list: 7 \n"
                      "          Route selection descriptor list:\n"
                      "            Route selection descriptor 1\n"
                      "              Length of route selection descriptor: 5 \n"
                      "              Precedence value of route selection descriptor: 1\n"
                      "              Length of route selection descriptor contents: 2 \n"
                      "              Route selection descriptor components:\n"
                      "                SSC mode = 1 (1)\n");
    // ANDSP: the contents as one hex line
    v = policy_list(2, {0xDE, 0xAD, 0x01});
    // Three octets of contents give part length 4. The dump is bare hex without the 0x that the
    // error lines of the other printers carry.
    EXPECT_EQ(run(nas_print_ue_policy_section_list, "UE policy section management list", v),
              head(v.size(), 4, 2, "ANDSP") + "        dead01\n");
    // a route component of type 0x20
    std::vector<uint8_t> bad = ursp;
    // Index 13 is the type octet of the single route component, after the rule header, the traffic
    // descriptor and the route's own lengths and precedence. The size stays the same, so all
    // enclosing lengths remain right and the type alone causes the failure.
    bad[13] = 0x20;
    v = policy_list(1, bad);
    std::string t = run(nas_print_ue_policy_section_list, "UE policy section management list", v);
    // Only the end of the text is checked. The error is reported once where the component is read
    // and twice more at the outer indent, so the deep indentation must have been undone on the way
    // out. The full text is printed if the search fails.
    EXPECT_NE(t.find("Route selection descriptor components:\n"
                     "                Route selection descriptor component not implemented\n"
                     "  Dump error\n  Dump UE policy management list error\n"),
              std::string::npos)
            << t;
    // a sublist of length 2, and one that runs past the value
    EXPECT_EQ(run(nas_print_ue_policy_section_list, "L", {0x00, 0x02, 0x00, 0xF1}),
              "  L:\n  Length: 4\n  UE policy section management sublist (PLMN 1):\n"
              "  Dump UE policy management list error\n");
    // The length 9 is large enough for a PLMN but just three octets follow it. This path gives an
    // extra "Dump error" line, which the length of 2 does not, and in both cases the PLMN digits
    // are not printed.
    EXPECT_EQ(run(nas_print_ue_policy_section_list, "L", {0x00, 0x09, 0x00, 0xF1, 0x10}),
              "  L:\n  Length: 5\n  UE policy section management sublist (PLMN 1):\n"
              "  Dump error\n  Dump UE policy management list error\n");
}

// Every traffic descriptor component of TS 24.526 table 5.2.1, in one rule.
TEST_F(PfPrint, TrafficDescriptorComponents)
{
    // The components follow each other without separators. Many have a size fixed by their type,
    // such as 8 octets after 0x10, while 0x88, 0x90, 0x91 and 0xA0 bring a length octet. One
    // wrongly sized component would therefore shift the reading of all that come after it. The DNN
    // and FQDN hold a second level of lengths, one per label: 0x08 covers 03 "www" 03 "org".
    const std::vector<uint8_t> td = {
            0x10, 198,  51,   100,  0,    255,  255,  255,  0, // IPv4 remote
            0x21, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,    0,    0, 0, 0,
            0,    0,    0,    0,    64,                                    // IPv6
            0x30, 6,    0x50, 0x01, 0xBB, 0x51, 0x1F, 0x40, 0x1F, 0x4F,    // proto, ports
            0x52, 0x0C, 17,   0x00, 0x35,                                  // 3-tuple: proto, port
            0x60, 0x12, 0x34, 0x56, 0x78, 0x70, 0xB8, 0xFC,                // SPI, TOS
            0x80, 0x01, 0x23, 0x45, 0x81, 2,    0,    0,    0,    0,    1, // flow label, MAC
            0x83, 0x00, 0x64, 0x86, 0x05, 0x87, 0x88, 0xB5,            // VID, PCP/DEI, ethertype
            0x88, 0x04, 0x03, 'i',  'm',  's',                         // DNN
            0x90, 0x03, 0x01, 0x08, 0x07,                              // connection capabilities
            0x91, 0x08, 0x03, 'w',  'w',  'w',  0x03, 'o',  'r',  'g', // FQDN
            0xA0, 0x03, 'a',  'p',  'p',                               // OS App Id
            0xA1, 0,    0,    0,    0,    0,    1,    0,    0,    0,    0, 0, 9, // MAC range
    };
    std::string t = with_ctx([&](NasPrintCtx *ctx) {
        int pos = 0;
        // The position is both input and output: it starts at 0 and on success must stand just
        // behind the last component, which shows that the walk used up the descriptor exactly.
        EXPECT_EQ(nas_print_traffic_descriptor(ctx, td.data(), &pos, (int)td.size()), 0);
        EXPECT_EQ(pos, (int)td.size());
    });
    // Some values are split or joined on the way to the text: 0x05 becomes PCP 2 and DEI 1, as the
    // lowest bit is the DEI, and the FQDN labels are joined by a dot. The unknown connection
    // capability 7 gets a line of its own and does not end the walk, unlike an unknown component
    // type.
    EXPECT_EQ(t, "  IPv4 remote address = 198.51.100.0 mask 255.255.255.0\n"
                 "  IPv6 remote address/prefix length = 2001:db8::/64\n"
                 "  Protocol identifier/Next header = 6\n"
                 "  Single remote port = 443\n"
                 "  Remote port range = [8000;8015]\n"
                 "  IP 3 tuple\n"
                 "    Protocol identifier/Next header = 17\n"
                 "    Single remote port = 53\n"
                 "  Security parameter index = 0x12345678\n"
                 "  Type of service/Traffic class = 0xb8 mask 0xfc\n"
                 "  Flow label = 0x12345\n"
                 "  Destination MAC address = 02:00:00:00:00:01\n"
                 "  802.1Q C-TAG VID = 100\n"
                 "  802.1Q S-TAG PCP/DEI = 2/1\n"
                 "  Ethertype = 0x88b5\n"
                 "  DNN = \"ims\"\n"
                 "  Connection capabilities\n"
                 "    Length = 3\n"
                 "    IMS\n"
                 "    Internet\n"
                 "    Unknown connection capability identifier 7\n"
                 "  Destination FQDN = \"www.org\"\n"
                 "  OS App Id = app\n"
                 "  Destination MAC address range = [00:00:00:00:00:01;00:00:00:00:00:09]\n");
    // every prefix of the descriptor either prints or fails, never reads past it
    for (size_t n = 0; n < td.size(); n++) {
        // Lengths from 0 to one less than the full size are tried; the full descriptor has been
        // checked above.
        std::vector<uint8_t> cut(td.begin(), td.begin() + (long)n);
        uint8_t *copy = new uint8_t[n + 1];
        memcpy(copy, cut.data(), n);
        with_ctx([&](NasPrintCtx *ctx) {
            int pos = 0;
            // The result is left unchecked because both outcomes are legitimate: a cut after 9
            // octets ends exactly behind the IPv4 component, while a cut after 5 splits its
            // address.
            nas_print_traffic_descriptor(ctx, copy, &pos, (int)n);
        });
        delete[] copy;
    }
    std::string unk = with_ctx([&](NasPrintCtx *ctx) {
        const uint8_t u[] = {0x01, 0x42};
        int pos = 0;
        // A valid match-all stands before the unknown type 0x42. On failure the position stays at
        // its start value, even though one component was consumed, so a caller can't use it to
        // find the bad octet.
        EXPECT_EQ(nas_print_traffic_descriptor(ctx, u, &pos, 2), -1);
        EXPECT_EQ(pos, 0);
    });
    // Text written before the failure is kept, not withdrawn.
    EXPECT_EQ(unk, "  Match-all\n  Traffic desc component not implemented\n");
}

// A subresult starts with a count of results, not with a length. The 9 octets are the count, three
// for the PLMN, then two for the UPSC, two for the instruction order and one for the cause, 0x6F =
// 111. With the count raised to 2, five more octets would be needed; the printer then stops right
// after the heading, before it shows the PLMN or the one result that is there.
TEST_F(PfPrint, UePolicyResult)
{
    EXPECT_EQ(run(nas_print_ue_policy_section_result, "UE policy section management result",
                  {0x01, 0x00, 0xF1, 0x10, 0x00, 0x01, 0x00, 0x02, 0x6F}),
              "  UE policy section management result:\n"
              "  Length: 9\n"
              "  UE policy section management subresult (PLMN 1):\n"
              "    Number of results 1:\n"
              "    MCC = 001\n"
              "    MNC = 01 \n"
              "    Result 1:\n"
              "      UPSC: 1\n"
              "      Failed instruction order: 2\n"
              "      Cause 111\n");
    // two results announced, one held
    EXPECT_EQ(run(nas_print_ue_policy_section_result, "R",
                  {0x02, 0x00, 0xF1, 0x10, 0x00, 0x01, 0x00, 0x02, 0x6F}),
              "  R:\n  Length: 9\n  UE policy section management subresult (PLMN 1):\n"
              "    Dump UE policy management result error\n");
}

// Prefixes and one-bit changes of every value above through its printer: no
// read past the value (ASan), the indent restored (the fixture).
TEST_F(PfPrint, MangledValuesStayInside)
{
    // Pairs a printer with a starting value, so that the loops below can damage the value without
    // knowing its format.
    struct Seed {
        NasIePrinterFn *fn;
        std::vector<uint8_t> v;
    };
    // One starting value per IE printer, with several nested levels where the format has them, so
    // that a cut or a flipped bit can land in a length, a count, a type or plain contents.
    std::vector<Seed> seeds = {
            {nas_print_tft,
             {0x31, 0x31, 0x0A, 0x07, 0x51, 0x03, 0xE8, 0x07, 0xD0, 0x30, 0x11, 0x01, 0x02, 0xAB,
              0xCD}},
            {nas_print_qos_rules, {0x01, 0x00, 0x06, 0x31, 0x3F, 0x01, 0x01, 0xFF, 0x49, 0x04, 0x00,
                                   0x0A, 0x21, 0x25, 0x06, 0x88, 0x02, 0,    0,    0,    0,    1}},
            {nas_print_mapped_eps_bearer_contexts,
             {0x50, 0x00, 0x0B, 0x73, 0x01, 0x01, 0x09, 0x04, 0x02, 0xFE, 0xFE, 0x03, 0x01, 0x40}},
            {nas_print_ue_policy_section_list,
             policy_list(1, {0x00, 0x0D, 0x01, 0x00, 0x01, 0x01, 0x00, 0x07, 0x00, 0x05, 0x01, 0x00,
                             0x02, 0x01, 0x01})},
            {nas_print_ue_policy_section_result,
             {0x01, 0x00, 0xF1, 0x10, 0x00, 0x01, 0x00, 0x02, 0x6F}},
    };
    int runs = 0;
    for (const Seed &s : seeds) {
        // Prefixes run from the empty value up to and including the undamaged one. The returned
        // text is dropped; these runs depend on the checks made around the printer call.
        for (size_t n = 0; n <= s.v.size(); n++, runs++)
            run(s.fn, "X", std::vector<uint8_t>(s.v.begin(), s.v.begin() + (long)n), 1);
        // Bits are numbered from the most significant bit of the first octet: b = 11 selects octet
        // 1 and mask 0x80 >> 3 = 0x10.
        for (size_t b = 0; b < s.v.size() * 8; b++, runs++) {
            // A fresh copy for each bit keeps the changes from piling up, so a failing run differs
            // from its seed in exactly one bit.
            std::vector<uint8_t> m = s.v;
            m[b / 8] ^= (uint8_t)(0x80 >> (b % 8));
            // The lowest bit of b picks the direction, so neighbouring bits alternate between 0
            // and 1. A given bit is tried in one direction, not in both.
            run(s.fn, "X", m, b & 1);
        }
    }
    // Guards against loops that quietly do nothing, for instance after seeds are removed. The five
    // seeds hold 87 octets, which gives 92 prefixes and 696 bit changes, 788 runs in all.
    EXPECT_GT(runs, 500);
}

} // namespace
