# The probes of the global SNC mutex hold it from a second thread.
set(VUN_TEST_THREADS_snc global_calls)
