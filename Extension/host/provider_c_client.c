/* A host of the speech extension in plain C, for the tests: it loads the
 * plug-in, sends one request, pulls a few render calls, cancels it when
 * asked, releases everything and returns from main at once, whatever the
 * extension is still doing. Such a host must exit cleanly.
 *
 *   quorrel_provider_c_client PLUGIN TEXT RENDER_CALLS WAIT_MS CANCEL
 *
 * RENDER_CALLS: how many render calls of 512 frames; WAIT_MS: how long to
 * wait after them (while the extension works on); CANCEL: 1 to cancel the
 * request before the release. Exit status 0, or 1 when the plug-in cannot
 * be used. */
#define _POSIX_C_SOURCE 199309L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "speech/provider_abi/quorrel_provider.h"

int main(int argc, char** argv) {
  void* plugin;
  QuorrelProviderEntry entry;
  const QuorrelProviderFactory* f;
  QuorrelAudioUnit* unit;
  QuorrelSpeechRequest request;
  QuorrelRenderBlock block;
  float samples[512];
  QuorrelAudioBufferList list;
  QuorrelAudioTimeStamp stamp = {0, 0, 1, 0, 0};
  long calls, i, wait;
  struct timespec pause;

  if (argc != 6) {
    fputs("usage: quorrel_provider_c_client PLUGIN TEXT RENDER_CALLS WAIT_MS CANCEL\n", stderr);
    return 2;
  }
  plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  *(void**)&entry = dlsym(plugin, QUORREL_PROVIDER_ENTRY_SYMBOL);
  f = entry != NULL ? entry() : NULL;
  if (f == NULL) return 1;
  unit = f->createAudioUnitWithComponentDescription(f->factory, NULL, NULL);
  if (unit == NULL) return 1;

  request.ssmlRepresentation = argv[2];
  request.voiceIdentifier = "com.tanwhisk.quorrel.provider.tovin";
  request.voiceName = NULL;
  f->synthesizeSpeechRequest(unit, &request);
  block = f->internalRenderBlock(unit);
  calls = strtol(argv[3], NULL, 10);
  for (i = 0; i < calls; ++i) {
    uint32_t flags = 0;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = 1;
    list.mBuffers[0].mDataByteSize = sizeof samples;
    list.mBuffers[0].mData = samples;
    block.render(block.context, &flags, &stamp, 512, 0, &list, NULL, NULL);
    stamp.mSampleTime += 512;
  }
  wait = strtol(argv[4], NULL, 10);
  pause.tv_sec = wait / 1000;
  pause.tv_nsec = (wait % 1000) * 1000000L;
  nanosleep(&pause, NULL);
  if (argv[5][0] == '1') f->cancelSpeechRequest(unit);
  block.release(block.context);
  f->releaseAudioUnit(unit);
  return 0;
}
