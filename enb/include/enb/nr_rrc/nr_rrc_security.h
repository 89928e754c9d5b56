/// AS security activation of an NR UE and what follows it (TS 38.331
/// 5.3.4, 5.6.1): the SecurityModeCommand with the choice of the NEA and
/// NIA algorithms, the handling of SecurityModeComplete and
/// SecurityModeFailure, the continuation after security (capability
/// enquiry while capabilities are missing, then the first
/// RRCReconfiguration), the NR UECapabilityEnquiry and the end of the
/// Initial Context Setup once the RRC side is done.
///
/// enb_send_security_mode_command() and ue_continue_after_security() of
/// the LTE RRC (enb/lte_rrc/rrc_security.h) pass NR UEs here.
///
/// Main thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NrUeCtx NrUeCtx;

/// Starts AS security for @p ue: with `skip_smc_proc` the null algorithms
/// are installed with K_gNB and nr_ue_continue_after_security() runs at
/// once; otherwise a transaction slot of kind RRC_TRANS_SECURITY_MODE is
/// taken, the algorithms are chosen from the cell's preferences and the
/// AMF's UE security capabilities (none given: NEA0/NIA0), the bearer set
/// is keyed from K_gNB (SRB1 receiving unprotected until the complete
/// verifies) and the SecurityModeCommand goes on SRB1 integrity-protected,
/// not ciphered.
/// @return 0, or -1 when no slot is free ("Could not send RRC security mode
///         command") or no acceptable algorithm exists ("NEA0 or NIA0 usage
///         forbidden", the slot then stays taken): the caller fails the
///         context set-up
int enb_send_security_mode_command_nr(NrUeCtx *ue);

/// A SecurityModeComplete whose transaction matched: @p mac_ok says whether
/// its MAC-I verified with SRB1's integrity context. Valid: SRB1's
/// protection goes on, the UE's security is active and
/// nr_ue_continue_after_security() runs. Invalid: null security and the
/// release with failure-in-radio-interface-procedure.
void nr_ue_security_mode_complete(NrUeCtx *ue, int mac_ok);
/// A SecurityModeFailure whose transaction matched: null security, the
/// UE's security mark cleared, the release with
/// failure-in-radio-interface-procedure.
void nr_ue_security_mode_failure(NrUeCtx *ue);

/// After security activation: with the UE's capabilities complete the
/// first RRCReconfiguration (the UE's reconfiguration reason), else the
/// capability enquiry of what is missing; then the UE information request
/// of what the UE announced at setup. During an Initial Context Setup whose
/// reconfiguration had nothing to say, the response goes to the AMF at
/// once.
void nr_ue_continue_after_security(NrUeCtx *ue);

/// The UE's capabilities were stored (UECapabilityInformation): complete,
/// the reconfiguration follows (as after security); otherwise the next
/// enquiry. Nothing before AS security is active.
void nr_ue_capabilities_received(NrUeCtx *ue);

/// UECapabilityEnquiry with one ue-CapabilityRAT-RequestList entry per set
/// bit of @p rat_mask (NR_CAP_RAT_*: bit n is RAT-Type n, in bit order);
/// the nr entry carries a band filter with the UE's cell band. On SRB1.
/// @return 0, or -1 when no transaction of kind RRC_TRANS_UE_CAP_ENQUIRY
///         is free ("Could not send UE capability enquiry") or the mask is
///         empty
int enb_send_ue_capability_enquiry_nr(NrUeCtx *ue, int rat_mask);

/// The end of the RRC side of an Initial Context Setup of @p ue (its bearer
/// procedure CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP): the response goes to
/// the AMF, the procedure ends and the deferred DL messages are sent.
/// Nothing for a UE running another procedure.
void nr_ue_initial_context_setup_done(NrUeCtx *ue);

#ifdef __cplusplus
}
#endif
