// Writes PER encodings of random values of one generated type, one hex line
// each, for the cross-check with another ASN.1 implementation.
//   asn1_per_dump SET TYPE aper|uper COUNT SEED
#include "asn1_random.h"

#include "common/asn1.h"
#include "common/asn1/lpp.h"
#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"
#include "common/asn1_per.h"

#include <stdio.h>
#include <string.h>

namespace
{

struct Set {
    const char *name;
    const ASN1Type *const *types;
    const uint32_t *count;
};

const Set sets[] = {
        {"lte_rrc", asn1_types_lte_rrc, &asn1_types_lte_rrc_count},
        {"lpp", asn1_types_lpp, &asn1_types_lpp_count},
        {"s1ap", asn1_types_s1ap, &asn1_types_s1ap_count},
        {"x2ap", asn1_types_x2ap, &asn1_types_x2ap_count},
        {"m2ap", asn1_types_m2ap, &asn1_types_m2ap_count},
        {"lppa", asn1_types_lppa, &asn1_types_lppa_count},
        {"nr_rrc", asn1_types_nr_rrc, &asn1_types_nr_rrc_count},
        {"ngap", asn1_types_ngap, &asn1_types_ngap_count},
        {"xnap", asn1_types_xnap, &asn1_types_xnap_count},
        {"nrppa", asn1_types_nrppa, &asn1_types_nrppa_count},
};

} // namespace

int
main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s SET TYPE aper|uper COUNT SEED\n", argv[0]);
        return 2;
    }
    const ASN1Type *t = nullptr;
    for (const Set &s : sets) {
        if (strcmp(s.name, argv[1]))
            continue;
        for (uint32_t i = 0; i < *s.count; i++) {
            if (!strcmp(asn1_get_type_name(s.types[i]), argv[2]))
                t = s.types[i];
        }
    }
    if (!t) {
        fprintf(stderr, "unknown type %s in set %s\n", argv[2], argv[1]);
        return 2;
    }
    int aligned = !strcmp(argv[3], "aper");
    long count = strtol(argv[4], nullptr, 10);
    asn1_test::Filler fl;
    fl.rng.seed(strtoull(argv[5], nullptr, 10));
    fl.raw_named_bits = true; // the encoder must drop their trailing 0 bits
    for (long n = 0; n < count; n++) {
        void *v = asn1_new_value(t);
        fl.fill(t, v);
        uint8_t *out;
        ASN1Error err;
        int64_t len = asn1_per_encode(&out, t, v, &err, aligned);
        asn1_free_value(t, v);
        if (len < 0) {
            fprintf(stderr, "encoding failed: %s: %s\n", err.path, err.message);
            return 1;
        }
        for (int64_t i = 0; i < len; i++)
            printf("%02x", out[i]);
        printf("\n");
        asn1_free(out);
    }
    return 0;
}
