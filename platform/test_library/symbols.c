/* Symbols for the run-time library tests. */
int platform_test_answer(void) { return 42; }
