// Internals shared by the application-protocol helpers.
#pragma once

#include "network/ap.h"

#include <stddef.h>

/// The layout shared by the PDU records of every protocol: the CHOICE index,
/// then {procedure code, criticality, open-type message value}.
typedef struct ApPdu {
    uint32_t choice;
    struct {
        uint32_t code;
        uint32_t criticality;
        ASN1OpenType value;
    } msg;
} ApPdu;

/// S1AP protocol-IE ids the helpers use (TS 36.413 9.3.7).
enum {
    S1AP_IE_MME_UE_S1AP_ID = 0,
    S1AP_IE_ENB_UE_S1AP_ID = 8,
    S1AP_IE_UE_S1AP_IDS = 99,
};

void *ap_new_pdu(const ASN1Type *pdu_type, int kind, int code, const ASN1Type *msg_type,
                 int criticality);
ApIeList *ap_pdu_ies(const void *pdu);
int ap_get_transport_address(struct sockaddr_storage *out, const ASN1BitString *tla,
                             int prefer_ipv4, int port);
int ap_set_transport_address(ASN1BitString *tla, const struct sockaddr_storage *addr);
