"""ASN.1 descriptor-table generator: parser, semantic model, emission."""
