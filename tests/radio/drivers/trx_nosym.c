/* A shared library that is not a radio driver: no trx_driver_init. */
int
trx_not_a_driver(void)
{
    return 1;
}
