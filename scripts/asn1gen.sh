#!/usr/bin/env bash
# Regenerates the ASN.1 descriptor tables under common/asn1/ from the 3GPP
# modules, and the test tables from the hand-written test module.
set -euo pipefail
cd "$(dirname "$0")/.."
shared=${1:-../shared/asn1}
python3 tools/asn1gen/asn1gen.py --asn1-dir "$shared" --out common/asn1
python3 tools/asn1gen/asn1gen.py --files tests/tools/asn1gen/data/Test-Module.asn --set test \
    --out tests/common/asn1/gen
python3 tools/asn1gen/asn1gen.py --files tests/tools/asn1gen/data/X691-PersonnelRecord.asn \
    --set x691 --out tests/common/asn1/gen
# The shortMAC-I inputs of layer 2 (the RRC sets leave the UE variables out).
for s in lte_short_mac nr_short_mac; do
    python3 tools/asn1gen/asn1gen.py --files l2/src/bearer_ie/asn1/$s.asn --set $s \
        --out l2/src/bearer_ie/asn1 --include-dir l2_asn1
done
# The base station's own S1AP extension IEs.
python3 tools/asn1gen/asn1gen.py --files network/src/s1ap/asn1/s1ap_ext.asn --set s1ap_ext \
    --out network/src/s1ap/asn1 --include-dir network_asn1
