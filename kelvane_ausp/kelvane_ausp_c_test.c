/* The C interface from a plain C99 program: the header compiles as C and
 * the error paths work without a model. */
#include "kelvane_ausp/kelvane_ausp.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

/* Records a failure and carries on, so one run reports every failed check; the count decides the
   exit status. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char err[128];
  float* samples = NULL;
  /* Starts at a value other than 0, so a later check can tell an untouched output from a cleared
     one. */
  size_t count = 7;
  KelvaneEngine* engine;
  int32_t rc;

  kelvane_ausp_set_threads(0);
  kelvane_ausp_set_threads(1);

  engine = kelvane_ausp_create(NULL, err, sizeof err);
  check(engine == NULL, "create(NULL) returns null");
  check(strcmp(err, "invalid UTF-8 model_dir pointer") == 0, "create(NULL) message");

  engine = kelvane_ausp_create("/nonexistent-vask-model", err, sizeof err);
  check(engine == NULL, "create(missing folder) returns null");
  /* Compares just the 20 characters of the fixed prefix, as the rest of the message comes from the
     configuration reader. */
  check(strncmp(err, "read_config failed: ", 20) == 0, "create(missing folder) message");

  rc = kelvane_ausp_synth(NULL, "Arvelle", "Hello.", &samples, &count, err, sizeof err);
  check(rc == KELVANE_AUSP_NULL_ARGUMENT, "synth(NULL engine) status");
  check(strcmp(err, "null pointer argument") == 0, "synth(NULL engine) message");
  check(samples == NULL && count == 7, "synth(NULL engine) leaves the outputs alone");

  /* With a null buffer of length 0 the status must come back without any message being written. */
  rc = kelvane_ausp_synth(NULL, NULL, NULL, NULL, NULL, NULL, 0);
  check(rc == KELVANE_AUSP_NULL_ARGUMENT, "synth(all NULL) status");

  kelvane_ausp_free_pcm(NULL, 0);

  if (failures == 0) printf("C interface: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
