/* A library that is no accelerator plug-in: it exports no fecoffload_init. */
__attribute__((visibility("default"))) int vrb_noinit_marker = 1;
