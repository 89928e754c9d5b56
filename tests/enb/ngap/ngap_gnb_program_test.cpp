// The real program with the shipped stand-alone NR configuration and an AMF
// played by the test over the user-space SCTP stack: the gNB association
// comes up and sends its NG Setup Request (TS 38.413 8.7.1) with the
// configured 22-bit gNB identity and the NR cell's tracking area and slice;
// the NG Setup Response sets the association up (logged by the program).
#include "../../network/sctp_env.h"
#include "test_ports.h"
#include "test_program.h"
#include "test_util.h"

#include "common/asn1/ngap.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "network/ap.h"
#include "network/ngap.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

// Runs the built program as a child process and plays its AMF inside the test process, over SCTP
// carried in UDP on loopback. The AMF's listener is opened before the child is spawned, so the
// child finds a peer when it connects. The test then runs its event loop until a first message
// arrives, decodes and checks it, answers on the same association and watches for a further
// message. The wait and the decoding are judged after the child has been stopped, so that its
// captured output can go into the failure text.
extern char **environ;

namespace
{

// The expected identity 0x12345, tracking area code 100 and single slice come from this
// configuration, so editing it can break the checks below.
const std::string kShipped = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";

// Returns the child's pid, or -1 when the spawn fails; the caller has to stop and reap the child.
// There is no PATH search, so argv must hold at least the program's path as its first entry.
pid_t
spawn_program(const std::vector<std::string> &argv, const std::string &out)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: descriptor 1 must already be the output file
    // when it is duplicated onto 2, or stderr would go elsewhere.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> args;
    // The pointers borrow the strings of argv, which outlive the call; the cast is there because
    // posix_spawn takes non-const pointers.
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

} // namespace

TEST(NgGnbProgram, GnbAssociationSetsUp)
{
    const std::string program = norvex_test::program_path();
    if (access(program.c_str(), X_OK) != 0)
        NORVEX_SKIP("the program is not built");
    if (sctp_test::stack_port() <= 0 || !sctp_test::stack())
        NORVEX_SKIP("the user-space SCTP stack could not start");
    sctp_test::Loop loop;
    sctp_test::ServerSide amf;
    // The AMF's SCTP port inside the UDP encapsulation: any number unused here.
    const int amf_port = norvex_test::reserve_port();
    const auto aaddr = sctp_test::loopback(amf_port);
    SctpServer *srv = sctp_server_listen(loop.set, &aaddr, 8, sctp_test::Owner::log_cb,
                                         sctp_test::ServerSide::accept, &amf);
    ASSERT_NE(srv, nullptr);
    const std::string dir = "/tmp/norvex_nggnb_" + std::to_string(getpid()) + "_";
    const std::string log = dir + "gnb.log";
    // Two port numbers meet here: AMF_ADDR carries the AMF's SCTP port, SCTP_REMOTE_UDP_PORT the
    // UDP port of the test's own stack, in which that SCTP travels.
    const pid_t pid = spawn_program(
            {program, "-D", "AMF_ADDR=127.0.0.1:" + std::to_string(amf_port), "-D",
             "SCTP_UDP_PORT=" + std::to_string(norvex_test::reserve_port()), "-D",
             "SCTP_REMOTE_UDP_PORT=" + std::to_string(sctp_test::stack_port()), "-D",
             "GTP_ADDR=127.0.0.1:0", "-D", "COM_ADDR=127.0.0.1:0", "-D", "CN_TIMER=500", kShipped},
            dir + "out.txt");
    ASSERT_GT(pid, 0);
    const bool got = loop.run_until([&] { return !amf.owner.messages.empty(); }, 60000);
    std::vector<uint8_t> req;
    if (got)
        req.assign(amf.owner.messages[0].begin(), amf.owner.messages[0].end());
    void *v = nullptr;
    // Without a message the decoder is not run, v stays null and the block below is skipped.
    const bool decoded = got && asn1_aper_decode(&v, asn1_type_ngap_NGAP_PDU, req.data(),
                                                 req.size(), nullptr) > 0;
    auto *pdu = static_cast<Ngap_NGAP_PDU *>(v);
    if (decoded) {
        EXPECT_EQ(pdu->u.initiatingMessage.procedureCode, 21u);
        const ApIeList *ies = ngap_pdu_ies(pdu);
        const auto *g = static_cast<const Ngap_GlobalRANNodeID *>(
                ngap_find_ie(ies, 27, asn1_type_ngap_GlobalRANNodeID));
        // The length is checked apart from the value: 0x12345 needs just 17 bits, so the value
        // alone would not show that 22 were sent.
        EXPECT_TRUE(g && g->choice == 0 && g->u.globalGNB_ID.gNB_ID.u.gNB_ID.len == 22 &&
                    asn1_bit_string_to_int(&g->u.globalGNB_ID.gNB_ID.u.gNB_ID) == 0x12345);
        const auto *sup = static_cast<const Ngap_SupportedTAList *>(
                ngap_find_ie(ies, 102, asn1_type_ngap_SupportedTAList));
        ASSERT_TRUE(sup && sup->count == 1);
        EXPECT_EQ(get_octet_string(&sup->elems[0].tAC), 100u);
        ASSERT_EQ(sup->elems[0].broadcastPLMNList.count, 1u);
        EXPECT_EQ(sup->elems[0].broadcastPLMNList.elems[0].tAISliceSupportList.count, 1u);
        // The answer: the association is set up.
        Ngap_NGAP_PDU *resp =
                ngap_new_pdu(AP_SUCCESSFUL_OUTCOME, 21, asn1_type_ngap_NGSetupResponse, 0);
        ApIeList *out = ngap_pdu_ies(resp);
        asn1_set_octet_string_bytes(
                static_cast<ASN1OctetString *>(ngap_add_ie(out, 1, asn1_type_ngap_AMFName, 0)),
                reinterpret_cast<const uint8_t *>("amf"), 3);
        auto *gl = static_cast<Ngap_ServedGUAMIList *>(
                ngap_add_ie(out, 96, asn1_type_ngap_ServedGUAMIList, 0));
        // Growing reserves the storage and updates the capacity; the count is separate and has to
        // be set by hand, or the list would be encoded as empty.
        asn1_seq_of_grow(reinterpret_cast<void **>(&gl->elems), sizeof(*gl->elems), &gl->capacity,
                         1, 1);
        gl->count = 1;
        // The PLMN support list below takes its PLMN from here, so both IEs name the same network.
        const CnGuami guami = {{0x00, 0xF1, 0x10}, 0x80, 1, 1};
        ngap_set_guami(&gl->elems[0].gUAMI, &guami);
        auto *pl = static_cast<Ngap_PLMNSupportList *>(
                ngap_add_ie(out, 80, asn1_type_ngap_PLMNSupportList, 0));
        asn1_seq_of_grow(reinterpret_cast<void **>(&pl->elems), sizeof(*pl->elems), &pl->capacity,
                         1, 1);
        pl->count = 1;
        ap_set_plmn(&pl->elems[0].pLMNIdentity, guami.plmn);
        auto *sl = &pl->elems[0].sliceSupportList;
        asn1_seq_of_grow(reinterpret_cast<void **>(&sl->elems), sizeof(*sl->elems), &sl->capacity,
                         1, 1);
        sl->count = 1;
        const CnSnssai s = {1, 0, 0};
        ngap_set_s_nssai(&sl->elems[0].s_NSSAI, &s);
        uint8_t *enc = nullptr;
        const int64_t n = asn1_aper_encode(&enc, asn1_type_ngap_NGAP_PDU, resp);
        ASSERT_GT(n, 0);
        const int fd = sctp_get_fd(amf.eps.back());
        // The payload protocol identifier is handed over in network byte order, hence htonl.
        EXPECT_GE(sctp_sendmsg_retry(fd, htonl(SCTP_PPID_NGAP), 0, enc, (int)n, 5), 0);
        asn1_free(enc);
        asn1_free_value(asn1_type_ngap_NGAP_PDU, resp);
        asn1_free_value(asn1_type_ngap_NGAP_PDU, pdu);
        // Nothing else comes: no Error Indication for the response.
        loop.run_until([] { return false; }, 1000);
        EXPECT_EQ(amf.owner.messages.size(), 1u);
    }
    const int status = norvex_test::stop_child(pid, SIGTERM);
    EXPECT_TRUE(got) << norvex_test::read_file(dir + "out.txt");
    EXPECT_TRUE(decoded);
    // The program has to catch SIGTERM and exit with 0 by itself; a child killed by the signal
    // fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sctp_server_free(srv);
    // The accepted endpoints report to amf, a local of this test, so the loop runs on until they
    // have ended or the time is up.
    loop.run_until([&] { return amf.owner.count(SCTP_EVENT_ENDED) >= (int)amf.eps.size(); }, 2000);
    unlink((dir + "out.txt").c_str());
}
