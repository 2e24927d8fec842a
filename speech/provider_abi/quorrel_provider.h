/*
 * The speech extension's C interface: what a host (the system's stand-in,
 * quorrel-provider-host) sees of the plug-in QuorrelSpeechProvider.so.
 *
 *   void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
 *   QuorrelProviderEntry entry =
 *       (QuorrelProviderEntry)dlsym(plugin, QUORREL_PROVIDER_ENTRY_SYMBOL);
 *   const QuorrelProviderFactory* f = entry();                 // null: cannot start
 *   QuorrelAudioUnit* unit = f->createAudioUnitWithComponentDescription(f->factory, &desc, &error);
 *   f->speechVoices(unit, printVoice, NULL);              // the six voices
 *   QuorrelSpeechRequest request = {"<speak>Hello.</speak>",
 *                                   "com.tanwhisk.quorrel.provider.tovin", "Tovin (Neural)"};
 *   f->synthesizeSpeechRequest(unit, &request);           // returns at once
 *   QuorrelRenderBlock render = f->internalRenderBlock(unit);
 *   uint32_t flags = 0;
 *   while (!(flags & QUORREL_RENDER_ACTION_OFFLINE_COMPLETE)) {
 *     buffers.mBuffers[0].mDataByteSize = 512 * sizeof(float);   // capacity
 *     render.render(render.context, &flags, &stamp, 512, 0, &buffers, NULL, NULL);
 *     consume(buffers.mBuffers[0].mData, buffers.mBuffers[0].mDataByteSize);
 *   }
 *   render.release(render.context);
 *   f->releaseAudioUnit(unit);                             // ends its work
 *
 * The plug-in exports this one entry; everything else is reached through the
 * table it returns. The table and its factory live as long as the process
 * (the plug-in is never unloaded). Audio is 24000 Hz mono 32-bit float.
 *
 * Every function checks its handles and arguments and lets no failure out:
 * a null, unknown or released unit or render block, or a failure inside,
 * is logged and gives a neutral result (nothing done; null, 0 or false; an
 * error code of -2; a render call of silence with the end flag).
 *
 * Unit handles and render-block contexts are opaque numbers in pointer
 * types, not addresses: never dereference one. Each is given out once in
 * the process, so a released one stays unknown for good, whatever is made
 * after it.
 *
 * A host that releases every unit it made before it returns from main()
 * exits cleanly: releasing a unit ends its request and waits for its
 * synthesis to stop (at most the piece in progress).
 *
 * Threads: requests, cancellation, reset and voice calls may come from any
 * thread; the render block from one render thread at a time. A render call
 * may wait up to 12 s for the audio of a request being synthesised.
 */
#ifndef SPEECH_PROVIDER_ABI_QUORREL_PROVIDER_H_
#define SPEECH_PROVIDER_ABI_QUORREL_PROVIDER_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Audio buffers (laid out as the system's AudioBuffer / AudioBufferList) */

/* One buffer. On a render call mDataByteSize is the capacity of mData in
 * bytes; the render block sets it to the bytes of the request's audio it
 * wrote, and fills the rest of the frame count (within the capacity) with
 * silence. mData holds 32-bit floats and is 4-byte aligned. */
typedef struct QuorrelAudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
} QuorrelAudioBuffer;

/* A list of mNumberBuffers buffers: allocate room for that many (the array is
 * declared with one element, as the system's is). */
typedef struct QuorrelAudioBufferList {
  uint32_t mNumberBuffers;
  QuorrelAudioBuffer mBuffers[1];
} QuorrelAudioBufferList;

/* The time of a render call (the fields of the system's AudioTimeStamp that
 * carry a time; the render block does not read it). */
typedef struct QuorrelAudioTimeStamp {
  double mSampleTime;
  uint64_t mHostTime;
  double mRateScalar;
  uint64_t mWordClockTime;
  uint32_t mFlags;
} QuorrelAudioTimeStamp;

/* Action flag set (assigned) by the call that completes a request. */
#define QUORREL_RENDER_ACTION_OFFLINE_COMPLETE 128u
/* Set with it when nothing of the request was synthesised: its audio came
 * whole from a phrase cache, or it had nothing to say. How long such a
 * request took tells nothing of how fast the engine synthesises. */
#define QUORREL_RENDER_ACTION_NO_SYNTHESIS 0x10000u

/* ---- The render block */

/* Renders `frameCount` frames into `outputData` and always returns 0. The
 * event list and pull-input block of the system's signature are passed as
 * opaque pointers and not read. */
typedef int32_t (*QuorrelRenderFunction)(void* context, uint32_t* actionFlags,
                                         const QuorrelAudioTimeStamp* timestamp,
                                         uint32_t frameCount, int64_t outputBusNumber,
                                         QuorrelAudioBufferList* outputData,
                                         const void* realtimeEventListHead,
                                         const void* pullInputBlock);

/* A render block: call render(context, ...); release(context) once when done.
 * It stays safe to call after its unit is released: the unit's request has
 * ended then, so it renders silence with the end flag. */
typedef struct QuorrelRenderBlock {
  QuorrelRenderFunction render;
  void* context;
  void (*release)(void* context);
} QuorrelRenderBlock;

/* ---- Voices, requests, formats, errors */

#define QUORREL_VOICE_GENDER_UNSPECIFIED 0
#define QUORREL_VOICE_GENDER_MALE 1
#define QUORREL_VOICE_GENDER_FEMALE 2

/* The system's identifier of a voice the unit offers: this prefix and the
 * voice's key. */
#define QUORREL_PROVIDER_VOICE_PREFIX "com.tanwhisk.quorrel.provider."

/* A voice the unit offers. `identifier` is the bare key ("arvelle"); the
 * system's full identifier is QUORREL_PROVIDER_VOICE_PREFIX + key. */
typedef struct QuorrelVoice {
  const char* name;
  const char* identifier;
  const char* const* primaryLanguages;
  size_t primaryLanguageCount;
  const char* const* supportedLanguages;
  size_t supportedLanguageCount;
  int64_t gender;
  const char* version;
  int64_t voiceSize; /* bytes */
} QuorrelVoice;

/* Called once per voice, in order; the strings live until it returns. */
typedef void (*QuorrelVoiceVisitor)(void* context, const QuorrelVoice* voice);

/* A speech request. Null strings count as empty. */
typedef struct QuorrelSpeechRequest {
  const char* ssmlRepresentation;
  const char* voiceIdentifier;
  const char* voiceName;
} QuorrelSpeechRequest;

#define QUORREL_AUDIO_FORMAT_FLOAT32 1u

/* A bus format (the standard format is deinterleaved 32-bit float). */
typedef struct QuorrelAudioFormat {
  double sampleRate;
  uint32_t channelCount;
  uint32_t commonFormat; /* QUORREL_AUDIO_FORMAT_FLOAT32 */
  bool interleaved;
} QuorrelAudioFormat;

typedef struct QuorrelComponentDescription {
  uint32_t componentType;
  uint32_t componentSubType;
  uint32_t componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
} QuorrelComponentDescription;

/* An error: its domain (NUL-terminated) and code. */
typedef struct QuorrelError {
  char domain[128];
  int64_t code;
} QuorrelError;

/* ---- The factory and its units */

typedef struct QuorrelAudioUnitFactory QuorrelAudioUnitFactory; /* opaque */
typedef struct QuorrelAudioUnit QuorrelAudioUnit;               /* opaque */

typedef struct QuorrelProviderFactory {
  QuorrelAudioUnitFactory* factory;

  /* Factory. Does nothing. */
  void (*beginRequestWithExtensionContext)(QuorrelAudioUnitFactory* factory, void* context);
  /* A new unit, which the factory notes in place of the one before; the
   * caller owns it and gives it back with releaseAudioUnit, which ends its
   * request and waits for its synthesis before it returns. On failure null,
   * with the error in *error when error is not null (code -1: the output
   * format cannot be made; -2: any other failure). */
  QuorrelAudioUnit* (*createAudioUnitWithComponentDescription)(
      QuorrelAudioUnitFactory* factory, const QuorrelComponentDescription* description,
      QuorrelError* error);
  void (*releaseAudioUnit)(QuorrelAudioUnit* unit);

  /* Voices. */
  void (*speechVoices)(QuorrelAudioUnit* unit, QuorrelVoiceVisitor visit, void* context);
  void (*setSpeechVoices)(QuorrelAudioUnit* unit, const QuorrelVoice* voices, size_t count);

  /* Buses and capabilities: the output buses, each bus's format (false for
   * a bus that does not exist), the channel capabilities as pairs of input
   * and output channel counts, and whether the unit can process in place. */
  size_t (*outputBusCount)(QuorrelAudioUnit* unit);
  bool (*outputBusFormat)(QuorrelAudioUnit* unit, size_t bus, QuorrelAudioFormat* format);
  const int32_t* (*channelCapabilities)(QuorrelAudioUnit* unit, size_t* count);
  bool (*canProcessInPlace)(QuorrelAudioUnit* unit);

  /* Render resources and reset; deallocation and reset end the request in
   * progress. */
  bool (*allocateRenderResources)(QuorrelAudioUnit* unit, QuorrelError* error);
  void (*deallocateRenderResources)(QuorrelAudioUnit* unit);
  void (*reset)(QuorrelAudioUnit* unit);

  /* Requests: synthesizeSpeechRequest returns at once and supersedes any
   * earlier request; cancelSpeechRequest ends the request in progress. */
  void (*synthesizeSpeechRequest)(QuorrelAudioUnit* unit, const QuorrelSpeechRequest* request);
  void (*cancelSpeechRequest)(QuorrelAudioUnit* unit);
  QuorrelRenderBlock (*internalRenderBlock)(QuorrelAudioUnit* unit);
} QuorrelProviderFactory;

/* The plug-in's one exported function: the process's factory. */
#define QUORREL_PROVIDER_ENTRY_SYMBOL "quorrel_provider_factory"
typedef const QuorrelProviderFactory* (*QuorrelProviderEntry)(void);
const QuorrelProviderFactory* quorrel_provider_factory(void);

#ifdef __cplusplus
}
#endif

#endif /* SPEECH_PROVIDER_ABI_QUORREL_PROVIDER_H_ */
