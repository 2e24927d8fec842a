/*
 * The engine's C interface: text in, 24000 Hz mono 32-bit float PCM out.
 *
 *   char err[512];
 *   kelvane_ausp_set_threads(4);
 *   KelvaneEngine* engine = kelvane_ausp_create("/path/to/model", err, sizeof err);
 *   if (!engine) { fprintf(stderr, "%s\n", err); return 1; }
 *   float* pcm = NULL;
 *   size_t n = 0;
 *   int32_t rc = kelvane_ausp_synth(engine, "Arvelle", "Hello there.", &pcm, &n,
 *                                   err, sizeof err);
 *   if (rc != KELVANE_AUSP_OK) { fprintf(stderr, "%d: %s\n", rc, err); return 1; }
 *   play(pcm, n);                       // n samples, mono
 *   kelvane_ausp_free_pcm(pcm, n);
 *
 * The model directory holds "config.json", the weights "model.q8.gguf",
 * "tokenizer.json" and six voice files in "voices"; the voices are
 * "Arvelle" (the default), "Tovin", "Linnow", "Quessa", "Dorrick" and
 * "Halvin". The same voice and text always give the same samples.
 *
 * Failures. No failure leaves a function except as a null engine or a status
 * code, plus a message in the caller's buffer `err` of `err_len` bytes: when
 * `err` is null or `err_len` is 0 nothing is written; otherwise the message
 * is cut to at most err_len - 1 bytes (possibly inside a multi-byte
 * character), zero bytes in it become spaces, and a NUL byte ends it. The
 * buffer is not touched on success.
 *
 * Threads. One engine synthesises one text at a time: calls on one engine
 * from several threads wait for each other. Different engines are
 * independent.
 */
#ifndef KELVANE_AUSP_KELVANE_AUSP_H_
#define KELVANE_AUSP_KELVANE_AUSP_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of kelvane_ausp_synth. */
#define KELVANE_AUSP_OK 0               /* success, also for a text with nothing to say */
#define KELVANE_AUSP_NULL_ARGUMENT (-1) /* engine, out_samples or out_count is null */
#define KELVANE_AUSP_FAILED (-2)        /* failure; the message says why */
#define KELVANE_AUSP_INTERNAL (-3)      /* unexpected internal failure */

/* An engine: a loaded model with its voices. Opaque. */
typedef struct KelvaneEngine KelvaneEngine;

/*
 * Loads the model in the directory `model_dir` (NUL-terminated UTF-8).
 * Returns the engine, which belongs to the process: there is no function to
 * release it. On failure returns null with one of these messages in `err`:
 *   "invalid UTF-8 model_dir pointer"    model_dir null or not UTF-8
 *   "read_config failed: ..."            config.json missing or malformed
 *   "missing bundled voice file: PATH"   a voice file is missing (checked
 *                                        before the weights are read)
 *   "synth build failed: ..."            weights, tokenizer or a voice
 *                                        unusable
 *   "panic inside kelvane_ausp_create"   unexpected internal failure
 * Takes no lock; may run on any thread.
 */
KelvaneEngine* kelvane_ausp_create(const char* model_dir, char* err, size_t err_len);

/*
 * Speaks `text` (NUL-terminated UTF-8) with `voice` (NUL-terminated UTF-8,
 * compared exactly; null, not UTF-8 or only white space means "Arvelle").
 * On success stores through `out_samples` a buffer of `*out_count` mono
 * samples at 24000 Hz, which belongs to the caller until it passes it to
 * kelvane_ausp_free_pcm; a text with nothing to say (empty or only white
 * space) stores null and 0 and also succeeds.
 *
 * Returns KELVANE_AUSP_OK, or:
 *   -1 "null pointer argument"            engine, out_samples or out_count
 *                                         is null; nothing is stored
 *   -2 "invalid text pointer"             text null or not UTF-8
 *   -2 "say_with failed: ..."             synthesis failed (such as an
 *                                         unknown voice)
 *   -2 "kelvane mutex poisoned"           an earlier call on this engine
 *                                         failed internally while
 *                                         synthesising; the engine stays
 *                                         unusable
 *   -3 "panic inside kelvane_ausp_synth"  unexpected internal failure
 * On every failure but -1, null and 0 are stored. Blocks while another call
 * on the same engine runs.
 */
int32_t kelvane_ausp_synth(KelvaneEngine* engine, const char* voice, const char* text,
                           float** out_samples, size_t* out_count, char* err, size_t err_len);

/*
 * Releases a buffer returned by kelvane_ausp_synth, given with its count.
 * Does nothing when `samples` is null or `count` is 0. Any thread.
 */
void kelvane_ausp_free_pcm(float* samples, size_t count);

/*
 * Sets the number of threads the engine computes with, process-wide, clamped
 * to 1..8 (0 gives 1): every engine's creation and syntheses (a voice's
 * first use included) share them, and no more than n threads are busy at
 * once; a call waits while they are all taken. Between syntheses n - 1
 * threads wait for work, none with 1. Hosts call it once, before
 * kelvane_ausp_create; it is safe at any time.
 */
void kelvane_ausp_set_threads(size_t n);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KELVANE_AUSP_KELVANE_AUSP_H_ */
