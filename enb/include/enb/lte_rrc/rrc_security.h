/// LTE AS security activation and UE capability transfer: the security mode
/// command with the choice of algorithms, SecurityModeComplete (explicit
/// MAC-I check) and SecurityModeFailure, the continuation after security,
/// the UECapabilityEnquiry of the set-up chain and of the remote API, the
/// arrival of UECapabilityInformation, and the remote-API message
/// `rrc_ue_cap_enquiry`.
///
/// Threading: main thread only.
#pragma once

#include "api/com.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UECommon UECommon;
typedef struct CellCommon CellCommon;
typedef struct LteRrc_UL_DCCH_Message LteRrc_UL_DCCH_Message;

/// Bits of the capability-enquiry state (LteUeCtx::cap_enq_state).
enum {
    UE_CAP_ENQ_SETUP = 0x01,       ///< set-up enquiry in progress
    UE_CAP_ENQ_API = 0x02,         ///< remote-API enquiry in progress
    UE_CAP_ENQ_SETUP_WAITS = 0x10, ///< a set-up enquiry waits behind the remote-API one
    UE_CAP_ENQ_API_WAITS = 0x20,   ///< a remote-API enquiry waits behind the set-up one
};

/// The first algorithm of @p bands (ordered, @p count entries) whose bit
/// (16 - number) is set in @p mask (bit 15 stands for algorithm 1).
/// @return the algorithm, or, when none matches, 0 with @p null_allowed and
///         -1 without
int first_band_in_mask(const uint8_t *bands, int count, uint16_t mask, int null_allowed);
/// The ciphering and integrity algorithms of @p cell's preference lists
/// that a UE with the algorithm masks @p enc_mask and @p int_mask supports
/// (first_band_in_mask()); a UE that gave no capabilities (both masks 0)
/// gets the null algorithms, whatever the cell allows.
/// @return 0, or -1 when one of the two has no match and the null
///         algorithm is not allowed
int ue_choose_security_algos(const CellCommon *cell, uint16_t enc_mask, uint16_t int_mask,
                             int *cipher, int *integ);

/// Starts AS security for an LTE or NB-IoT UE (an NR UE goes to
/// enb_send_security_mode_command_nr()): with `skip_smc_proc` the null
/// algorithms are installed and ue_continue_after_security() runs at once;
/// otherwise a transaction slot is taken, the algorithms are chosen from the
/// cell's preferences and the UE's security capabilities, the bearer set is
/// keyed (SRB1 receiving unprotected until the complete verifies) and the
/// SecurityModeCommand is sent integrity-protected, unciphered.
/// @return 0, or -1 when no slot is free ("Could not send RRC security mode
///         command") or no algorithm is acceptable ("EEA0 or EIA0 usage
///         forbidden"); the caller fails the context set-up
int enb_send_security_mode_command(UECommon *ue);
/// SecurityModeComplete: the transaction is matched and freed, the MAC-I of
/// @p raw (the PDCP PDU: header, message, MAC-I behind @p raw_len bytes) is
/// verified with SRB1's integrity context; valid: SRB1 protection on and
/// ue_continue_after_security(); invalid (or no raw PDU): null security and
/// release with failure-in-radio-interface-procedure.
void enb_recv_security_mode_complete(UECommon *ue, const LteRrc_UL_DCCH_Message *msg,
                                     const uint8_t *raw, int raw_len);
/// SecurityModeFailure: null security, release with
/// failure-in-radio-interface-procedure.
void enb_recv_security_mode_failure(UECommon *ue, const LteRrc_UL_DCCH_Message *msg);
/// After security activation (an NR UE: nr_ue_continue_after_security()):
/// capability enquiry until the capabilities
/// are complete, else the reconfiguration with the reason after security;
/// then the UE information request recorded at connection setup.
void ue_continue_after_security(UECommon *ue);

/// Sends a UECapabilityEnquiry: @p for_setup 1 for the set-up chain, 0 for
/// the remote API. An enquiry of the other kind in progress makes this one
/// wait (state bits 0x10 / 0x20) and 0 is returned.
/// @return 0, or -1 when no transaction slot is free ("Could not send UE
///         capability enquiry") or the message could not be queued
int enb_send_ue_capability_enquiry(UECommon *ue, int for_setup);
/// UECapabilityInformation (the dispatcher's handler): matches and frees the
/// transaction, answers a pending remote-API enquiry (the message is then
/// consumed) or stores the capabilities and continues the set-up chain.
/// @p raw is the received UL-DCCH PDU.
void enb_recv_ue_capability_information(UECommon *ue, const LteRrc_UL_DCCH_Message *msg,
                                        const uint8_t *raw, int raw_len);
/// @p type of ue_reply_cap_enquiry_request() for an NB-IoT UE's
/// UL-DCCH-Message-NB (0 is the LTE UL-DCCH, 1 the NR one).
enum {
    UE_CAP_REPLY_NB = 2
};
/// When a remote-API enquiry is in progress: ue_answer_cap_enquiry_request()
/// and its result; else 0.
int ue_reply_cap_enquiry_request(UECommon *ue, const uint8_t *raw, int raw_len, int type);
/// Answers the pending remote-API request with "ran_ue_id" and, as asked,
/// "payload" (hex) and "text" (value notation) of @p raw; detaches it, clears
/// the RAT mask and the remote-API bit, and sends a waiting set-up enquiry.
/// @return 1 (the message is consumed), or 0 when no request is pending
int ue_answer_cap_enquiry_request(UECommon *ue, const uint8_t *raw, int raw_len, int type);
/// End of the set-up capability chain: clears the set-up bit and sends a
/// waiting remote-API enquiry (its request gets an error when that fails).
void ue_send_pending_cap_enquiry(UECommon *ue);
/// Remote-API message `rrc_ue_cap_enquiry` (ComHandlerFn, the base station
/// as opaque).
void enb_com_rrc_ue_cap_enquiry(ComRequest *req, int type);

#ifdef __cplusplus
}
#endif
