// Printers of structured NAS IEs (identities, PLMNs and areas, slices,
// capability bit maps, session management and QoS values, packet filters,
// UE policies). Each shows the generic form ("Length", "Data") until its
// own printer of the IE's fields takes its place.
#include "nas/nas_print.h"

void
nas_print_5g_ue_security_capability(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_5gmm_capability(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_5gs_mobile_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_5gs_network_feature_support(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_5gs_tai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_5gsm_capability(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_5gsm_network_feature_support(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_access_category_definitions(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_apn(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_apn_ambr(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_cag_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ciot_small_data_container(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ebi_status(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_eps_mobile_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_eps_network_feature_support(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_eps_qos(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_eps_tai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_eps_ue_security_capability(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_extended_apn_ambr(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_extended_cag_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_extended_eps_qos(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_extended_rejected_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_integrity_max_data_rate(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_lai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_mapped_eps_bearer_contexts(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_mapped_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_mobile_identity(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_n1_ue_network_capability(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_pco(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_pdn_address(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_pdu_address(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_plmn(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_plmn_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_psi_status(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_qos_flow_descs(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_qos_rules(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_reactivation_error_cause(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_rejected_nssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_service_area_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_session_ambr(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_snssai(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_tft(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_truncated_5g_s_tmsi_config(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ue_additional_security_capability(NasPrintCtx *ctx, const NasIeDesc *ie,
                                            const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ue_network_capability(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ue_policy_section_list(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}

void
nas_print_ue_policy_section_result(NasPrintCtx *ctx, const NasIeDesc *ie, const void *value)
{
    nas_print_ie_generic(ctx, ie, value);
}
